// Fuzz target: outside JSON through the host's own request handlers and host commands, as the
// dispatcher, the local bus and the control fan-out hand it to them (the mini program and a
// registered LAN device as senders), and outside status texts through the multi-channel switch
// and firmware identity functions. No input may crash them or overrun a field. Files land in a
// private box root.
//
// The host may be in a factory reset's window (cleared, not restarted yet; the state the clear
// leaves in memory): then the login information hands out neither the broker's nor Redis's
// password, by name or by value.
//
// The first byte picks the handler (its value modulo 10) and the sender (bit 7: the mini
// program, else the LAN device); the second puts the host in the reset's window (bit 0). The
// rest is the text.
#include "fuzz_common.h"

#include "core/zarn_dev_check.h"
#include "core/zarn_dev_monitor.h"
#include "core/zarn_handlers.h"
#include "core/zarn_host_cmd.h"
#include "core/zarn_host_service.h"
#include "core/zarn_registry.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_params.h"
#include "zarn_product.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The passwords the host holds in memory (in the reset's window, the ones its clear made).
constexpr char kMqttPsw[] = "FuzzMqttPsw0123456789abcdef01234";
constexpr char kRedisPsw[] = "FuzzRedisPsw0123456789abcdef0123";

zarn_subdev_ref add(const char *mac, dev_type_t type)
{
    zarn_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", "80601");
    snprintf(d.key, sizeof d.key, "%s", "FuzzDeviceKey001");
    d.dev_type = type;
    d.online = 1;
    d.f_register = SERVER_REGISTERED;
    return product_add_subdev_to_host(&d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fuzz_common::box_root("fuzz_host_requests");
        fuzz_common::stand_ins();
        fuzz_common::quiet();
        product_set_mac_str("02fc000000011234");
        if (product_store_credential(PRODUCT_CRED_MQTT_PSW, kMqttPsw) != 0 ||
            product_store_credential(PRODUCT_CRED_REDIS_PSW, kRedisPsw) != 0)
            abort();
        return true;
    }();
    (void)once;
    if (size < 2)
        return 0;
    const uint8_t pick = data[0];
    const bool resetting = (data[1] & 1) != 0;
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    if (resetting)
        zarn_info_cleared_set_for_test();
    else
        zarn_info_cleared_end();

    product_registry_reset_for_test();
    zarn_subdev_ref mini = add("miniApp", DEV_TYPE_MINIPRO);
    zarn_subdev_ref lan = add("a1b2c3d4e5f6", DEV_TYPE_UDP);
    zarn_subdev_ref channel = add("fc000000000101", DEV_TYPE_FASTCON);
    add("fc000000000100", DEV_TYPE_FASTCON);
    const zarn_subdev_ref &sender = (pick & 0x80) != 0 ? mini : lan;

    switch (pick % 10) {
    case 0:
        host_cloud_cmd_handle(text.c_str());
        return 0;
    case 1:
        room_default_scene_cmd_handle(text.c_str());
        return 0;
    case 2:
        // A status text as a device reports it.
        if (product_subdev_set_data(channel, text.c_str()) == 0) {
            fastcon_switch_status_sync(channel);
            update_hid_from_dat(channel);
        }
        get_dev_pow_status(text.c_str());
        return 0;
    default:
        break;
    }
    zarn_json_ptr root(cJSON_ParseWithLength(text.data(), text.size()));
    if (!root)
        return 0;
    request_data_t req;
    switch (pick % 10) {
    case 3:
        request_handle_485Configure(root.get(), &req, sender);
        break;
    case 4:
        request_handle_getLoginInfo(root.get(), &req, sender);
        // In the reset's window the passwords are not handed out.
        if (resetting && req.rsp_size > 0) {
            const std::string answer(req.rsp_data, req.rsp_size);
            for (const char *secret : {"mqttPsw", "redisPsw", kMqttPsw, kRedisPsw})
                if (answer.find(secret) != std::string::npos)
                    abort();
        }
        break;
    case 5:
        request_handle_updown(root.get(), &req, sender);
        break;
    case 6:
        request_handle_activation(root.get(), &req, sender);
        zarn_activation_handle(root.get(), nullptr);
        break;
    case 7:
        zarn_cloudbackup_handle(root.get(), nullptr);
        break;
    case 8:
        zarn_dev_checking_handle(root.get(), nullptr);
        break;
    default: {
        const cJSON *cols = cJSON_GetObjectItem(root.get(), "cols");
        const cJSON *dat = cJSON_GetObjectItem(root.get(), "dat");
        cJSON *cols_out = nullptr;
        cJSON *dat_out = nullptr;
        multi_switch_status_filter(channel, cols, dat, &cols_out, &dat_out);
        cJSON_Delete(cols_out);
        cJSON_Delete(dat_out);
        break;
    }
    }
    return 0;
}
