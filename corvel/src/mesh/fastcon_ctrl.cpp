/*
 * Turns incoming device events into queued radio commands and changes to the local tables. Each
 * handler unwraps its packages and finds the device rows by MAC in the info table. It then either
 * acts directly (pairing keys, table wipes, deletions with their reset commands, status queries)
 * or builds a JSON command. fastcon_convert_to_at passes that command through json_to_hex, and
 * fastcon_cmd_to_at then picks a builder by which fields are present. Gradient lights, the roller
 * shutter (its limits kept in the limit table, its state fed back as a made-up status report) and
 * backlit panels get extra commands first. A device control marks the device for a control query,
 * which timer_1s_handle sends once fastcon_status_ctrl_pass hands back its address.
 */
#include "mesh/fastcon_ctrl.h"

#include "mesh/fastcon_at.h"
#include "mesh/fastcon_event.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_recv.h"
#include "mesh/fastcon_status.h"

#include "services/json_hex_transfer.h"

#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every info-table row whose MAC column equals mac; an empty vector when there is none, and
// callers treat that as an unknown device.
std::vector<host_fastcon_devcie_info_t> rows_of_mac(const std::string &mac)
{
    std::vector<host_fastcon_devcie_info_t> rows;
    const fastcon_sql_value key = fa_text(mac);
    fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MAC", &key, &rows);
    return rows;
}

// The same lookup keyed by the numeric ADDR column, used by the one-second timer to turn a due
// address back into rows.
std::vector<host_fastcon_devcie_info_t> rows_of_addr(uint16_t addr)
{
    std::vector<host_fastcon_devcie_info_t> rows;
    const fastcon_sql_value key = fa_num(addr);
    fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "ADDR", &key, &rows);
    return rows;
}

// A control query for the device: asked about six seconds later unless it reports first.
void register_ctrl_query(const host_fastcon_devcie_info_t &row)
{
    // The mark is what fastcon_status_ctrl_pass later hands to timer_1s_handle as a due address;
    // the row's mid is stored with it.
    fastcon_status_ctrl_mark(row.addr, row.mid);
    utimer_expire(fastcon_tm_1s().Ctrl_Query_Time);
}

// The value of "p" at the position of the i-th name of "opt".
int value_at(const cJSON *p, int i)
{
    // A missing item or a value that zarn_json_int_as cannot read leaves 0. So a short "p" array
    // sends 0 for the options past its end.
    int v = 0;
    zarn_json_int_as(cJSON_GetArrayItem(p, i), &v);
    return v;
}

const char *name_at(const cJSON *opt, int i)
{
    // A missing or non-string name reads as an empty string, so name comparisons simply fail to
    // match instead of touching a null pointer.
    const cJSON *n = cJSON_GetArrayItem(opt, i);
    return cJSON_IsString(n) ? n->valuestring : "";
}

// Only the first two option names count, and they may come in either order. Example: opt
// ["Speed","ColorGradient"] with p [4,2] queues colour list 2 at speed 4. Any other pair queues no
// gradient, but the control query is still registered.
void gradient(const host_fastcon_devcie_info_t &row, const cJSON *opt, const cJSON *p)
{
    if (cJSON_GetArraySize(opt) >= 2) {
        const std::string a = name_at(opt, 0), b = name_at(opt, 1);
        if (a == "ColorGradient" && b == "Speed")
            at_led_color_ctrl_msg_add_queue(row.addr, static_cast<uint8_t>(value_at(p, 0)),
                                            static_cast<uint8_t>(value_at(p, 1)));
        else if (a == "Speed" && b == "ColorGradient")
            at_led_color_ctrl_msg_add_queue(row.addr, static_cast<uint8_t>(value_at(p, 1)),
                                            static_cast<uint8_t>(value_at(p, 0)));
        else if (a == "ColorTempGradient" && b == "Speed")
            at_led_temp_ctrl_msg_add_queue(row.addr, static_cast<uint8_t>(value_at(p, 0)),
                                           static_cast<uint8_t>(value_at(p, 1)));
        else if (a == "Speed" && b == "ColorTempGradient")
            at_led_temp_ctrl_msg_add_queue(row.addr, static_cast<uint8_t>(value_at(p, 1)),
                                           static_cast<uint8_t>(value_at(p, 0)));
    }
    register_ctrl_query(row);
}

