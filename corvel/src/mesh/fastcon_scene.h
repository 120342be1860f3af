// Scene requests of the mesh component: programming and deleting scenes (with the deletions of
// panels held back until the scene is programmed again), panel key bindings, running a scene
// and the scene-lock flags.
#pragma once

#include "mesh/fastcon_db.h"

#include <cstdint>
#include <vector>

// Topic handlers (rows 4 to 11 of the topic table).
int fastcon_scene_delete_handle(const char *topic, const char *package);
int fastcon_scene_set_handle(const char *topic, const char *package);
int fastcon_scene_deleteb_handle(const char *topic, const char *package);
int fastcon_scene_bind_handle(const char *topic, const char *package);
int fastcon_scene_unbind_handle(const char *topic, const char *package);
int fastcon_scene_ctrl_handle(const char *topic, const char *package);
int fastcon_scene_lock_handle(const char *topic, const char *package);
int fastcon_scene2_lock_handle(const char *topic, const char *package);

// Queues what a converter output asks of one panel key (row): a key of the models "70718",
// "70724" and "70725" is bound back to scene 5, another key is unbound for "type" "deleteb".
// The output needs "type", "fasceneid" and "reqId"; the stored binding stays.
void fastcon_scene_cmd_to_at(const char *output, const host_fastcon_scene_devcie_info_t *row);

// Publishes the unlock ("scenelock" 0 on "/parameter") when both values are 0 and the first
// value of the previous call was not; "[FASTCON]SCENE_LOCK is lock!" otherwise. The first value
// is remembered either way.
int fastcon_scene_lock_send(int first, int second);
int fastcon_scene_lock_two_get(void);

// The pending scene deletions: at most FASTCON_SCENE_DELETE_MAX entries, each holding back the
// scene deletion of the panels a "delete" request named until a set for the same scene strikes
// them or a big-scene package (255, 250) sends them.
#define FASTCON_SCENE_DELETE_MAX 20
typedef struct {
    uint8_t enable; // 1 = the panel's deletion is still pending
    char mac[15];   // its 12-character MAC
} scene_delete_item_t;
typedef struct {
    uint8_t enable; // 1 = entry in use
    uint32_t faSceneid;
    uint16_t count; // items written
    uint16_t num;   // items still pending
    char type[20];
    std::vector<scene_delete_item_t> list;
} scene_delete_list_t;
// A copy of the entries (tests).
std::vector<scene_delete_list_t> fastcon_scene_delete_list_get(void);

// The lock state and the pending deletions back at their start values (tests).
void fastcon_scene_reset(void);
