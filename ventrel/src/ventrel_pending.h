// Work of the controller that is not built yet: the scene system, the environment and dynamic
// mode passes, air events, notices, the home-id upload and the room parts of the database
// start-up. Each entry logs "[placeholder] <name>" and returns; the start-up calls them where
// they belong.
#pragma once

#include <atomic>
#include <string>

// Number of running scenes (kept by the scene system).
extern std::atomic<int> activeSceneNum;

void sceneSystem(const std::string &mySqlitePth);
void updateEnvironment(const std::string &mySqlitePth);
void updateDynamicMode(const std::string &sqlitePth);
void processAirEvent();
void processRoomNotice();
void processDeviceNotice();
void makeAirEventCache(const std::string &topic, const std::string &payload);
void makeNoticeCache(const std::string &topic, const std::string &payload);
void uploadHomeIdV2();
// One device table per Redis room.
void initializeRoomTables();
void createEnv(const std::string &mySqlitePth);
void paddingSceneInfo(const std::string &mySqlitePth);
void loopUpdateScene(const std::string &mySqlitePth);