// Only the first matching limit row is used; false when the select returns fewer than one row,
// leaving out untouched.
bool limit_row(uint16_t addr, host_limit_set_info_t *out)
{
    std::vector<host_limit_set_info_t> rows;
    const fastcon_sql_value key = fa_num(addr);
    if (fastcon_limit_set_sql_table_select(FASTCON_LIMIT_DB, FASTCON_LIMIT_TABLE, "LIMITADDR", &key, &rows) < 1)
        return false;
    *out = rows[0];
    return true;
}

// The roller shutter's state as a status report of its own (19 bytes).
void shutter_report(uint16_t addr, uint8_t percent, uint8_t up, uint8_t low)
{
    // Bytes 0–7 spell the report prefix, byte 8 is the low byte of the address, byte 12 the
    // percent and bytes 17 and 18 the up and low limit flags. at_mdata_default_status_msg_recv
    // takes it as though the shutter had reported it.
    const uint8_t report[19] = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', static_cast<uint8_t>(addr & 0xFF), 0x00,
                                0x90, 0x00, percent, 0x00, 0x00, 0x00, 0x00, up, low};
    at_mdata_default_status_msg_recv(report, sizeof report);
}

// The limit row is read again for each option, so a Limit change earlier in the same opt list is
// seen by a later CurPercent.
void roller_shutter(const host_fastcon_devcie_info_t &row, const cJSON *opt, const cJSON *p)
{
    const int n = cJSON_GetArraySize(opt);
    for (int i = 0; i < n; ++i) {
        const std::string name = name_at(opt, i);
        const int v = value_at(p, i);
        host_limit_set_info_t lim{};
        const bool had = limit_row(row.addr, &lim);
        if (name == "Limit") {
            if (!had) {
                // First Limit for this shutter: value 1 stores up=1 low=0, value 2 stores up=0
                // low=1, and any other value stores both as 0.
                host_limit_set_info_t fresh{row.addr, static_cast<uint8_t>(v == 1), static_cast<uint8_t>(v == 2)};
                fastcon_limit_set_sql_table_insert(FASTCON_LIMIT_DB, FASTCON_LIMIT_TABLE, &fresh);
            } else {
                auto set = [&row](const char *column, int value) {
                    fastcon_limit_set_sql_table_update(FASTCON_LIMIT_DB, FASTCON_LIMIT_TABLE, row.addr, column,
                                                       fa_num(value));
                };
                // With a row present: 1 and 2 set the up or low flag, 3 and 4 clear them, 5 clears
                // both; other values change nothing but still produce a report.
                if (v == 1)
                    set("UPLIMITSET", 1);
                else if (v == 2)
                    set("LOWLIMITSET", 1);
                else if (v == 3)
                    set("UPLIMITSET", 0);
                else if (v == 4)
                    set("LOWLIMITSET", 0);
                else if (v == 5) {
                    set("UPLIMITSET", 0);
                    set("LOWLIMITSET", 0);
                }
            }
            // The row is read back after the change so the report carries the stored flags, always
            // with percent 0.
            host_limit_set_info_t now{};
            limit_row(row.addr, &now);
            shutter_report(row.addr, 0x00, now.uplimitsetting, now.lowlimitsetting);
        } else if (name == "CurPercent") {
            // Only the low byte of the value is reported, e.g. 300 goes out as 44. The flags come
            // from the row read before this option.
            shutter_report(row.addr, static_cast<uint8_t>(v & 0xFF), lim.uplimitsetting, lim.lowlimitsetting);
        }
    }
}

