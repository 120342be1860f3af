// Feeds arbitrary "UBind" messages through the dispatcher's own entry, as the request engine
// hands them over, from every kind of sender the registry can hold: the mini program (registered
// or not), a registered LAN device, a LAN device and a central controller the app released, a
// registered central controller, a device that is not registered and the registered device's id
// without its record, each under the key level
// and over the link the first bytes give, with pairing open or closed, a network key stored or
// not, the mini program's kept address (none, the sender's, another, or a file that holds none;
// as a start leaves it, which removes it when no network key is stored), the mini program's
// record there or gone (a restart took it), a full bound of records LAN devices made by binding
// themselves, and the host in the middle of a factory reset (cleared, not restarted yet).
// Nothing may crash or overrun a field; the answer is one "UBindok" object that fits its buffer;
// the host random key goes only to a sender that may have it, and during a reset no key at all;
// a registered LAN device's key, type and link move only for a message that proves its key, or
// while pairing is open; the kept address is written only by the mini program's binding that
// passes the recover test while pairing is open (over the LAN, not during a reset), while one
// that carries the stored network key outside pairing leaves it as it is; during a reset no
// binding, not even one sealed with the host random key the host holds, opens the mesh window,
// starts a plug-in refresh or sets the mini program's list count; the stored network key
// changes only to the non-empty text a binding of the mini program that passes the recover test
// gives; a mini program without a record that proves nothing gets one only from its kept
// address, never during a reset; and a full bound drops one record for a new one, of an address
// that holds the most, one never proved while such an address has any. The box root and the
// network are the process's own: the mini program's binding starts the file channel on its
// fixed port.
//
// The first byte: the sender (bits 0-2), the match status (bits 3-4: 0 and 1 closed, 2 and 3
// pairing), a stored network key (bit 5) and the key level (bits 6-7; 3 is a level no envelope
// has). The second: the link (bits 0-1: UDP, TCP, cloud, none), the factory reset (bit 2), the
// kept address (bits 3-4: none, the sender's, another, no address), the mini program's record
// gone (bit 5: the mini program as a sender then is the record the engine makes for a packet
// sealed with the host random key it holds, during a reset the one the clear made; the mini
// program's record holds the key it was given before), the full bound (bit 6), and whether the
// message gets "t":"UBind" put in (bit 7), so mutations that break the type still reach the
// handler. The rest is the message.
#include "fuzz_common.h"
#include "fuzz_registry.h"

#include "core/zarn_dispatch.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_miniapp_addr.h"
#include "core/zarn_registry.h"
#include "core/zarn_send_handles.h"
#include "mesh/fastcon_publish.h"
#include "services/zarn_so.h"

#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_params.h"
#include "zarn_product.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

using fuzz_registry::add;
using fuzz_registry::blank;

constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "FuzzRandomKey.01";
constexpr char kGnetkey[] = "Gk123456";
constexpr char kLanId[] = "a1b2c3d4e5f6";
constexpr char kLanKey[] = "FuzzDeviceKey001";
constexpr char kNewLanId[] = "a1b2c3d4e5f8"; // the sender that is no record: it binds itself
constexpr char kOrigin[] = "10.0.0.254";     // where every message comes from

std::string g_root;

// The bound of records LAN devices made by binding themselves (the settings' value; an address
// holds 2 of them), and those that fill it: made in this order from 10.0.1.<peer>, those marked
// having proved their key since. Ten addresses hold one each (one of them after the others in
// address order); of the three that hold the most, the first holds two proved ones, the second a
// proved one and a newer one never proved, the third two never proved (a choice that looks at
// the count or the age alone picks another).
constexpr long kBound = 16;
struct waiting {
    const char *mac;
    uint8_t peer;
    bool proved;
};
constexpr waiting kWaiting[kBound] = {
    {"b00000000000", 1, false}, {"b00000000001", 2, true},   {"b00000000002", 3, false}, {"b00000000003", 4, true},
    {"b00000000004", 5, false}, {"b00000000005", 6, true},   {"b00000000006", 7, false}, {"b00000000007", 8, true},
    {"b00000000008", 9, false}, {"b00000000009", 14, true},  {"b0000000000a", 11, true}, {"b0000000000b", 11, true},
    {"b0000000000c", 12, true}, {"b0000000000d", 12, false}, {"b0000000000e", 13, false}, {"b0000000000f", 13, false},
};

void fill_bound(void)
{
    for (const waiting &w : kWaiting) {
        const zarn_subdev_ref rec =
            add(w.mac, "30001", DEV_TYPE_UDP, "FuzzWaitingKey01", SERVER_UNREGISTER, [&w](zarn_subdev_list_t &d) {
                d.lan_self_bound = true;
                d.lan_peer = htonl(0x0a000100u | w.peer);
            });
        if (!rec)
            abort();
        if (w.proved)
            product_subdev_with(rec, product_subdev_proved);
    }
}

