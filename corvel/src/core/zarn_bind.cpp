// Binding and mini-program pairing.
//
// How it works. The sender's record (the registered one, or the blank record carrying only the
// sender's id) is copied into a working record; the message's keys are checked and applied to
// the copy in their fixed order, and what they ask of the host (home, rooms, servers, location,
// pairing windows) is only noted. Once the message has passed every check the record goes into
// the registry in one step: a new device is added, a known one has the members the binding sets
// written back under the registry's lock (nothing another thread changed meanwhile is lost), and
// only then are the host's settings applied and the mini program's file channel started. So a
// refused message changes nothing, and the record with its key is stored before anything is
// queued for the device (its room command goes out under the key just stored).
//
// Identity. The default key is the same on every box, so a "UBind" under it proves nothing about
// its sender. A known device with a key (or one the app registered) binds again only when it
// proves that key: the packet is sealed with it, or carries it as "devkey". Outside pairing any
// other "UBind" naming it is refused and changes nothing; while pairing is open it re-pairs with
// a new key. Such a record's link and message id follow a binding only when it is proved (or
// pairing is open). A device broadcasts its "devkey" under the default key at every start, so
// that proof can be replayed by anyone on the LAN: outside pairing a known device therefore keeps
// its stored type and model whatever "mid" a binding carries. A device the app released keeps its
// own path: reset with its old key, bound anew with another.
//
// The mini program proves itself by the recover condition (pairing is open, or its message
// carries the stored network key), or by a packet sealed with the host random key it was given
// (with or without its record). Only such a binding moves its record (whose address is the file
// channel's one gate) and applies what it asks of the host (its list count, the mesh pairing
// window, the plug-in report; the cloud settings - home, rooms, location, dispatch and NLU
// servers, order id - and the host's keys under the recover condition alone). The host random
// key is held by every device the app service announces and a sealed packet can be replayed; the
// network key goes to central controllers in their answers, and so to any LAN host that replays
// a controller's binding. So only the recover condition while pairing is open (the key pressed at
// the box, or an unpaired host's own window) writes the address the mini program is kept by
// across restarts (zarn_miniapp_addr.h); the network key outside pairing proves the mini program
// for what it asks and leaves that address as it is. A binding from that address alone gives
// back what a restart took from the owner's app and nothing more: when no record of the mini
// program exists it is made there and the file channel started; it never moves a record, and
// asks nothing of the host. Any other binding in its name is answered without keys (and without
// the order id), on the link it came on, and changes nothing.
// From a factory clear until the restart no binding proves anything the reset removed: the
// network key, the pairing window and the host random key prove nothing, and no key is handed
// out.
//
// Keys are handed out only where the sender may have them: the host random key and the network
// key ("Gnetkey") reach the mini program under the recover condition, and reach a central
// controller (a known one by its stored type) only while pairing is open, when it proves the
// network key, or when the app or cloud registered it and it proved its own key. No key is ever
// written to a log line.
#include "zarn_bind.h"

#include "zarn_handlers.h"
#include "zarn_miniapp_addr.h"
#include "zarn_miniapp_file.h"
#include "zarn_send_handles.h"
#include "zarn_socket.h"
#include "zarn_subdev_udp.h"
#include "zarn_udpdev_cmd.h"
#include "device_handle.h"

#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds.h"
#include "mesh/fastcon_main.h"

#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_log_limit.h"
#include "zarn_params.h"
#include "zarn_product.h"
#include "zarn_timer.h"
#include "zarn_utils.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::atomic<pthread_t> g_miniapp_tcp_thread{0};

// The per-message flags.
struct bind_flags {
    bool recover = false;
    bool update = false;
    bool pairing = false;
    bool matching_success = false;
    bool idSync = false;
    bool homeid_sync = false;
    bool province_sync = false;
    bool city_sync = false;
    bool domain_sync = false;
    bool lng_sync = false;
    bool lat_sync = false;
    bool gnetkey_proved = false; // the message's "Gnetkey" equals the stored one (not empty)
    // The mini program's binding is its owner's: the recover condition, or a packet sealed with
    // the host random key.
    bool minipro_proved = false;
    // No record of the mini program exists, and this binding comes from its kept address: the
    // record is made and the file channel started, nothing more.
    bool minipro_at_home = false;
};

// What the message asks of the host beyond the sender's record, in key order; run only once the
// binding is accepted.
using host_actions = std::vector<std::function<void()>>;

// How a known device that the app released binds again.
enum class release_t { none, reset, rebind };

