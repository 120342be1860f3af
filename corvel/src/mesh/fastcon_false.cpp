// A predicted status leaves in one of two ways. A device's report ("AT+MDATA", the low byte of
// its mesh address, 0x00, the payload its model would send) goes to the status report entry of
// the receive side, which finds the device by that byte and publishes it through the model's
// converter plug-in like a radio report. The keys of a switch panel, which the registry holds as
// devices of their own, get a ready cols/dat message instead, queued for the paced status
// publisher. Nothing here changes a table or a poll mark: a prediction is not an answer.
//
// The queries run on their callers' threads and keep no state between calls; the registry is
// read through its own accessors, one record at a time under its lock.
#include "mesh/fastcon_false.h"

#include "mesh/fastcon_at.h"
#include "mesh/fastcon_db.h"
#include "mesh/fastcon_handle.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_recv.h"

#include "core/zarn_registry.h"

#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_msg_list.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> payload_t;

// The panel address list of one whole query.
constexpr size_t kPanelSlots = 255;

bool is_switch_panel(const std::string &mid) { return mid == "80401"; }

bool is_curtain(const std::string &mid) { return mid == "80501" || mid == "70713" || mid == "70711"; }

bool is_light(const std::string &mid)
{
    return mid == "70314" || mid == "70315" || mid == "70361" || mid == "70362";
}

// Hands the report of payload for the device with this mesh address to the status report entry.
void report(uint16_t addr, const payload_t &payload)
{
    std::vector<uint8_t> r = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', static_cast<uint8_t>(addr & 0xFF), 0x00};
    r.insert(r.end(), payload.begin(), payload.end());
    at_mdata_default_status_msg_recv(r.data(), static_cast<uint16_t>(r.size()));
}

// The curtain report of a position (0 closed .. 100 open).
payload_t curtain_payload(uint8_t position) { return {0x70, 0x00, position, 0x00, 0x00, 0x00, 0x00, 0x21}; }

// The all-on / all-off payload of a model (not the switch panel); empty: the model gets none.
payload_t whole_payload(const host_fastcon_devcie_info_t &row, bool on)
{
    const std::string mid = row.mid;
    if (is_curtain(mid))
        return curtain_payload(on ? 0x64 : 0x00);
    if (mid == "80601")
        return {0x40, 0x08, 0x06, 0x01, 0x22};
    if (mid == "80802")
        return {0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(on ? 0xA1 : 0xA0), 0x00, 0x00, 0x00, 0x00};
    if (is_light(mid))
        return {0x60, static_cast<uint8_t>(on ? 0x80 : 0x00), 0x00, 0x00, 0x00, 0x00, 0x00};
    if (mid == "70701")
        return {0x30, 0x00, 0x02, 0x02};
    if (mid == "70702" || mid == "70703" || mid == "70727")
        return {0x30, 0x02, 0x02, 0x02};
    if (mid == "70704")
        return {0x50, 0x04, 0x01, 0x01, 0x3C, 0x02};
    if (mid == "80205")
        return {0x50, 0x08, 0x02, 0x05, 0x16, 0x65};
    if (mid == "70710") {
        std::vector<host_limit_set_info_t> limits;
        const fastcon_sql_value key = fa_num(row.addr);
        uint8_t up = 0, low = 0;
        if (fastcon_limit_set_sql_table_select(FASTCON_LIMIT_DB, FASTCON_LIMIT_TABLE, "LIMITADDR", &key, &limits) > 0) {
            up = limits[0].uplimitsetting;
            low = limits[0].lowlimitsetting;
        }
        return {0x90, 0x00, static_cast<uint8_t>(on ? 0x64 : 0x00), 0x00, 0x00, 0x00, 0x00, up, low};
    }
    if (mid == "70718")
        return {0x50, 0x07, 0x07, 0x18, 0x10, 0x01};
    if (mid == "70724")
        return {0x50, 0x07, 0x07, 0x24, 0x10, 0x01};
    if (mid == "70725")
        return {0x50, 0x07, 0x07, 0x25, 0x10, 0x01};
    if (mid == "70720")
        return {0x20, 0x01, static_cast<uint8_t>(on ? 0x01 : 0x00)};
    if (mid == "70721" || mid == "70726")
        return {0x20, 0x0F, static_cast<uint8_t>(on ? 0x0F : 0x00)};
    return {};
}

