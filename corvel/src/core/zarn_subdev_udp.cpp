/*
 * Builds the host's own "reset" and "scan" commands for LAN UDP devices, queues them on the binCmd
 * retry list through subdev_udp_bincmd_ctrl, and announces commands on "/binRequest" sealed with
 * the device's key. Each function reads the device's mac and key once through fields_of, then
 * builds and publishes from those copies. A reset empties the device's queue before its own
 * command goes in. When the retry list settles a command, zarn_udp_respone_handle answers scene
 * commands and, for an acknowledged reset, removes the device.
 */
#include "zarn_subdev_udp.h"

#include "bus/zarn_event_publish.h"
#include "device_handle.h"
#include "zarn_bincmd.h"
#include "zarn_send_handles.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Copies taken out of the record, so building, sealing and publishing work on them rather than on
// the record itself.
struct dev_fields {
    std::string mac;
    std::string key;
};

dev_fields fields_of(const zarn_subdev_ref &dev)
{
    dev_fields f;
    zarn_subdev_access(dev, [&f](zarn_subdev_list_t &rec) {
        f.mac = rec.mac;
        f.key = rec.key;
    });
    return f;
}

// A device's own key seals what only it (and peers that know it) may read. A device without a
// key gets nothing: a message sealed with an empty key could be read by anyone.
std::optional<std::string> seal_for_device(const std::string &key, const std::string &text)
{
    if (key.empty())
        return std::nullopt;
    // The AES key is always 16 bytes plus a terminator: a 10-byte key is followed by 7 zero bytes,
    // and of a 20-byte key only the first 16 bytes are used.
    char key16[17] = {0};
    memcpy(key16, key.data(), std::min<size_t>(key.size(), 16));
    std::optional<std::string> sealed = zarn_aes_encrypt_str(zarn_aes_get_variant(), key16, text);
    // The stack copy of the key is zeroed once the text is sealed.
    memset(key16, 0, sizeof key16);
    return sealed;
}

} // namespace

int subdev_udp_reset_command_send(const zarn_subdev_ref &dev)
{
    if (!dev) {
        ZARN_LOGW("subdev is null\n");
        return -1;
    }
    const dev_fields f = fields_of(dev);
    zarn_json_ptr cmd(cJSON_CreateObject());
    // Any failed allocation or add returns -1 before anything is cleaned or queued.
    if (!cmd || !cJSON_AddStringToObject(cmd.get(), "t", "reset") ||
        !cJSON_AddStringToObject(cmd.get(), "mac", f.mac.c_str()) ||
        !cJSON_AddNumberToObject(cmd.get(), "timestamp", static_cast<double>(zarn_msg_clock_now())))
        return -1;
    const std::string text = zarn_json_print(cmd.get());
    if (text.empty())
        return -1;
    // Whatever was waiting for the device is moot once it forgets its binding.
    subdev_udp_bincmd_clean(dev);
    subdev_udp_bincmd_ctrl(dev, text.c_str());
    pub_binReques_event(dev, text.c_str(), text.size());
    return 0;
}

int subdev_udp_scan_command_send(const zarn_subdev_ref &dev)
{
    if (!dev) {
        ZARN_LOGW("subdev is null\n");
        return -1;
    }
    zarn_json_ptr cmd(cJSON_CreateObject());
    if (!cmd || !cJSON_AddStringToObject(cmd.get(), "t", "scan") ||
        !cJSON_AddNumberToObject(cmd.get(), "allRange", 1))
        return -1;
    const std::string text = zarn_json_print(cmd.get());
    if (text.empty())
        return -1;
    // Unlike a reset, a scan is queued but not announced on "/binRequest".
    subdev_udp_bincmd_ctrl(dev, text.c_str());
    return 0;
}

void pub_binReques_event(const zarn_subdev_ref &dev, const char *cmd, size_t len)
{
    if (!dev || cmd == nullptr) {
        ZARN_LOGW("subdev or bincmd is null\n");
        return;
    }
    const dev_fields f = fields_of(dev);
    // A mac that cannot be a topic level publishes nothing.
    if (!uds_topic_id_ok(f.mac.c_str()))
        return;
    const std::string host = product_get_copy(product_get_mac_str);
    // The text ends at len or at its terminator, whichever comes first.
    const std::string text(cmd, strnlen(cmd, len));
    std::optional<std::string> sealed = seal_for_device(f.key, text);
    // The envelope is only built when sealing succeeded; with no key the null envelope takes the
    // "create failed" path.
    zarn_json_ptr env(sealed ? event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_NONE, f.mac.c_str(), 0,
                                                          sealed->c_str())
                             : nullptr);
    if (!env) {
        ZARN_LOGW("binRequest create failed\n");
        return;
    }
    const std::string printed = zarn_json_print(env.get());
    if (printed.empty()) {
        ZARN_LOGW("binRequest create failed\n");
        return;
    }
    const std::string topic = "/binRequest/" + host + "/" + f.mac;
    mqtt_event_publish(topic.c_str(), printed.c_str(), static_cast<int>(printed.size()), 0);
    ZARN_LOGI("binrequest is %s,topic  --> %s\n", printed.c_str(), topic.c_str());
}

int zarn_udp_respone_handle(const zarn_subdev_ref &dev, const char *cmd, int kind)
{
    if (!dev || cmd == nullptr) {
        ZARN_LOGW("parameters error!\n");
        return -1;
    }
    zarn_json_ptr j_cmd(cJSON_Parse(cmd));
    if (!j_cmd) {
        ZARN_LOGW("j_cmd is NULL!\n");
        return -1;
    }
    // A scene command is settled by its "reqId" alone; the flag passed is true for failure and for
    // time-out.
    if (cJSON_GetObjectItem(j_cmd.get(), "reqId") != nullptr)
        return event_scene_rsp_publish(dev, kind != FLAG_RES_SUCCESS);

    const char *t = cJSON_GetStringValue(cJSON_GetObjectItem(j_cmd.get(), "t"));
    // A reset that failed or timed out, and any other command, ends here with 0 and the device
    // stays registered.
    if (t == nullptr || strcmp(t, "reset") != 0 || kind != FLAG_RES_SUCCESS)
        return 0;
    // The device forgot its binding: it leaves the registry, and its retained record the bus.
    const std::string mac = fields_of(dev).mac;
    // The mac is copied first because the record leaves the registry here and is then named in the
    // delete event.
    product_delete_subdev_form_host(mac.c_str());
    zarn_event_post_text(EVENT_HTTP_DEVINFO_DELETE, mac.c_str());
    return 1;
}
