// The app-service requests of the local bus that reach the host's own services: the device
// check ("checkDevHttp"), the persistence sync ("syncPersistentHttp"), the activation
// ("activationHttp"), the restore of a cloud backup ("restore/cloud/touch") and the host run
// information ("host/info/request"). The room list row of the same family is still a
// placeholder that logs its topic.
#include "bus/zarn_uds.h"

#include "core/zarn_dev_check.h"
#include "core/zarn_host_service.h"
#include "core/zarn_sync_pages.h"
#include "services/zarn_backend.h"

#include "zarn_log.h"

#include <cstring>

namespace {

bool begins(const char *topic, const char *prefix)
{
    return strncmp(topic, prefix, strlen(prefix)) == 0;
}

} // namespace

int env_type_0_handle(cJSON *plaintext, const char *sub, const char *topic)
{
    (void)sub;
    if (plaintext == nullptr || topic == nullptr) {
        ZARN_LOGW("parameters illegal!");
        return -1;
    }
    ZARN_LOGI("topic : %s", topic);
    if (begins(topic, "roomInfoHttp")) {
        ZARN_LOGI("[placeholder] %s topic %s\n", __func__, topic);
        return 0;
    }
    // The requests' own results are theirs to log; the row accepts the message either way.
    if (begins(topic, "checkDevHttp"))
        zarn_dev_checking_handle(plaintext, nullptr);
    else if (begins(topic, "syncPersistentHttp"))
        zarn_syncPersistent_handle(plaintext, nullptr);
    else if (begins(topic, "activationHttp"))
        zarn_activation_handle(plaintext, nullptr);
    return 0;
}

int evnt_handler_cb_mAppResore(const char *topic, cJSON *j_payload)
{
    (void)topic;
    cJSON *plaintext = cJSON_GetObjectItem(j_payload, "plaintext");
    if (plaintext == nullptr) {
        ZARN_LOGW("plaintext_json is null!");
        return -1;
    }
    return zarn_cloudbackup_handle(plaintext, nullptr);
}

int evnt_handler_cb_mAppRequest(const char *topic, cJSON *j_payload)
{
    (void)topic;
    (void)j_payload;
    hostInfo_response_publish();
    return 0;
}