// Sets a fixed text field from a key used as text: a text, or a number written as an integer
// (its fraction dropped); a key of another kind is passed over. A change sets the update flag.
// False (logged) when the text does not fit: a cut id, key or version would describe another
// device, and a number no integer holds has more digits than any field.
template <size_t N> bool set_field(char (&field)[N], const cJSON *item, const char *what, bool *changed)
{
    std::string text;
    long long number = 0;
    if (cJSON_IsString(item)) {
        text = item->valuestring;
    } else if (!cJSON_IsNumber(item)) {
        return true;
    } else if (zarn_json_int(item, LLONG_MIN, LLONG_MAX, &number)) {
        text = std::to_string(number);
    } else {
        ZARN_LOGW("UBind '%s' is a number that no field holds, refused", what);
        return false;
    }
    if (text.size() >= N) {
        ZARN_LOGW("UBind '%s' is too long (%zu > %zu), refused", what, text.size(), N - 1);
        return false;
    }
    if (strcmp(field, text.c_str()) != 0) {
        *changed = true;
        zarn_copy_bounded(field, text.c_str(), what);
    }
    return true;
}

// The room list: the first 200 items replace the whole table in one step, so no reader finds it
// empty or half filled on the way. An item whose name does not fit its field leaves its place
// clear. The whole array goes to the bus (event 4109).
void room_list_replace(const cJSON *rooms, const std::vector<const cJSON *> &cut)
{
    std::vector<dev_roomlist_t> table;
    const cJSON *room = nullptr;
    cJSON_ArrayForEach(room, rooms) {
        if (table.size() >= PRODUCT_ROOM_MAX)
            break;
        const int slot = static_cast<int>(table.size());
        dev_roomlist_t &place = table.emplace_back();
        const cJSON *id = cJSON_GetObjectItem(room, "id");
        const cJSON *sId = cJSON_GetObjectItem(room, "sId");
        const cJSON *name_item = cJSON_GetObjectItem(room, "name");
        // One that held a NUL is no name: the name kept would be cut.
        const char *name = zarn_input_json_whole_text(name_item, cut);
        // A missing id counts as 0; one that is no unsigned number leaves the place clear, as a
        // name that does not fit does.
        unsigned id_value = 0;
        unsigned sId_value = 0;
        const bool ids_fit = (!cJSON_IsNumber(id) || zarn_json_int_as(id, &id_value)) &&
                             (!cJSON_IsNumber(sId) || zarn_json_int_as(sId, &sId_value));
        if (!ids_fit)
            ZARN_LOGW("room %d has an id that does not fit, left clear", slot);
        else if (name != nullptr && strlen(name) < sizeof place.name)
            place = product_room(id_value, sId_value, name);
        else
            ZARN_LOGW("room %d has no name that fits, left clear", slot);
    }
    product_set_rooms(table.data(), static_cast<int>(table.size()));
    zarn_event_post_text(EVENT_ROOMLIST_PUBLISH, zarn_json_print(rooms).c_str());
}

// A text of the product record that the mini program gives, under the recover condition.
void private_text(host_actions &todo, int (*setter)(const char *), const cJSON *item, bool *flag)
{
    if (!cJSON_IsString(item))
        return;
    const std::string value = item->valuestring;
    todo.push_back([setter, value, flag] {
        if (setter(value.c_str()) == 0 && flag != nullptr)
            *flag = true;
    });
}

// A number key read over the long long range and cut to its low bits as the record's field keeps
// it; false (logged, the key passed over) for a number no integer holds.
bool low_bits(const cJSON *v, const char *what, unsigned long long mask, unsigned long long *out)
{
    long long n = 0;
    if (!zarn_json_int(v, LLONG_MIN, LLONG_MAX, &n)) {
        ZARN_LOGW("UBind '%s' is a number that no field holds, not taken", what);
        return false;
    }
    *out = static_cast<unsigned long long>(n) & mask;
    return true;
}

// A number key of the range of T; false (logged, the key passed over) when it is out of it.
template <typename T> bool number_as(const cJSON *v, const char *what, T *out)
{
    if (zarn_json_int_as(v, out))
        return true;
    ZARN_LOGW("UBind '%s' is out of range, not taken", what);
    return false;
}

