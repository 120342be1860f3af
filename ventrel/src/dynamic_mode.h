// The dynamic mode: about once an hour the home's heating or cooling mode follows the outdoor
// temperature of the Redis weather record (below 20: heating), goes into host_info, narrows the
// dynamic scenes' operation, has every scene's conflicts recomputed, and the scene list is
// uploaded.
#pragma once

#include <string>
#include <vector>

void updateDynamicMode(const std::string &sqlitePth);
// One pass with the scene list of app.conf scene_list.scene_list.
void dynamicModePass(const std::string &sqlitePth, const std::vector<std::string> &sceneList);
