// Shared pieces of the air scene tests: the process logger captured into memory, a box root
// with app.conf and a host-info file loaded as the process's settings, the package's Lua
// scripts installed into the box, and a polling wait.
#pragma once

#include "app_config.h"
#include "my_logger.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ventrel_test {

// Every line logged while it lives (the process logger is replaced and put back afterwards).
class LogLines {
public:
    LogLines();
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
    // Host path of the database that app.conf names.
    std::string database() const;
    zarn_test::TempRoot root;
};

// The box's broker and Redis (test namespaces only) with a ConfBox over them whose host-info file
// holds hostJson, and the package's Lua scripts installed.
class StoreBox {
public:
    explicit StoreBox(const std::string &hostJson);
    std::string cli(const std::string &args) { return box.redis().cli(args); }
    zarn_test::TestBox box;
    ConfBox conf;
};

// Host-info JSON of an activated host bound to home 4711 ("domain" = the test environment).
std::string hostJson(const std::string &hostId = "a1b2c3d4e5f61234", int homeId = 4711, int active = 1);

// Copies the package's testNew.lua and test002.lua into /data/taldero/ventora/ of the root.
void installLuaScripts(const zarn_test::TempRoot &root);

// Polls pred every 20 ms until it holds or the time is up.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Host-side text of a file ("" when missing).
std::string fileText(const std::string &path);

} // namespace ventrel_test
