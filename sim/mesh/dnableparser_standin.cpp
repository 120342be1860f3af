// Stand-in for the closed mesh payload library: the same thirteen operations, writing the
// payload layout of zarn_mesh_payload.h. Deterministic and bounded: an operation that cannot
// fit its payload into the caller's buffer (or into an AT+IHG frame) writes nothing and
// returns -1.
#include "fastcon_parser_abi.h"
#include "zarn_mesh_payload.h"

#include <cstring>

using namespace zarn_mesh;

namespace {

// The network key the host handed over; kept as the real library keeps it, not used here.
uint8_t g_key[4];

// Collects one payload into the caller's buffer through chained calls; the first byte that would
// pass the buffer's size or MESH_PAYLOAD_MAX marks the whole payload bad, and result() then gives
// -1 instead of the length.
class Payload {
public:
    // A null buffer counts as size 0, so any payload written to it gives -1, since every operation
    // starts with a tag byte.
    Payload(uint8_t *out, uint32_t size) : out_(out), cap_(out == nullptr ? 0 : size) {}
    Payload &u8(uint8_t v)
    {
        // Both limits hold: with a 100-byte buffer, a device control carrying 20 command bytes
        // needs 4 + 20 = 24 bytes, which is over 23, so it fails.
        if (len_ < cap_ && len_ < MESH_PAYLOAD_MAX)
            out_[len_] = v;
        else
            bad_ = true;
        // The count still grows past a rejected byte; result() ignores it once bad_ is set.
        ++len_;
        return *this;
    }
    // Low byte first: address 0x1234 is written 34 12.
    Payload &addr(uint16_t a) { return u8(a & 0xFF).u8(a >> 8); }
    // Low 24 bits, high byte first: 0x010203 is written 01 02 03, and any higher bits are dropped.
    Payload &scene(uint32_t s) { return u8((s >> 16) & 0xFF).u8((s >> 8) & 0xFF).u8(s & 0xFF); }
    Payload &bytes(const uint8_t *p, uint32_t n)
    {
        // A null source with a nonzero length fails the payload without writing anything more.
        if (n > 0 && p == nullptr) {
            bad_ = true;
            return *this;
        }
        for (uint32_t i = 0; i < n && !bad_; ++i)
            u8(p[i]);
        return *this;
    }
    int result() const { return bad_ ? -1 : static_cast<int>(len_); }

private:
    uint8_t *out_;
    uint32_t cap_;
    uint32_t len_ = 0;
    bool bad_ = false;
};

// The shared body of the three panel operations: tag, scene (3 bytes), address (2), key and flag,
// eight bytes in all.
int panel(uint8_t tag, uint32_t scene_id, uint16_t addr, uint8_t key, uint8_t *out, uint32_t size, uint8_t flag)
{
    return Payload(out, size).u8(tag).scene(scene_id).addr(addr).u8(key).u8(flag).result();
}

} // namespace