// Checks the key table and applies it to the working record e; what it asks of the host goes
// into todo. False when the message must be refused (a text that does not fit, a device key that
// is not one). With keep_model the record keeps its model id whatever "mid" says.
bool apply_keys(const cJSON *jroot, zarn_subdev_list_t &e, bind_flags &f, bool minipro, bool keep_model,
                const std::vector<const cJSON *> &cut, host_actions &todo)
{
    static const char *const keylist[] = {"mid",  "ver",   "devkey",  "lock",   "hid",    "homeId",
                                          "devCnt", "roomList", "dis",   "scene",  "Gnetkey", "province",
                                          "city", "domain", "lng",     "lat",    "GnetID", "idSync",
                                          "pairMod", "soVer", "orderID", "nluHost", "nluPort"};
    for (size_t k = 0; k < sizeof keylist / sizeof keylist[0]; ++k) {
        const cJSON *v = cJSON_GetObjectItem(jroot, keylist[k]);
        if (v == nullptr) {
            ZARN_LOGD("'%s' key is not exist", keylist[k]);
            continue;
        }
        // A text that held a NUL is kept cut at it: a shorter text than the sender's, taken for
        // it, would be a key, id or server the sender never gave. It goes as a text that does
        // not fit goes: a record field refuses the binding, a host setting is not taken.
        if (std::find(cut.begin(), cut.end(), v) != cut.end()) {
            if (k == 0 || k == 1 || k == 2 || k == 4) {
                ZARN_LOGW("UBind '%s' holds a NUL, refused", keylist[k]);
                return false;
            }
            ZARN_LOGW("UBind '%s' holds a NUL, not taken", keylist[k]);
            continue;
        }
        switch (k) {
        case 0: {
            char mid[sizeof e.mid];
            memcpy(mid, e.mid, sizeof mid);
            bool changed = false;
            if (!set_field(mid, v, "mid", &changed))
                return false;
            if (!zarn_input_mid_ok(mid)) {
                ZARN_LOGW("UBind mid is not valid, refused");
                return false;
            }
            if (changed && keep_model) {
                // Outside pairing a device does not change its model.
                ZARN_LOGW("'%s' keeps its model %s outside pairing, the UBind's is not taken", e.mac, e.mid);
                break;
            }
            memcpy(e.mid, mid, sizeof mid);
            f.update = f.update || changed;
            break;
        }
        case 1:
            if (!set_field(e.ver, v, "ver", &f.update))
                return false;
            break;
        case 2:
            if (!cJSON_IsString(v))
                break;
            if (strlen(v->valuestring) != ZARN_BIND_KEY_LEN) {
                ZARN_LOGW("UBind devkey is not a %d-character key, refused", ZARN_BIND_KEY_LEN);
                return false;
            }
            if (!set_field(e.key, v, "devkey", &f.update))
                return false;
            break;
        case 3: {
            unsigned long long lock = 0;
            if (cJSON_IsNumber(v) && low_bits(v, "lock", 0xff, &lock))
                e.lock = static_cast<uint8_t>(lock);
            break;
        }
        case 4:
            if (!set_field(e.hid, v, "hid", &f.update))
                return false;
            break;
        case 5: {
            int id = 0;
            if (f.recover && cJSON_IsNumber(v) && number_as(v, "homeId", &id)) {
                todo.push_back([id, &f] {
                    if (id != product_get_homeId())
                        f.homeid_sync = true;
                    product_set_homeId(id);
                });
            }
            break;
        }
        case 6: {
            // The paging counter of the mini program's own device list.
            uint32_t count = 0;
            if (minipro && f.minipro_proved && cJSON_IsNumber(v) && number_as(v, "devCnt", &count)) {
                todo.push_back([count] {
                    product_host_set_miniproCnt(count);
                    product_host_set_miniprocurCnt(0);
                });
            }
            break;
        }
        case 7:
            if (f.recover && cJSON_IsArray(v))
                todo.push_back([v, &cut] { room_list_replace(v, cut); });
            break;
        case 8:
            if (f.recover && cJSON_IsString(v)) {
                const std::string host = v->valuestring;
                todo.push_back([host] { product_set_dis_server_info(host.c_str(), ZARN_BIND_DIS_PORT); });
            }
            break;
        case 9: {
            unsigned long long scene = 0;
            if (cJSON_IsNumber(v) && low_bits(v, "scene", 0xff, &scene)) {
                if (scene != e.scene)
                    f.update = true;
                e.scene = static_cast<uint8_t>(scene);
            }
            break;
        }
        case 10:
            if (f.recover && cJSON_IsString(v)) {
                const std::string key = v->valuestring;
                // An empty key would leave the host holding none: the next start takes it for
                // reset and removes what the owner's app keeps here.
                if (key.empty()) {
                    ZARN_LOGW("UBind 'Gnetkey' is empty, not taken");
                    break;
                }
                todo.push_back([key] {
                    if (product_set_host_info_gnetkey(key.c_str()) == 0)
                        product_set_Gnetkey(product_get_copy(product_get_host_info_gnetkey).c_str());
                });
            }
            break;
        case 11:
            if (f.recover)
                private_text(todo, product_set_province, v, &f.province_sync);
            break;
        case 12:
            if (f.recover)
                private_text(todo, product_set_city, v, &f.city_sync);
            break;
        case 13:
            if (f.recover)
                private_text(todo, product_set_APIDomain, v, &f.domain_sync);
            break;
        case 14:
            if (f.recover)
                private_text(todo, product_set_lng, v, &f.lng_sync);
            break;
        case 15:
            if (f.recover)
                private_text(todo, product_set_lat, v, &f.lat_sync);
            break;
        case 16: {
            if (minipro) {
                f.pairing = true;
                unsigned id = 0;
                if (f.recover && cJSON_IsNumber(v) && number_as(v, "GnetID", &id)) {
                    todo.push_back([id] { product_set_GnetID(id); });
                    f.matching_success = true;
                }
            } else {
                unsigned long long id = 0;
                if (cJSON_IsNumber(v) && low_bits(v, "GnetID", 0xffff, &id))
                    e.macId = static_cast<uint16_t>(id);
            }
            break;
        }
        case 17: {
            long long sync = 0;
            if (cJSON_IsNumber(v))
                f.idSync = zarn_json_int(v, LLONG_MIN, LLONG_MAX, &sync) && sync == 1;
            break;
        }
        case 18: {
            // Opens the mesh component's new-device window: the mini program's to ask for.
            long long open = 0;
            if (minipro && f.minipro_proved && zarn_json_int(v, LLONG_MIN, LLONG_MAX, &open) && open == 1)
                todo.push_back([] { sapp_new_device_list(); });
            break;
        }
        case 19:
            if (minipro && f.minipro_proved && cJSON_IsString(v))
                todo.push_back([] { custom_dowload_so_service(nullptr); });
            break;
        case 20:
            if (f.recover)
                private_text(todo, product_set_orderID, v, nullptr);
            break;
        case 21:
            if (f.recover && cJSON_IsString(v)) {
                const std::string host = v->valuestring;
                todo.push_back([host] { product_set_nlu_server_info(host.c_str(), 0); });
            }
            break;
        case 22: {
            unsigned long long port = 0;
            if (f.recover && cJSON_IsNumber(v) && low_bits(v, "nluPort", 0xffff, &port))
                todo.push_back([port] { product_set_nlu_server_info(nullptr, static_cast<uint16_t>(port)); });
            break;
        }
        default:
            break;
        }
    }
    return true;
}

