// Builders of the radio commands. A payload the library builds is checked before it becomes a
// record: a negative result, or one larger than the record (50 bytes) or than the frame that
// carries it (23 bytes for AT+IHG and AT+CTRL), makes no record and logs the refusal.
#include "mesh/fastcon_at.h"

#include "mesh/fastcon_init.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_parser_abi.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_recv.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kOut = sizeof(((fastcon_msg_t *)nullptr)->atdata);

std::mutex &parser_lock()
{
    static std::mutex m;
    return m;
}

// A zeroed record of a command.
fastcon_msg_t record(const char *atcmd, uint16_t addr, uint8_t repeat)
{
    fastcon_msg_t m;
    memset(&m, 0, sizeof m);
    strncpy(m.atcmd, atcmd, sizeof m.atcmd - 1);
    m.addr = addr;
    m.repeat_times = repeat;
    return m;
}

uint8_t flag_of(uint16_t addr) { return addr > 255 ? 1 : 0; }

// Fills the record's payload by one library call made under the library's lock; false (and the
// refusal logged) when the result cannot be a payload of an AT+IHG frame.
bool library_payload(const char *builder, fastcon_msg_t &m, const std::function<int(uint8_t *out)> &call)
{
    int n;
    {
        std::lock_guard<std::mutex> lk(parser_lock());
        n = call(m.atdata);
    }
    if (n < 0 || n > static_cast<int>(FASTCON_FRAME_PAYLOAD_MAX)) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]payload length error %d\n\r", builder, n);
        return false;
    }
    m.atlen = static_cast<uint8_t>(n);
    return true;
}

void add_copies(fastcon_ring_t ring, const fastcon_msg_t &m, int copies)
{
    for (int i = 0; i < copies; ++i)
        fastcon_ring_add(ring, &m);
}

// A hand-built payload.
void set_payload(fastcon_msg_t &m, std::initializer_list<uint8_t> bytes)
{
    std::copy(bytes.begin(), bytes.end(), m.atdata);
    m.atlen = static_cast<uint8_t>(bytes.size());
}

bool set_reqid(const char *builder, fastcon_msg_t &m, const char *reqId)
{
    if (reqId == nullptr)
        return true;
    if (strlen(reqId) >= sizeof m.scene_reqId) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]reqId is too long\n\r", builder);
        return false;
    }
    strcpy(m.scene_reqId, reqId);
    return true;
}

// Colour lists: each step is the channels lit (bits as in color_mode_status_t).
enum : uint8_t { B = 0x01, R = 0x02, G = 0x04, W = 0x08, C = 0x10, M = 0x80 };

const std::vector<std::vector<uint8_t>> kColorLists = {
    {},
    {R, B, G, B | G, R | G},
    {R, B, B | R},
    {B, G, B | G},
    {R, G, R | G},
    {M | R, B, G, B | G, R | G},
    {R, G, B},
    {M | R, G, B},
    {R | G, G, R | G},
    {M | R | G, G},
    {M | R, G},
    {G, 0},
    {R, 0},
    {B, 0},
    {M | R, 0},
    {M | B, 0},
    {M | G, 0},
};

const std::vector<std::vector<uint8_t>> kTempLists = {
    {},
    {C, W, W | C},
    {M | W, C},
    {C, 0},
    {M | C, 0},
    {W, 0},
    {M | W, 0},
    {R | B | G, 0},
    {M | R | B | G, 0},
};

void color_mode(const char *builder, uint16_t addr, uint8_t color, uint8_t jiffies,
                const std::vector<std::vector<uint8_t>> &table)
{
    std::vector<uint8_t> steps = color < table.size() ? table[color] : std::vector<uint8_t>{};
    color_mode_status_t list[5];
    memset(list, 0, sizeof list);
    for (size_t i = 0; i < steps.size() && i < 5; ++i)
        memcpy(&list[i], &steps[i], 1);
    fastcon_msg_t m = record("AT+IHG", addr, 1);
    const uint8_t len = static_cast<uint8_t>(std::min<size_t>(steps.size(), 5));
    if (library_payload(builder, m, [&](uint8_t *out) {
            return fastcon_device_color_mode(addr, jiffies, list, len, out, kOut);
        }))
        add_copies(FA_SCENE_QUEUE, m, 1);
}

