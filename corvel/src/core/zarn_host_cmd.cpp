#include "zarn_host_cmd.h"

#include "bus/zarn_event_publish.h"
#include "core/device_handle.h"
#include "services/zarn_http_service.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_utils.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool both_arrays(const cJSON *opt, const cJSON *p)
{
    if (cJSON_IsArray(opt) && cJSON_IsArray(p))
        return true;
    ZARN_LOGW("j_opt or j_p is NULL,or type is't jsonArray");
    return false;
}

// The value in p beside the name at index in opt (the arrays have the same size).
const cJSON *value_at(const cJSON *p, int index) { return index < 0 ? nullptr : cJSON_GetArrayItem(p, index); }

int number_of(const cJSON *v) { return cJSON_IsNumber(v) ? v->valueint : 0; }

// A number given as a number or as its decimal text.
int number_or_text(const cJSON *v)
{
    if (cJSON_IsString(v))
        return atoi(v->valuestring);
    return number_of(v);
}

// Group control of a room's lights or curtains is the mesh component's; it is not built yet.
int cmd_group_ctrl_handle(const char *cmd, const cJSON *opt, const cJSON *p)
{
    (void)cmd;
    (void)opt;
    (void)p;
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

} // namespace

int cmd_restart_handle(const cJSON *opt, const cJSON *p)
{
    if (!both_arrays(opt, p))
        return -1;
    const int sw = array_contains_string(opt, "restart_timer_sw");
    const int time = array_contains_string(opt, "restart_timer_time");
    const int interval = array_contains_string(opt, "restart_interval");
    ZARN_LOGI("timerSW:%d,time:%d,interval:%d", sw, time, interval);
    if (sw < 0 && time < 0 && interval < 0)
        return 0;
    int sw_value = -1;
    if (sw >= 0) {
        sw_value = number_of(value_at(p, sw));
        product_set_restart_sw(sw_value);
    }
    if (product_get_restart_sw() == 1 && time >= 0 && interval >= 0) {
        product_set_restart_interval(number_or_text(value_at(p, interval)));
        int month = 0, day = 0, hour = 0, minute = 0;
        const char *text = cJSON_GetStringValue(value_at(p, time));
        extract_time_info(text != nullptr ? text : "", &month, &day, &hour, &minute);
        product_set_restart_time("month", month);
        product_set_restart_time("day", day);
        product_set_restart_time("hour", hour);
        product_set_restart_time("minutes", minute);
        ZARN_LOGI("host restart time is %d-%d-%d-%d", month, day, hour, minute);
    }
    update_host_mqtt_status(product_get_restore_download(), 0);
    publish_cbackup_restart_event();
    ZARN_LOGI("host restart function ---> %d", sw_value);
    return 0;
}

int cmd_web_backup_restore_handle(const cJSON *opt, const cJSON *p)
{
    if (!both_arrays(opt, p))
        return -1;
    const int sw = array_contains_string(opt, "cloud_backup_sw");
    const int restore = array_contains_string(opt, "restore_id");
    ZARN_LOGI("backupSW:%d,restore_id:%d", sw, restore);
    if (sw >= 0) {
        product_set_cloud_backup_sw(number_of(value_at(p, sw)));
        update_host_mqtt_status(product_get_restore_download(), 0);
        publish_cbackup_restart_event();
    }
    if (restore >= 0) {
        set_restore_file_id(number_of(value_at(p, restore)));
        set_restore_touch_flag(2);
        event_type_1_publish("/key", "key", "webRestore", 0, nullptr);
        update_host_mqtt_status(1, 1);
        product_set_restore_download(1);
    }
    return 0;
}

int host_cloud_cmd_handle(const char *cmd)
{
    if (cmd == nullptr) {
        ZARN_LOGW("cmd is NULL");
        return -1;
    }
    zarn_json_ptr root(cJSON_Parse(cmd));
    if (!root) {
        ZARN_LOGW("cmd parse failed:cmd:%s", cmd);
        return -1;
    }
    const cJSON *sub = cJSON_GetObjectItem(root.get(), "sub");
    const cJSON *opt = cJSON_GetObjectItem(root.get(), "opt");
    const cJSON *p = cJSON_GetObjectItem(root.get(), "p");
    if (sub == nullptr || opt == nullptr || p == nullptr) {
        ZARN_LOGW("jcmd_sub or jcmd_opt or jcmd_p is null");
        return -1;
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        ZARN_LOGW("jcmd_opt or jcmd_p isn't array type ");
        return -1;
    }
    const std::string host = product_get_copy(product_get_mac_str);
    if (!cJSON_IsString(sub) || host != sub->valuestring) {
        ZARN_LOGW("the target is not this host");
        return -1;
    }
    const int opt_size = cJSON_GetArraySize(opt);
    const int p_size = cJSON_GetArraySize(p);
    ZARN_LOGI("opt_size : %d , p_size : %d", opt_size, p_size);
    if (opt_size != p_size || opt_size == 0) {
        ZARN_LOGW("opt size or p size is invalid");
        return -1;
    }
    auto holds_any = [&](std::initializer_list<const char *> names) {
        for (const char *name : names)
            if (array_contains_string(opt, name) >= 0)
                return true;
        return false;
    };
    if (holds_any({"RoomID", "Pow", "DevType"}))
        cmd_group_ctrl_handle(cmd, opt, p);
    if (holds_any({"restart_timer_sw", "restart_timer_time", "restart_interval"}))
        cmd_restart_handle(opt, p);
    if (holds_any({"cloud_backup_sw", "restore_id"}))
        cmd_web_backup_restore_handle(opt, p);
    return 0;
}
