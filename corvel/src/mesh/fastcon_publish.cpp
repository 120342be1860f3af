// The publishers build their pack envelope with the host random key ("i" 0, empty "tcid",
// "uid" 0) around an event payload of the host (or, for device status, the status object
// itself) and queue it with mqtt_event_publish, never retained. They run on the threads of
// their callers; the state kept here (the new-device list and flags, the panel scene id, the
// third scene lock) is guarded by one lock or is atomic.
#include "mesh/fastcon_publish.h"

#include "mesh/fastcon_at.h"
#include "mesh/fastcon_false.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_status.h"

#include "core/device_handle.h"
#include "core/zarn_registry.h"
#include "core/zarn_send_handles.h"
#include "services/json_hex_transfer.h"

#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_payload.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

// Cleared to 0 by fastcon_publish_reset; kept atomic, so the host's scene broadcast can write it
// without taking any lock.
std::atomic<unsigned int> scene_vexa2_status{0};

namespace {

// The publish hook. Null means fastcon_publish_text falls back to mqtt_event_publish, and
// fastcon_publish_set_hook(nullptr) returns to that default.
std::atomic<fastcon_publish_fn> g_publish{nullptr};
// Set to 1 by sapp_new_device_list. Only sapp_new_device_add_set and fastcon_publish_reset write
// it otherwise, and it is read through sapp_new_device_add_get.
std::atomic<int> g_sapp_new_device_add{0};
// Set through fastcon_scene_lock_three_set. fastcon_scene_lock3_send consumes it with a
// compare-exchange from 1 to 0, so each set gives at most one "/scene/lock3" publication, even
// with concurrent callers.
std::atomic<int> g_scene_lock_three{0};

// Devices recorded by new_online_device_list that still wait for their status query. Every access
// to macs holds lock, and new_online_device_status_list empties the list by swapping the vector
// out.
struct new_devices_state {
    std::mutex lock;
    std::vector<std::string> macs; // temp_new_device_list; empty: none
};

new_devices_state &new_devices()
{
    static new_devices_state s;
    return s;
}

// A registry mesh sub-device's id, model, mesh address, room and online state.
struct mesh_subdev {
    std::string mac;
    std::string mid;
    uint16_t macId = 0;
    unsigned roomId = 0;
    uint8_t online = 0;
};

// Walks the whole registry on every call and returns copies of the mesh sub-devices' fields, so
// callers can loop over them after the registry access has ended.
std::vector<mesh_subdev> registry_mesh_devices(void)
{
    std::vector<mesh_subdev> out;
    const zarn_host_info_t reg = product_get_host_list();
    product_host_for_each_subdev(reg, [&out](uint32_t, const zarn_subdev_ref &dev) {
        zarn_subdev_access(dev, [&out](zarn_subdev_list_t &d) {
            if (d.dev_type == DEV_TYPE_FASTCON)
                out.push_back({d.mac, d.mid, d.macId, d.roomId, d.online});
        });
    });
    return out;
}

// Seals inner under the host random key, logs and queues it.
int publish(const char *func, const std::string &topic, const char *cid, const std::string &inner)
{
    // A failed envelope returns -1 before anything is logged or published; otherwise the result is
    // whatever the publish hook returns.
    zarn_json_ptr env(event_msg_package_aseemble(cid, 0, "", 0, inner.c_str()));
    if (!env)
        return -1;
    const std::string text = zarn_json_print(env.get());
    FA_LOG("[%s]%s\n\r", func, text.c_str());
    return fastcon_publish_text(topic, text);
}

// An event payload of the host around plaintext (which it takes over).
int publish_event(const char *func, const char *topic, cJSON *plaintext, const char *sub = "", const char *mid = "")
{
    const std::string host = fastcon_host_mac();
    zarn_json_ptr payload(event_msg_payload_aseemble(host.c_str(), sub, mid, plaintext));
    // When the payload cannot be built, plaintext is freed here, so callers never free it after
    // handing it over.
    if (!payload) {
        cJSON_Delete(plaintext);
        return -1;
    }
    return publish(func, topic, host.c_str(), zarn_json_print(payload.get()));
}

cJSON *string_array(std::initializer_list<const char *> texts)
{
    cJSON *a = cJSON_CreateArray();
    for (const char *t : texts)
        cJSON_AddItemToArray(a, cJSON_CreateString(t));
    return a;
}

// cols_dat("scenelock", 0) gives {"cols":["scenelock"],"dat":[0]}, the shape both lock
// publications use.
cJSON *cols_dat(const char *col, int value)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddItemToObject(o, "cols", string_array({col}));
    cJSON *dat = cJSON_CreateArray();
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(value));
    cJSON_AddItemToObject(o, "dat", dat);
    return o;
}