// A device deleted by the app waits in the registry as released: binding again with its old key
// resets it (nothing more to do), with a new key it is bound anew.
// devkey is the message's whole "devkey" text (null when absent or when it held a NUL).
release_t released_state(const zarn_subdev_list_t &stored, const zarn_subdev_ref &found, const cJSON *jroot,
                         const char *devkey)
{
    ZARN_LOGI("type:%d , flag:%d", stored.dev_type, stored.f_register);
    if ((stored.dev_type != DEV_TYPE_UDP && stored.dev_type != DEV_TYPE_CENTCTRL) ||
        stored.f_register != SERVER_RELEASE || devkey == nullptr)
        return release_t::none;
    const bool same_key = strcmp(stored.key, devkey) == 0;
    if (stored.dev_type == DEV_TYPE_UDP && same_key) {
        ZARN_LOGI("key paired,old devices,reset it.");
        subdev_udp_reset_command_send(found);
        return release_t::reset;
    }
    long long gnet_id = 0;
    if (stored.dev_type == DEV_TYPE_CENTCTRL && same_key &&
        zarn_json_int(cJSON_GetObjectItem(jroot, "GnetID"), LLONG_MIN, LLONG_MAX, &gnet_id) &&
        stored.macId == static_cast<uint16_t>(static_cast<unsigned long long>(gnet_id) & 0xffff)) {
        ZARN_LOGI("key and short id paired,old devices,reset it.");
        subdev_udp_reset_command_send(found);
        return release_t::reset;
    }
    ZARN_LOGI("key unpaired,%s devices change to unregister!", stored.mac);
    return release_t::rebind;
}

bool pairing_open(void)
{
    const uint8_t status = product_get_match_status();
    return status == 2 || status == 3;
}

