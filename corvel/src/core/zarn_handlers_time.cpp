// User timer messages: "AddTiming", "UpdateTiming" and "DeleteTiming" change the timer store
// of the host services and are answered "tres" on "TimerRsp/<host>/<requester>"; a change is
// then broadcast and the whole timer list published again.
#include "zarn_handlers.h"

#include "device_handle.h"
#include "zarn_send_handles.h"
#include "zarn_socket.h"
#include "services/zarn_timer_app.h"

#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_payload.h"
#include "zarn_product.h"

#include <cstring>
#include <string>

namespace {

// The five members a timer is made of; a member that is not of its kind, or a number outside
// what it can be (an hour 0-23, a minute 0-59, "enable" 0 or 1), counts as missing. The day
// pattern is any int here: the timer store refuses a pattern it has no days for.
struct timer_fields {
    int mday = 0;
    int hour = 0;
    int min = 0;
    int enable = 0;
    std::string action;
};

bool read_fields(const cJSON *jroot, timer_fields &f)
{
    const cJSON *action = cJSON_GetObjectItem(jroot, "action");
    if (!zarn_json_int_as(cJSON_GetObjectItem(jroot, "mday"), &f.mday) ||
        !zarn_json_int_as(cJSON_GetObjectItem(jroot, "hour"), &f.hour, 0, 23) ||
        !zarn_json_int_as(cJSON_GetObjectItem(jroot, "min"), &f.min, 0, 59) || action == nullptr ||
        !zarn_json_int_as(cJSON_GetObjectItem(jroot, "enable"), &f.enable, 0, 1)) {
        ZARN_LOGW("json_mday json_hour json_min json_action json_enable is null");
        return false;
    }
    f.action = zarn_json_print(action);
    return true;
}

int add_code(int rc)
{
    switch (rc) {
    case 0: return 200;
    case -1: return 500;
    case -2: return 501;
    default: return 503;
    }
}

// The "tres" envelope as the reply (sent as it is) and its topic.
int answer(request_data_t *data, const zarn_subdev_ref &dev_list, int code, int tid, const char *mac)
{
    const std::string host = product_get_copy(product_get_mac_str);
    const std::string requester = product_subdev_fields(dev_list).mac;

    cJSON *plain = cJSON_CreateObject();
    cJSON_AddStringToObject(plain, "t", "tres");
    cJSON_AddNumberToObject(plain, "r", code);
    cJSON_AddNumberToObject(plain, "timeid", tid);
    cJSON_AddStringToObject(plain, "mac", mac);
    zarn_json_ptr payload(event_msg_payload_aseemble(host.c_str(), "", "", plain));
    if (!payload) {
        cJSON_Delete(plain);
        return -1;
    }
    const std::string text = zarn_json_print(payload.get());
    ZARN_LOGI("TimerRsp pack is %s", text.c_str());
    zarn_json_ptr env(event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_RANDOM, "", 0, text.c_str()));
    if (!env)
        return -1;
    const std::string topic = "TimerRsp/" + host + "/" + requester;
    if (uds_send_topic_set(topic.c_str()) != 0)
        return -1;
    return zarn_response_set(data, zarn_json_print(env.get()), AES_KEY_TYPE_NONE);
}

} // namespace

int request_handle_time(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    const char *type = cJSON_GetStringValue(cJSON_GetObjectItem(jroot, "t"));
    const bool add = type != nullptr && strcmp(type, "AddTiming") == 0;
    const bool update = type != nullptr && strcmp(type, "UpdateTiming") == 0;
    const bool del = type != nullptr && strcmp(type, "DeleteTiming") == 0;
    if (!add && !update && !del) {
        ZARN_LOGW("t is illegel,%s", type != nullptr ? type : "");
        return -1;
    }

    if (request_plain_from_lan(data)) {
        ZARN_LOGW("%s without envelope from the LAN, refused", type);
        return -1;
    }
    const char *mac = cJSON_GetStringValue(cJSON_GetObjectItem(jroot, "mac"));
    // Without both there is no timer to speak of: refused with 500, naming what was given (a
    // timer id no int holds is no timer id).
    int tid = -1;
    const bool has_tid = zarn_json_int_as(cJSON_GetObjectItem(jroot, "timeid"), &tid);
    if (mac == nullptr || !has_tid) {
        ZARN_LOGW("json_mac or json_tid is null");
        return answer(data, dev_list, 500, tid, mac != nullptr ? mac : "");
    }

    zarn_subdev_ref dev = product_get_subdev_form_host(mac);
    if (!dev) {
        ZARN_LOGW("subdev is not exist");
        return answer(data, dev_list, 500, tid, mac);
    }
    const zarn_subdev_fields_t fields = product_subdev_fields(dev);
    const int multi = fields.dev_type == DEV_TYPE_CENTCTRL ? 1 : 0;

    int code = 500;
    timer_fields f;
    if (del) {
        code = timer_app_delete(&timer_app_list, mac, tid, multi) == 0 ? 200 : 500;
    } else if (read_fields(jroot, f)) {
        if (add) {
            timer_node_ptr node = timer_node_create(tid, f.mday, f.hour, f.min, f.enable, f.action.c_str());
            if (node) {
                const int limit = zarn_timer_max_quantity_get(fields.mid.c_str());
                code = add_code(timer_node_Add(&timer_app_list, std::move(node), mac, multi, limit));
            }
        } else {
            code = timer_node_Modify(&timer_app_list, mac, tid, f.mday, f.hour, f.min, f.enable, f.action.c_str(),
                                     multi) == 0
                       ? 200
                       : 500;
        }
    }

    const int rc = answer(data, dev_list, code, tid, mac);
    if (code == 200) {
        const std::string cmd = zarn_json_print(jroot);
        ZARN_LOGI("---------------timer_cmd :%s--------", cmd.c_str());
        zarn_event_post_text(EVENT_TIMER_BROADCAST, cmd.c_str());
        timer_app_list_post_Timedat(&timer_app_list);
    }
    return rc;
}