int scene_result(const char *func, const char *topic, const host_fastcon_devcie_info_t *row, const char *reqId,
                 int code, bool bare_300)
{
    // A null row publishes nothing and returns -1; a null reqId is sent as "".
    if (row == nullptr)
        return -1;
    cJSON *plain = cJSON_CreateObject();
    // With bare_300 set and code 300 the reqId is left out, so the plaintext is just {"r":300}.
    // Any other code carries reqId.
    if (!(bare_300 && code == 300))
        cJSON_AddStringToObject(plain, "reqId", reqId != nullptr ? reqId : "");
    cJSON_AddNumberToObject(plain, "r", code);
    return publish_event(func, topic, plain, row->mac, row->mid);
}

bool is_panel(const char *mid)
{
    return strcmp(mid, "80401") == 0 || strcmp(mid, "70721") == 0 || strcmp(mid, "70726") == 0;
}

// One message per key of a panel: "Sw1".."Sw4" of "opt" (up to the first other name) are the
// keys "00".."03".
void publish_panel_keys(const host_fastcon_devcie_info_t &row, const cJSON *out, const std::string &host)
{
    const cJSON *opt = cJSON_GetObjectItem(out, "opt");
    const cJSON *p = cJSON_GetObjectItem(out, "p");
    // A status without an "opt" array publishes no key messages at all.
    if (!cJSON_IsArray(opt))
        return;
    static const char *const keys[] = {"Sw1", "Sw2", "Sw3", "Sw4"};
    auto key_index = [](const cJSON *name) {
        for (int k = 0; k < 4; ++k)
            if (cJSON_IsString(name) && strcmp(name->valuestring, keys[k]) == 0)
                return k + 1;
        return 0;
    };
    // n counts every "Sw" name anywhere in opt, while the loop below stops at the first other
    // name. With opt ["Sw1","Sw2","Led","Sw3"], n is 3 but only Sw1 and Sw2 get messages.
    int n = 0;
    for (const cJSON *name = opt->child; name != nullptr; name = name->next)
        n += key_index(name) > 0 ? 1 : 0;
    for (const cJSON *name = opt->child; name != nullptr; name = name->next) {
        const int index = key_index(name);
        // The key comes from the name, not its position: "Sw3" listed first still gives index 3
        // and the suffix "02".
        if (index == 0)
            break;
        // 12 MAC characters plus two digits plus the terminator need 15 bytes. index - 1 stays
        // within 0..3, so "%02d" always writes two digits, e.g. MAC "a1b2c3d4e5f6" with Sw2 gives
        // "a1b2c3d4e5f601".
        char keyed[17];
        snprintf(keyed, sizeof keyed, "%.12s%02d", row.mac, index - 1);
        zarn_json_ptr msg(cJSON_CreateObject());
        cJSON_AddStringToObject(msg.get(), "t", "dat");
        // Each message repeats the whole opt and p lists and appends the count and this key's
        // index. With opt ["Sw1","Sw2"] and p [1,0], Sw2's message has cols
        // ["Sw1","Sw2","num","currentIndex"] and dat [1,0,2,2].
        cJSON *cols = cJSON_Duplicate(opt, 1);
        cJSON_AddItemToArray(cols, cJSON_CreateString("num"));
        cJSON_AddItemToArray(cols, cJSON_CreateString("currentIndex"));
        cJSON_AddItemToObject(msg.get(), "cols", cols);
        cJSON *dat = cJSON_IsArray(p) ? cJSON_Duplicate(p, 1) : cJSON_CreateArray();
        cJSON_AddItemToArray(dat, cJSON_CreateNumber(n));
        cJSON_AddItemToArray(dat, cJSON_CreateNumber(index));
        cJSON_AddItemToObject(msg.get(), "dat", dat);
        cJSON_AddStringToObject(msg.get(), "mid", row.mid);
        cJSON_AddStringToObject(msg.get(), "mac", keyed);
        cJSON_AddNumberToObject(msg.get(), "r", 200);
        publish("fastcon_host_status_event_send", "/jsonStatus/" + host + "/" + keyed, keyed,
                zarn_json_print(msg.get()));
    }
}

} // namespace

