// Scene requests of the mesh component: programming and deleting scenes, panel key bindings,
// running a scene and the scene-lock flags.
#pragma once

// Topic handlers (rows 4 to 11 of the topic table).
int fastcon_scene_delete_handle(const char *topic, const char *package);
int fastcon_scene_set_handle(const char *topic, const char *package);
int fastcon_scene_deleteb_handle(const char *topic, const char *package);
int fastcon_scene_bind_handle(const char *topic, const char *package);
int fastcon_scene_unbind_handle(const char *topic, const char *package);
int fastcon_scene_ctrl_handle(const char *topic, const char *package);
int fastcon_scene_lock_handle(const char *topic, const char *package);
int fastcon_scene2_lock_handle(const char *topic, const char *package);

// Publishes the unlock ("scenelock" 0 on "/parameter") when both values are 0 and the first
// value of the previous call was not; "[FASTCON]SCENE_LOCK is lock!" otherwise. The first value
// is remembered either way.
int fastcon_scene_lock_send(int first, int second);
int fastcon_scene_lock_two_get(void);
// The lock state back at its start values (tests).
void fastcon_scene_reset(void);
