// The scene catalogue of the controller database: scene_info (one row per configured scene id:
// operation, conflicts, device needs, version) and scene_tb (one row per scene script and room),
// filled from the scene folder, app.conf and the Redis room list; and the conflict lists and the
// dynamic scenes' operation that the dynamic mode recomputes.
#pragma once

#include <optional>
#include <string>
#include <vector>

// One scene_tb row per script of the scene folder and room of the store that has none yet.
void loopUpdateScene(const std::string &mySqlitePth);
// One scene_info row per id of scene_list.scene_list: inserted, or its name, device needs and
// version refreshed (operation and conflicts stay).
void paddingSceneInfo(const std::string &mySqlitePth);
// The operation of the dynamic scenes becomes [mode].
void updateSceneOpt(const std::string &sqlitePth, const std::string &mode);
// The scene's conflicts: every listed scene whose stored operation differs from its own, and
// scene 203 always.
void updateHomeConflict(const std::string &sceneId, const std::string &mySqlitePth);

// The items of a JSON-array setting (texts as they are, numbers as their integer text); nullopt
// when the value is not JSON. Raises the configuration error when the key is missing.
std::optional<std::vector<std::string>> settingList(const std::string &section, const std::string &key);
// True for an optional '-' followed by 1 to 9 decimal digits.
bool isDecimalId(const std::string &text);
