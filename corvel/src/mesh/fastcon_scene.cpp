// Every scene request is converted like a device command: the handler builds the converter input
// with "atcmd" "AT_SCENE", the plug-in of the device's model answers, and the conversion rules
// of the control side (fastcon_cmd_to_at) queue the radio command; the answers of set, key
// removal and key (un)binding get the request's "reqId" added first.
//
// Pending deletions. Deleting a scene from the panels that the app is about to program again
// would only wear them, so a "delete" request holds back the deletion of the panels it names
// in one of 20 entries; a set for the same scene strikes the panel, and the closing big-scene
// package (255, 250) sends whatever is still held. When all 20 entries hold other scenes, the
// new request's panels are deleted at once: nothing is lost and nothing is written beyond the
// list. The list is the worker's, but it sits under a lock so tests can read it; plug-ins are
// never called under that lock.
//
// The scene-lock state is touched by the worker (the lock topics) and by the handle thread (the
// pump calls fastcon_scene_lock_send when its retry ring empties), so it sits under one lock.
#include "mesh/fastcon_scene.h"

#include "mesh/fastcon_at.h"
#include "mesh/fastcon_ctrl.h"
#include "mesh/fastcon_event.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_publish.h"

#include "core/zarn_registry.h"
#include "core/zarn_udpdev_cmd.h"
#include "services/json_hex_transfer.h"

#include "zarn_json.h"
#include "zarn_log.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct lock_state {
    std::mutex lock;
    int scene_lock_one = 0;
    int scene_lock_two = 0;
    int last_first = 0; // the first value of the previous fastcon_scene_lock_send
};

lock_state &locks()
{
    static lock_state s;
    return s;
}

struct delete_state {
    std::mutex lock;
    scene_delete_list_t entries[FASTCON_SCENE_DELETE_MAX];
};

delete_state &deletions()
{
    static delete_state s;
    return s;
}

void clear_entry(scene_delete_list_t &e) { e = scene_delete_list_t{}; }

// A deletion waiting to be sent: the scene, the request type and the panel's MAC.
struct held_deletion {
    uint32_t scene;
    std::string type;
    std::string mac;
};

bool is_deferred_panel(const char *mid) { return fastcon_mid_is(mid, {"80401", "70721", "70726"}); }

// Panels whose key goes back to scene 5 instead of being unbound.
bool is_scene5_panel(const char *mid) { return fastcon_mid_is(mid, {"70718", "70724", "70725"}); }

std::vector<host_fastcon_devcie_info_t> rows_of_mac(const std::string &mac)
{
    std::vector<host_fastcon_devcie_info_t> rows;
    const fastcon_sql_value key = fa_text(mac);
    fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MAC", &key, &rows);
    return rows;
}

// The inner JSON of each package of the handler's text.
template <class Fn> void each_package(const char *text, Fn fn)
{
    for (const std::string &package : fastcon_event_packages(text)) {
        zarn_json_ptr inner(fastcon_event_pack_get(package.c_str()));
        if (inner)
            fn(inner.get());
    }
}

// The converter output of input for the model ("" when the plug-in gives nothing).
std::string convert(const std::string &input, const char *mid)
{
    unsigned char out[ZARN_PLUGIN_MESH_BUF] = {0};
    json_to_hex(mid, input.c_str(), out);
    out[sizeof out - 1] = '\0';
    return reinterpret_cast<const char *>(out);
}

// The output with the request id added ("" when the output is not a JSON object).
std::string with_reqid(const std::string &output, const char *reqId)
{
    zarn_json_ptr out(cJSON_Parse(output.c_str()));
    if (!cJSON_IsObject(out.get()))
        return "";
    cJSON_AddStringToObject(out.get(), "reqId", reqId);
    return zarn_json_print(out.get());
}