void publish_location(const bind_flags &f)
{
    if (!f.province_sync && !f.city_sync && !f.lng_sync && !f.lat_sync)
        return;
    zarn_json_ptr cols(cJSON_CreateArray());
    zarn_json_ptr dat(cJSON_CreateArray());
    if (!cols || !dat)
        return;
    const std::pair<const char *, std::string> values[] = {{"province", product_get_copy(product_get_province)},
                                                           {"city", product_get_copy(product_get_city)},
                                                           {"lng", product_get_copy(product_get_lng)},
                                                           {"lat", product_get_copy(product_get_lat)}};
    for (const auto &[name, value] : values) {
        if (value.empty())
            continue;
        cJSON_AddItemToArray(cols.get(), cJSON_CreateString(name));
        cJSON_AddItemToArray(dat.get(), cJSON_CreateString(value.c_str()));
    }
    if (cJSON_GetArraySize(cols.get()) > 0)
        event_type_1_publish("/parameter", zarn_json_print(cols.get()).c_str(), zarn_json_print(dat.get()).c_str(), 0,
                             nullptr);
}

// A packet of the mini program opened with the host random key, the key it was given when it
// paired (the engine opens such a packet also when the mini program's record is not there).
bool minipro_sealed(const request_data_t *data, const std::string &sender_key)
{
    return data->key_level == AES_KEY_TYPE_RANDOM && !sender_key.empty() &&
           sender_key == product_get_copy(product_get_random_key);
}

// A binding from the LAN address the mini program last paired from (the recover test passed while
// pairing was open), kept across restarts.
bool minipro_at_home(const dev_socket_t &origin)
{
    if (!dev_socket_is_lan(origin))
        return false;
    const in_addr_t home = miniapp_addr_get();
    return home != 0 && home == origin.ip_addr.sin_addr.s_addr;
}

// What the mini program's accepted binding does besides registering it: the pairing's end, the
// settings it changed announced, and its file channel started (once per process).
void minipro_binding(const zarn_subdev_ref &stored, const bind_flags &f)
{
    if (pairing_open() && f.matching_success) {
        product_set_match_status(1);
        event_host_publish("matching", "success", 0);
        product_set_activation(1, 1);
    }
    const std::string domain = product_get_copy(product_get_APIDomain);
    if (!domain.empty() && f.domain_sync)
        event_parameter_publish("domain", domain.c_str(), 0);
    publish_location(f);
    if (f.homeid_sync)
        event_parameter_publish("homeId", nullptr, product_get_homeId());
    pthread_t tid = g_miniapp_tcp_thread.load();
    if (tid == 0) {
        tid = miniApp_file_tcp_thread_create();
        g_miniapp_tcp_thread.store(tid);
        ZARN_LOGI("miniApp_tcp_thread is %lu", static_cast<unsigned long>(tid));
    }
    product_subdev_with(stored, [tid](zarn_subdev_list_t &d) { d.file_socket.tcp_thread = tid; });
}

// What a binding writes into a known record; the rest of the record (status, commands under
// way, room, name, registration by the app) is left as other threads keep it.
struct write_back {
    bool online = false; // the binding marks the device present
    bool hb = false;     // and refreshes its heartbeat
    bool unregister = false;
    bool link = false; // the device is reached where this binding came from
    dev_socket_t origin;
    uint32_t msgId = 0;
};

// The record goes into the registry: new, or the binding's members written into the known one.
// The stored record, or null with the refusal logged.
zarn_subdev_ref store_binding(const zarn_subdev_ref &found, zarn_subdev_list_t &e, const bind_flags &f,
                              const write_back &w)
{
    const unsigned long now = static_cast<unsigned long>(zarn_get_ticks());
    if (!found)
        e.hb_ticks = e.dev_type == DEV_TYPE_CENTCTRL ? ZARN_HB_TICKS_NEVER : now;
    if (!found || f.update) {
        ZARN_LOGI("new device or device info update");
        if (e.dev_type == DEV_TYPE_NONE) {
            ZARN_LOGW("device type is none,ignore");
            return nullptr;
        }
    }
    if (!found) {
        // A LAN device's own record counts against its peer address's share until the app
        // registers it.
        e.lan_self_bound = e.dev_type != DEV_TYPE_MINIPRO;
        e.lan_peer = dev_socket_is_lan(w.origin) ? w.origin.ip_addr.sin_addr.s_addr : 0;
        zarn_subdev_ref stored = product_add_subdev_to_host(&e);
        if (!stored)
            ZARN_LOGW("product_add_subdev_to_host failed");
        return stored;
    }
    const bool changed = product_subdev_change(found, [&](zarn_subdev_list_t &d) {
        zarn_copy_bounded(d.mid, e.mid, "mid");
        zarn_copy_bounded(d.ver, e.ver, "ver");
        zarn_copy_bounded(d.key, e.key, "key");
        zarn_copy_bounded(d.hid, e.hid, "hid");
        d.lock = e.lock;
        d.scene = e.scene;
        d.macId = e.macId;
        d.dev_type = e.dev_type;
        if (w.online)
            d.online = 1;
        if (w.hb)
            d.hb_ticks = now;
        if (w.unregister)
            d.f_register = SERVER_UNREGISTER;
        if (w.link)
            product_subdev_follow(d, w.origin, w.msgId);
    });
    if (!changed) {
        ZARN_LOGW("'%s' record could not be refreshed", e.mac);
        return nullptr;
    }
    return found;
}