// A binding made room in the full bound: for one new record, one record of an address that held
// the most went, and one never proved when such an address held any.
void check_bound(bool new_one)
{
    std::map<uint8_t, int> held;
    for (const waiting &w : kWaiting)
        ++held[w.peer];
    int most = 0;
    bool unproved_at_most = false;
    for (const auto &[peer, n] : held)
        most = std::max(most, n);
    for (const waiting &w : kWaiting)
        unproved_at_most = unproved_at_most || (held[w.peer] == most && !w.proved);
    int dropped = 0;
    for (const waiting &w : kWaiting) {
        if (product_get_subdev_form_host(w.mac))
            continue;
        ++dropped;
        if (held[w.peer] != most || (w.proved && unproved_at_most))
            abort();
    }
    if (dropped != (new_one ? 1 : 0))
        abort();
}

// The mini program's kept address file and the parameter file, in the box root.
std::string kept_path(void) { return g_root + MINIAPP_ADDR_FILE; }

std::string params_path(void) { return g_root + "/data/taldero/data/zarn_params.json"; }

// The kept address file as the input has it: none, the sender's address, another one, or a file
// that holds no address.
void keep(uint8_t which)
{
    static const char *const texts[] = {nullptr, "10.0.0.254\n", "10.0.0.9\n", "10.0.0\n"};
    if (texts[which] == nullptr)
        unlink(kept_path().c_str());
    else
        fuzz_common::write_file(kept_path(), texts[which]);
}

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
    g_root = root;
    // The clear's service stops and restarts and the broker's password.
    fuzz_common::instant_stand_ins(root, {"systemctl", "mosquitto_passwd"});
    fuzz_common::write_file(root + "/etc/zarn/settings.json",
                            "{\"lan_unregistered_max\":" + std::to_string(kBound) + "}");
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

    const uint8_t link = data[1] & 3;
    const bool resetting = (data[1] & 0x04) != 0;
    const uint8_t kept = (data[1] >> 3) & 3;
    const bool mini_gone = (data[1] & 0x20) != 0;
    const bool full_bound = (data[1] & 0x40) != 0;

    // The reset's clear empties the files and makes fresh credentials; what the host holds in
    // memory besides (the network key, the pairing state, the records; set below, where no save
    // reaches the files) stays until the restart. An input that follows one in the reset finds
    // it under way; the next one that is not in it begins as a restart does.
    static bool cleared = false;
    if (resetting && !cleared && zarn_info_clear() != 0)
        abort();
    if (!resetting && cleared) {
        zarn_info_cleared_end();
        if (product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey) != 0)
            abort();
    }
    cleared = resetting;
    // During a reset no mesh window is open, so that one the binding opened would show.
    if (resetting)
        sapp_new_device_add_set(0);
    product_registry_reset_for_test();
    product_set_match_status(match);
    product_set_activation(0, 0);
    product_set_Gnetkey(gnetkey_stored ? kGnetkey : "");
    product_set_host_info_gnetkey(gnetkey_stored ? kGnetkey : "");
    keep(kept);
    miniapp_addr_start_check();
    const std::string kept_before = fuzz_common::read_file(kept_path());
    const std::string params_before = resetting ? fuzz_common::read_file(params_path()) : std::string();
    const zarn_subdev_ref mini = mini_gone ? nullptr : add("miniApp", "1", DEV_TYPE_MINIPRO, kRandomKey);
    // The host random key the host holds now: the one the mini program was given, or during a
    // reset the one the clear made.
    const std::string held_key = product_get_copy(product_get_random_key);
    const zarn_subdev_ref lan = add(kLanId, "30001", DEV_TYPE_UDP, kLanKey);
    const zarn_subdev_ref released = add("a1b2c3d4e5f7", "30001", DEV_TYPE_UDP, "FuzzDeviceKey002", SERVER_RELEASE);
    const zarn_subdev_ref central = add("cc0000000001", "70601", DEV_TYPE_CENTCTRL, "FuzzCentralKey01");
    const zarn_subdev_ref gone = add("cc0000000002", "70601", DEV_TYPE_CENTCTRL, "FuzzCentralKey02", SERVER_RELEASE,
                                     [](zarn_subdev_list_t &d) { d.macId = 401; });
    if (full_bound)
        fill_bound();
    zarn_subdev_ref sealed_mini = blank("miniApp");
    snprintf(sealed_mini->key, sizeof sealed_mini->key, "%s", held_key.c_str());
    const zarn_subdev_ref senders[] = {mini ? mini : sealed_mini, blank("miniApp"), lan, released, central, gone,
                                       blank(kNewLanId), blank(kLanId)};
    const zarn_subdev_ref &sender = senders[who];
    const lan_view before = view(lan);
    const uint32_t list_count_before = product_get_host_counters().miniproCnt;
    // A refresh an earlier input started would refuse the binding's unseen; its report comes at
    // once, so it has long ended by now.
    const unsigned refreshes_before = custom_dowload_so_service_starts();
    const std::string gnetkey_before = product_get_copy(product_get_Gnetkey);

    request_data_t req;
    static const connect_type_t links[] = {SOCKET_CONNECT_TYPE_UDP, SOCKET_CONNECT_TYPE_TCP, SOCKET_CONNECT_TYPE_MQTT,
                                           SOCKET_CONNECT_TYPE_NONE};
    const bool over_lan = link == 0 || link == 1;
    fuzz_registry::opened_request(req, text, links[link], level, data[1]);
    // A sender without a record is where its packet came from, as the engine leaves it.
    if (!product_subdev_with(sender, [](zarn_subdev_list_t &) {}))
        product_subdev_follow(*sender, req.origin, req.msgId);
    const int rc = request_handle(&req, level, sender);
    if (rc != 0 && rc != -1)
        abort();

    zarn_json_ptr message(cJSON_ParseWithLength(text.data(), text.size()));
    const bool pairing = match == 2 || match == 3;
    const char *given = text_of(message.get(), "Gnetkey");
    const bool proved_gnet = gnetkey_stored && given != nullptr && strcmp(given, kGnetkey) == 0;
    if (req.rsp_size > 0) {
        if (req.rsp_size >= req.rsp_bufSize)
            abort();
        zarn_json_ptr reply(cJSON_ParseWithLength(req.rsp_data, req.rsp_size));
        const char *t = text_of(reply.get(), "t");
        if (t == nullptr || strcmp(t, "UBindok") != 0)
            abort();
        // The host random key goes to the mini program while pairing is open or when it proves
        // the network key, and to a central controller that also proved its own key; during a
        // reset the keys in memory are the reset's leftovers and go to no one.
        const char *key = text_of(reply.get(), "key");
        if (resetting && (key != nullptr || cJSON_GetObjectItem(reply.get(), "Gnetkey") != nullptr))
            abort();
        if (key != nullptr && strcmp(key, kRandomKey) == 0) {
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
    // During a reset no binding opens the mesh window, starts the plug-in refresh or sets the
    // mini program's list count ("pairMod", "soVer", "devCnt"): not even one sealed with the key
    // the host holds.
    if (resetting && (sapp_new_device_add_get() != 0 || custom_dowload_so_service_starts() != refreshes_before ||
                      product_get_host_counters().miniproCnt != list_count_before))
        abort();
    // The stored network key changes only to the text the mini program's binding gives when it
    // passes the recover test (pairing open or the network key, not during a reset), and never
    // to an empty one.
    const std::string gnetkey_after = product_get_copy(product_get_Gnetkey);
    if (gnetkey_after != gnetkey_before &&
        (!(who == 0 || who == 1) || resetting || !(pairing || proved_gnet) || given == nullptr ||
         given[0] == '\0' || gnetkey_after != given))
        abort();
    // The kept address moves only with the mini program's recover test while pairing is open,
    // over the LAN, to where the binding came from: the network key outside pairing leaves it as
    // it is. During a reset nothing writes it, also when asked straight.
    const bool mini_sender = who == 0 || who == 1;
    const bool pairs = mini_sender && !resetting && pairing && over_lan;
    if (resetting && miniapp_addr_proved(inet_addr(kOrigin)) != -1)
        abort();
    // Nor does anything save a setting: the parameter file holds what the clear left.
    if (resetting) {
        const int home = 4242;
        if (zarn_info_save("homeId", &home, sizeof home, TYPE_NUMBER) != -1 ||
            fuzz_common::read_file(params_path()) != params_before)
            abort();
    }
    const std::string kept_after = fuzz_common::read_file(kept_path());
    if (kept_after != kept_before && (!pairs || kept_after != std::string(kOrigin) + "\n"))
        abort();
    // The mini program without a record, proving nothing: a record of it is made only from its
    // kept address over the LAN (which a start without a network key has removed), and never
    // during a reset.
    if (mini_gone && who == 1 && !pairing && !proved_gnet) {
        const zarn_subdev_ref made = product_get_subdev_form_host("miniApp");
        if (made && (resetting || !over_lan || kept_before != std::string(kOrigin) + "\n" ||
                     view(made).addr != inet_addr(kOrigin)))
            abort();
    }
    if (full_bound) {
        const zarn_subdev_ref bound = product_get_subdev_form_host(kNewLanId);
        check_bound(who == 6 && bound && product_subdev_fields(bound).f_register != SERVER_REGISTERED);
    }
    // Nothing else of this input outlives it: the registry, and what the binding queued for the
    // bus (no publisher runs here).
    product_registry_reset_for_test();
    local_mqtt_stop();
    return 0;
}