// {"fasceneid", "mac", "type", "atcmd": "AT_SCENE"}: the deletion of the scene for a device.
std::string deletion_input(uint32_t scene, const std::string &mac, const std::string &type)
{
    zarn_json_ptr in(cJSON_CreateObject());
    cJSON_AddNumberToObject(in.get(), "fasceneid", scene);
    cJSON_AddStringToObject(in.get(), "mac", mac.c_str());
    cJSON_AddStringToObject(in.get(), "type", type.c_str());
    cJSON_AddStringToObject(in.get(), "atcmd", "AT_SCENE");
    const std::string text = zarn_json_print(in.get());
    FA_LOG("%s\n\r", text.c_str());
    return text;
}

// Sends the deletion for the device of the MAC now (when it has a row).
void send_deletion(const held_deletion &d)
{
    const std::vector<host_fastcon_devcie_info_t> rows = rows_of_mac(d.mac);
    if (rows.empty())
        return;
    const std::string input = deletion_input(d.scene, d.mac, d.type);
    fastcon_convert_to_at(input.c_str(), &rows[0], 1);
}

// The entry for a new "delete" request of the scene: the one that holds this scene, else the
// first free one; null when all are in use by other scenes. The entry is cleared and opened.
scene_delete_list_t *open_entry(delete_state &s, uint32_t scene, const char *type, size_t items)
{
    scene_delete_list_t *chosen = nullptr;
    for (scene_delete_list_t &e : s.entries) {
        if (e.enable == 1 && e.faSceneid == scene) {
            chosen = &e;
            break;
        }
        if (e.enable == 0 && chosen == nullptr)
            chosen = &e;
    }
    if (chosen == nullptr)
        return nullptr;
    clear_entry(*chosen);
    chosen->enable = 1;
    chosen->faSceneid = scene;
    snprintf(chosen->type, sizeof chosen->type, "%s", type);
    chosen->list.reserve(items);
    return chosen;
}

// Strikes the device from the first entry of the scene: its deletion is no longer needed.
void strike(uint32_t scene, const std::string &mac)
{
    delete_state &s = deletions();
    std::lock_guard<std::mutex> lk(s.lock);
    for (scene_delete_list_t &e : s.entries) {
        if (e.enable != 1 || e.faSceneid != scene)
            continue;
        for (scene_delete_item_t &item : e.list) {
            if (item.enable != 1 || strncmp(item.mac, mac.c_str(), 12) != 0)
                continue;
            item.enable = 0;
            --e.num;
            FA_LOG("delete delete_scene_mac:%s,num[%d]\n\r", item.mac, e.num);
        }
        if (e.num == 0)
            clear_entry(e);
        return;
    }
}

// Empties every entry; the deletions still pending are returned to be sent.
std::vector<held_deletion> take_all(void)
{
    std::vector<held_deletion> out;
    delete_state &s = deletions();
    std::lock_guard<std::mutex> lk(s.lock);
    for (scene_delete_list_t &e : s.entries) {
        for (const scene_delete_item_t &item : e.list)
            if (item.enable == 1)
                out.push_back({e.faSceneid, e.type, item.mac});
        clear_entry(e);
    }
    return out;
}

// The "subMac" entry as a device MAC of at most 14 characters; false (with a line) otherwise.
bool sub_mac(const cJSON *item, std::string *mac)
{
    if (!cJSON_IsString(item))
        return false;
    const size_t n = strlen(item->valuestring);
    if (n > 14) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]subMac %.16s... is too long\n\r", "fastcon_scene_delete_handle",
                   item->valuestring);
        return false;
    }
    *mac = item->valuestring;
    return true;
}