extern "C" {

// Copies exactly four bytes of the key when one is given; the second argument is ignored and the
// result is always 0.
int fastcon_variable_init(uint8_t *key, uint8_t)
{
    if (key != nullptr)
        memcpy(g_key, key, sizeof g_key);
    return 0;
}

int fastcon_device_control(uint16_t addr, uint8_t *data, uint32_t data_len, uint8_t *out, uint32_t out_size,
                           uint8_t flag)
{
    // Four header bytes leave room for at most 19 command bytes.
    return Payload(out, out_size).u8(TAG_DEVICE_CONTROL).addr(addr).u8(flag).bytes(data, data_len).result();
}

int fastcon_device_backlight_control_v2(uint16_t addr, uint8_t brightness, uint8_t *out, uint32_t out_size)
{
    return Payload(out, out_size).u8(TAG_BACKLIGHT).addr(addr).u8(brightness).result();
}

int fastcon_group_control(uint8_t room, uint16_t group, uint8_t *data, uint32_t data_len, uint8_t *out,
                          uint32_t out_size, uint8_t)
{
    // Unlike device addresses, the group goes high byte first.
    return Payload(out, out_size)
        .u8(TAG_GROUP_CONTROL)
        .u8(room)
        .u8(group >> 8)
        .u8(group & 0xFF)
        .bytes(data, data_len)
        .result();
}

int fastcon_device_color_mode(uint16_t addr, uint8_t jiffies, color_mode_status_t *list, uint8_t list_len,
                              uint8_t *out, uint32_t out_size)
{
    // More than five steps, or steps without a list, fail before anything is written.
    if (list_len > 5 || (list_len > 0 && list == nullptr))
        return -1;
    Payload p(out, out_size);
    p.u8(TAG_COLOR_MODE).addr(addr).u8(jiffies).u8(list_len);
    for (uint8_t i = 0; i < list_len; ++i) {
        uint8_t b;
        // Only the first byte of each step's representation goes into the payload.
        memcpy(&b, &list[i], 1);
        p.u8(b);
    }
    return p.result();
}

int fastcon_device_modify_roomId(uint16_t addr, uint8_t room, uint8_t *out, uint32_t out_size)
{
    return Payload(out, out_size).u8(TAG_ROOM).addr(addr).u8(room).result();
}

int fastcon_query_all_device_status_v2(uint16_t *addr_list, uint32_t addr_num, uint8_t kind, uint8_t *out,
                                       uint32_t out_size)
{
    // Ten addresses is the most that fits: 3 + 2 * 10 = 23 bytes.
    if (addr_num > 10 || (addr_num > 0 && addr_list == nullptr))
        return -1;
    Payload p(out, out_size);
    p.u8(TAG_QUERY).u8(kind).u8(static_cast<uint8_t>(addr_num));
    for (uint32_t i = 0; i < addr_num; ++i)
        p.addr(addr_list[i]);
    return p.result();
}

int fastcon_scene_bind_device(uint32_t scene_id, uint16_t addr, uint8_t *data, uint32_t data_len, uint8_t *out,
                              uint32_t out_size, uint8_t flag)
{
    // Seven header bytes leave room for at most 16 command bytes.
    return Payload(out, out_size)
        .u8(TAG_SCENE_BIND)
        .scene(scene_id)
        .addr(addr)
        .u8(flag)
        .bytes(data, data_len)
        .result();
}

int fastcon_scene_remove_device(uint32_t scene_id, uint16_t addr, uint8_t *out, uint32_t out_size, uint8_t flag)
{
    return Payload(out, out_size).u8(TAG_SCENE_REMOVE).scene(scene_id).addr(addr).u8(flag).result();
}

int fastcon_scene_bind_panel(uint32_t scene_id, uint16_t addr, uint8_t key, uint8_t *out, uint32_t out_size,
                             uint8_t flag)
{
    return panel(TAG_PANEL_BIND, scene_id, addr, key, out, out_size, flag);
}

int fastcon_scene_unbind_panel(uint32_t scene_id, uint16_t addr, uint8_t key, uint8_t *out, uint32_t out_size,
                               uint8_t flag)
{
    return panel(TAG_PANEL_UNBIND, scene_id, addr, key, out, out_size, flag);
}

int fastcon_scene_bind_super_panel(uint32_t scene_id, uint16_t addr, uint8_t key, uint8_t *out, uint32_t out_size,
                                   uint8_t flag)
{
    return panel(TAG_SUPER_PANEL_BIND, scene_id, addr, key, out, out_size, flag);
}

// The last argument is ignored; the payload is always four bytes.
int fastcon_scene_control(uint32_t scene_id, uint8_t *out, uint32_t out_size, uint8_t)
{
    return Payload(out, out_size).u8(TAG_SCENE_CONTROL).scene(scene_id).result();
}

} // extern "C"