// Whether a central controller may be given the host's keys.
bool centctrl_may_have_keys(const zarn_subdev_ref &found, const bind_flags &f, bool proved)
{
    if (pairing_open() || f.gnetkey_proved)
        return true;
    return found && proved && product_subdev_fields(found).f_register == SERVER_REGISTERED;
}

uint32_t count_floor(uint32_t count, uint32_t minus) { return count > minus ? count - minus : 0; }

// keys_allowed: the host's keys go into the answer. taken: the binding was accepted (a mini
// program's binding that took nothing is answered without the order id, the name its owner's
// saved configuration is read by).
std::string build_reply(const zarn_subdev_list_t &e, const bind_flags &f, bool keys_allowed, bool taken)
{
    zarn_json_ptr r(cJSON_CreateObject());
    if (!r)
        return {};
    cJSON *o = r.get();
    cJSON_AddStringToObject(o, "t", "UBindok");
    cJSON_AddStringToObject(o, "mac", product_get_copy(product_get_mac_str).c_str());
    cJSON_AddStringToObject(o, "mid", product_get_copy(product_get_mid_str).c_str());
    cJSON_AddStringToObject(o, "ver", product_get_copy(product_get_protocol_ver).c_str());
    cJSON_AddStringToObject(o, "hid", product_get_copy(product_get_hid).c_str());
    const zarn_host_info_t counters = product_get_host_counters();
    const std::string gnetkey = product_get_copy(product_get_host_info_gnetkey);
    if (e.dev_type != DEV_TYPE_MINIPRO) {
        cJSON_AddNumberToObject(o, "roomId", e.roomId);
        if (e.dev_type == DEV_TYPE_UDP) {
            cJSON_AddNumberToObject(o, "udpVer", 1);
        } else if (e.dev_type == DEV_TYPE_CENTCTRL) {
            if (keys_allowed) {
                cJSON_AddStringToObject(o, "key", product_get_copy(product_get_random_key).c_str());
                if (!gnetkey.empty())
                    cJSON_AddStringToObject(o, "Gnetkey", gnetkey.c_str());
                else
                    ZARN_LOGW("Gnetkey not found!");
            } else {
                ZARN_LOGW("'%s' may not have the host's keys: pairing is closed", e.mac);
            }
            cJSON_AddNumberToObject(o, "devCnt", count_floor(counters.devCnt, counters.minipro + 1u));
            const std::string nlu = product_get_copy(product_get_nlu_host);
            if (!nlu.empty()) {
                cJSON *info = cJSON_AddObjectToObject(o, "nluInfo");
                cJSON_AddStringToObject(info, "nluHost", nlu.c_str());
                cJSON_AddNumberToObject(info, "nluPort", product_get_nlu_port());
            } else {
                ZARN_LOGW("nlu not found!");
            }
            const std::string province = product_get_copy(product_get_province);
            const std::string city = product_get_copy(product_get_city);
            if (!province.empty())
                cJSON_AddStringToObject(o, "province", province.c_str());
            else
                ZARN_LOGW("province not found!");
            if (!city.empty())
                cJSON_AddStringToObject(o, "city", city.c_str());
            else
                ZARN_LOGW("city not found!");
            cJSON_AddNumberToObject(o, "homeId", product_get_homeId());
            cJSON_AddNumberToObject(o, "udpVer", 1);
        }
        return zarn_json_print(o);
    }

    std::string order = taken ? product_get_copy(product_get_orderID) : std::string();
    if (taken && order.empty()) {
        char buf[64] = {0};
        if (get_order_ID(buf, sizeof buf) == 0)
            order = buf;
    }
    if (!order.empty())
        cJSON_AddStringToObject(o, "orderID", order.c_str());
    const char *mesh_mac = fastcon_get_fastcon_mac();
    cJSON_AddStringToObject(o, "fastconMac", mesh_mac != nullptr ? mesh_mac : "");
    if (keys_allowed)
        cJSON_AddStringToObject(o, "key", product_get_copy(product_get_random_key).c_str());
    // The devices besides the mini program (whose record an unproved binding does not make).
    cJSON_AddNumberToObject(o, "devCnt", count_floor(counters.devCnt, counters.minipro));
    if (keys_allowed)
        cJSON_AddStringToObject(o, "Gnetkey", gnetkey.c_str());
    if (f.idSync) {
        cJSON_AddItemToObject(o, "fIdList", product_get_fastcon_Id_List());
        cJSON_AddItemToObject(o, "bIdList", product_get_BLE_Id_List());
    }
    if (product_get_activation() != 1 && !product_get_copy(product_get_Gnetkey).empty() && pairing_open())
        cJSON_AddNumberToObject(o, "enable", 0);
    cJSON_AddNumberToObject(o, "mappVer", 3);
    char mac[32] = {0};
    phy_mac_get("eth0", mac);
    cJSON_AddStringToObject(o, "physicalMac", mac);
    return zarn_json_print(o);
}

} // namespace

