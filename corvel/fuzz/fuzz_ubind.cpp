// Feeds arbitrary "UBind" messages through the dispatcher's own entry, as the request engine
// hands them over, from every kind of sender the registry can hold: the mini program (registered
// or not), a registered LAN device, a LAN device and a central controller the app released, a
// registered central controller, a device that is not registered and the registered device's id
// without its record, each under the key level
// and over the link the first bytes give, with pairing open or closed and a network key stored
// or not. Nothing may crash or overrun a field; the answer is one "UBindok" object that fits its
// buffer; the host random key goes only to a sender that may have it; and a registered LAN
// device's key, type and link move only for a message that proves its key, or while pairing is
// open. The box root and the network are the process's own: the mini program's binding starts
// the file channel on its fixed port.
//
// The first byte: the sender (bits 0-2), the match status (bits 3-4: 0 and 1 closed, 2 and 3
// pairing), a stored network key (bit 5) and the key level (bits 6-7; 3 is a level no envelope
// has). The second: the link (bits 0-1: UDP, TCP, cloud, none), and whether the message gets
// "t":"UBind" put in (bit 7), so mutations that break the type still reach the handler. The rest
// is the message.
#include "fuzz_common.h"
#include "fuzz_registry.h"

#include "core/zarn_dispatch.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_registry.h"
#include "services/zarn_so.h"

#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_product.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

using fuzz_registry::add;
using fuzz_registry::blank;

constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "FuzzRandomKey.01";
constexpr char kGnetkey[] = "Gk123456";
constexpr char kLanId[] = "a1b2c3d4e5f6";
constexpr char kLanKey[] = "FuzzDeviceKey001";

struct lan_view {
    std::string key;
    dev_type_t type = DEV_TYPE_NONE;
    connect_type_t link = SOCKET_CONNECT_TYPE_NONE;
    uint32_t addr = 0;
};

lan_view view(const zarn_subdev_ref &dev)
{
    lan_view v;
    product_subdev_with(dev, [&v](zarn_subdev_list_t &d) {
        v.key = d.key;
        v.type = d.dev_type;
        v.link = d.dev_socket.type;
        v.addr = d.dev_socket.ip_addr.sin_addr.s_addr;
    });
    return v;
}