// "bin" as bytes (two digits each, at most 50 bytes); false on a character that is no digit.
bool decode_bin(const char *bin, std::vector<uint8_t> &bytes)
{
    // An odd trailing digit is ignored and input beyond 100 characters is cut: "0A0B0" decodes two
    // bytes. Fifty bytes fill the 101-byte bin buffer of the caller exactly.
    const int n = static_cast<int>(std::min<size_t>(strlen(bin) / 2, 50));
    bytes.assign(static_cast<size_t>(n), 0);
    return StringToHex(bin, 2 * n, bytes.data(), n);
}

// Removes the device of the MAC (its first 12 characters) from the device table, records it as
// deleted and queues the resets of its kind.
void remove_device(const char *func, const char *mac)
{
    // Only the first 12 characters are looked up and deleted, so a longer identifier still matches
    // its device.
    const std::string mac12(mac, strnlen(mac, 12));
    std::vector<host_fastcon_devcie_info_t> rows = rows_of_mac(mac12);
    if (rows.empty()) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]sublist do not have this mac!\n\r", func);
        return;
    }
    for (const host_fastcon_devcie_info_t &row : rows) {
        // The model decides the resets: six cube resets (each queued twice, 12 records on the
        // general queue); six switch resets (12 records on the retry queue); otherwise five
        // controls (10 records on the retry queue).
        const bool cube = strcmp(row.mid, "80205") == 0;
        const bool scene_switch = strcmp(row.mid, "80601") == 0;
        if (cube)
            FA_LOG("delete device is cube\n\r");
        else if (scene_switch)
            FA_LOG("delete device is scene switch\n\r");
        else
            FA_LOG("delete device is not scene switch\n\r");
        // Zero initialisation plus copying one byte less than each field keeps mac and mid
        // terminated in the delete record.
        host_delete_info_t deleted{};
        deleted.addr = row.addr;
        memcpy(deleted.mac, row.mac, sizeof deleted.mac - 1);
        memcpy(deleted.mid, row.mid, sizeof deleted.mid - 1);
        FA_LOG("refresh delete device addr     = %d\n\r", deleted.addr);
        FA_LOG("refresh delete device mac      = %s\n\r", deleted.mac);
        FA_LOG("refresh delete device mid      = %s\n\r", deleted.mid);
        fastcon_delete_sql_table_replace(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, &deleted);
        if (cube)
            for (int i = 0; i < 6; ++i)
                at_cube_reset_msg_queue(12345, 15, row.addr);
        else if (scene_switch)
            for (int i = 0; i < 6; ++i)
                at_scene_switch_reset_msg_queue(12345, 15, row.addr);
        else
            for (int i = 0; i < 5; ++i)
                at_ctrl_reset_msg_add_queue(row.addr);
    }
    // The info rows are removed only after every row has been recorded as deleted and its resets
    // queued.
    const fastcon_sql_value key = fa_text(mac12);
    fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MAC", &key);
}

// The "plaintext" cols/dat list of a package; false after the handler's line.
bool cols_dat(const char *func, const cJSON *inner, const cJSON **cols, const cJSON **dat)
{
    // The logged handler name tells which event had the bad package; cols and dat are set only
    // when plaintext exists.
    const cJSON *plain = cJSON_GetObjectItem(inner, "plaintext");
    if (plain == nullptr) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]get plaintex error!\n\r", func);
        return false;
    }
    *cols = cJSON_GetObjectItem(plain, "cols");
    *dat = cJSON_GetObjectItem(plain, "dat");
    if (!cJSON_IsArray(*cols) || !cJSON_IsArray(*dat)) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]get cols or dat error!\n\r", func);
        return false;
    }
    return true;
}

// Runs fn on the inner JSON of each package of the text.
template <class Fn> void each_package(const char *text, Fn fn)
{
    // A package whose inner JSON cannot be obtained is skipped silently; the rest are still
    // processed.
    for (const std::string &package : fastcon_event_packages(text)) {
        zarn_json_ptr inner(fastcon_event_pack_get(package.c_str()));
        if (inner)
            fn(inner.get());
    }
}

} // namespace

