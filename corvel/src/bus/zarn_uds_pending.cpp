// Placeholder bodies of the local-bus topic handlers whose modules are not built yet: each logs
// its name and the topic and accepts the message (0), so the table, its order and retained
// state delivery work end to end until the handlers themselves arrive.
#include "bus/zarn_uds.h"

#include "zarn_log.h"

#define UDS_PENDING_ROW(name)                                                                      \
    int name(const char *topic, cJSON *j_payload)                                                  \
    {                                                                                              \
        (void)j_payload;                                                                           \
        ZARN_LOGI("[placeholder] %s topic %s\n", __func__, topic ? topic : "");                    \
        return 0;                                                                                  \
    }

#define UDS_PENDING_TYPE(name)                                                                     \
    int name(cJSON *plaintext, const char *sub, const char *topic)                                 \
    {                                                                                              \
        (void)plaintext;                                                                           \
        (void)sub;                                                                                 \
        ZARN_LOGI("[placeholder] %s topic %s\n", __func__, topic ? topic : "");                    \
        return 0;                                                                                  \
    }

UDS_PENDING_ROW(evnt_handler_cb_linkBroc)
UDS_PENDING_ROW(evnt_handler_cb_envPersist)
UDS_PENDING_ROW(evnt_handler_cb_timeInfo)
UDS_PENDING_ROW(evnt_handler_cb_roomSet)
UDS_PENDING_ROW(evnt_handler_cb_sceneSet)
UDS_PENDING_ROW(evnt_handler_cb_soUpdate)
UDS_PENDING_ROW(evnt_handler_cb_hb)
UDS_PENDING_ROW(evnt_handler_cb_sceneBroc)
UDS_PENDING_ROW(evnt_handler_cb_notive)
UDS_PENDING_ROW(evnt_handler_cb_BindRsp)
UDS_PENDING_ROW(evnt_handler_cb_appInfo)
