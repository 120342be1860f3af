// Heartbeat, time query and acknowledgements: "hb" keeps a LAN device alive (its tick count
// feeds the heartbeat ageing), "Utm" tells a device the host's clock, "ret" and "res" close
// the loop on the host's own answers and binary commands.
#include "zarn_handlers.h"

#include "zarn_bincmd.h"
#include "zarn_miniapp.h"
#include "zarn_send_handles.h"
#include "zarn_subdev_udp.h"

#include "zarn_credentials.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_timer.h"

#include <cstring>
#include <ctime>
#include <string>

namespace {

bool is_200(const cJSON *r)
{
    return cJSON_IsNumber(r) && r->valueint == 200;
}

} // namespace

int request_handle_hb(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    const cJSON *cid = cJSON_GetObjectItem(jroot, "cid");
    if (!cJSON_IsString(cid) || cid->valuestring == nullptr) {
        ZARN_LOGW("hb packet have not 'cid' key!\n");
        return -1;
    }
    if (!dev_list)
        return -1;

    std::string mac, mid;
    dev_type_t type = DEV_TYPE_NONE;
    register_flag_t reg = SERVER_UNREGISTER;
    bool has_binParam = false;
    zarn_subdev_access(dev_list, [&](zarn_subdev_list_t &d) {
        mac = d.mac;
        mid = d.mid;
        type = d.dev_type;
        reg = d.f_register;
        has_binParam = !d.binParam.empty();
    });

    if (mid.empty()) {
        ZARN_LOGW("'%s' device may not be bound. It Rebinding required.\n", mac.c_str());
        return -1;
    }
    if (mac != cid->valuestring) {
        ZARN_LOGW("hb packet cid is err!\n");
        return -1;
    }
    if (type == DEV_TYPE_UDP && reg == SERVER_RELEASE) {
        subdev_udp_reset_command_send(dev_list);
        ZARN_LOGW("this device is waitting release,send the reset command and do not responese the hbok!\n");
        return -1;
    }

    unsigned long ticks = static_cast<unsigned long>(zarn_get_ticks());
    const cJSON *rssi = cJSON_GetObjectItem(jroot, "RSSI");
    if (zarn_response_set(data, "{\"t\":\"hbok\"}", AES_KEY_TYPE_DEFAULT) != 0)
        return -1;
    // A signal strength no int holds is no reading: the last one stays.
    int strength = 0;
    const bool has_rssi = zarn_json_int_as(rssi, &strength);
    zarn_subdev_access(dev_list, [&](zarn_subdev_list_t &d) {
        if (has_rssi)
            d.RSSI = strength;
        d.hb_ticks = ticks;
    });
    // A LAN device that never described its binary status is asked for all its values.
    if (type == DEV_TYPE_UDP && !has_binParam)
        subdev_udp_scan_command_send(dev_list);
    return 0;
}

int request_handle_Utm(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    (void)jroot;
    (void)dev_list;
    // The system's own local time, in its time zone: a device sets its clock from it.
    const std::string when = product_get_systime_at(zarn_msg_clock_now());
    if (when.empty())
        return -1;
    zarn_json_ptr msg(cJSON_CreateObject());
    if (!msg || !cJSON_AddStringToObject(msg.get(), "t", "resUtm") ||
        !cJSON_AddStringToObject(msg.get(), "time", when.c_str()))
        return -1;
    std::string text = zarn_json_print(msg.get());
    if (text.empty())
        return -1;
    return zarn_response_set(data, text, AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}

int request_handle_ret(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    (void)data;
    const cJSON *r = cJSON_GetObjectItemCaseSensitive(jroot, "r");
    if (r == nullptr) {
        ZARN_LOGW("ret packet have not 'r' key!\n");
        return -1;
    }
    if (!is_200(r)) {
        ZARN_LOGW("ret packet r is not 200, r-> %d\n", r->valueint);
        return -1;
    }
    dev_type_t type = DEV_TYPE_NONE;
    zarn_subdev_access(dev_list, [&](zarn_subdev_list_t &d) { type = d.dev_type; });
    if (type == DEV_TYPE_MINIPRO)
        checkRes_send_retry_cansle();
    return 0;
}

int request_handle_res(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    (void)data;
    const cJSON *r = cJSON_GetObjectItemCaseSensitive(jroot, "r");
    if (r == nullptr) {
        ZARN_LOGW("res packet have not 'r' key!\n");
        return -1;
    }
    if (!is_200(r)) {
        ZARN_LOGW("res packet r is not 200, r-> %d\n", r->valueint);
        return -1;
    }
    std::string mac;
    dev_type_t type = DEV_TYPE_NONE;
    zarn_subdev_access(dev_list, [&](zarn_subdev_list_t &d) {
        mac = d.mac;
        type = d.dev_type;
    });
    if (type == DEV_TYPE_CENTCTRL || type == DEV_TYPE_WIFI) {
        bincmd_res_handle(mac.c_str(), 1);
    } else if (type == DEV_TYPE_UDP) {
        bool failed = cJSON_GetObjectItemCaseSensitive(jroot, "code") != nullptr;
        bincmd_res_handle(mac.c_str(), failed ? 0 : 1);
        // A command's result counts as a heartbeat of the device.
        long ticks = static_cast<long>(zarn_get_ticks());
        zarn_subdev_access(dev_list, [&](zarn_subdev_list_t &d) { d.hb_ticks = static_cast<unsigned long>(ticks); });
        ZARN_LOGI("update %s device hb_ticks to %ld\n", mac.c_str(), ticks);
    }
    return 0;
}