void scene_delete_package(const cJSON *inner)
{
    static const char func[] = "fastcon_scene_delete_handle";
    int scene = 0;
    char type[7];
    if (!zarn_cJSON_Get_Int(inner, "subSceneID", &scene) || !zarn_cJSON_Get_String(inner, "type", type, sizeof type) ||
        strcmp(type, "delete") != 0)
        return;
    const uint32_t id = static_cast<uint32_t>(scene);
    const cJSON *macs = cJSON_GetObjectItem(inner, "subMac");
    const int count = cJSON_IsArray(macs) ? cJSON_GetArraySize(macs) : 0;

    // Which panels are held back is decided under the lock; the deletions that go now are
    // converted after it.
    std::vector<held_deletion> now;
    {
        delete_state &s = deletions();
        std::lock_guard<std::mutex> lk(s.lock);
        scene_delete_list_t *entry = open_entry(s, id, type, static_cast<size_t>(count));
        if (entry == nullptr)
            FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]no free entry for scene %u, deleting at once\n\r", func, id);
        for (int i = 0; i < count; ++i) {
            std::string mac;
            if (!sub_mac(cJSON_GetArrayItem(macs, i), &mac))
                continue;
            mac.resize(std::min<size_t>(mac.size(), 12));
            const std::vector<host_fastcon_devcie_info_t> rows = rows_of_mac(mac);
            if (rows.empty()) {
                FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]sublist do not have this mac!\n\r", func);
                continue;
            }
            if (entry != nullptr && is_deferred_panel(rows[0].mid)) {
                scene_delete_item_t item{};
                item.enable = 1;
                snprintf(item.mac, sizeof item.mac, "%s", mac.c_str());
                entry->list.push_back(item);
                ++entry->count;
                ++entry->num;
                FA_LOG("add delete_scene_mac:%s,count[%d]\n\r", item.mac, entry->count);
            } else {
                now.push_back({id, type, mac});
            }
        }
        // An entry that holds nothing would only take a place until the next flush.
        if (entry != nullptr && entry->num == 0)
            clear_entry(*entry);
    }
    for (const held_deletion &d : now)
        send_deletion(d);

    // LAN and central-control devices of the same request take the deletion from the host.
    for (int i = 0; i < count; ++i) {
        const cJSON *item = cJSON_GetArrayItem(macs, i);
        if (!cJSON_IsString(item))
            continue;
        if (zarn_subdev_ref dev = product_get_subdev_form_host(item->valuestring))
            zarn_udpdev_set_scene(dev, false, scene, 2, nullptr, nullptr);
    }
}

void scene_set_package(const cJSON *inner)
{
    static const char func[] = "fastcon_scene_set_handle";
    int scene = 0;
    char cmd_text[1024], reqId[128];
    if (!zarn_cJSON_Get_Int(inner, "subSceneID", &scene) ||
        !zarn_cJSON_Get_String(inner, "cmd", cmd_text, sizeof cmd_text) ||
        !zarn_cJSON_Get_String(inner, "reqId", reqId, sizeof reqId)) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]subSceneID or cmd error!\n\r", func);
        return;
    }
    zarn_json_ptr cmd(cJSON_Parse(cmd_text));
    if (!cJSON_IsObject(cmd.get()))
        return;
    char mac[15];
    const bool has_mac = zarn_cJSON_Get_String(cmd.get(), "sub", mac, sizeof mac) ||
                         zarn_cJSON_Get_String(cmd.get(), "mac", mac, sizeof mac);
    if (!has_mac) {
        if (scene != 255)
            return;
        mac[0] = '\0';
    }
    mac[12] = '\0';
    const uint32_t id = static_cast<uint32_t>(scene);
    if (mac[0] != '\0')
        strike(id, mac);

    const std::vector<host_fastcon_devcie_info_t> rows = mac[0] != '\0' ? rows_of_mac(mac)
                                                                        : std::vector<host_fastcon_devcie_info_t>{};
    if (!rows.empty()) {
        cJSON_AddNumberToObject(cmd.get(), "fasceneid", scene);
        const std::string output = with_reqid(convert(zarn_json_print(cmd.get()), rows[0].mid), reqId);
        fastcon_cmd_to_at(output.c_str(), &rows[0]);
    } else if (scene == 255 || scene == 250) {
        at_bigscene_msg_add_queue(id);
        for (const held_deletion &d : take_all())
            send_deletion(d);
    } else {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]sublist do not have this mac!\n\r", func);
    }
}

