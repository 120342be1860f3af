/*
 * Gives the scene system, environment and dynamic-mode passes, air events, notices, home-id upload
 * and room start-up steps their entry points. Each one logs "[placeholder] " followed by its name
 * and returns at once, ignoring its arguments. The two cache entries add the topic to the logged
 * name. activeSceneNum starts at 0 and nothing here changes it.
 */
#include "ventrel_pending.h"

#include "my_logger.h"

std::atomic<int> activeSceneNum{0};

namespace {

void placeholder(const char *name) { VLOGI(std::string("[placeholder] ") + name); }

} // namespace

void sceneSystem(const std::string &) { placeholder("sceneSystem"); }
void updateEnvironment(const std::string &) { placeholder("updateEnvironment"); }
void updateDynamicMode(const std::string &) { placeholder("updateDynamicMode"); }
void processAirEvent() { placeholder("processAirEvent"); }
void processRoomNotice() { placeholder("processRoomNotice"); }
void processDeviceNotice() { placeholder("processDeviceNotice"); }
void makeAirEventCache(const std::string &topic, const std::string &) { placeholder(("makeAirEventCache " + topic).c_str()); }
void makeNoticeCache(const std::string &topic, const std::string &) { placeholder(("makeNoticeCache " + topic).c_str()); }
void uploadHomeIdV2() { placeholder("uploadHomeIdV2"); }
void initializeRoomTables() { placeholder("initializeRoomTables"); }
void createEnv(const std::string &) { placeholder("createEnv"); }
void paddingSceneInfo(const std::string &) { placeholder("paddingSceneInfo"); }
void loopUpdateScene(const std::string &) { placeholder("loopUpdateScene"); }
