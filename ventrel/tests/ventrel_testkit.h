// Shared pieces of the air scene tests: the process logger captured into memory, a box root
// with app.conf and a host-info file loaded as the process's settings, the package's Lua
// scripts installed into the box, and a polling wait.
#pragma once

#include "app_config.h"
#include "my_logger.h"
#include "ventrel_clock.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"
#include "zarn_testpki.h"
#include "zarn_sim_ventora_api.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ventrel_test {

// Every line logged while it lives (the process logger is replaced and put back afterwards).
class LogLines {
public:
    explicit LogLines(LogLevel level = LogLevel::INFO);
    ~LogLines();
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;
    std::vector<std::string> lines() const;
    bool contains(const std::string &needle) const;
    size_t count(const std::string &needle) const;
    std::string text() const;
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    MyLogger logger_;
    MyLogger *old_;
};

// The app.conf of the tests: every key the controller's start reads.
std::map<std::string, std::map<std::string, std::string>> defaultAppConf();
// The same with the scenes of the box package's scripts: cool 101 and warm 102 (dynamic, needing
// model 6036), fresh 103 (needing 70901), their options, needs, targets and ids.
std::map<std::string, std::map<std::string, std::string>> sceneAppConf();
std::string appConfText(const std::map<std::string, std::map<std::string, std::string>> &conf);

// A box root whose app.conf is loaded as the process's settings and whose host-info file
// (/data/taldero/data/zarn_params.json) holds the given JSON text.
class ConfBox {
public:
    explicit ConfBox(const std::string &hostJson = "{}",
                     const std::map<std::string, std::map<std::string, std::string>> &conf = defaultAppConf());
    ~ConfBox();
    ConfBox(const ConfBox &) = delete;
    ConfBox &operator=(const ConfBox &) = delete;
    void hostJson(const std::string &text);
    // Writes app.conf anew and loads it as the process's settings.
    void appConf(const std::map<std::string, std::map<std::string, std::string>> &conf);
    // Host path of the database that app.conf names.
    std::string database() const;
    zarn_test::TempRoot root;
};

// The box's broker and Redis (test namespaces only) with a ConfBox over them whose host-info file
// holds hostJson, and the package's Lua scripts installed.
class StoreBox {
public:
    explicit StoreBox(const std::string &hostJson,
                      const std::map<std::string, std::map<std::string, std::string>> &conf = defaultAppConf());
    std::string cli(const std::string &args) { return box.redis().cli(args); }
    zarn_test::TestBox box;
    ConfBox conf;
};

// A StoreBox with the scene settings and the package's start script and scene scripts, the
// controller's tables laid out, and statements on its database.
class SceneHome : public StoreBox {
public:
    explicit SceneHome(const std::string &hostJson);
    std::string database() const { return conf.database(); }
    std::vector<std::vector<std::string>> query(const std::string &sql, const std::vector<std::string> &values = {}) const;
    void exec(const std::string &sql, const std::vector<std::string> &values = {}) const;
};

// Host-info JSON of an activated host bound to home 4711 ("domain" = the test environment).
std::string hostJson(const std::string &hostId = "a1b2c3d4e5f61234", int homeId = 4711, int active = 1);

// Copies the package's testNew.lua and test002.lua into /data/taldero/ventora/ of the root.
void installLuaScripts(const zarn_test::TempRoot &root);

// Copies the package's start script, scene process and scene scripts into the root's
// /data/taldero/ventora/.
void installScenePackage(const zarn_test::TempRoot &root);
// Tells the test scene of script and room what to do ("exit 3", "nopid", "start-exit 3"; ""
// removes the order).
void sceneControl(const zarn_test::TempRoot &root, const std::string &scene, const std::string &order);
// The lines of the scene processes' log: {script, room, mode, pid, what}.
std::vector<std::vector<std::string>> sceneRuns(const zarn_test::TempRoot &root);

// The controller's time while it lives: a clock that stands still until a sleep or advance()
// moves it; every sleep is recorded and may run a hook first (given its number, from 1).
class ManualTime {
public:
    ManualTime();
    ~ManualTime();
    ManualTime(const ManualTime &) = delete;
    ManualTime &operator=(const ManualTime &) = delete;
    void advance(std::chrono::milliseconds d);
    std::vector<std::chrono::milliseconds> sleeps() const;
    void clearSleeps();
    void onSleep(std::function<void(int)> hook);

private:
    mutable std::mutex lock_;
    VentrelClock::time_point now_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::function<void(int)> hook_;
};

// The simulated air scene cloud API on 127.0.0.1:8443 (the test app.conf's url_host.sit) under
// a test CA that the root's settings trust. Test namespaces only.
class CloudApi {
public:
    explicit CloudApi(zarn_test::TempRoot &root);
    ~CloudApi();
    zarn_sim::VentoraApi &api() { return *api_; }
    // The upload texts of path, oldest first, as the API opens them (whatever it answered).
    std::vector<std::string> uploads(const std::string &path);

private:
    zarn_test::TestPki pki_;
    std::unique_ptr<zarn_sim::VentoraApi> api_;
};

// A SceneHome with the simulated air scene cloud API, which the controller's calls reach while
// it lives.
class CloudHome : public SceneHome {
public:
    explicit CloudHome(const std::string &hostJson);
    ~CloudHome();
    CloudApi &cloud() { return *cloud_; }
    // A new API in place of the old one: no recorded requests, no arranged answers.
    void restartCloud();

private:
    std::unique_ptr<CloudApi> cloud_;
};

// Polls pred every 20 ms until it holds or the time is up.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Host-side text of a file ("" when missing).
std::string fileText(const std::string &path);

} // namespace ventrel_test