// The first group of fields present wins and returns: bin with atcmd; roomid with keyid; roomid
// alone; keyid, type, fasceneid and reqId; keyid, type, addr and devicetype; then type "delete"
// with fasceneid.
void fastcon_cmd_to_at(const char *output, const host_fastcon_devcie_info_t *row)
{
    if (output == nullptr || row == nullptr)
        return;
    zarn_json_ptr out(cJSON_Parse(output));
    if (!out)
        return;
    const cJSON *o = out.get();
    char bin[101], atcmd[20], type[20], reqId[128];
    int roomid = 0, keyid = 0, scene = 0, addr = 0, devicetype = 0;
    if (zarn_cJSON_Get_String(o, "bin", bin, sizeof bin) && zarn_cJSON_Get_String(o, "atcmd", atcmd, sizeof atcmd)) {
        std::vector<uint8_t> bytes;
        // The first decoded byte counts itself plus the data bytes. Example: 04 11 22 33 gives
        // count 3 and the data 11 22 33. A first byte of 0, or one larger than the bytes decoded,
        // refuses the command.
        if (!decode_bin(bin, bytes) || bytes.empty() || bytes[0] == 0 || bytes[0] > bytes.size()) {
            FA_LOG_ERR("bin refused\n\r");
            return;
        }
        const uint8_t count = static_cast<uint8_t>(bytes[0] - 1);
        if (strcmp(atcmd, "AT+CTRL") == 0) {
            at_ctrl_msg_add_queue(row->addr, bytes.data() + 1, count);
            FA_LOG("AT_CTRL addr is : %d\n\r", row->addr);
            register_ctrl_query(*row);
        } else if (strcmp(atcmd, "AT+SCENE") == 0 && zarn_cJSON_Get_String(o, "reqId", reqId, sizeof reqId) &&
                   zarn_cJSON_Get_Int(o, "fasceneid", &scene) && scene >= 1 && scene <= 65535 && scene != 255) {
            at_scene_msg_add_queue(static_cast<uint32_t>(scene), row->addr, bytes.data() + 1, count, reqId);
        }
        return;
    }
    const bool has_room = zarn_cJSON_Get_Int(o, "roomid", &roomid);
    const bool has_key = zarn_cJSON_Get_Int(o, "keyid", &keyid);
    if (has_room && has_key) {
        at_roomset_msg_add_queue(static_cast<uint32_t>(roomid), static_cast<uint32_t>(keyid), row->addr);
        return;
    }
    if (has_room) {
        at_other_roomset_msg_add_queue(static_cast<uint32_t>(roomid), row->addr);
        return;
    }
    const bool has_type = zarn_cJSON_Get_String(o, "type", type, sizeof type);
    const bool has_scene = zarn_cJSON_Get_Int(o, "fasceneid", &scene);
    if (has_key && has_type && has_scene && zarn_cJSON_Get_String(o, "reqId", reqId, sizeof reqId)) {
        const uint8_t key = static_cast<uint8_t>(keyid);
        if (strcmp(type, "bind") == 0) {
            // Model 70726 uses the super-panel bind; every other model, and every unbind, uses the
            // plain panel operation.
            if (strcmp(row->mid, "70726") == 0)
                at_blswitch_scene_msg_bind_queue(static_cast<uint32_t>(scene), key, row->addr, reqId);
            else
                at_scene_msg_bind_queue(static_cast<uint32_t>(scene), key, row->addr, reqId);
        } else if (strcmp(type, "unbind") == 0) {
            at_scene_msg_unbind_queue(static_cast<uint32_t>(scene), key, row->addr, reqId);
        }
        return;
    }
    if (has_key && has_type && zarn_cJSON_Get_Int(o, "addr", &addr) &&
        zarn_cJSON_Get_Int(o, "devicetype", &devicetype)) {
        if (strcmp(type, "bind") == 0)
            at_device_msg_bind_queue(static_cast<uint8_t>(keyid), row->addr, static_cast<uint8_t>(addr),
                                     static_cast<uint8_t>(devicetype));
        else if (strcmp(type, "unbind") == 0)
            at_device_msg_unbind_queue(static_cast<uint8_t>(keyid), row->addr, static_cast<uint8_t>(addr),
                                       static_cast<uint8_t>(devicetype));
        return;
    }
    if (has_type && has_scene && strcmp(type, "delete") == 0)
        at_scene_msg_delete_queue(static_cast<uint32_t>(scene), row->addr);
}