void scene_deleteb_package(const cJSON *inner)
{
    static const char func[] = "fastcon_scene_deleteb_handle";
    int scene = 0;
    char mac[17], type[8], reqId[128];
    if (!zarn_cJSON_Get_Int(inner, "subSceneID", &scene) || !zarn_cJSON_Get_String(inner, "mac", mac, sizeof mac) ||
        !zarn_cJSON_Get_String(inner, "type", type, sizeof type) ||
        !zarn_cJSON_Get_String(inner, "reqId", reqId, sizeof reqId)) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]subSceneID or type or subMac error!\n\r", func);
        return;
    }
    std::vector<host_fastcon_scene_devcie_info_t> keys;
    const fastcon_sql_value key = fa_num(scene & 0xFF);
    if (fastcon_scene_info_sql_table_select(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE, "SCENEID", &key, &keys) < 1)
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]sublist do not have this mac!\n\r", func);
    for (const host_fastcon_scene_devcie_info_t &row : keys) {
        zarn_json_ptr in(cJSON_CreateObject());
        cJSON_AddNumberToObject(in.get(), "fasceneid", scene);
        cJSON_AddStringToObject(in.get(), "type", type);
        const std::string input = zarn_json_print(in.get());
        FA_LOG("%s\n\r", input.c_str());
        const std::string output = with_reqid(convert(input, row.mid), reqId);
        fastcon_scene_cmd_to_at(output.c_str(), &row);
    }
    for (int i = 0; i < 3; ++i)
        at_scene_msg_delete_queue(static_cast<uint32_t>(scene), 0);
}

// The fields of a key (un)binding; the key number counts from 0.
struct key_request {
    int scene = 0;
    std::string mac;
    int key = 0;
    std::string type;
    char reqId[128] = {0};
};

bool read_key_request(const cJSON *inner, size_t type_max, const char *func, key_request *r)
{
    char mac[15], type[8];
    int keyid = 0;
    if (!zarn_cJSON_Get_Int(inner, "subSceneID", &r->scene) || !zarn_cJSON_Get_String(inner, "subMac", mac, sizeof mac) ||
        !zarn_cJSON_Get_Int(inner, "keyid", &keyid) || !zarn_cJSON_Get_String(inner, "type", type, type_max + 1) ||
        !zarn_cJSON_Get_String(inner, "reqId", r->reqId, sizeof r->reqId)) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]subSceneID or subMac or keyid error!\n\r", func);
        return false;
    }
    mac[12] = '\0';
    r->mac = mac;
    r->key = keyid - 1;
    r->type = type;
    return true;
}

// {"fasceneid", "mac", "keyid", "atcmd": "AT_SCENE", "type"} converted for the device, with the
// request id, to the conversion rules.
void send_key_request(const key_request &r, int scene, const char *type, const host_fastcon_devcie_info_t &row)
{
    zarn_json_ptr in(cJSON_CreateObject());
    cJSON_AddNumberToObject(in.get(), "fasceneid", scene);
    cJSON_AddStringToObject(in.get(), "mac", r.mac.c_str());
    cJSON_AddNumberToObject(in.get(), "keyid", r.key);
    cJSON_AddStringToObject(in.get(), "atcmd", "AT_SCENE");
    cJSON_AddStringToObject(in.get(), "type", type);
    const std::string input = zarn_json_print(in.get());
    FA_LOG("%s\n\r", input.c_str());
    const std::string output = with_reqid(convert(input, row.mid), r.reqId);
    fastcon_cmd_to_at(output.c_str(), &row);
}