// A panel command of the library (bind, unbind, super bind) with its ring and copies.
void panel_command(const char *builder, int (*op)(uint32_t, uint16_t, uint8_t, uint8_t *, uint32_t, uint8_t),
                   uint32_t scene_id, uint16_t addr, uint8_t key, uint8_t repeat, fastcon_ring_t ring, int copies,
                   const char *reqId, int scene_bind)
{
    fastcon_msg_t m = record("AT+IHG", addr, repeat);
    if (!set_reqid(builder, m, reqId))
        return;
    if (scene_bind >= 0)
        m.scene_bind = static_cast<uint8_t>(scene_bind);
    if (library_payload(builder, m, [&](uint8_t *out) { return op(scene_id, addr, key, out, kOut, flag_of(addr)); }))
        add_copies(ring, m, copies);
}

// One AT+BYPASS record for addresses that all lie within 360 of the lowest.
void bypass_list(const std::vector<uint16_t> &addrs)
{
    const uint16_t low = addrs.front();
    const unsigned n = static_cast<unsigned>(addrs.size());
    const uint8_t mask = n >= 8 ? 0xFF : static_cast<uint8_t>((1u << n) - 1);
    fastcon_msg_t m = record("AT+BYPASS", 0, 1);
    set_payload(m, {0x00, 0x40, mask, 0x00, static_cast<uint8_t>(low & 0xFF)});
    m.atlen = 6;
    for (uint16_t a : addrs) {
        const unsigned d = a - low;
        m.atdata[5 + d / 8] |= static_cast<uint8_t>(1u << (d % 8));
        m.atlen = std::max<uint8_t>(m.atlen, static_cast<uint8_t>(5 + d / 8 + 1));
    }
    add_copies(FA_QUEUE, m, 1);
    utimer_arm(fastcon_tm_100ms().Query_Wait_Time, static_cast<uint16_t>(5 + mask * 15 / 100));
}

} // namespace

void fastcon_parser_variable_init(const uint8_t key[4])
{
    uint8_t copy[4];
    memcpy(copy, key, sizeof copy);
    std::lock_guard<std::mutex> lk(parser_lock());
    fastcon_variable_init(copy, 0);
}

void at_type_msg_add_queue(void)
{
    fastcon_msg_t m = record("AT+TYPE", 0, 1);
    fastcon_msg_queue_add(&m);
}

void at_pairstart_msg_add_queue(void)
{
    fastcon_msg_t m = record("AT+PAIRSTART", 0, 1);
    fastcon_msg_queue_add(&m);
}

void at_pairsave_msg_add_queue(void)
{
    fastcon_msg_t m = record("AT+PAIRSAVE", 0, 1);
    fastcon_msg_queue_add(&m);
}

void at_pairstop_msg_add_queue(void)
{
    fastcon_msg_t m = record("AT+PAIRSTOP", 0, 1);
    fastcon_msg_queue_add(&m);
}

void at_monitor_msg_add_queue(void)
{
    fastcon_msg_t m = record("AT+MONITOR ", 0, 1);
    fastcon_msg_queue_add(&m);
}

void at_ctrl_msg_add_queue(uint16_t addr, const uint8_t *data, uint8_t data_len)
{
    fastcon_msg_t m = record("AT+IHG", addr, 1);
    std::vector<uint8_t> bytes(data, data + (data != nullptr ? data_len : 0));
    if (library_payload(__func__, m, [&](uint8_t *out) {
            return fastcon_device_control(addr, bytes.data(), static_cast<uint32_t>(bytes.size()), out, kOut,
                                          flag_of(addr));
        }))
        add_copies(FA_QUEUE, m, 2);
}

void at_backlight_ctrl_msg_add_queue(uint16_t addr, uint8_t brightness)
{
    fastcon_msg_t m = record("AT+IHG", addr, 1);
    if (library_payload(__func__, m, [&](uint8_t *out) {
            return fastcon_device_backlight_control_v2(addr, brightness, out, kOut);
        }))
        add_copies(FA_QUEUE, m, 2);
}

