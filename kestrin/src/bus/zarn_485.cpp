// The RS-485 publishers keep no state: each builds the message from the caller's status object
// and the device's identity, and hands the envelope to the same queue as the CAN side's.
#include "zarn_485.h"

#include "can2json.h"
#include "devlist_property_update.h"
#include "zarn_can.h"

#include "g_log.h"
#include "zarn_json.h"

#include <cstdio>
#include <string>

namespace {

const char *TAG = "zarn_485";

// Prints the inner message, then queues its envelope with the device id as cid. The result is -1
// only when the build fails; otherwise it is whatever queueing returns.
int publish(const char *topic, const cJSON *status_485_json, const Device *device, const char *print_fmt)
{
    zarn_json_ptr msg(zarn_485_status_msg_build(status_485_json, device));
    if (!msg)
        return -1;
    printf("%s\n", zarn_json_print(msg.get()).c_str());
    return zarn_bridge_envelope_publish(topic, device->sub_mac_485, msg.get(), print_fmt);
}

std::string device_topic(const char *prefix, const Device *device)
{
    // With prefix "/jsonStatus/", the topic is "/jsonStatus/" + host id + "/" + the device id, the
    // device id inserted as it is.
    return std::string(prefix) + LOCAL_MAC + "/" + device->sub_mac_485;
}

} // namespace

cJSON *zarn_485_status_msg_build(const cJSON *status_485_json, const Device *device)
{
    // Works on a deep copy, so the caller's object, including an air monitor's first value, is
    // never changed. If the copy fails, dat stays null and the size check below catches it.
    zarn_json_ptr status(cJSON_Duplicate(status_485_json, true));
    cJSON *dat = status ? cJSON_GetObjectItemCaseSensitive(status.get(), "dat") : nullptr;
    cJSON *cols = status ? cJSON_GetObjectItemCaseSensitive(status.get(), "cols") : nullptr;
    // An object with children also has a nonzero size, which is why the array type is checked as
    // well.
    if (cJSON_GetArraySize(dat) == 0 || !cJSON_IsArray(dat)) {
        G_LOGW(TAG, "dat is NULL");
        return nullptr;
    }
    if (device->mid == RS485_MID_AIRMONITOR_70901) {
        cJSON *first = cJSON_GetArrayItem(dat, 0);
        if (!cJSON_IsNumber(first))
            return nullptr;
        // An air monitor's first value is scaled down, so 235 becomes 23.5. The replacement frees
        // the old item, so first must not be used after this line.
        cJSON_ReplaceItemInArray(dat, 0, cJSON_CreateNumber(first->valuedouble / 10));
    }
    zarn_json_ptr out(cJSON_CreateObject());
    if (!out)
        return nullptr;
    // A missing "cols" still becomes an empty array, so the message always carries both "cols" and
    // "dat".
    cJSON_AddItemToObject(out.get(), "cols", cols != nullptr ? cJSON_Duplicate(cols, true) : cJSON_CreateArray());
    cJSON_AddItemToObject(out.get(), "dat", cJSON_Duplicate(dat, true));
    cJSON_AddStringToObject(out.get(), "mid", std::to_string(device->mid).c_str());
    cJSON_AddStringToObject(out.get(), "mac", device->sub_mac_485);
    cJSON_AddStringToObject(out.get(), "t", "dat");
    return out.release();
}

int status_485_publish(const cJSON *status_485_json, const Device *device)
{
    return publish(device_topic(ZARN_485_STATUS_TOPIC, device).c_str(), status_485_json, device,
                   "\nstatus_publish_data_msg_str: %s\n");
}

int factory_status_485_publish(const cJSON *status_485_json, const Device *device)
{
    return publish(ZARN_485_FACTORY_TOPIC_1, status_485_json, device,
                   "\n485_factory_test status_publish_data_msg_str (Factory/485-1): %s\n");
}

int factory_status_485_publish2(const cJSON *status_485_json, const Device *device)
{
    return publish(ZARN_485_FACTORY_TOPIC_2, status_485_json, device,
                   "\n485_factory_test status_publish_data_msg_str (Factory/485-2): %s\n");
}

int airstatus_485_publish(const cJSON *status_485_json, const Device *device)
{
    return publish(device_topic(ZARN_485_AIR_TOPIC, device).c_str(), status_485_json, device,
                   "\nstatus_publish_data_msg_str: %s\n");
}

int dev_485_list_publish(const cJSON *online, const cJSON *offline)
{
    // Checked before the shared list publisher, so a list with no ids is never sent. The caller
    // gets 0 as if it had been queued.
    if (cJSON_GetArraySize(online) + cJSON_GetArraySize(offline) == 0) {
        printf("485 device list is empty !!!\n");
        return 0;
    }
    return zarn_bridge_list_publish(online, offline, ZARN_485_LIST_MID, TAG, "online_msg_str",
                                    "dev_485_list_publish plaintext_json create fail !!!");
}
