// The host status push. The record is built anew for every push on the caller's thread (the
// event loop, the periodic thread, the host commands, the backup and restore threads) from the
// owners' accessors, and travels as the status text of a device record that stands for the
// host, so the device publisher and the status forwarding treat it like any device's status.
//
// The periodic thread pushes nothing before the first push after a cloud link event (the
// cloud could not take it), then at most once every 30 s and only when the run information
// changed.
#include "zarn_host_status.h"

#include "bus/zarn_dev_publish.h"
#include "bus/zarn_uds_host.h"
#include "core/device_handle.h"
#include "core/zarn_registry.h"
#include "services/zarn_backend.h"
#include "services/zarn_file.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_utils.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <pthread.h>
#include <thread>

namespace {

std::atomic<unsigned> g_wait_ms{10000};
std::atomic<unsigned> g_period_ms{30000};

// The cloud link state that a requested push hands to event 4105.
constexpr uint32_t upload_mode = 1;

void add_pair(cJSON *opt, cJSON *p, const char *name, cJSON *value)
{
    cJSON_AddItemToArray(opt, cJSON_CreateString(name));
    cJSON_AddItemToArray(p, value);
}

// The record as the log shows it: the lighting gateway's token replaced by the mask.
std::string loggable(const cJSON *record)
{
    zarn_json_ptr copy(cJSON_Duplicate(record, true));
    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(copy.get(), "opt");
    cJSON *p = cJSON_GetObjectItemCaseSensitive(copy.get(), "p");
    const int at = opt != nullptr ? array_contains_string(opt, "opToken") : -1;
    if (at >= 0 && p != nullptr)
        cJSON_ReplaceItemInArray(p, at, cJSON_CreateString(zarn_log_mask("opToken")));
    return zarn_json_print(copy.get());
}

void *update_host_jsonstatus_timer(void *)
{
    for (;;) {
        const int pushed = update_host_jsonstatus_step();
        std::this_thread::sleep_for(std::chrono::milliseconds(pushed < 0 ? g_wait_ms.load() : g_period_ms.load()));
    }
    return nullptr;
}

} // namespace

cJSON *host_status_record_build(int restore_download, int with_restore_id)
{
    zarn_json_ptr record(cJSON_CreateObject());
    cJSON *opt = record ? cJSON_AddArrayToObject(record.get(), "opt") : nullptr;
    cJSON *p = record ? cJSON_AddArrayToObject(record.get(), "p") : nullptr;
    if (opt == nullptr || p == nullptr)
        return nullptr;

    add_pair(opt, p, "mac", cJSON_CreateString(product_get_copy(product_get_mac_str).c_str()));
    add_pair(opt, p, "hid", cJSON_CreateString(product_get_copy(product_get_hid).c_str()));
    add_pair(opt, p, "ver", cJSON_CreateString(product_get_copy(product_get_protocol_ver).c_str()));
    add_pair(opt, p, "mid", cJSON_CreateString(product_get_copy(product_get_mid_str).c_str()));
    add_pair(opt, p, "vender", cJSON_CreateString(product_get_copy(product_get_hidver).c_str()));
    add_pair(opt, p, "active", cJSON_CreateNumber(product_get_active_status()));
    add_pair(opt, p, "scenelock", cJSON_CreateNumber(zarn_host_scene_lock_get()));
    add_pair(opt, p, "BindResult", cJSON_CreateNumber(zarn_host_bind_result_get()));
    const std::string tokens = zarn_host_opGateway_tokens_get();
    if (!tokens.empty()) {
        cJSON *copy = cJSON_Parse(tokens.c_str());
        if (copy != nullptr)
            add_pair(opt, p, "opToken", copy);
    }
    add_pair(opt, p, "ipv4", cJSON_CreateString(product_get_copy(product_get_LwIP_ip).c_str()));
    add_pair(opt, p, "soVer", cJSON_CreateString(get_host_sover_info().c_str()));
    add_pair(opt, p, "sdCap", cJSON_CreateString(get_host_sdcap_info().c_str()));
    add_pair(opt, p, "can", cJSON_CreateNumber(get_host_can_info()));
    add_pair(opt, p, "unit", cJSON_CreateNumber(get_host_485_info()));
    add_pair(opt, p, "net", cJSON_CreateNumber(get_host_net_info()));
    add_pair(opt, p, "systemStatus", cJSON_CreateNumber(get_host_systemStatus_info()));
    add_pair(opt, p, "cloud_backup_sw", cJSON_CreateNumber(product_get_cloud_backup_sw()));
    add_pair(opt, p, "cloud_backup_time", cJSON_CreateString(product_get_copy(product_get_cloud_backup_time).c_str()));
    add_pair(opt, p, "restart_timer_sw", cJSON_CreateNumber(product_get_restart_sw()));
    char text[64];
    snprintf(text, sizeof text, "%d月%d日%d时%d分", product_get_restart_time_info("month"),
             product_get_restart_time_info("day"), product_get_restart_time_info("hour"),
             product_get_restart_time_info("minutes"));
    add_pair(opt, p, "restart_timer_time", cJSON_CreateString(text));
    snprintf(text, sizeof text, "%d", product_get_restart_interval());
    add_pair(opt, p, "restart_interval", cJSON_CreateString(text));
    add_pair(opt, p, "restore_download", cJSON_CreateNumber(restore_download));
    if (with_restore_id)
        add_pair(opt, p, "restore_id", cJSON_CreateNumber(get_restore_file_id()));
    if (cJSON_GetArraySize(opt) != cJSON_GetArraySize(p))
        return nullptr; // a value that could not be made
    return record.release();
}