// Stores the key's binding: the row of the same key (address × 10 + key) gets the new scene id,
// or a new row is inserted.
void store_binding(const host_fastcon_devcie_info_t &dev, int key, int scene)
{
    host_fastcon_scene_devcie_info_t b{};
    b.addrkeynum = static_cast<uint16_t>(dev.addr * 10 + key);
    b.addr = dev.addr;
    b.sceneid = static_cast<uint8_t>(scene & 0xFF);
    b.keynum = static_cast<uint8_t>(key);
    snprintf(b.mid, sizeof b.mid, "%s", dev.mid);
    std::vector<host_fastcon_scene_devcie_info_t> stored;
    const fastcon_sql_value where = fa_num(b.addrkeynum);
    fastcon_scene_info_sql_table_select(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE, "ADDRKEYNUM", &where, &stored);
    bool matched = false;
    for (const host_fastcon_scene_devcie_info_t &s : stored) {
        if (s.keynum != b.keynum || s.addr != b.addr)
            continue;
        fastcon_scene_info_sql_table_update(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE, b.addrkeynum, "SCENEID",
                                            fa_num(b.sceneid));
        matched = true;
    }
    if (!matched)
        fastcon_scene_info_sql_table_insert(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE, &b);
}

void scene_bind_package(const cJSON *inner)
{
    static const char func[] = "fastcon_scene_bind_handle";
    key_request r;
    if (!read_key_request(inner, 4, func, &r))
        return;
    const std::vector<host_fastcon_devcie_info_t> rows = rows_of_mac(r.mac);
    if (rows.empty()) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]sublist do not have this mac!\n\r", func);
        return;
    }
    store_binding(rows[0], r.key, r.scene);
    send_key_request(r, r.scene, r.type.c_str(), rows[0]);
}

void scene_unbind_package(const cJSON *inner)
{
    static const char func[] = "fastcon_scene_unbind_handle";
    key_request r;
    if (!read_key_request(inner, 6, func, &r))
        return;
    const std::vector<host_fastcon_devcie_info_t> rows = rows_of_mac(r.mac);
    if (rows.empty()) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]sublist do not have this mac!\n\r", func);
        return;
    }
    if (is_scene5_panel(rows[0].mid))
        send_key_request(r, 5, "bind", rows[0]);
    else
        send_key_request(r, r.scene, r.type.c_str(), rows[0]);
}

} // namespace

int fastcon_scene_delete_handle(const char *, const char *package)
{
    FA_LOG("recive scene delete event: %s\n\r", package != nullptr ? package : "");
    each_package(package, scene_delete_package);
    return 0;
}

int fastcon_scene_set_handle(const char *, const char *package)
{
    FA_LOG("recive scene set event: %s\n\r", package != nullptr ? package : "");
    each_package(package, scene_set_package);
    return 0;
}

int fastcon_scene_deleteb_handle(const char *, const char *package)
{
    FA_LOG("recive scene delete event: %s\n\r", package != nullptr ? package : "");
    each_package(package, scene_deleteb_package);
    return 0;
}

int fastcon_scene_bind_handle(const char *, const char *package)
{
    FA_LOG("recive scene bind event: %s\n\r", package != nullptr ? package : "");
    each_package(package, scene_bind_package);
    return 0;
}

int fastcon_scene_unbind_handle(const char *, const char *package)
{
    FA_LOG("recive scene bind event: %s\n\r", package != nullptr ? package : "");
    each_package(package, scene_unbind_package);
    return 0;
}

void fastcon_scene_cmd_to_at(const char *output, const host_fastcon_scene_devcie_info_t *row)
{
    if (output == nullptr || row == nullptr)
        return;
    zarn_json_ptr out(cJSON_Parse(output));
    char type[20], reqId[128];
    int scene = 0;
    if (!out || !zarn_cJSON_Get_String(out.get(), "type", type, sizeof type) ||
        !zarn_cJSON_Get_Int(out.get(), "fasceneid", &scene) ||
        !zarn_cJSON_Get_String(out.get(), "reqId", reqId, sizeof reqId))
        return;
    if (is_scene5_panel(row->mid))
        at_scene_msg_bind_queue(5, row->keynum, row->addr, reqId);
    else if (strcmp(type, "deleteb") == 0)
        at_scene_msg_unbind_queue(static_cast<uint32_t>(scene), row->keynum, row->addr, reqId);
}

