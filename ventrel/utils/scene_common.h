// Scene answers that the controller and the scene library give alike: the conflict list a new
// scene row starts with, and the current weather of the Redis device store.
#pragma once

#include <string>
#include <vector>

// "[111]": the list a scene_tb row keeps and a scene_info row starts with.
std::string roomConflictsCheck(const std::string &sceneId, const std::vector<std::string> &sceneList);
std::string homeConflictsInit(const std::string &sceneId, const std::vector<std::string> &sceneList);

// The "now" object of the weather record (kv:Key_weather, field "value") printed unformatted,
// or "" when there is none (no record, no value, not JSON, no "now", or a text over 1023
// characters, which could not be handed on whole).
std::string getWeather();