int fastcon_online_event_send(const std::vector<host_fastcon_devcie_info_t> &rows)
{
    // No rows publishes nothing and returns 0; otherwise the result is 1, whatever the publish
    // returned.
    if (rows.empty())
        return 0;
    const std::vector<mesh_subdev> reg = registry_mesh_devices();
    cJSON *plain = cJSON_CreateObject();
    cJSON_AddStringToObject(plain, "t", "connect");
    cJSON *on = cJSON_AddArrayToObject(plain, "onlineSub");
    cJSON *off = cJSON_AddArrayToObject(plain, "offlineSub");
    for (const host_fastcon_devcie_info_t &row : rows) {
        // Matching is by prefix: any registry id that begins with the row's MAC (up to 12
        // characters) follows the row's state. A row whose online is anything but 1 lists its
        // devices as offline.
        const size_t n = strnlen(row.mac, 12);
        for (const mesh_subdev &d : reg)
            if (d.mac.compare(0, n, row.mac, n) == 0)
                cJSON_AddItemToArray(row.online == 1 ? on : off, cJSON_CreateString(d.mac.c_str()));
    }
    publish_event("fastcon_online_event_send", "/online", plain);
    return 1;
}

int fastcon_host_status_event_send(const host_fastcon_devcie_info_t *row, const uint8_t *report, uint16_t len, int)
{
    // A report over 50 bytes is refused, which keeps its hex text (two characters per byte plus
    // the terminator) within the 101-byte buffer. The fourth argument is not used.
    if (row == nullptr || report == nullptr || len > 50)
        return -1;
    char hex[101];
    HexToString(report, len, hex, sizeof hex);
    // The report is wrapped as a "bin" object and handed to the converter for the device's model;
    // a non-positive result means no status was produced.
    zarn_json_ptr in(cJSON_CreateObject());
    cJSON_AddStringToObject(in.get(), "t", "bin");
    cJSON_AddStringToObject(in.get(), "mac", row->mac);
    cJSON_AddStringToObject(in.get(), "atcmd", "AT+MDATA");
    cJSON_AddStringToObject(in.get(), "bin", hex);
    const std::string input = zarn_json_print(in.get());
    char out[ZARN_PLUGIN_MESH_BUF] = {0};
    if (hex_to_json(row->mid, input.c_str(), out) <= 0)
        return -1;
    out[sizeof out - 1] = '\0';
    zarn_json_ptr converted(cJSON_Parse(out));
    if (!converted || !cJSON_IsObject(converted.get()))
        return -1;

    // The registry gets a copy with only "t":"dat" added, taken before the published object gains
    // cols, dat, mid, mac and r.
    zarn_json_ptr copy(cJSON_Duplicate(converted.get(), 1));
    cJSON_AddStringToObject(copy.get(), "t", "dat");
    const std::string status = zarn_json_print(copy.get());
    if (zarn_subdev_ref dev = product_get_subdev_form_host(row->mac)) {
        // A status text longer than 1023 characters is logged and not stored, and the event is
        // posted only when storing succeeded. Devices not found in the registry skip this step but
        // are still published.
        if (status.size() > 1023)
            FA_LOG_ERR("status of %zu characters does not fit\n\r", status.size());
        else if (product_subdev_set_data(dev, status.c_str()) == 0)
            zarn_event_post_dev(EVENT_JSON_STATUS, dev);
    }

    const std::string host = fastcon_host_mac();
    // Panels publish only their per-key messages and return 1, not the publish results.
    if (is_panel(row->mid)) {
        publish_panel_keys(*row, converted.get(), host);
        return 1;
    }
    cJSON *obj = converted.get();
    cJSON_AddStringToObject(obj, "t", "dat");
    const cJSON *opt = cJSON_GetObjectItem(obj, "opt");
    const cJSON *p = cJSON_GetObjectItem(obj, "p");
    // The published object keeps the converter's "opt" and "p" and also carries copies of them as
    // "cols" and "dat"; a missing one becomes an empty array.
    cJSON_AddItemToObject(obj, "cols", opt != nullptr ? cJSON_Duplicate(opt, 1) : cJSON_CreateArray());
    cJSON_AddItemToObject(obj, "dat", p != nullptr ? cJSON_Duplicate(p, 1) : cJSON_CreateArray());
    cJSON_AddStringToObject(obj, "mid", row->mid);
    cJSON_AddStringToObject(obj, "mac", row->mac);
    cJSON_AddNumberToObject(obj, "r", 200);
    return publish(__func__, "/jsonStatus/" + host + "/" + row->mac, row->mac, zarn_json_print(obj));
}

