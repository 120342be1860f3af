// The binary interface of the mesh payload library libdnableparser.so: the thirteen operations
// that fill a caller's buffer with the mesh payload bytes of one radio command. Shared by the
// component (which links the library) and the stand-in library of the simulated box; plain C.
//
// Every operation returns the number of payload bytes written into out, never more than
// out_size, or a negative value when it wrote nothing usable. The component hands every
// operation a 50-byte buffer and takes the result as the payload length after checking it.
#ifndef FASTCON_PARSER_ABI_H
#define FASTCON_PARSER_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FASTCON_PARSER_EXPORT __attribute__((visibility("default")))

// One colour-mode step: the channels lit in it (bit 0 blue ... bit 7 mode).
typedef struct {
    uint8_t blue : 1;
    uint8_t red : 1;
    uint8_t green : 1;
    uint8_t warm : 1;
    uint8_t cold : 1;
    uint8_t res : 1;
    uint8_t grayscale : 1;
    uint8_t mode : 1;
} color_mode_status_t;

// The group id every group command of the component carries, and the status query kind.
#define FASTCON_GROUP_ID 43050
#define FASTCON_QUERY_KIND 79

FASTCON_PARSER_EXPORT int fastcon_variable_init(uint8_t *key, uint8_t mode);
FASTCON_PARSER_EXPORT int fastcon_device_control(uint16_t addr, uint8_t *data, uint32_t data_len, uint8_t *out,
                                                 uint32_t out_size, uint8_t flag);
FASTCON_PARSER_EXPORT int fastcon_device_backlight_control_v2(uint16_t addr, uint8_t brightness, uint8_t *out,
                                                              uint32_t out_size);
FASTCON_PARSER_EXPORT int fastcon_group_control(uint8_t room, uint16_t group, uint8_t *data, uint32_t data_len,
                                                uint8_t *out, uint32_t out_size, uint8_t flag);
FASTCON_PARSER_EXPORT int fastcon_device_color_mode(uint16_t addr, uint8_t jiffies, color_mode_status_t *list,
                                                    uint8_t list_len, uint8_t *out, uint32_t out_size);
FASTCON_PARSER_EXPORT int fastcon_device_modify_roomId(uint16_t addr, uint8_t room, uint8_t *out, uint32_t out_size);
FASTCON_PARSER_EXPORT int fastcon_query_all_device_status_v2(uint16_t *addr_list, uint32_t addr_num, uint8_t kind,
                                                             uint8_t *out, uint32_t out_size);
FASTCON_PARSER_EXPORT int fastcon_scene_bind_device(uint32_t scene_id, uint16_t addr, uint8_t *data,
                                                    uint32_t data_len, uint8_t *out, uint32_t out_size, uint8_t flag);
FASTCON_PARSER_EXPORT int fastcon_scene_remove_device(uint32_t scene_id, uint16_t addr, uint8_t *out,
                                                      uint32_t out_size, uint8_t flag);
FASTCON_PARSER_EXPORT int fastcon_scene_bind_panel(uint32_t scene_id, uint16_t addr, uint8_t key, uint8_t *out,
                                                   uint32_t out_size, uint8_t flag);
FASTCON_PARSER_EXPORT int fastcon_scene_unbind_panel(uint32_t scene_id, uint16_t addr, uint8_t key, uint8_t *out,
                                                     uint32_t out_size, uint8_t flag);
FASTCON_PARSER_EXPORT int fastcon_scene_bind_super_panel(uint32_t scene_id, uint16_t addr, uint8_t key,
                                                         uint8_t *out, uint32_t out_size, uint8_t flag);
FASTCON_PARSER_EXPORT int fastcon_scene_control(uint32_t scene_id, uint8_t *out, uint32_t out_size, uint8_t flag);

#ifdef __cplusplus
}
#endif

#endif