// A switch panel's rows share one address: the first row of an address reports for all its
// keys (one to four), the later rows and rows of address 0 give nothing.
void whole_panel(const std::vector<host_fastcon_devcie_info_t> &rows, uint16_t addr, bool on,
                 std::array<uint16_t, kPanelSlots> &panels)
{
    if (addr == 0)
        return;
    for (uint16_t a : panels)
        if (a == addr)
            return;
    uint16_t *slot = nullptr;
    for (uint16_t &a : panels)
        if (a == 0) {
            slot = &a;
            break;
        }
    if (slot == nullptr)
        return;
    *slot = addr;
    unsigned n = 0;
    for (const host_fastcon_devcie_info_t &r : rows)
        n += r.addr == addr ? 1 : 0;
    if (n < 1 || n > 4)
        return;
    const uint8_t mask = static_cast<uint8_t>((1u << n) - 1);
    report(addr, {0x40, mask, static_cast<uint8_t>(on ? mask : 0x00), 0x17, 0x01});
}

std::vector<zarn_subdev_fields_t> registry_devices(void)
{
    std::vector<zarn_subdev_fields_t> out;
    const zarn_host_info_t reg = product_get_host_list();
    if (reg.devCnt == 0)
        return out;
    product_host_for_each_subdev(reg, [&out](uint32_t, const zarn_subdev_ref &dev) {
        out.push_back(product_subdev_fields(dev));
    });
    return out;
}

// The key index (characters 13 and 14 of a key's id) and the key count of its panel (the
// registry ids that contain the panel's 12 characters); false for a pair that gives no message.
bool key_of(const std::vector<zarn_subdev_fields_t> &reg, const std::string &id, std::string *base, int *j, int *n)
{
    if (id.size() < 14)
        return false;
    *base = id.substr(0, 12);
    const std::string digits = id.substr(12, 2);
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *j = atoi(digits.c_str());
    *n = 0;
    for (const zarn_subdev_fields_t &d : reg)
        *n += d.mac.find(*base) != std::string::npos ? 1 : 0;
    switch (*j) {
    case 0:
        return *n >= 1 && *n <= 4;
    case 1:
        return *n >= 2 && *n <= 4;
    case 2:
        return *n >= 3 && *n <= 4;
    case 3:
        return true;
    default:
        return false;
    }
}

// Adds a key name and, for on (1) or off (2), its value.
void add_key(cJSON *cols, cJSON *dat, int k, uint8_t on_off)
{
    static const char *const names[] = {"Sw1", "Sw2", "Sw3", "Sw4"};
    cJSON_AddItemToArray(cols, cJSON_CreateString(names[k]));
    if (on_off == 1 || on_off == 2)
        cJSON_AddItemToArray(dat, cJSON_CreateNumber(on_off == 1 ? 1 : 0));
}

// The key message of the key with this id, sealed and queued for the status publisher. The
// whole-house message: cols "num", "currentIndex" and the panel's first k keys (k = n, four for
// the key "03"). The room message: cols "num" and one name per key of the panel that sits in
// the room, in registry order.
void queue_key_message(const std::vector<zarn_subdev_fields_t> &reg, const std::string &id, uint8_t on_off,
                       bool whole_house, unsigned room)
{
    std::string base;
    int j = 0, n = 0;
    if (!key_of(reg, id, &base, &j, &n))
        return;
    zarn_json_ptr msg(cJSON_CreateObject());
    cJSON_AddStringToObject(msg.get(), "t", "dat");
    cJSON *cols = cJSON_AddArrayToObject(msg.get(), "cols");
    cJSON *dat = cJSON_AddArrayToObject(msg.get(), "dat");
    cJSON_AddItemToArray(cols, cJSON_CreateString("num"));
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(n));
    const int keys = j == 3 ? 4 : n;
    if (whole_house) {
        cJSON_AddItemToArray(cols, cJSON_CreateString("currentIndex"));
        cJSON_AddItemToArray(dat, cJSON_CreateNumber(j + 1));
        for (int k = 0; k < keys; ++k)
            add_key(cols, dat, k, on_off);
    } else if (j == 0 && n == 1) {
        add_key(cols, dat, 0, on_off);
    } else {
        for (const zarn_subdev_fields_t &d : reg) {
            if (d.roomId != room || d.mac.size() != 14 || d.mac.compare(0, 12, base) != 0)
                continue;
            for (int k = 0; k < keys; ++k) {
                const char suffix[3] = {'0', static_cast<char>('0' + k), '\0'};
                if (d.mac.compare(12, 2, suffix) == 0)
                    add_key(cols, dat, k, on_off);
            }
        }
    }
    const std::string text = zarn_json_print(msg.get());
    zarn_json_ptr env(event_msg_package_aseemble(id.c_str(), 0, "", 0, text.c_str()));
    if (env) {
        insertQueMsgNodeToList(status_send_get_msg_list(), zarn_json_print(env.get()));
        fastcon_timer_kick(); // the tick sends it
    }
}