int update_host_mqtt_status(int restore_download, int with_restore_id)
{
    zarn_json_ptr record(host_status_record_build(restore_download, with_restore_id));
    if (!record) {
        ZARN_LOGW("create json failed");
        return -1;
    }
    auto host = std::make_shared<zarn_subdev_list_t>();
    const std::string id = product_get_copy(product_get_mac_str);
    snprintf(host->mac, sizeof host->mac, "%s", id.c_str());
    snprintf(host->mid, sizeof host->mid, "%s", product_get_copy(product_get_mid_str).c_str());
    host->dev_type = DEV_TYPE_HOST;
    host->data = zarn_json_print(record.get());
    if (host->data.empty())
        return -1;
    ZARN_LOGW("dev_info.data -> %s", loggable(record.get()).c_str());
    const int ret = even_dev_ctrl_publish(host, UDS_TYPE_STATUS_MQTT);
    if (ret == 0)
        ZARN_LOGI("'%s' even_dev_ctrl_publish is ok.", id.c_str());
    return ret;
}

int zarn_host_status_upload_mqtt(void)
{
    return zarn_event_post_num(EVENT_MQTT_SERVER_CHANGE, upload_mode);
}

int update_host_jsonstatus_step(void)
{
    if (first_send_hostStatus_get() != 1)
        return -1;
    if ((compare_host_run_info() & 1) == 0)
        return 0;
    ZARN_LOGI("host mqtt jsonstatus will be pushed");
    update_host_mqtt_status(product_get_restore_download(), 0);
    return 1;
}

void update_host_jsonstatus_timer_pthread(void)
{
    pthread_t tid;
    if (zarn_pthread_create_detach(&tid, nullptr, update_host_jsonstatus_timer, nullptr,
                                   "update_host_jsonstatus_timer") != 0)
        ZARN_LOGW("update_host_jsonstatus_timer_pthread create fail!!!");
    else
        ZARN_LOGI("update_host_jsonstatus_timer_pthread create success!!!");
}

void update_host_jsonstatus_pace_ms_set(unsigned wait_ms, unsigned period_ms)
{
    g_wait_ms.store(wait_ms);
    g_period_ms.store(period_ms);
}
