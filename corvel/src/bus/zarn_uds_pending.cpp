// Placeholder bodies of the local-bus topic handlers whose modules are not built yet: each logs
// its name and the topic and accepts the message (0), so the table, its order and retained
// state delivery work end to end until the handlers themselves arrive.
#include "bus/zarn_uds.h"
#include "bus/zarn_uds_appsvc.h"

#include "zarn_log.h"

#define UDS_PENDING_TYPE(name)                                                                     \
    int name(cJSON *plaintext, const char *sub, const char *topic)                                 \
    {                                                                                              \
        (void)plaintext;                                                                           \
        (void)sub;                                                                                 \
        ZARN_LOGI("[placeholder] %s topic %s\n", __func__, topic ? topic : "");                    \
        return 0;                                                                                  \
    }


// The app service's requests that the host service modules answer.
#define UDS_PENDING_REQUEST(name)                                                                  \
    int name(cJSON *jroot, const zarn_subdev_ref &dev_list)                                        \
    {                                                                                              \
        (void)jroot;                                                                               \
        (void)dev_list;                                                                            \
        ZARN_LOGI("[placeholder] %s\n", __func__);                                                 \
        return 0;                                                                                  \
    }

UDS_PENDING_REQUEST(zarn_dev_checking_handle)
UDS_PENDING_REQUEST(zarn_activation_handle)
UDS_PENDING_REQUEST(zarn_cloudbackup_handle)
