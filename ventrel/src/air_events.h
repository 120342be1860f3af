// Air events from the local bus topic "/AirEvent": the intake unwraps each envelope (host random
// key) and caches the text, at most 1000 entries with the oldest dropped; the consumer thread
// drains the cache newest first, opens each event (application key) and applies it: a scene
// opened (every open scene interrupted, the scene's status, the scene list uploaded), a scene's
// targets changed, a refresh or click (scene list uploaded), or a script pack announced (version
// check; the download request is kept, nothing is downloaded).
#pragma once

#include <cstddef>
#include <string>

// The "/AirEvent" receive callback (bus receive worker).
void makeAirEventCache(const std::string &topic, const std::string &payload);
// The consumer thread; an event that fails is logged and the next one follows.
void processAirEvent();
// Takes entries from the cache, newest first, until it is empty, and handles each.
void drainAirEvents(const std::string &mySqlitePth);
// One cached entry.
void handleAirEvent(const std::string &entry, const std::string &mySqlitePth);

size_t airEventCacheSize();
void clearAirEventCache();

// What the last script pack event left: whether an update is due, its "md5" and the sealed
// download request (each at most 1023 characters).
struct ScriptUpdate {
    bool updateStatus = false;
    std::string md5;
    std::string urlStr;
};
ScriptUpdate scriptUpdate();
// The announced pack has been installed: no update is due any more.
void clearScriptUpdateStatus();