// Each pass parses the same converted text again and queues its records again. So times 3 of a
// roomset queues three records, and the terminator forced at the end bounds the parse.
void fastcon_convert_to_at(const char *input, const host_fastcon_devcie_info_t *row, int times)
{
    unsigned char out[ZARN_PLUGIN_MESH_BUF] = {0};
    json_to_hex(row->mid, input, out);
    out[sizeof out - 1] = '\0';
    for (int i = 0; i < times; ++i)
        fastcon_cmd_to_at(reinterpret_cast<const char *>(out), row);
}

// Returns -1 when the package, its "sub" or "mac" field, or a matching row is missing, and 0
// otherwise. Model-specific commands are queued for every row, but the general conversion uses
// only the first.
int fastcon_ctrl_handle(const char *, const char *package)
{
    FA_LOG("recive ctrl event: %s\n\r", package != nullptr ? package : "");
    zarn_json_ptr inner(fastcon_event_pack_get(package));
    if (!inner)
        return -1;
    const cJSON *t = cJSON_GetObjectItem(inner.get(), "t");
    // The converter is handed "cmd" where the event said "jsonCmd"; the rename happens before the
    // JSON is printed into input.
    if (cJSON_IsString(t) && strcmp(t->valuestring, "jsonCmd") == 0)
        cJSON_ReplaceItemInObject(inner.get(), "t", cJSON_CreateString("cmd"));
    char mac[15];
    if (!zarn_cJSON_Get_String(inner.get(), "sub", mac, sizeof mac) &&
        !zarn_cJSON_Get_String(inner.get(), "mac", mac, sizeof mac))
        return -1;
    std::vector<host_fastcon_devcie_info_t> rows = rows_of_mac(mac);
    if (rows.empty())
        return -1;
    const std::string input = zarn_json_print(inner.get());
    const cJSON *opt = cJSON_GetObjectItem(inner.get(), "opt");
    const cJSON *p = cJSON_GetObjectItem(inner.get(), "p");
    for (const host_fastcon_devcie_info_t &row : rows) {
        if (fastcon_mid_is(row.mid, {"70314", "70315", "70361", "70362"})) {
            gradient(row, opt, p);
        } else if (strcmp(row.mid, "70710") == 0) {
            roller_shutter(row, opt, p);
        } else if (fastcon_mid_is(row.mid, {"70725", "70726"})) {
            // Each "brightness" option sends a backlight command with the value at the same
            // position of "p"; other options of these panels are left to the conversion.
            for (int i = 0; i < cJSON_GetArraySize(opt); ++i)
                if (strcmp(name_at(opt, i), "brightness") == 0)
                    at_backlight_ctrl_msg_add_queue(row.addr, static_cast<uint8_t>(value_at(p, i)));
        }
    }
    fastcon_convert_to_at(input.c_str(), &rows[0], 1);
    return 0;
}

// Every package is handled on its own: one without a "mac" is logged and skipped, and the handler
// still returns 0.
int fastcon_device_delete_handle(const char *, const char *package)
{
    FA_LOG("recive device delete event: %s\n\r", package != nullptr ? package : "");
    each_package(package, [](const cJSON *inner) {
        char mac[15];
        if (!zarn_cJSON_Get_String(inner, "mac", mac, sizeof mac)) {
            FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]subSceneID or type or subMac error!\n\r",
                       "fastcon_device_delete_handle");
            return;
        }
        remove_device("fastcon_device_delete_handle", mac);
    });
    return 0;
}

// A null MAC is only logged; otherwise the deletion is the same as for a delete event.
void fastcon_device_applet_delete_handle(const char *mac)
{
    FA_LOG("recive device applet delete event: %s\n\r", mac != nullptr ? mac : "");
    if (mac != nullptr)
        remove_device(__func__, mac);
}

