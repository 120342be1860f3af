// The scene system: the thread that makes the running scene processes follow scene_tb. Each pass
// stops the scenes that are interrupted (status 2), asked to exit (is_exiting 1) or switched off
// (status 0), starts the wanted ones (status 1, enable 1) whose script exists, restarts those
// whose process has gone, and reports in host_info.scene_running and activeSceneNum.
#pragma once

#include "scene.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Number of enabled scenes at the end of the last pass.
extern std::atomic<int> activeSceneNum;

class SceneManager {
public:
    // Puts a new scene under name, replacing (and destroying) an entry of that name.
    void registerScene(const std::string &name, const std::string &scriptPath);
    void start(const std::string &name);
    // flag 1: stop with the closing run; 2: without. The scene leaves the map; its PID file is
    // settled at once and, while its process (the closing run's) still works, at every
    // settleClosedScenes until that process has ended.
    void stop(const std::string &name, int flag);
    // Removes the PID files of closed scenes whose processes have ended.
    void settleClosedScenes();
    // Names of the enabled scenes in name order.
    std::vector<std::string> getActiveScenes() const;
    // Every enabled scene whose process has gone is started again.
    void checkSceneStatus();
    // The registered scene, or null (tests).
    Scene *find(const std::string &name);

private:
    std::map<std::string, std::unique_ptr<Scene>> scenes;
    // PID files of closed scenes that still name a live process, by scene name; a scene of the
    // name registered again owns its file again.
    std::map<std::string, ScenePidFile> closed_;
};

// Script name (file name up to its first ".") to the script's file, for every regular file of
// the folder; a later file of the same name wins.
std::map<std::string, std::string> sceneScriptMap(const std::string &folder);

// One pass over scene_tb (its pauses go through ventrelSleep), after the closed scenes' PID files
// are settled.
void sceneSystemPass(SceneManager &manager, const std::map<std::string, std::string> &scripts,
                     const std::string &mySqlitePth);
// The thread body: the script map of app.conf scene_path.scene_path, then passes for ever; an
// error in a pass is logged and the next pass follows.
void sceneSystem(const std::string &mySqlitePth);