void at_fastcon_all_ctrl_msg_add_queue(uint8_t roomid, const uint8_t *data, uint8_t data_len)
{
    fastcon_msg_t m = record("AT+IHG", 0, 3);
    std::vector<uint8_t> bytes(data, data + (data != nullptr ? data_len : 0));
    if (library_payload(__func__, m, [&](uint8_t *out) {
            return fastcon_group_control(roomid, FASTCON_GROUP_ID, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                         out, kOut, 0);
        }))
        add_copies(FA_SCENE_QUEUE, m, 1);
}

void at_ctrl_reset_msg_add_queue(uint16_t addr)
{
    fastcon_msg_t m = record("AT+CTRL", addr, 1);
    set_payload(m, {0x04, 0x02, static_cast<uint8_t>(addr & 0xFF), 0x90});
    add_copies(FA_RETRY_QUEUE, m, 2);
}

void at_led_color_ctrl_msg_add_queue(uint16_t addr, uint8_t color, uint8_t jiffies)
{
    color_mode(__func__, addr, color, jiffies, kColorLists);
}

void at_led_temp_ctrl_msg_add_queue(uint16_t addr, uint8_t color, uint8_t jiffies)
{
    color_mode(__func__, addr, color, jiffies, kTempLists);
}

void at_roomset_msg_add_queue(uint32_t roomid, uint32_t keyid, uint16_t addr)
{
    fastcon_msg_t m = record("AT+CTRL", addr, 1);
    set_payload(m, {0x05, 0x02, static_cast<uint8_t>(addr & 0xFF), 0x80, static_cast<uint8_t>(keyid & 0xFF),
                    static_cast<uint8_t>(roomid & 0xFF)});
    add_copies(FA_RETRY_QUEUE, m, 1);
}

void at_other_roomset_msg_add_queue(uint32_t roomid, uint16_t addr)
{
    fastcon_msg_t m = record("AT+IHG", addr, 1);
    if (library_payload(__func__, m, [&](uint8_t *out) {
            return fastcon_device_modify_roomId(addr, static_cast<uint8_t>(roomid & 0xFF), out, kOut);
        }))
        add_copies(FA_RETRY_QUEUE, m, 1);
}

void at_bypass_msg_add_queue(uint16_t addr)
{
    fastcon_msg_t m = record("AT+IHG", addr, 1);
    uint16_t list[1] = {addr};
    if (!library_payload(__func__, m, [&](uint8_t *out) {
            return fastcon_query_all_device_status_v2(list, 1, FASTCON_QUERY_KIND, out, kOut);
        }))
        return;
    add_copies(FA_QUEUE, m, 1);
    utimer_arm(fastcon_tm_100ms().Query_Wait_Time, 30);
}

void at_bypass_list_msg_add_queue(const uint16_t *addr_list, uint8_t addr_num)
{
    if (addr_list == nullptr || addr_num == 0)
        return;
    std::vector<uint16_t> addrs(addr_list, addr_list + addr_num);
    std::sort(addrs.begin(), addrs.end());
    addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
    if (addrs.size() == 1) {
        at_bypass_msg_add_queue(addrs.front());
        return;
    }
    // The bitmap of one record covers 360 addresses from its lowest; addresses further apart
    // go into further records instead of being lost.
    while (!addrs.empty()) {
        const uint16_t low = addrs.front();
        auto end = std::find_if(addrs.begin(), addrs.end(), [low](uint16_t a) { return a - low >= 360; });
        std::vector<uint16_t> run(addrs.begin(), end);
        addrs.erase(addrs.begin(), end);
        if (run.size() == 1)
            at_bypass_msg_add_queue(run.front());
        else
            bypass_list(run);
    }
}

void at_scene_msg_add_queue(uint32_t scene_id, uint16_t addr, const uint8_t *data, uint8_t data_len, const char *reqId)
{
    fastcon_msg_t m = record("AT+IHG", addr, 3);
    if (!set_reqid(__func__, m, reqId))
        return;
    std::vector<uint8_t> bytes(data, data + (data != nullptr ? data_len : 0));
    if (library_payload(__func__, m, [&](uint8_t *out) {
            return fastcon_scene_bind_device(scene_id, addr, bytes.data(), static_cast<uint32_t>(bytes.size()), out,
                                             kOut, flag_of(addr));
        }))
        add_copies(FA_SCENE_QUEUE, m, 1);
}