// Only columns named "key" count. "matching" starts pairing on the radio and through
// fastcon_pair_send. "reset" clears the info, scene, limit and delete tables with no column filter
// and then removes the zarn info database.
int fastcon_key_handle(const char *, const char *package)
{
    FA_LOG("recive key event: %s\n\r", package != nullptr ? package : "");
    zarn_json_ptr inner(fastcon_event_pack_get(package));
    const cJSON *cols = nullptr, *dat = nullptr;
    if (!inner || !cols_dat(__func__, inner.get(), &cols, &dat))
        return -1;
    for (int i = 0; i < cJSON_GetArraySize(cols); ++i) {
        if (strcmp(name_at(cols, i), "key") != 0) {
            FA_LOG_ERR("not a key event\n\r");
            continue;
        }
        const std::string value = name_at(dat, i);
        if (value == "matching") {
            at_pairstart_msg_add_queue();
            fastcon_pair_send(0);
        } else if (value == "reset") {
            fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr);
            fastcon_scene_info_sql_table_delete(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE, nullptr, nullptr);
            fastcon_limit_set_sql_table_delete(FASTCON_LIMIT_DB, FASTCON_LIMIT_TABLE, nullptr, nullptr);
            fastcon_delete_sql_table_delete(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, nullptr, nullptr);
            zarn_rm_zarn_info_db();
        } else {
            FA_LOG_ERR("not a success value\n\r");
        }
    }
    return 0;
}

// Both a successful and a failed pairing end pairing mode; any other value of a "matching" column
// is only logged.
int fastcon_status_handle(const char *, const char *package)
{
    FA_LOG("recive status event: %s\n\r", package != nullptr ? package : "");
    zarn_json_ptr inner(fastcon_event_pack_get(package));
    const cJSON *cols = nullptr, *dat = nullptr;
    if (!inner || !cols_dat(__func__, inner.get(), &cols, &dat))
        return -1;
    for (int i = 0; i < cJSON_GetArraySize(cols); ++i) {
        if (strcmp(name_at(cols, i), "matching") != 0) {
            FA_LOG_ERR("not a status event\n\r");
            continue;
        }
        const std::string value = name_at(dat, i);
        if (value == "success" || value == "fail")
            at_pairstop_msg_add_queue();
        else
            FA_LOG_ERR("not a success status value\n\r");
    }
    return 0;
}

// A mid containing '_' is refused before any lookup. The MAC keeps at most 14 characters, of which
// the first 12 select the device.
void fastcon_room_set_handle(const char *mac, const char *mid, int room_id)
{
    FA_LOG("fastcon room set submac: %s sub_mid: %s roomid: %d\n\r", mac != nullptr ? mac : "",
           mid != nullptr ? mid : "", room_id);
    if (mac == nullptr || mid == nullptr)
        return;
    if (strchr(mid, '_') != nullptr) {
        FA_LOG("%s mid illegal\n\r", mid);
        return;
    }
    const std::string id(mac, strnlen(mac, 14));
    std::vector<host_fastcon_devcie_info_t> rows = rows_of_mac(id.substr(0, 12));
    if (rows.empty()) {
        FA_LOG_ERR("sublist do not have this mac!\n\r");
        return;
    }
    zarn_json_ptr in(cJSON_CreateObject());
    cJSON_AddNumberToObject(in.get(), "roomid", room_id);
    cJSON_AddStringToObject(in.get(), "mac", id.substr(0, 12).c_str());
    // For model 80401 the two characters after the MAC become the key id: "AABBCCDDEEFF03" gives
    // keyid 3. A plain 12-character MAC gives 0.
    if (strcmp(mid, "80401") == 0)
        cJSON_AddNumberToObject(in.get(), "keyid", id.size() > 12 ? atoi(id.substr(12, 2).c_str()) : 0);
    cJSON_AddStringToObject(in.get(), "atcmd", "AT_CTRL");
    const std::string input = zarn_json_print(in.get());
    FA_LOG("%s\n\r", input.c_str());
    // Converted three times, so each roomset record is queued three times.
    fastcon_convert_to_at(input.c_str(), &rows[0], 3);
}