// The kind scene's rules for one device; whole_house: the rules of the room 0.
void kind_rules(const std::vector<zarn_subdev_fields_t> &reg, const zarn_subdev_fields_t &d, uint8_t on_off,
                uint8_t room, uint8_t kind, bool whole_house)
{
    if (is_switch_panel(d.mid) && kind == 3) {
        queue_key_message(reg, d.mac, on_off, whole_house, room);
    } else if (is_curtain(d.mid) && kind == 7 && (on_off == 1 || on_off == 2)) {
        report(d.macId, curtain_payload(on_off == 1 ? 0x64 : 0x00));
    }
}

// The room-wide control's report for one device, if its model and the kind call for one.
void led_rules(const zarn_subdev_fields_t &d, uint8_t curpercent, uint8_t kind, uint8_t pow, uint8_t lum,
               uint8_t colortemp)
{
    if (is_curtain(d.mid) && kind == 7) {
        report(d.macId, curtain_payload(curpercent));
        return;
    }
    if (!is_light(d.mid) || kind != 8)
        return;
    switch (pow) {
    case 0:
        report(d.macId, {0x60, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF});
        break;
    case 1:
        report(d.macId, {0x60, 0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF});
        break;
    case 2:
        report(d.macId, {0x60, lum, 0x00, 0x00, 0x00, 0x00, 0x00});
        break;
    case 3:
        report(d.macId, {0x60, 0x80, 0x00, 0x00, 0x00, static_cast<uint8_t>(~colortemp), colortemp});
        break;
    default:
        break;
    }
}

} // namespace

void fastcon_false_whole_device_query(uint8_t new_device_mac)
{
    FA_LOG("fastcon_false_whole_device_query\n\r");
    std::vector<host_fastcon_devcie_info_t> rows;
    if (fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows) < 1)
        return;
    if (new_device_mac != 0 && new_device_mac != 1)
        return;
    const bool on = new_device_mac == 1;
    std::array<uint16_t, kPanelSlots> panels{};
    for (const host_fastcon_devcie_info_t &row : rows) {
        if (is_switch_panel(row.mid)) {
            whole_panel(rows, row.addr, on, panels);
        } else if (fastcon_mid_is(row.mid, {"70722", "70723"})) {
            at_bypass_msg_add_queue(row.addr);
        } else {
            const payload_t p = whole_payload(row, on);
            if (!p.empty())
                report(row.addr, p);
        }
    }
}

void fastcon_false_kind_device_query(uint8_t on_off, uint8_t room, uint8_t kind)
{
    FA_LOG("fastcon_false_kind_whole_device_query\n\r");
    const std::vector<zarn_subdev_fields_t> reg = registry_devices();
    for (const zarn_subdev_fields_t &d : reg) {
        if (room == 0)
            kind_rules(reg, d, on_off, room, kind, true);
        if (d.roomId == room)
            kind_rules(reg, d, on_off, room, kind, false);
    }
}

void fastcon_led_false_kind_device_query(uint8_t curpercent, uint8_t room, uint8_t kind, uint8_t pow, uint8_t lum,
                                         uint8_t colortemp)
{
    FA_LOG("fastcon_led_false_kind_device_query\n\r");
    for (const zarn_subdev_fields_t &d : registry_devices()) {
        if (room == 0)
            led_rules(d, curpercent, kind, pow, lum, colortemp);
        if (d.roomId == room)
            led_rules(d, curpercent, kind, pow, lum, colortemp);
    }
}