// A text member looked up as the handler looks it up (without regard to case).
const char *text_of(const cJSON *root, const char *name)
{
    return cJSON_GetStringValue(cJSON_GetObjectItem(root, name));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_common::quiet();
    fuzz_common::private_net();
    fuzz_common::stand_ins();
    const std::string &root = fuzz_common::box_root("fuzz_ubind", "/data/taldero/data");
    fuzz_common::write_file(root + "/data/taldero/data/mid_config.json",
                            R"({"30001":{"type_value":3},"70601":{"type_value":6},"70101":{"type_value":8},)"
                            R"("2002":{"type_value":3}})");
    if (zarn_mid_config_init() != 0)
        abort();
    product_set_mac_str(kHostId);
    if (product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey) != 0)
        abort();
    // The plug-in report a mini program's "soVer" asks for comes at once.
    zarn_so_timing_set(5000, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t who = data[0] & 7;
    const uint8_t match = (data[0] >> 3) & 3;
    const bool gnetkey_stored = (data[0] & 0x20) != 0;
    const uint8_t level = data[0] >> 6;
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    if ((data[1] & 0x80) != 0) {
        zarn_json_ptr j(cJSON_ParseWithLength(text.data(), text.size()));
        if (cJSON_IsObject(j.get())) {
            cJSON_DeleteItemFromObjectCaseSensitive(j.get(), "t");
            cJSON_AddStringToObject(j.get(), "t", "UBind");
            text = zarn_json_print(j.get());
        }
    }

    if (text.size() >= REQUEST_BUFFER_SIZE)
        return 0;
    // A message of another type is another row's, answered in its own words (other targets
    // drive those rows); a message without a text "t" still goes to the dispatcher.
    {
        zarn_json_ptr j(cJSON_ParseWithLength(text.data(), text.size()));
        const char *type = text_of(j.get(), "t");
        if (type != nullptr && strcasecmp(type, "UBind") != 0)
            return 0;
    }

    product_registry_reset_for_test();
    product_set_match_status(match);
    product_set_activation(0, 0);
    product_set_Gnetkey(gnetkey_stored ? kGnetkey : "");
    product_set_host_info_gnetkey(gnetkey_stored ? kGnetkey : "");
    const zarn_subdev_ref mini = add("miniApp", "1", DEV_TYPE_MINIPRO, kRandomKey);
    const zarn_subdev_ref lan = add(kLanId, "30001", DEV_TYPE_UDP, kLanKey);
    const zarn_subdev_ref released = add("a1b2c3d4e5f7", "30001", DEV_TYPE_UDP, "FuzzDeviceKey002", SERVER_RELEASE);
    const zarn_subdev_ref central = add("cc0000000001", "70601", DEV_TYPE_CENTCTRL, "FuzzCentralKey01");
    const zarn_subdev_ref gone = add("cc0000000002", "70601", DEV_TYPE_CENTCTRL, "FuzzCentralKey02", SERVER_RELEASE,
                                     [](zarn_subdev_list_t &d) { d.macId = 401; });
    const zarn_subdev_ref senders[] = {mini, blank("miniApp"), lan, released, central, gone, blank("a1b2c3d4e5f8"),
                                       blank(kLanId)};
    const zarn_subdev_ref &sender = senders[who];
    const lan_view before = view(lan);

    request_data_t req;
    static const connect_type_t links[] = {SOCKET_CONNECT_TYPE_UDP, SOCKET_CONNECT_TYPE_TCP, SOCKET_CONNECT_TYPE_MQTT,
                                           SOCKET_CONNECT_TYPE_NONE};
    fuzz_registry::opened_request(req, text, links[data[1] & 3], level, data[1]);
    const int rc = request_handle(&req, level, sender);
    if (rc != 0 && rc != -1)
        abort();

    zarn_json_ptr message(cJSON_ParseWithLength(text.data(), text.size()));
    const bool pairing = match == 2 || match == 3;
    if (req.rsp_size > 0) {
        if (req.rsp_size >= req.rsp_bufSize)
            abort();
        zarn_json_ptr reply(cJSON_ParseWithLength(req.rsp_data, req.rsp_size));
        const char *t = text_of(reply.get(), "t");
        if (t == nullptr || strcmp(t, "UBindok") != 0)
            abort();
        // The host random key goes to the mini program while pairing is open or when it proves
        // the network key, and to a central controller that also proved its own key.
        const char *key = text_of(reply.get(), "key");
        if (key != nullptr && strcmp(key, kRandomKey) == 0) {
            const char *given = text_of(message.get(), "Gnetkey");
            const bool proved_gnet = gnetkey_stored && given != nullptr && strcmp(given, kGnetkey) == 0;
            const char *devkey = text_of(message.get(), "devkey");
            const bool proved_central =
                who == 4 && (level == 0 || (devkey != nullptr && strcmp(devkey, "FuzzCentralKey01") == 0));
            if (!pairing && !proved_gnet && !proved_central)
                abort();
        }
    }
    // The registered LAN device under the default key, without its own key: nothing of its
    // identity or link moves outside pairing.
    const char *devkey = text_of(message.get(), "devkey");
    const bool lan_proved = (who == 2 && level == 0) || (devkey != nullptr && strcmp(devkey, kLanKey) == 0);
    if ((who == 2 || who == 7) && !pairing && !lan_proved) {
        const lan_view after = view(lan);
        if (after.key != before.key || after.type != before.type || after.link != before.link ||
            after.addr != before.addr)
            abort();
    }
    // Nothing of this input outlives it: the registry, and what the binding queued for the bus
    // (no publisher runs here).
    product_registry_reset_for_test();
    local_mqtt_stop();
    return 0;
}