void at_bigscene_msg_add_queue(uint32_t)
{
    fastcon_msg_t m = record("AT+IHG", 0, 1);
    set_payload(m, {0xFF});
    add_copies(FA_RETRY_QUEUE, m, 1);
}

void at_scene_msg_delete_queue(uint32_t scene_id, uint16_t addr)
{
    fastcon_msg_t m = record("AT+IHG", addr, 1);
    if (library_payload(__func__, m, [&](uint8_t *out) {
            return fastcon_scene_remove_device(scene_id, addr, out, kOut, flag_of(addr));
        }))
        add_copies(FA_SCENE_QUEUE, m, 1);
}

void at_scene_msg_bind_queue(uint32_t scene_id, uint8_t keyid, uint16_t addr, const char *reqId)
{
    panel_command(__func__, fastcon_scene_bind_panel, scene_id, addr, keyid, 3, FA_SCENE_BIND_QUEUE, 1, reqId, 1);
}

void at_blswitch_scene_msg_bind_queue(uint32_t scene_id, uint8_t keyid, uint16_t addr, const char *reqId)
{
    panel_command(__func__, fastcon_scene_bind_super_panel, scene_id, addr, keyid, 3, FA_SCENE_BIND_QUEUE, 1, reqId,
                  1);
}

void at_scene_msg_unbind_queue(uint32_t scene_id, uint8_t keyid, uint16_t addr, const char *reqId)
{
    panel_command(__func__, fastcon_scene_unbind_panel, scene_id, addr, keyid, 3, FA_SCENE_BIND_QUEUE, 1, reqId, 0);
}

void at_cube_reset_msg_queue(uint32_t scene_id, uint8_t keyid, uint16_t addr)
{
    panel_command(__func__, fastcon_scene_bind_panel, scene_id, addr, keyid, 1, FA_QUEUE, 2, nullptr, -1);
}

void at_scene_switch_reset_msg_queue(uint32_t scene_id, uint8_t keyid, uint16_t addr)
{
    panel_command(__func__, fastcon_scene_bind_panel, scene_id, addr, keyid, 1, FA_RETRY_QUEUE, 2, nullptr, -1);
}

void at_device_msg_bind_queue(uint8_t keyid, uint16_t addr, uint8_t deviceaddr, uint8_t kind)
{
    const uint8_t key = static_cast<uint8_t>((keyid & 0x0F) + ((kind << 4) & 0xFF));
    panel_command(__func__, fastcon_scene_bind_panel, deviceaddr, addr, key, 1, FA_QUEUE, 1, nullptr, -1);
}

void at_device_msg_unbind_queue(uint8_t keyid, uint16_t addr, uint8_t deviceaddr, uint8_t kind)
{
    const uint8_t key = static_cast<uint8_t>((keyid & 0x0F) + ((kind << 4) & 0xFF));
    panel_command(__func__, fastcon_scene_unbind_panel, deviceaddr, addr, key, 1, FA_QUEUE, 1, nullptr, -1);
}

void at_scene_ctrl_msg_add_queue(unsigned int scene_id)
{
    fastcon_msg_t m = record("AT+IHG", 0, 1);
    if (!library_payload(__func__, m, [&](uint8_t *out) { return fastcon_scene_control(scene_id, out, kOut, 0); }))
        return;
    send_scene_id_add(static_cast<int>(scene_id));
    add_copies(FA_QUEUE, m, 3);
}

void at_scene_test_ctrl_msg_add_queue(uint32_t scene_id)
{
    fastcon_msg_t m = record("AT+CTRL", 0, 1);
    set_payload(m, {0x04, 0x0B, static_cast<uint8_t>((scene_id >> 16) & 0xFF), static_cast<uint8_t>((scene_id >> 8) & 0xFF),
                    static_cast<uint8_t>(scene_id & 0xFF)});
    add_copies(FA_QUEUE, m, 1);
}