int fastcon_vexa_sceneid_send(uint32_t scene_id)
{
    cJSON *plain = cJSON_CreateObject();
    cJSON_AddNumberToObject(plain, "linksceneid", scene_id);
    return publish_event(__func__, "/vexa/scenebroadcast", plain);
}

int fastcon_vexa2_sceneid_send(uint32_t scene_id)
{
    cJSON *plain = cJSON_CreateObject();
    cJSON_AddNumberToObject(plain, "linksceneid", scene_id);
    const int rc = publish_event(__func__, "/vexa2/scenebroadcast", plain);
    // After publishing, the status is synthesised from the id. Low 24 bits of 1 or 2 query every
    // device with 1 or 0. Otherwise bits 8..15 pick the kind, and kinds 3 and 7 pass on the low
    // byte and bits 16..23. E.g. 0x020701: kind 7, so the query gets 0x01, 0x02 and 7.
    const uint32_t low24 = scene_id & 0xFFFFFF;
    const uint8_t kind = (scene_id >> 8) & 0xFF;
    if (low24 == 1)
        fastcon_false_whole_device_query(1);
    else if (low24 == 2)
        fastcon_false_whole_device_query(0);
    else if (kind == 3 || kind == 7)
        fastcon_false_kind_device_query(scene_id & 0xFF, (scene_id >> 16) & 0xFF, kind);
    return rc;
}

int fastcon_pair_send(int value)
{
    cJSON *plain = cJSON_CreateObject();
    // Any value other than 0 or 1 is logged and still published, with empty "opt" and "p" lists.
    if (value == 1 || value == 0) {
        cJSON_AddItemToObject(plain, "opt", string_array({"pair"}));
        cJSON_AddItemToObject(plain, "p", string_array({value == 1 ? "success" : "fail"}));
    } else {
        zarn_log_raw("[FASTCON]Pair number is error!\n");
        cJSON_AddItemToObject(plain, "opt", cJSON_CreateArray());
        cJSON_AddItemToObject(plain, "p", cJSON_CreateArray());
    }
    return publish_event(__func__, "/fastcon/pair", plain);
}

int fastcon_scene_unlock_publish(void)
{
    return publish_event("fastcon_scene_lock_send", "/parameter", cols_dat("scenelock", 0));
}

