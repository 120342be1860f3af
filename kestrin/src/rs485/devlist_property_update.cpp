// How it works. A device keeps the state of each property as an index into its row's value
// pairs: a poll maps what the unit reports to the first pair with that Modbus value, a control
// to the first pair with the requested value. Every exchange goes through the single Modbus
// worker; a poll or control holds only its own device's lock while it waits, never the list's,
// so a request for one device is served at the next free exchange of the line rather than after
// a whole round of polls. Answers come from outside: every byte of them is read through one
// bounded accessor, and bytes that did not arrive read as 0.
#include "devlist_property_update.h"

#include "bridge_request.h"
#include "can2json.h"
#include "modbus_queue.h"
#include "zarn_485.h"

#include "g_log.h"
#include "zarn_json.h"
#include "zarn_json_number.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

// The list is built once on the heap and never deleted, so no destructor runs on it at process
// exit while RS-485 threads may still hold its lock.
DeviceList &my_devlist = *new DeviceList;
std::atomic<int> HalfTemEn_read_value{0};
std::atomic<uint16_t> temp_lock{0};

namespace {

const char *TAG = "485";

// The coil rows at coil 80 that list no values.
DeviceProperty unlisted(const char *name) { return property_row_same(name, 0x01, 0x0F, 80, 1, 1, 0, {}); }

// Row order matters: index 12 must stay HalfTemEn and index 28 Pow to match MID6400_ROW_HALFTEMEN
// and MID6400_ROW_POW, and SetDeciTem (38) must sit right before Add0.1 (39), because the coil
// pass of a poll writes SetDeciTem's tenths into the row that follows it.
std::array<DeviceProperty, DEVICE_MID6400_ROWS> mid6400_table()
{
    // Shared by three rows. The initial index chooses the start value: HeatSvStTemMax starts at
    // index 14, which is 30, and CoolSvStTemMin at index 0, which is 16.
    const std::initializer_list<int> temps = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
    return {{
        unlisted("MasSub"),
        property_row_same("AssHt", 0x01, 0x0F, 73, 1, 1, 0, {0, 1, 2}),
        unlisted("HumiEnable"),
        unlisted("ExtraMod"),
        unlisted("Heat3DSvStTemMax"),
        unlisted("Heat2SvStTemMax"),
        unlisted("LigEn"),
        unlisted("Lig"),
        unlisted("VoiceEn"),
        unlisted("VoiceGate"),
        unlisted("SetCoolHumi"),
        unlisted("AppTimer"),
        property_row_same("HalfTemEn", 0x01, 0x0F, 15, 1, 1, 1, {0, 1}),
        property_row_same("GoOut", 0x01, 0x0F, 24, 1, 1, 0, {0, 1}),
        property_row_same("OutHome", 0x01, 0x0F, 24, 1, 1, 0, {0, 1}),
        unlisted("CleanTime"),
        property_row("SvSt", 0x01, 0x0F, 32, 2, 1, 0, {{0, 0}, {1, 1}, {1, 2}, {1, 3}}),
        property_row_same("SvSt2", 0x01, 0x0F, 33, 2, 1, 0, {0, 1}),
        property_row_same("LowDeHumi", 0x01, 0x0F, 31, 1, 1, 0, {0, 1}),
        property_row_same("Blo", 0x01, 0x0F, 29, 1, 1, 0, {0, 1}),
        property_row_same("Quiet", 0x01, 0x0F, 30, 1, 1, 0, {0, 1}),
        property_row_same("AutoSetTemEn", 0x01, 0x0F, 75, 1, 1, 0, {0, 1}),
        property_row_same("CleanState", 0x01, 0x0F, 77, 1, 1, 0, {0, 1}),
        property_row_same("AutoClean", 0x01, 0x0F, 77, 1, 1, 0, {0, 1}),
        property_row_same("CleanEn", 0x01, 0x0F, 77, 1, 1, 0, {0, 1}),
        property_row_same("GetEr", 0x44, 0x46, 127, 1, 1, 0, {0, 1}),
        property_row_same("AllErr", 0x44, 0x46, 127, 1, 1, 0, {0, 1}),
        property_row_same("ErrType", 0x44, 0x46, 127, 1, 1, 0, {0, 1}),
        property_row("Pow", 0x03, 0x10, 2, 1, 2, 0, {{0, 0x55}, {1, 0xAA}}),
        property_row("Mod", 0x03, 0x10, 17, 1, 2, 4, {{0, 5}, {1, 1}, {2, 3}, {3, 4}, {4, 2}}),
        property_row_same("WdSpd", 0x03, 0x10, 19, 1, 2, 0, {0, 1, 2, 3, 4, 5, 6}),
        property_row_same("SetTem", 0x03, 0x10, 20, 1, 2, 10,
                 {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 8, 10, 12}),
        property_row_same("SwUpDn", 0x03, 0x10, 22, 1, 2, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
        property_row_same("SwingLfRig", 0x03, 0x10, 23, 1, 2, 0, {0, 1, 2, 3, 4, 5, 6, 12, 13}),
        property_row_same("Air", 0x03, 0x10, 24, 1, 2, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
        property_row("SwhSlp", 0x03, 0x10, 25, 1, 2, 0, {{0, 0}, {2, 1}, {1, 1}, {3, 1}, {1, 2}}),
        property_row_same("HeatSvStTemMax", 0x03, 0x10, 36, 1, 2, 14, temps),
        property_row_same("CoolSvStTemMin", 0x03, 0x10, 35, 1, 2, 0, temps),
        property_row_same("SetDeciTem", 0x45, 0x47, 42, 1, 2, 0,
                 {0, 80, 100, 120, 160, 170, 180, 190, 200, 210, 220, 230, 240, 250, 260, 270, 280, 290, 300, 165,
                  175, 185, 195, 205, 215, 225, 235, 245, 255, 265, 275, 285, 295}),
        property_row_same("Add0.1", 0x03, 0x10, 88, 1, 1, 0, {0, 5}),
        unlisted("Add0.5"),
        property_row_same("HumiSvStTemMin", 0x03, 0x10, 35, 1, 2, 0, temps),
        unlisted("InSeries"),
    }};
}

std::atomic<rs485_clock_t> s_clock{nullptr};

// Items without a name, such as array members, never match.
bool named(const cJSON *item, const char *name) { return item->string != nullptr && strcmp(item->string, name) == 0; }

// Whether a command item is named so and holds that integer.
bool named_int(const cJSON *item, const char *name, int v)
{
    int got = 0;
    return named(item, name) && bridge_int_of(item, &got) && got == v;
}

const cJSON *item_named(const cJSON *list, const char *name)
{
    // Only the first item with the name is returned. A command that repeats a name is answered by
    // the first one.
    for (const cJSON *it = list->child; it != nullptr; it = it->next)
        if (named(it, name))
            return it;
    return nullptr;
}

DeviceProperty *row_named(Device *device, const char *name)
{
    // The first row with the name wins. The 6400 table uses each name once.
    for (DeviceProperty &p : device->properties)
        if (strcmp(p.name, name) == 0)
            return &p;
    return nullptr;
}

// The items to append, gathered first so a walk never sees what it appends.
void append_numbers(cJSON *list, const std::vector<std::pair<std::string, long long>> &items)
{
    for (const auto &[name, v] : items)
        cJSON_AddNumberToObject(list, name.c_str(), static_cast<double>(v));
}

// A twin takes the item's value as it stands, so a value that is no integer stays one.
void append_twin(cJSON *list, const char *name, const cJSON *item)
{
    if (cJSON *twin = cJSON_Duplicate(item, true))
        cJSON_AddItemToObject(list, name, twin);
}

// The completions of a mid 6400 command: Quiet 0 first for the modes that need it, SvSt2 beside
// SvSt, and the tenths and half-degree companions of SetTem.
cJSON *complete_6400(Device *device, cJSON *list)
{
    // Mod 2 or 3 anywhere in the command makes Quiet 0 the first item, so it is written before the
    // Mod frame. Items are executed in list order.
    bool quiet_first = false;
    for (const cJSON *it = list->child; it != nullptr; it = it->next)
        if (named_int(it, "Mod", 2) || named_int(it, "Mod", 3))
            quiet_first = true;
    if (quiet_first) {
        // The object is rebuilt instead of inserted into, so that Quiet ends up at the head. Any
        // Quiet the command carried is dropped, which means the command's own Quiet never
        // overrides the forced 0. If allocation fails, the command goes on unchanged.
        zarn_json_ptr rebuilt(cJSON_CreateObject());
        if (!rebuilt)
            return list;
        cJSON_AddNumberToObject(rebuilt.get(), "Quiet", 0);
        for (const cJSON *it = list->child; it != nullptr; it = it->next)
            if (!named(it, "Quiet"))
                cJSON_AddItemToObject(rebuilt.get(), it->string, cJSON_Duplicate(it, true));
        cJSON_Delete(list);
        list = rebuilt.release();
    }

    // The SvSt items are collected before anything is appended, so each SvSt gets exactly one
    // SvSt2 twin. The twins are not walked again.
    std::vector<const cJSON *> svsts;
    for (const cJSON *it = list->child; it != nullptr; it = it->next)
        if (named(it, "SvSt"))
            svsts.push_back(it);
    for (const cJSON *svst : svsts)
        append_twin(list, "SvSt2", svst);

    // A command's own Add0.1 of 5 sets the tenths. Any other Add0.1 value leaves them at 0.
    int tenths = 0;
    for (const cJSON *it = list->child; it != nullptr; it = it->next)
        if (named_int(it, "Add0.1", 5))
            tenths = 5;
    // A SetTem that is no integer gets its companions but no SetDeciTem: there is no set
    // temperature to carry, and neither it nor such a SetDeciTem would be written.
    std::vector<std::optional<int>> settems;
    for (const cJSON *it = list->child; it != nullptr; it = it->next) {
        int v = 0;
        if (named(it, "SetTem"))
            settems.push_back(bridge_int_of(it, &v) ? std::optional<int>(v) : std::nullopt);
    }
    // For each SetTem, companions are appended after all existing items, so they are written after
    // SetTem. With no Add0.1 in the command, the device's current Add0.1 value is used and
    // appended. Later SetTems then find that appended item and keep the same tenths. Example:
    // SetTem 24 with Add0.1 5 gives SetDeciTem 245. SetTem 31 gives 310, which is not in the
    // SetDeciTem row and is logged rather than written.
    for (const std::optional<int> &settem : settems) {
        std::vector<std::pair<std::string, long long>> more;
        if (item_named(list, "Add0.1") == nullptr) {
            const DeviceProperty *add = row_named(device, "Add0.1");
            tenths = add != nullptr ? property_value(*add) : 0;
            more.emplace_back("Add0.1", tenths);
        }
        more.emplace_back("HalfTemEn", HalfTemEn_read_value.load());
        // In 64 bits: a command's SetTem may be any int, and no such value is one the unit takes.
        if (settem)
            more.emplace_back("SetDeciTem", static_cast<long long>(*settem) * 10 + tenths);
        append_numbers(list, more);
    }
    return list;
}

// A gateway's power switches in pairs: the first of the two names gets its twin.
void complete_gateway(cJSON *list, const char *twin)
{
    // Only the first matching item is twinned. For example, {"CnPow": 1} on a 70801 gateway gains
    // "Pow": 1, and {"Pow": 0} gains "CnPow": 0.
    for (const cJSON *it = list->child; it != nullptr; it = it->next) {
        if (named(it, "Pow") || named(it, twin)) {
            append_twin(list, named(it, "Pow") ? twin : "Pow", it);
            return;
        }
    }
}

// One pass of a unit's poll: every row read by one of the pass's functions takes the value of
// its register or coil. True when a value changed.
bool apply_pass(Device *device, const modbus_answer_t *a, bool registers)
{
    bool changed = false;
    for (size_t i = 0; i < device->properties.size(); i++) {
        DeviceProperty &p = device->properties[i];
        // Add0.1 is never read from the unit. Its state comes from the SetDeciTem carry below, or
        // from a command.
        if (strcmp(p.name, "Add0.1") == 0)
            continue;
        // Function 0x03 or 0x45 rows belong to the register pass, and 0x01 or 0x44 rows to the
        // coil pass. A row's address is used as its index within the answer.
        const bool mine = registers ? (p.read_function == 0x03 || p.read_function == 0x45)
                                    : (p.read_function == 0x01 || p.read_function == 0x44);
        if (mine) {
            const int v = registers ? modbus_answer_register(a, p.address) : modbus_answer_coil(a, p.address);
            // The read is compared with the Modbus value of the current pair, so only a difference
            // reports a change. The state then moves to the first pair with that Modbus value. For
            // example, SvSt reading 3 selects index 1 (value 1), and SwhSlp reading 1 selects
            // index 1 (value 2).
            if (v != p.allowed_values_in_modbus[p.current_i]) {
                changed = true;
                printf("\n\nchange = 1 now i = %ld\n", static_cast<long>(i));
                printf(registers ? "%s read_word_value: %d\n\n" : "%s read_bit_value: %d\n\n", p.name, v);
                property_set_by_modbus(p, v);
            }
        }
        // The carries below run only in the coil pass, which comes second, so they see the
        // SetDeciTem the register pass just read.
        if (registers)
            continue;
        if (strcmp(p.name, "HalfTemEn") == 0) {
            // This is refreshed on every coil pass, changed or not. Command completion then uses
            // the value from whichever unit was polled last.
            HalfTemEn_read_value = property_value(p);
        } else if (strcmp(p.name, "SetDeciTem") == 0 && i + 1 < device->properties.size()) {
            // The tenths digit of SetDeciTem is given to the next row (Add0.1). For example, 165
            // gives 5 and selects Add0.1 index 1, while 160 gives 0. Index 0 is the "0" pair.
            const int tenths = p.current_i == 0 ? 0 : property_value(p) % 10;
            property_set_by_value(device->properties[i + 1], tenths);
        }
    }
    return changed;
}

int found_6400(int fd, uint16_t dev_address, uint16_t value)
{
    // Only the two Modbus values of the Pow row identify a 6400 unit. Any other first register
    // means the address holds another kind.
    if (value != 0x55 && value != 0xAA)
        return -1;
    return add_6400_dev_to_my_devlist(fd, dev_address);
}

} // namespace

void devlist_print_bytes(const uint8_t *b, int n)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string line;
    // When n is zero or negative, only the line end is written.
    line.reserve(static_cast<size_t>(n > 0 ? n : 0) * 3 + 1);
    for (int i = 0; i < n; i++) {
        // Each byte becomes its high nibble, its low nibble and a space. For example, 0x5A prints
        // "5A ".
        line += kHex[b[i] >> 4];
        line += kHex[b[i] & 0x0F];
        line += ' ';
    }
    line += '\n';
    fwrite(line.data(), 1, line.size(), stdout);
}

// Built once at start-up. Every 6400 device copies it when it is added.
const std::array<DeviceProperty, DEVICE_MID6400_ROWS> device_mid6400_properties = mid6400_table();

// ---- rows ----

DeviceProperty property_row(const char *name, uint16_t read_function, uint16_t write_function, uint16_t address,
                            uint16_t data_num, uint16_t byte_count, int initial,
                            std::initializer_list<std::pair<int, uint16_t>> pairs)
{
    // Value-initialised, so every slot past the given pairs holds (0, 0), and the name of an
    // unlisted row reads 0.
    DeviceProperty p{};
    p.name = name;
    p.read_function = read_function;
    p.write_function = write_function;
    p.address = address;
    p.data_num = data_num;
    p.byte_count = byte_count;
    // initial is an index into the pairs, not a value. For example, SetTem's 10 starts it at 26.
    p.current_i = initial;
    int i = 0;
    for (auto [v, mb] : pairs) {
        // Pairs beyond MODBUS_PROPERTY_VALUES are dropped.
        if (i == MODBUS_PROPERTY_VALUES)
            break;
        p.allowed_values[i] = v;
        p.allowed_values_in_modbus[i] = mb;
        i++;
    }
    return p;
}

DeviceProperty property_row_same(const char *name, uint16_t read_function, uint16_t write_function, uint16_t address,
                                 uint16_t data_num, uint16_t byte_count, int initial, std::initializer_list<int> values)
{
    // Rows built here map each value to itself in Modbus. Values are cast to uint16_t, so they
    // must fit.
    DeviceProperty p = property_row(name, read_function, write_function, address, data_num, byte_count, initial, {});
    int i = 0;
    for (int v : values) {
        if (i == MODBUS_PROPERTY_VALUES)
            break;
        p.allowed_values[i] = v;
        p.allowed_values_in_modbus[i] = static_cast<uint16_t>(v);
        i++;
    }
    return p;
}

int property_value(const DeviceProperty &p) { return p.allowed_values[p.current_i]; }

namespace {

void property_set_first(DeviceProperty &p, int v, bool modbus)
{
    // The scan covers every slot, unfilled (0, 0) slots included. The first match wins, so
    // duplicate values resolve to the lowest index. With no match, current_i stays as it was.
    for (int i = 0; i < MODBUS_PROPERTY_VALUES; i++) {
        if ((modbus ? static_cast<int>(p.allowed_values_in_modbus[i]) : p.allowed_values[i]) == v) {
            p.current_i = i;
            return;
        }
    }
}

} // namespace

void property_set_by_value(DeviceProperty &p, int v) { property_set_first(p, v, false); }

void property_set_by_modbus(DeviceProperty &p, int v) { property_set_first(p, v, true); }

// ---- the list ----

void addDevice(DeviceList *list, device_ref device)
{
    // The list lock covers only the push and the count. No exchange happens under it.
    std::lock_guard<std::mutex> g(list->lk);
    list->devices.push_back(std::move(device));
    list->count++;
}

void deleteDevice(DeviceList *list, const Device *device)
{
    size_t left;
    {
        std::lock_guard<std::mutex> g(list->lk);
        for (auto it = list->devices.begin(); it != list->devices.end(); ++it) {
            // Matching is by address and line, not by pointer. A newer object for the same unit
            // would be unlinked by an older caller.
            if ((*it)->dev_address == device->dev_address && (*it)->fd_to_use == device->fd_to_use) {
                (*it)->removed = true;
                list->devices.erase(it);
                list->count--;
                break;
            }
        }
        // The count is taken under the lock, so the message and the scan notice reflect the list
        // as this call left it.
        left = list->count;
    }
    printf("Device deleted successfully, remaining count: %ld\n", static_cast<long>(left));
    if (left == 0)
        G_LOGI(TAG, "Continuously scanning 485 devices...");
}

bool findDevice(DeviceList *list, uint16_t dev_address, int fd)
{
    std::lock_guard<std::mutex> g(list->lk);
    for (const device_ref &d : list->devices)
        if (d->dev_address == dev_address && d->fd_to_use == fd)
            return true;
    return false;
}

bool find_device_fd_in_list(DeviceList *list, int fd)
{
    std::lock_guard<std::mutex> g(list->lk);
    for (const device_ref &d : list->devices)
        if (d->fd_to_use == fd)
            return true;
    return false;
}

std::vector<device_ref> devlist_snapshot(DeviceList *list)
{
    std::lock_guard<std::mutex> g(list->lk);
    // A copy of the shared pointers. Callers walk it without the lock, and the devices stay alive
    // while they do.
    return list->devices;
}

device_ref devlist_at(DeviceList *list, size_t i)
{
    std::lock_guard<std::mutex> g(list->lk);
    // A null result signals the end, so callers can walk positions while devices come and go.
    return i < list->devices.size() ? list->devices[i] : nullptr;
}

void devlist_clear(DeviceList *list)
{
    std::lock_guard<std::mutex> g(list->lk);
    // Holders that still have a device see the removed flag and leave it alone.
    for (const device_ref &d : list->devices)
        d->removed = true;
    list->devices.clear();
    list->count = 0;
}

void get_sub_mac(int fd, uint16_t dev_address, char *out)
{
    const unsigned line_bit = fd == fd_1.load() ? 0x00 : 0x80;
    // 12 characters plus two hex digits plus the terminator fill exactly 15 bytes. The address is
    // masked to 7 bits so it never touches the line bit.
    snprintf(out, 15, "%.12s%02x", LOCAL_MAC + 4, line_bit | (dev_address & 0x7Fu));
    printf("485_dev mac: %s\n", out);
}

uint32_t get_current_time(void)
{
    rs485_clock_t c = s_clock.load();
    // A null clock falls back to time(), truncated to 32 bits.
    return c != nullptr ? c() : static_cast<uint32_t>(time(nullptr));
}

void rs485_set_clock(rs485_clock_t clock) { s_clock.store(clock); }

// Every sweep finds the known devices again, so the look-up comes first: a device is only built
// (a table copy of some 34 KB for a 6400 unit) and its id printed when it is new. The list is
// looked at again before the append, as another thread's probe may have added it meanwhile.
int add_dev_to_my_devlist(int fd, uint16_t dev_address, uint32_t mid, const DeviceProperty *table, size_t rows)
{
    if (findDevice(&my_devlist, dev_address, fd))
        return 0;
    auto device = std::make_shared<Device>();
    device->properties.assign(table, table + rows);
    device->dev_address = dev_address;
    device->mid = mid;
    device->property_count = rows;
    const uint32_t now = get_current_time();
    // Both times start at the add, so a new device counts as freshly answered and is listed
    // online.
    device->last_check_time = now;
    device->last_publish_time = now;
    device->fd_to_use = fd;
    get_sub_mac(fd, dev_address, device->sub_mac_485);
    std::lock_guard<std::mutex> g(my_devlist.lk);
    // This is the second look, under the lock. If another probe added the same unit between the
    // first look and here, the built copy is simply dropped and 0 returned.
    for (const device_ref &d : my_devlist.devices)
        if (d->dev_address == dev_address && d->fd_to_use == fd)
            return 0;
    my_devlist.devices.push_back(std::move(device));
    my_devlist.count++;
    return 1;
}

int add_6400_dev_to_my_devlist(int fd, uint16_t dev_address_temp)
{
    return add_dev_to_my_devlist(fd, dev_address_temp, RS485_MID_6400, device_mid6400_properties.data(),
                                 device_mid6400_properties.size());
}

// ---- answers ----

modbus_answer_t modbus_answer_locate(const uint8_t *resp, int received, int sent)
{
    // A negative count from the line is treated as nothing received.
    modbus_answer_t a{resp, received < 0 ? 0 : received, sent, 0};
    // Zero bytes after the 8-byte echoed request are skipped. From 8 + j on, the layout is
    // address, function (9 + j), byte count (10 + j), then the data from 11 + j.
    while (8 + a.j < a.received && a.buf[8 + a.j] == 0)
        a.j++;
    return a;
}

uint8_t modbus_answer_byte(const modbus_answer_t *a, long offset)
{
    // Offsets below zero, past the bytes received, or past the buffer read as 0. A short answer
    // therefore yields zeros instead of stale buffer contents.
    return offset >= 0 && offset < a->received && offset < MODBUS_RESPONSE_MAX ? a->buf[offset] : 0;
}

// For example, 15 received with 8 sent and j 0 leaves 7: address, function, count, two data bytes
// and the CRC pair. This exceeds the 5 of an exception answer.
int modbus_answer_length(const modbus_answer_t *a) { return a->received - a->sent - a->j; }

uint8_t modbus_answer_function(const modbus_answer_t *a) { return modbus_answer_byte(a, 9L + a->j); }

uint16_t modbus_answer_register(const modbus_answer_t *a, int r)
{
    const long at = 11L + a->j + 2L * r;
    // Big-endian. Register 2 (Pow) is read from bytes 15 + j and 16 + j.
    return static_cast<uint16_t>(modbus_answer_byte(a, at) << 8 | modbus_answer_byte(a, at + 1));
}

int modbus_answer_coil(const modbus_answer_t *a, int c)
{
    // Coils are packed least significant bit first. For example, coil 15 is bit 7 of byte 12 + j.
    return (modbus_answer_byte(a, 11L + a->j + c / 8) >> (c % 8)) & 1;
}

int devlist_probe(int fd, int address_start, int address_len_once_check, const DeviceProperty *row,
                  devlist_found_fn_t found)
{
    int result = 0;
    int added = 0;
    // Addresses run from start up to, but not including, start + len. A failed exchange or a short
    // answer just moves on to the next address.
    for (int addr = address_start; addr < address_start + address_len_once_check; addr++) {
        uint8_t resp[MODBUS_RESPONSE_MAX];
        int received = 0, sent = 0;
        if (send_and_receive_modbus(fd, MODBUS_READ_ONE, static_cast<uint16_t>(addr), row, nullptr, resp, &received,
                                    &sent) != 0)
            continue;
        const modbus_answer_t a = modbus_answer_locate(resp, received, sent);
        if (modbus_answer_length(&a) <= 5)
            continue;
        const int r = found(fd, static_cast<uint16_t>(addr), modbus_answer_register(&a, 0));
        if (r < 0)
            continue;
        // Set on every find, known units included, so a sweep that finds only known units still
        // releases the RS-485 start.
        temp_lock = 1;
        added += r;
        result = 1;
    }
    // One publication per sweep, however many units were added.
    if (added > 0)
        all_dev_online_and_offline_query(&my_devlist);
    return result;
}

bool devlist_read_rows(Device *device, const devlist_row_fn_t &on_row)
{
    bool answered = false;
    for (size_t i = 0; i < device->properties.size(); i++) {
        DeviceProperty &p = device->properties[i];
        uint8_t resp[MODBUS_RESPONSE_MAX];
        int received = 0, sent = 0;
        const int rc = send_and_receive_modbus(device->fd_to_use, MODBUS_READ_ONE, device->dev_address, &p, nullptr,
                                               resp, &received, &sent);
        // When the exchange fails, the answer is located over zero bytes, so its length stays at
        // or below 5. on_row still receives the raw buffer and count.
        const modbus_answer_t a = modbus_answer_locate(resp, rc == 0 ? received : 0, sent);
        const bool long_enough = rc == 0 && modbus_answer_length(&a) > 5;
        answered = answered || long_enough;
        on_row(p, i, long_enough ? &a : nullptr, resp, received);
    }
    return answered;
}

// ---- mid 6400 ----

int check_device_list(int address_start, int address_len_once_check)
{
    return devlist_probe(fd_1.load(), address_start, address_len_once_check,
                         &device_mid6400_properties[MID6400_ROW_POW], found_6400);
}

int check_device_list2(int address_start, int address_len_once_check)
{
    return devlist_probe(fd_2.load(), address_start, address_len_once_check,
                         &device_mid6400_properties[MID6400_ROW_POW], found_6400);
}

int check_6400_device_status_multiple_at_once(Device *device)
{
    // Holding the device lock across both passes keeps a control for this device from slipping in
    // between them. The removed check follows the lock, so a device dropped while this call waited
    // is not polled.
    std::lock_guard<std::recursive_mutex> g(device->op);
    if (device->removed)
        return -1;
    bool changed = false;
    for (int pass = 1; pass <= 2; pass++) {
        // Pass 1 reads registers, starting from the Pow row. Pass 2 reads coils, starting from the
        // HalfTemEn row. Each frame's range comes from that row.
        const bool registers = pass == 1;
        const DeviceProperty *row = &device->properties[registers ? MID6400_ROW_POW : MID6400_ROW_HALFTEMEN];
        uint8_t resp[MODBUS_RESPONSE_MAX];
        int received = 0, sent = 0;
        bool answered = false;
        if (send_and_receive_modbus(device->fd_to_use, registers ? MODBUS_READ_REGISTERS : MODBUS_READ_COILS,
                                    device->dev_address, row, nullptr, resp, &received, &sent) == 0) {
            const modbus_answer_t a = modbus_answer_locate(resp, received, sent);
            if (modbus_answer_length(&a) > 0) {
                answered = true;
                // An exception answer (5 bytes) says the unit is there, but holds no values.
                if (modbus_answer_length(&a) > MODBUS_ANSWER_MIN)
                    changed = apply_pass(device, &a, registers) || changed;
            }
        }
        // The rule runs after each pass. A registers answer refreshes last_check_time, so the coil
        // pass then sees no silence. A removal stops the poll.
        if (add_to_online_and_offline_list(device, answered ? 0 : 1) < 0)
            return -1;
    }
    return changed ? 1 : 0;
}

// ---- every kind ----

int add_to_online_and_offline_list(Device *device, int pow_response_received)
{
    const uint32_t now = get_current_time();
    // Unsigned seconds since the last answer. For example, a last answer at 1000 and now 1065
    // gives 65.
    const uint32_t silent = now - device->last_check_time.load();
    if (pow_response_received == 0) {
        device->last_check_time = now;
        // 60 seconds or more of silence ended by an answer republishes the lists. With the numbers
        // above, 65 republishes.
        if (silent > RS485_BACK_ONLINE_S - 1)
            all_dev_online_and_offline_query(&my_devlist);
        return 0;
    }
    // Without an answer, nothing happens until more than 120 seconds have passed. After that the
    // device is dropped and -1 tells the poll to stop.
    if (silent > RS485_OFFLINE_S) {
        // Published first, so the bus learns of the device it is about to lose.
        all_dev_online_and_offline_query(&my_devlist);
        deleteDevice(&my_devlist, device);
        return -1;
    }
    return 0;
}

int update_device_status(Device *device, const cJSON *cmd_list_in, int option)
{
    std::lock_guard<std::recursive_mutex> g(device->op);
    // Checked under the device lock, so a removal that happened while this call waited is seen
    // here.
    if (device->removed) {
        G_LOGI(TAG, "device %s is no longer listed", device->sub_mac_485);
        return 0;
    }
    // The caller's list is duplicated, because completion appends to it and may replace it. A null
    // list takes the same -1 path as a failed copy.
    cJSON *copy = cmd_list_in != nullptr ? cJSON_Duplicate(cmd_list_in, true) : nullptr;
    if (copy == nullptr) {
        printf("Failed to duplicate cmd_list\n");
        return -1;
    }
    if (device->mid == RS485_MID_6400)
        copy = complete_6400(device, copy);
    else if (device->mid == RS485_MID_QXGATEWAY_70801)
        complete_gateway(copy, "CnPow");
    else if (device->mid == RS485_MID_QXGATEWAY_70802)
        complete_gateway(copy, "XfPow");
    zarn_json_ptr list(copy);

    printf("\n\ncmdlist:");
    for (const cJSON *it = list->child; it != nullptr; it = it->next) {
        int v = 0;
        const char *name = it->string != nullptr ? it->string : "";
        if (bridge_int_of(it, &v))
            printf("%s:%d  ", name, v);
        else
            printf("%s:%s  ", name, zarn_json_value_text(it).c_str());
    }
    printf("\n");

    // Gateways are written with single-register frames. Every other kind uses multiple-register
    // frames.
    const bool single = device->mid == RS485_MID_QXGATEWAY_70801 || device->mid == RS485_MID_QXGATEWAY_70802;
    for (const cJSON *it = list->child; it != nullptr; it = it->next) {
        if (it->string == nullptr)
            continue;
        // Every row with the item's name is visited.
        for (DeviceProperty &p : device->properties) {
            if (strcmp(p.name, it->string) != 0)
                continue;
            // A value that is no integer is no value of any row: no frame, and the state stays.
            int v = 0;
            const bool integer = bridge_int_of(it, &v);
            // Add0.1 is only local state, never sent. It is used to build SetDeciTem.
            if (strcmp(p.name, "Add0.1") == 0) {
                if (integer)
                    property_set_by_value(p, v);
                continue;
            }
            uint16_t mb;
            // A value that modbus_value_of cannot map is logged and skipped, and the remaining
            // items still run.
            if (!integer || !modbus_value_of(&p, v, &mb)) {
                // Nothing the unit would understand: no frame, and the state stays.
                G_LOGW(TAG, "%s: %s is not a value of this property, nothing written", p.name,
                       integer ? std::to_string(v).c_str() : zarn_json_value_text(it).c_str());
                continue;
            }
            uint8_t resp[MODBUS_RESPONSE_MAX];
            int received = 0;
            // A refusal ends the command at once: later items are not sent, and no status is
            // published.
            if (send_and_receive_modbus(device->fd_to_use, single ? MODBUS_WRITE_SINGLE : MODBUS_WRITE_MULTIPLE,
                                        device->dev_address, &p, it, resp, &received, nullptr) != 0)
                return 1;
            G_LOGI(TAG, "read_modbus_frame after send :");
            devlist_print_bytes(resp, received);
            // The state is set only after the frame went through. The check keeps an index that
            // already has the value. For example, SvSt at index 2 (value 1) stays there instead of
            // moving to index 1.
            if (property_value(p) != v)
                property_set_by_value(p, v);
        }
    }
    // The status is published once, after every item.
    dev_status_query(device, option);
    return 0;
}

cJSON *dev_status_object(Device *device)
{
    std::lock_guard<std::recursive_mutex> g(device->op);
    zarn_json_ptr status(cJSON_CreateObject());
    cJSON *cols = cJSON_AddArrayToObject(status.get(), "cols");
    cJSON *dat = cJSON_AddArrayToObject(status.get(), "dat");
    // If a container or the "t" field cannot be made, nothing is returned.
    if (cols == nullptr || dat == nullptr || !cJSON_AddStringToObject(status.get(), "t", "dat"))
        return nullptr;
    // cols and dat are parallel, in table order. Each value is the row's current value, not its
    // Modbus value.
    for (const DeviceProperty &p : device->properties) {
        cJSON_AddItemToArray(cols, cJSON_CreateString(p.name));
        cJSON_AddItemToArray(dat, cJSON_CreateNumber(property_value(p)));
    }
    return status.release();
}

void dev_status_query(Device *device, int option)
{
    zarn_json_ptr status(dev_status_object(device));
    if (!status)
        return;
    zarn_cstr_ptr text(cJSON_Print(status.get()));
    printf("status_temp is: %s\n", text ? text.get() : "");
    // Any other option, 2 included, only prints the status.
    switch (option) {
    case 1:
        status_485_publish(status.get(), device);
        break;
    case 3:
        factory_status_485_publish(status.get(), device);
        break;
    case 4:
        factory_status_485_publish2(status.get(), device);
        break;
    case 5:
        airstatus_485_publish(status.get(), device);
        break;
    default:
        break;
    }
}

void all_dev_online_and_offline_query(DeviceList *list)
{
    const uint32_t now = get_current_time();
    zarn_json_ptr online(cJSON_CreateArray());
    zarn_json_ptr offline(cJSON_CreateArray());
    if (!online || !offline)
        return;
    // A snapshot, so the list lock is not held while the lists are built and published.
    const std::vector<device_ref> devices = devlist_snapshot(list);
    for (const device_ref &d : devices) {
        // A device counts as online up to and including 120 seconds after its last answer. The
        // same bound decides removal, so a device is listed offline only in the poll that removes
        // it.
        const bool on = now - d->last_check_time.load() <= RS485_OFFLINE_S;
        cJSON_AddItemToArray(on ? online.get() : offline.get(), cJSON_CreateString(d->sub_mac_485));
    }
    G_LOGI(TAG, "dev_num is:%d", static_cast<int>(devices.size()));
    G_LOGI(TAG, "online:%s", zarn_json_print(online.get()).c_str());
    G_LOGI(TAG, "offline:%s", zarn_json_print(offline.get()).c_str());
    dev_485_list_publish(online.get(), offline.get());
}
