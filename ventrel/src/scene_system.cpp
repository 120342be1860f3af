/*
 * Keeps the scene processes in line with scene_tb. sceneSystem builds the script map once and then
 * calls sceneSystemPass for ever. Each pass settles leftover PID files, stops interrupted, exiting
 * and switched-off scenes, registers and starts the wanted ones, restarts scenes whose process has
 * gone and reports the count. SceneManager owns each Scene by name in scenes and keeps closed
 * scenes' PID files in closed_ until settleScenePidFile reports them done.
 */
#include "scene_system.h"

#include "app_config.h"
#include "my_database.h"
#include "my_logger.h"
#include "ventora_utils.h"
#include "ventrel_clock.h"
#include "zarn_path.h"

#include <algorithm>
#include <set>

using namespace std::chrono_literals;

std::atomic<int> activeSceneNum{0};

namespace {

// The first column of every row of a query.
std::vector<std::string> names(MyDatabase &db, const char *sql)
{
    std::vector<std::string> out;
    for (const auto &row : db.queryMany(sql))
        if (!row.empty())
            out.push_back(row[0]);
    return out;
}

bool contains(const std::vector<std::string> &list, const std::string &name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

} // namespace

void SceneManager::registerScene(const std::string &name, const std::string &scriptPath)
{
    // The file is dropped from closed_ first, so the new scene of that name owns it again. Any old
    // Scene of the name is destroyed, and its destructor leaves the process alone.
    closed_.erase(name);
    scenes[name] = std::make_unique<Scene>(name, scriptPath);
}

void SceneManager::start(const std::string &name)
{
    auto it = scenes.find(name);
    if (it == scenes.end()) {
        VLOGI("sceneSystem: Scene " + name + " not registered...............");
        return;
    }
    it->second->enable();
}

void SceneManager::stop(const std::string &name, int flag)
{
    auto it = scenes.find(name);
    if (it == scenes.end()) {
        VLOGI("sceneSystem: Scene " + name + " not registered...............");
        return;
    }
    VLOGI("Flag ==" + std::to_string(flag));
    it->second->disable(flag);
    // Read after disable, so it names the process of the closing run. The file is settled at once
    // and is kept in closed_ only while it still names a live process.
    const ScenePidFile left = it->second->pidFileLeft();
    if (settleScenePidFile(left))
        closed_.erase(name);
    else
        closed_[name] = left;
    scenes.erase(it);
    VLOGI("sceneSystem: Scene " + name + " logout successful...........................");
}

void SceneManager::settleClosedScenes()
{
    for (auto it = closed_.begin(); it != closed_.end();)
        it = settleScenePidFile(it->second) ? closed_.erase(it) : std::next(it);
}

std::vector<std::string> SceneManager::getActiveScenes() const
{
    std::vector<std::string> out;
    for (const auto &[name, scene] : scenes)
        if (scene->isEnabled())
            out.push_back(name);
    return out;
}

void SceneManager::checkSceneStatus()
{
    for (const auto &[name, scene] : scenes) {
        if (!scene->isEnabled())
            continue;
        if (scene->isProcessRunning())
            VLOGI("sceneSystem: Scene " + name + " is running..........");
        else
            scene->enable();
    }
}

Scene *SceneManager::find(const std::string &name)
{
    auto it = scenes.find(name);
    return it == scenes.end() ? nullptr : it->second.get();
}

std::map<std::string, std::string> sceneScriptMap(const std::string &folder)
{
    std::map<std::string, std::string> out;
    for (const std::string &file : listdir(folder))
        out[file.substr(0, file.find('.'))] = folder + "/" + file;
    return out;
}

void sceneSystemPass(SceneManager &manager, const std::map<std::string, std::string> &scripts,
                     const std::string &mySqlitePth)
{
    manager.settleClosedScenes();
    MyDatabase db(mySqlitePth);
    // With an empty table nothing is stopped or started: the pass waits 10 s and returns.
    if (db.queryMany("select * from scene_tb").empty()) {
        VLOGI("sceneSystem: no scene now.............");
        ventrelSleep(10s);
        return;
    }
    std::vector<std::string> active = manager.getActiveScenes();
    // Reflects the scenes enabled before this pass's stops and starts.
    db.operateOne("update host_info set scene_running = (?)", {active.empty() ? "0" : "1"});
    db.walCheck();

    // Interrupted scenes stop without the closing run (flag 2). Every status 2 row is reset to 0
    // afterwards, including rows whose scene was not active.
    const std::vector<std::string> interrupted = names(db, "select sceneName from scene_tb where status=2");
    if (!interrupted.empty()) {
        for (const std::string &name : interrupted) {
            if (!contains(active, name))
                continue;
            VLOGI("sceneSystem: close interrupt scene " + name);
            manager.stop(name, 2);
        }
        db.operateOne("update scene_tb set status = (?) where status = 2", {"0"});
        db.walCheck();
    }
    const std::vector<std::string> exiting = names(db, "select sceneName from scene_tb where is_exiting=1");
    if (!exiting.empty()) {
        for (const std::string &name : exiting) {
            if (!contains(active, name))
                continue;
            VLOGI("sceneSystem: close running scene " + name);
            // Each exiting scene waits 10 s before its closing run.
            ventrelSleep(10s);
            manager.stop(name, 1);
        }
        db.operateOne("update scene_tb set is_exiting = (?) where is_exiting = 1", {"0"});
        db.walCheck();
    }
    for (const std::string &name : names(db, "select sceneName from scene_tb where status=0 and enable=1")) {
        if (!contains(active, name))
            continue;
        VLOGI("sceneSystem: close running scene: " + name + " which status eq 0");
        manager.stop(name, 1);
    }

    const std::vector<std::string> wanted = names(db, "select sceneName from scene_tb where status=1 and enable=1");
    // The list is refreshed so that a name stopped above counts as inactive and can be started
    // again in this same pass.
    active = manager.getActiveScenes();
    std::set<std::string> toStart;
    for (const std::string &name : wanted)
        if (!contains(active, name))
            toStart.insert(name);
    for (const std::string &name : toStart) {
        // The script part is the name up to its first '_': "light_3" looks up "light". A wanted
        // scene with no script file is skipped, and the set starts each name once, in name order.
        auto script = scripts.find(name.substr(0, name.find('_')));
        if (script == scripts.end())
            continue;
        manager.registerScene(name, script->second);
        VLOGI("sceneSystem: register Scene{" + name + "}....................");
        manager.start(name);
        VLOGI("sceneSystem: start Scene{" + name + "}");
        ventrelSleep(5s);
    }
    manager.checkSceneStatus();
    // Counted after checkSceneStatus, so scenes restarted in this pass are included.
    activeSceneNum = static_cast<int>(manager.getActiveScenes().size());
    ventrelSleep(5s);
}

void sceneSystem(const std::string &mySqlitePth)
{
    VLOGI("sceneSystem: SceneSystem start.................");
    try {
        SceneManager manager;
        const std::map<std::string, std::string> scripts =
            sceneScriptMap(zarn_path(getMyConfig()->get("scene_path", "scene_path")));
        for (;;) {
            // One failed pass must not leave the scene processes unwatched for good.
            try {
                sceneSystemPass(manager, scripts, mySqlitePth);
            } catch (const std::exception &e) {
                VLOGE(std::string("Error: ") + e.what() + " ...");
                ventrelSleep(5s);
            }
        }
    } catch (const std::exception &e) {
        VLOGE(std::string("Error: ") + e.what() + " ...");
    }
}
