// The controller's uploads to the air scene cloud API, each a JSON text sealed into the cloud
// body {"pkcs": ...} and posted with a fresh token, at most three attempts: the scene list (the
// filter's enable flags written first, then one entry per scene script with the whole home's
// state) and, once at start-up, the home id.
#pragma once

#include "scene_filter.h"

#include <string>

// sign: 1 in the upload when not 0. Errors before the first attempt (settings, values that are
// no numbers) reach the caller; failures of the attempts are logged here.
void uploadSceneInfo(const std::string &mySqlPth, const std::string &hostMac, int sign);
// The unformatted JSON array of the scene entries; "" when the room list cannot be read.
std::string composeScenes(const filterSceneStruct &composeScene, const std::string &mySqlPth);
void uploadHomeIdV2();