ZARN_HANDLER(request_handle_UBind)
{
    if (jroot == nullptr || data == nullptr || !dev_list) {
        ZARN_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    zarn_subdev_list_t e;
    const bool sender_registered = product_subdev_snapshot(dev_list, &e);
    // The key the engine opened the packet with, when it was the sender's own (key level 0).
    const std::string sender_key = e.key;
    bind_flags f;

    const bool minipro = strcmp(e.mac, ZARN_MINIAPP_ID) == 0;
    if (minipro) {
        ZARN_LOGI("dev mac is %s", e.mac);
    }
    // The record of exactly this id (a lookup may also find a longer id that begins with it): the
    // binding works on what it holds now.
    zarn_subdev_ref found = product_get_subdev_form_host(e.mac);
    if (found && strcmp(found->mac, e.mac) != 0)
        found.reset();
    if (found && !product_subdev_snapshot(found, &e))
        found.reset();
    if (minipro)
        e.dev_type = DEV_TYPE_MINIPRO;

    const bool pairing_now = pairing_open();
    // A factory clear has emptied the files: the network key and the pairing state still in
    // memory are the reset's leftovers and prove nothing until the restart.
    const bool resetting = zarn_info_cleared();
    // The message's texts that held a NUL (the engine's text, which jroot was parsed from): they
    // prove nothing, and apply_keys refuses or passes them over.
    const std::vector<const cJSON *> cut = zarn_request_nul_items(jroot, data);
    const std::string stored_gnetkey = product_get_copy(product_get_Gnetkey);
    const char *given_gnetkey = cJSON_GetStringValue(cJSON_GetObjectItem(jroot, "Gnetkey"));
    // A key that held a NUL proves nothing: a stored key that only begins the sender's text
    // was never shown.
    const char *gnetkey_proof = zarn_input_json_whole_text(cJSON_GetObjectItem(jroot, "Gnetkey"), cut);
    f.gnetkey_proved = !resetting && !stored_gnetkey.empty() && gnetkey_proof != nullptr &&
                       stored_gnetkey == gnetkey_proof;
    // A packet opened with the key of the sender's own registered record.
    const bool sealed_by_own_key = sender_registered && found && dev_list == found &&
                                   data->key_level == AES_KEY_TYPE_RANDOM;
    if (minipro) {
        f.recover = !resetting && (pairing_now || f.gnetkey_proved);
        f.minipro_proved = f.recover || (!resetting && minipro_sealed(data, sender_key));
        f.minipro_at_home = !f.minipro_proved && !found && minipro_at_home(data->origin);
        if (resetting && (pairing_now || given_gnetkey != nullptr))
            ZARN_LOGW_ACTION(data->origin.ip_addr.sin_addr.s_addr,
                             "the host is being reset: miniApp's pairing or network key proves nothing until the "
                             "restart");
        if (resetting && data->key_level == AES_KEY_TYPE_RANDOM)
            ZARN_LOGW_ACTION(data->origin.ip_addr.sin_addr.s_addr,
                             "the host is being reset: miniApp's sealed binding changes nothing until the restart");
    }

    release_t release = release_t::none;
    bool proved = false; // the sender showed the known record's own key
    write_back w;
    w.origin = data->origin;
    w.msgId = data->msgId;
    if (!minipro && found) {
        const char *devkey = zarn_input_json_whole_text(cJSON_GetObjectItem(jroot, "devkey"), cut);
        release = released_state(e, found, jroot, devkey);
        if (release == release_t::reset)
            return 0;
        proved = sealed_by_own_key || (e.key[0] != '\0' && devkey != nullptr && strcmp(e.key, devkey) == 0);
        const bool guarded = e.key[0] != '\0' || e.f_register == SERVER_REGISTERED;
        if (release == release_t::none && guarded && !proved && !pairing_now) {
            ZARN_LOGW_ACTION(w.origin.ip_addr.sin_addr.s_addr,
                             "'%s' is bound under another key: UBind refused outside pairing", e.mac);
            return -1;
        }
        w.link = release == release_t::rebind || proved || pairing_now || !guarded;
        w.unregister = release == release_t::rebind;
    } else if (found) {
        w.link = f.minipro_proved;
    }
    w.link = w.link && dev_socket_is_lan(w.origin);

    // Outside pairing a known device keeps its type and model, whatever "mid" it carries.
    const bool keep_model = found && !minipro && !pairing_now;
    host_actions todo;
    if (!apply_keys(jroot, e, f, minipro, keep_model, cut, todo))
        return -1;
    if (f.pairing && !f.matching_success) {
        ZARN_LOGW_ACTION(w.origin.ip_addr.sin_addr.s_addr,
                         "GnetID outside pairing and without the network key: no answer");
        return 0;
    }
    if (minipro && !f.minipro_proved && !f.minipro_at_home) {
        // Nothing shows this is the owner's mini program: it is answered as ever (without the
        // host's keys and the order id), on the link it came on rather than its record's, and
        // its record, its address and what it asks of the host stay as they are.
        ZARN_LOGW_ACTION(w.origin.ip_addr.sin_addr.s_addr,
                         "miniApp proves neither an open pairing nor the network key: answered, nothing taken");
        data->rsp_on_origin = true;
        const std::string reply = build_reply(e, f, false, false);
        return reply.empty() || zarn_response_set(data, reply, AES_KEY_TYPE_DEFAULT) != 0 ? -1 : 0;
    }

    const bool connect_sync = (e.dev_type == DEV_TYPE_UDP || e.dev_type == DEV_TYPE_PWRGATEWAY ||
                               e.dev_type == DEV_TYPE_WIFI) &&
                              e.online != 1;
    w.online = e.dev_type != DEV_TYPE_CENTCTRL;
    w.hb = w.online;
    if (w.online)
        e.online = 1;
    if (minipro)
        zarn_copy_bounded(e.key, product_get_copy(product_get_random_key).c_str(), "key");
    else if (!keep_model)
        product_subdev_type_adapter(&e);

    // The host's keys go to the mini program under its recover condition, and otherwise only to
    // a central controller: a known device's by its stored type.
    const bool keys_allowed =
        !resetting &&
        (minipro ? f.recover : e.dev_type == DEV_TYPE_CENTCTRL && centctrl_may_have_keys(found, f, proved));
    zarn_subdev_ref stored = store_binding(found, e, f, w);
    if (!stored)
        return -1;

    // Accepted: from here on the binding takes effect.
    if (w.unregister)
        zarn_event_post_text(EVENT_HTTP_DEVINFO_DELETE, e.mac);
    // A device bound over a TCP link is reached on that link from now on.
    const dev_socket_t link = !found ? e.dev_socket : w.link ? w.origin : dev_socket_t{};
    if (link.type == SOCKET_CONNECT_TYPE_TCP)
        zarn_subdev_tcp_link_dev_bind(link.fd, link.link_id, stored);
    if (!found || f.update) {
        if (e.dev_type == DEV_TYPE_UDP)
            zarn_udpdev_set_roomId(stored, product_subdev_fields(stored).roomId);
        // Records of its sub-sub-devices that came back before it did join it now.
        devinfo_waiting_children_adopt(stored);
    }
    for (const std::function<void()> &action : todo)
        action();
    if (minipro) {
        // Only the owner's app pairing names the address it is known by after a restart: the
        // network key outside pairing may be a controller's, replayed by another host.
        if (f.recover && pairing_now && dev_socket_is_lan(w.origin))
            miniapp_addr_proved(w.origin.ip_addr.sin_addr.s_addr);
        if (f.minipro_at_home)
            ZARN_LOGI_OWNER(w.origin.ip_addr.sin_addr.s_addr,
                            "'%s' binds from its kept address %s: its record is made and its file channel started",
                            e.mac, zarn_ipv4_text(w.origin.ip_addr.sin_addr.s_addr).c_str());
        minipro_binding(stored, f);
    }

    // The engine seals the answer with the request entry's key: a sender that was not registered
    // yet is answered under the key it has just given.
    if (!sender_registered) {
        memcpy(dev_list->key, e.key, sizeof e.key);
        dev_list->dev_type = e.dev_type;
    }

    const std::string reply = build_reply(e, f, keys_allowed, true);
    if (reply.empty() || zarn_response_set(data, reply, minipro ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM) != 0)
        return -1;
    if (connect_sync)
        zarn_event_post(EVENT_DEV_CONNECT_UPLOAD);
    return 0;
}

void zarn_bind_reset_for_test(void) { g_miniapp_tcp_thread.store(0); }