int fastcon_scene_lock3_send(int)
{
    // The argument is ignored; only the compare-exchange on the third lock decides. When the lock
    // is not 1, nothing is published and 0 is returned.
    int expect = 1;
    if (!g_scene_lock_three.compare_exchange_strong(expect, 0)) {
        zarn_log_raw("[FASTCON]SCENE_LOCK is lock!\n");
        return 0;
    }
    return publish_event(__func__, "/scene/lock3", cols_dat("scenelock3", 1));
}

void fastcon_scene_lock_three_set(int value) { g_scene_lock_three = value; }

int fastcon_scene_set_status_event_send(const host_fastcon_devcie_info_t *row, const char *reqId, int code)
{
    return scene_result(__func__, "scene/resp", row, reqId, code, false);
}

int fastcon_scene_bind_status_event_send(const host_fastcon_devcie_info_t *row, const char *reqId, int code)
{
    return scene_result(__func__, "scene/bind/resp", row, reqId, code, true);
}

int fastcon_scene_unbind_status_event_send(const host_fastcon_devcie_info_t *row, const char *reqId, int code)
{
    return scene_result(__func__, "scene/unbind/resp", row, reqId, code, false);
}

int sapp_new_device_add_get(void) { return g_sapp_new_device_add.load(); }

void sapp_new_device_add_set(int value) { g_sapp_new_device_add = value; }

void sapp_new_device_list(void)
{
    FA_LOG("sapp_new_device_list: %d\n\r", g_sapp_new_device_add.load());
    // Logs the earlier value, then sets the flag before arming the 62-tick timer of the 1 s set.
    g_sapp_new_device_add = 1;
    utimer_arm(fastcon_tm_1s().Sapp_New_Device_Time, 62);
}

// Two ticks of the 1 s timer set, so the table rebuild comes about 2 s later.
void fastcon_all_refresh_list(void) { utimer_arm(fastcon_tm_1s().Sublist_Refresh_Time, 2); }

void vexa2_send_flag_list(void) { utimer_arm(fastcon_tm_1s().Scene_Status_Flag_Time, 1); }

void new_online_device_list(const char *mac)
{
    if (mac == nullptr)
        return;
    FA_LOG("new_online_device_list: %s\n\r", mac);
    const std::string id(mac, strnlen(mac, 14));
    // The room commands are queued before the MAC is recorded, and outside the lock. Only the
    // first 12 characters go into the list.
    new_online_device_room_set_list(id.c_str());
    new_devices_state &s = new_devices();
    std::lock_guard<std::mutex> lk(s.lock);
    s.macs.push_back(id.substr(0, 12));
}

void new_online_device_room_set_list(const char *mac)
{
    if (mac == nullptr)
        return;
    FA_LOG("new_online_device_room_set_list: %s\n\r", mac);
    const std::string id(mac, strnlen(mac, 14));
    // The 14th character's low nibble gives the key id: an id ending in "03" gives '3' & 0x0F = 3.
    // Ids shorter than 14 characters use key 0.
    const uint32_t keyid = id.size() >= 14 ? static_cast<uint32_t>(id[13] & 0x0F) : 0;
    for (const mesh_subdev &d : registry_mesh_devices()) {
        // Only an exact id match with a non-zero room is set; room 0 sends nothing.
        if (d.mac != id || d.roomId == 0)
            continue;
        // Each room command is queued three times. Model "80401" uses the queue that takes a key,
        // every other model the one without.
        for (int i = 0; i < 3; ++i) {
            if (d.mid == "80401")
                at_roomset_msg_add_queue(d.roomId, keyid, d.macId);
            else
                at_other_roomset_msg_add_queue(d.roomId, d.macId);
        }
    }
}