int fastcon_scene_ctrl_handle(const char *, const char *package)
{
    FA_LOG("recive cmd event: %s\n\r", package != nullptr ? package : "");
    zarn_json_ptr inner(fastcon_event_pack_get(package));
    int scene = 0;
    if (!inner || !zarn_cJSON_Get_Int(inner.get(), "subSceneID", &scene) || scene < 1 || scene > 65535)
        return -1;
    at_scene_ctrl_msg_add_queue(static_cast<unsigned>(scene));
    scene_vexa2_status = static_cast<unsigned>(scene);
    utimer_arm(fastcon_tm_1s().Scene_Status_Flag_Time, 1);
    fastcon_vexa2_sceneid_send(static_cast<uint32_t>(scene));
    return 0;
}

int fastcon_scene_lock_handle(const char *, const char *package)
{
    FA_LOG("recive scene lock cmd event: %s\n\r", package != nullptr ? package : "");
    each_package(package, [](const cJSON *inner) {
        const cJSON *plain = cJSON_GetObjectItem(inner, "plaintext");
        const cJSON *cols = cJSON_GetObjectItem(plain, "cols");
        const cJSON *dat = cJSON_GetObjectItem(plain, "dat");
        if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat))
            return;
        for (int i = 0; i < cJSON_GetArraySize(cols); ++i) {
            const cJSON *name = cJSON_GetArrayItem(cols, i);
            const cJSON *value = cJSON_GetArrayItem(dat, i);
            if (!cJSON_IsString(name) || strcmp(name->valuestring, "scenelock") != 0)
                continue;
            const int v = cJSON_IsNumber(value) ? value->valueint : 0;
            int two;
            {
                std::lock_guard<std::mutex> lk(locks().lock);
                locks().scene_lock_one = v;
                two = locks().scene_lock_two;
            }
            if (v == 1)
                fastcon_scene_lock_send(1, two);
        }
    });
    return 0;
}

int fastcon_scene2_lock_handle(const char *, const char *package)
{
    FA_LOG("recive scene lock2 cmd event: %s\n\r", package != nullptr ? package : "");
    each_package(package, [](const cJSON *inner) {
        const int v = cJSON_IsNumber(inner) ? inner->valueint : 0;
        int one;
        {
            std::lock_guard<std::mutex> lk(locks().lock);
            locks().scene_lock_two = v;
            one = locks().scene_lock_one;
        }
        if (v == 0)
            fastcon_scene_lock_send(one, 0);
    });
    return 0;
}

int fastcon_scene_lock_send(int first, int second)
{
    bool unlock;
    {
        std::lock_guard<std::mutex> lk(locks().lock);
        unlock = first == 0 && second == 0 && locks().last_first != 0;
        locks().last_first = first;
    }
    if (unlock)
        return fastcon_scene_unlock_publish();
    zarn_log_raw("[FASTCON]SCENE_LOCK is lock!\n");
    return 0;
}

int fastcon_scene_lock_two_get(void)
{
    std::lock_guard<std::mutex> lk(locks().lock);
    return locks().scene_lock_two;
}

std::vector<scene_delete_list_t> fastcon_scene_delete_list_get(void)
{
    delete_state &s = deletions();
    std::lock_guard<std::mutex> lk(s.lock);
    return std::vector<scene_delete_list_t>(std::begin(s.entries), std::end(s.entries));
}

void fastcon_scene_reset(void)
{
    {
        std::lock_guard<std::mutex> lk(locks().lock);
        locks().scene_lock_one = 0;
        locks().scene_lock_two = 0;
        locks().last_first = 0;
    }
    delete_state &s = deletions();
    std::lock_guard<std::mutex> lk(s.lock);
    for (scene_delete_list_t &e : s.entries)
        clear_entry(e);
}
