// The mesh payload layout of the stand-in payload library, which the simulated radio reads
// back: a tag byte naming the operation, then its arguments in a fixed order (addresses and
// scene ids low byte first and high byte first respectively). Every payload has at most
// MESH_PAYLOAD_MAX bytes, so that any of them fits an AT+IHG frame, and never starts with
// 0xFF, which marks the host's hand-built scene-lock frame.
#pragma once

#include <cstdint>

namespace zarn_mesh {

constexpr unsigned MESH_PAYLOAD_MAX = 23;

enum MeshTag : uint8_t {
    TAG_DEVICE_CONTROL = 0x01, // addr lo, addr hi, flag, command bytes
    TAG_BACKLIGHT = 0x02,      // addr lo, addr hi, brightness
    TAG_GROUP_CONTROL = 0x03,  // room, group hi, group lo, command bytes
    TAG_COLOR_MODE = 0x04,     // addr lo, addr hi, jiffies, count, steps
    TAG_ROOM = 0x05,           // addr lo, addr hi, room
    TAG_QUERY = 0x06,          // kind, count, (addr lo, addr hi) per address
    TAG_SCENE_BIND = 0x07,     // scene (3 bytes), addr lo, addr hi, flag, command bytes
    TAG_SCENE_REMOVE = 0x08,   // scene (3 bytes), addr lo, addr hi, flag
    TAG_PANEL_BIND = 0x09,     // scene (3 bytes), addr lo, addr hi, key, flag
    TAG_PANEL_UNBIND = 0x0A,   // as TAG_PANEL_BIND
    TAG_SUPER_PANEL_BIND = 0x0B, // as TAG_PANEL_BIND
    TAG_SCENE_CONTROL = 0x0C,  // scene (3 bytes)
};

// Command bytes of a device control, in pairs: what and value.
enum MeshCommand : uint8_t {
    CMD_POWER = 0x01,      // 0 off, 1 on
    CMD_LEVEL = 0x02,      // brightness 0..127
    CMD_WARM = 0x03,       // colour temperature, 0 cold .. 255 warm
};

} // namespace zarn_mesh