void new_online_device_status_list(void)
{
    FA_LOG("new_online_device_status_list\n\r");
    std::vector<std::string> macs;
    {
        new_devices_state &s = new_devices();
        std::lock_guard<std::mutex> lk(s.lock);
        // Swapping under the lock empties the list and lets the lookups and queries run without
        // the lock. Devices recorded meanwhile wait for the next call.
        macs.swap(s.macs);
    }
    for (const std::string &mac : macs) {
        std::vector<host_fastcon_devcie_info_t> rows;
        const fastcon_sql_value key = fa_text(mac);
        // A MAC with no row in the info table is skipped; otherwise all its rows are queried
        // together.
        if (fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MAC", &key, &rows) > 0)
            fastcon_new_part_device_query(rows.data(), static_cast<int>(rows.size()));
    }
}

std::vector<std::string> fastcon_new_device_macs(void)
{
    new_devices_state &s = new_devices();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.macs;
}

void fastcon_device_all_ctrl(uint8_t room, uint8_t pow, uint8_t type, uint8_t lum, uint16_t temp, uint8_t curtain)
{
    FA_LOG("fastcon_device_all_ctrl: Room_ID %d,  Pow %d, DevType %d, Lum %d, ColorTemp %d, CurPercent %d\n\r", room,
           pow, type, lum, temp, curtain);
    // Curtains: the percentage becomes scene id 0x700 + curtain (50 gives 0x732), queued as a
    // scene activation. room is used only for the synthesised status.
    if (type == 7) {
        at_scene_ctrl_msg_add_queue(0x700 + curtain);
        fastcon_led_false_kind_device_query(curtain, room, 7, 0, 0, 0);
        return;
    }
    if (type != 8) {
        FA_LOG("fastcon_device_all_ctrl DevType is error: %d\n\r", type);
        return;
    }
    // Cases are tried in order. Power 0 or 1 wins over brightness, and a non-zero lum wins over
    // colour temperature (pow 3). Any other pow with lum 0 does nothing.
    if (pow == 0 || pow == 1) {
        const uint8_t data[1] = {static_cast<uint8_t>(pow == 1 ? 0x80 : 0x00)};
        at_fastcon_all_ctrl_msg_add_queue(room, data, 1);
        fastcon_led_false_kind_device_query(0, room, 8, pow, 0, 0);
    } else if (lum != 0) {
        // lum on a 0..100 scale maps to 0..127: 50 gives 50 * 127 / 100 = 63, and 100 gives 127.
        const uint8_t level = static_cast<uint8_t>(lum * 127 / 100);
        const uint8_t data[1] = {level};
        at_fastcon_all_ctrl_msg_add_queue(room, data, 1);
        fastcon_led_false_kind_device_query(0, room, 8, 2, level, 0);
    } else if (pow == 3) {
        // The temperature is clamped to 2700..5000 and spread over 0..255 for the warm byte, the
        // cold byte taking the rest. 4000 gives 1300 * 255 / 2300 = 144, so the last two bytes are
        // 111 and 144.
        const unsigned t = std::clamp<unsigned>(temp, 2700, 5000);
        const uint8_t warm = static_cast<uint8_t>((t - 2700) * 255 / 2300);
        const uint8_t data[6] = {0x80, 0x00, 0x00, 0x00, static_cast<uint8_t>(255 - warm), warm};
        at_fastcon_all_ctrl_msg_add_queue(room, data, 6);
        fastcon_led_false_kind_device_query(0, room, 8, 3, 0, warm);
    }
}

int fastcon_publish_text(const std::string &topic, const std::string &text)
{
    // A test hook set with fastcon_publish_set_hook replaces the bus. The length is passed
    // explicitly and retain is always 0.
    fastcon_publish_fn fn = g_publish.load();
    if (fn == nullptr)
        fn = mqtt_event_publish;
    return fn(topic.c_str(), text.c_str(), static_cast<int>(text.size()), 0);
}

void fastcon_publish_set_hook(fastcon_publish_fn fn) { g_publish = fn; }

// Clears only this file's state; the rings and timers keep theirs.
void fastcon_publish_reset(void)
{
    {
        new_devices_state &s = new_devices();
        std::lock_guard<std::mutex> lk(s.lock);
        s.macs.clear();
    }
    g_sapp_new_device_add = 0;
    g_scene_lock_three = 0;
    scene_vexa2_status = 0;
}