// Each package names one device by "sub", truncated to 12 characters. A "sub" of "0" asks for the
// whole offline query instead.
int fastcon_query_device_handle(const char *, const char *package)
{
    FA_LOG("recive query device cmd event: %s\n\r", package != nullptr ? package : "");
    each_package(package, [](const cJSON *inner) {
        char sub[15];
        if (!zarn_cJSON_Get_String(inner, "sub", sub, sizeof sub))
            return;
        sub[12] = '\0';
        if (strcmp(sub, "0") == 0) {
            uint16_t idle = 0;
            // The exchange succeeds only while Cycle_Query_Time is 0 and sets it in the same step.
            // A second "0" request while it is nonzero starts nothing.
            if (fastcon_tm_1s().Cycle_Query_Time.compare_exchange_strong(idle, 0x412C))
                fastcon_whole_offline_device_query();
            return;
        }
        FA_LOG("fastcon_single_device_query[%s]\n\r", sub);
        std::vector<host_fastcon_devcie_info_t> rows = rows_of_mac(sub);
        if (!rows.empty())
            fastcon_part_device_query(rows.data(), static_cast<int>(rows.size()));
    });
    return 0;
}

// The type buffer of 7 holds "unbind" with its terminator, and subMac holds 12 characters. A field
// that is missing or does not fit stops this package only.
int fastcon_device_bind_handle(const char *, const char *package)
{
    FA_LOG("recive device bind event: %s\n\r", package != nullptr ? package : "");
    each_package(package, [](const cJSON *inner) {
        int addr = 0, keyid = 0;
        char sub_mac[13], type[7];
        if (!zarn_cJSON_Get_Int(inner, "addr", &addr) || !zarn_cJSON_Get_String(inner, "subMac", sub_mac, sizeof sub_mac) ||
            !zarn_cJSON_Get_Int(inner, "keyid", &keyid) || !zarn_cJSON_Get_String(inner, "type", type, sizeof type)) {
            FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]subSceneID or subMac or keyid error!\n\r",
                       "fastcon_device_bind_handle");
            return;
        }
        std::vector<host_fastcon_devcie_info_t> rows = rows_of_mac(sub_mac);
        if (rows.empty()) {
            FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]sublist do not have this mac!\n\r", "fastcon_device_bind_handle");
            return;
        }
        zarn_json_ptr in(cJSON_CreateObject());
        for (const host_fastcon_devcie_info_t &row : rows) {
            // The device type comes from the model of the rows; a model matching neither list adds
            // no devicetype field.
            if (fastcon_mid_is(row.mid, {"70314", "70315"}))
                cJSON_AddNumberToObject(in.get(), "devicetype", 1);
            else if (strcmp(row.mid, "80501") == 0)
                cJSON_AddNumberToObject(in.get(), "devicetype", 2);
        }
        cJSON_AddNumberToObject(in.get(), "addr", addr);
        cJSON_AddStringToObject(in.get(), "mac", sub_mac);
        // The key id is sent one lower than received, e.g. 1 goes out as 0.
        cJSON_AddNumberToObject(in.get(), "keyid", keyid - 1);
        cJSON_AddStringToObject(in.get(), "atcmd", "AT_SCENE");
        cJSON_AddStringToObject(in.get(), "type", type);
        const std::string input = zarn_json_print(in.get());
        FA_LOG("%s\n\r", input.c_str());
        fastcon_convert_to_at(input.c_str(), &rows[0], 3);
    });
    return 0;
}

// At most one address is taken per tick. When fastcon_status_ctrl_pass has nothing due, no query
// is made, and an address with no rows left is dropped.
void timer_1s_handle(void)
{
    uint16_t due = 0;
    if (!fastcon_status_ctrl_pass(&due))
        return;
    std::vector<host_fastcon_devcie_info_t> rows = rows_of_addr(due);
    if (!rows.empty())
        fastcon_part_device_query(rows.data(), static_cast<int>(rows.size()));
}
