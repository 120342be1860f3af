/*
 * Builds the fixtures the air scene tests run on: an in-memory copy of the process log, a
 * temporary root whose app.conf and host-info JSON are loaded as the process's settings, a
 * Redis-backed box with the package's scripts, a scene home with its tables, and a simulated cloud
 * API under a test CA. The fixtures stack by construction: CloudHome on SceneHome on StoreBox,
 * which holds a TestBox and a ConfBox. Several of them replace process-wide state (logger,
 * settings, database close delay, clock, host address) when built and put it back when destroyed,
 * so their lifetimes must nest.
 */
#include "ventrel_testkit.h"

#include "host_info.h"
#include "init_modules.h"
#include "my_database.h"
#include "ventrel_main.h"
#include "zarn_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace ventrel_test {

// The sink appends under the lock, so logging threads and test reads do not race; old_ is declared
// after logger_, so the exchange installs a logger that is already built.
LogLines::LogLines(LogLevel level)
    : logger_(
          level,
          [this](const std::string &line) {
              std::lock_guard<std::mutex> lk(lock_);
              lines_.push_back(line);
          },
          false),
      old_(mylogger.exchange(&logger_))
{
}

// Puts back the logger that was current at construction; later lines no longer land here.
LogLines::~LogLines() { mylogger = old_; }

// Returns a copy, so callers walk the lines without holding the lock.
std::vector<std::string> LogLines::lines() const
{
    std::lock_guard<std::mutex> lk(lock_);
    return lines_;
}

bool LogLines::contains(const std::string &needle) const { return count(needle) > 0; }

// Counts overlapping hits too, since each search restarts one past the last hit: "aaa" in "aaaa"
// counts 2. An empty needle counts the line's length plus one.
size_t LogLines::count(const std::string &needle) const
{
    size_t n = 0;
    for (const std::string &l : lines())
        for (size_t pos = l.find(needle); pos != std::string::npos; pos = l.find(needle, pos + 1))
            ++n;
    return n;
}

std::string LogLines::text() const
{
    std::string out;
    for (const std::string &l : lines())
        out += l;
    return out;
}

void LogLines::clear()
{
    std::lock_guard<std::mutex> lk(lock_);
    lines_.clear();
}

// sqlite_own matches the fixed path ConfBox::database resolves, and url_host.sit is the address
// CloudApi serves.
std::map<std::string, std::map<std::string, std::string>> defaultAppConf()
{
    return {
        {"sqlite_path", {{"sqlite_own", "/data/taldero/ventora/ventora.db"}}},
        {"json_path", {{"host_json", "/data/taldero/data/zarn_params.json"}}},
        {"url_host", {{"sit", "https://127.0.0.1:8443"}, {"dev", "https://dev.example"}, {"prod", "https://prod.example"}}},
        {"url_path",
         {{"token", "/api/v1/token"}, {"homeidPostV2", "/api/v2/home"}, {"uploadScene", "/api/v1/scene/upload"},
          {"download", "/api/v1/scripts/download"}}},
        {"download_path", {{"script_path", "/data/taldero/ventora/scripts.tar.gz"}, {"scripts_path", "/data/taldero/ventora"}}},
        {"mid_type", {{"aircon", "[\"6036\", 6037]"}}},
        {"ver", {{"scene", "V1.0.3"}}},
        {"scene_path", {{"scene_path", "/data/taldero/ventora/scene_scripts"}}},
        {"scene_list", {{"scene_list", "[]"}, {"dynamic_scene", "[]"}}},
        {"env_table", {{"refer_zero", "{}"}, {"refer_one", "{}"}}},
        {"env_mid", {{"envfields", "{\"act\":[]}"}}},
    };
}

// Scene 103 is listed as a string and its device as a number, beside numeric 101 and string
// "6036", so both forms reach the controller.
std::map<std::string, std::map<std::string, std::string>> sceneAppConf()
{
    auto conf = defaultAppConf();
    conf["scene_list"] = {{"scene_list", "[101, 102, \"103\"]"}, {"dynamic_scene", "[101, 102]"}};
    conf["scene_id"] = {{"cool", "101"}, {"warm", "102"}, {"fresh", "103"}};
    conf["scene_option"] = {
        {"101", R"({"sceneName":"cool","opt":["heating","cooling"],"device_need":["6036"],"ver":"V1.0.0"})"},
        {"102", R"({"sceneName":"warm","opt":["heating","cooling"],"device_need":["6036"],"ver":"V1.0.0"})"},
        {"103", R"({"sceneName":"fresh","opt":["fresh"],"device_need":[70901],"ver":"V1.0.1"})"},
    };
    conf["scene_need"] = {{"cool", R"({"act":["6036"],"term_logic":0})"},
                          {"warm", R"({"act":["6036"],"term_logic":0})"},
                          {"fresh", R"({"act":[70901],"term_logic":1})"}};
    conf["scene_targets"] = {{"cool", R"({"tagTemp":26})"}, {"warm", R"({"tagTemp":22})"}, {"fresh", R"({"tagPM25":35})"}};
    return conf;
}

// std::map iterates in key order, so sections and keys come out sorted and equal maps give equal
// text, each entry as "key = value".
std::string appConfText(const std::map<std::string, std::map<std::string, std::string>> &conf)
{
    std::string out;
    for (const auto &[section, keys] : conf) {
        out += "[" + section + "]\n";
        for (const auto &[k, v] : keys)
            out += k + " = " + v + "\n";
    }
    return out;
}

// Settings are reloaded, app.conf and host info written, any cached host config forgotten, and
// only then app.conf loaded; the database close delay stays zero for the box's life.
ConfBox::ConfBox(const std::string &hostJsonText, const std::map<std::string, std::map<std::string, std::string>> &conf)
{
    zarn_settings_reload();
    root.write("/data/taldero/ventora/app.conf", appConfText(conf));
    hostJson(hostJsonText);
    hostConfigForget();
    hostConfigLoad(appConfPath(), 0, std::chrono::milliseconds(0));
    MyDatabase::setCloseDelay(std::chrono::milliseconds(0));
}

// Undoes the constructor in reverse order.
ConfBox::~ConfBox()
{
    hostConfigForget();
    MyDatabase::setCloseDelay(std::chrono::milliseconds(1000));
    zarn_settings_reload();
}

void ConfBox::hostJson(const std::string &text)
{
    // Replaced whole, as the host writes it: a reader sees the old text or the new.
    root.write("/data/taldero/data/.zarn_params.json.new", text, 0600);
    // The text first goes to a hidden sibling with mode 0600; a rename within one directory
    // replaces the target in a single step.
    fs::rename(root.at("/data/taldero/data/.zarn_params.json.new"), root.at("/data/taldero/data/zarn_params.json"));
}

// Unlike the constructor, the settings are not reloaded and the host-info file is left as it is.
void ConfBox::appConf(const std::map<std::string, std::map<std::string, std::string>> &conf)
{
    root.write("/data/taldero/ventora/app.conf", appConfText(conf));
    hostConfigForget();
    hostConfigLoad(appConfPath(), 0, std::chrono::milliseconds(0));
}

// A fixed path matching sqlite_own of the default conf; an app.conf naming another path does not
// change it.
std::string ConfBox::database() const { return root.at("/data/taldero/ventora/ventora.db"); }

namespace {

zarn_test::BoxOptions withRedis()
{
    zarn_test::BoxOptions o;
    o.redis = true;
    return o;
}

} // namespace

// Members are built in declaration order, box before conf, and the Lua scripts land once conf's
// root exists.
StoreBox::StoreBox(const std::string &hostJsonText, const std::map<std::string, std::map<std::string, std::string>> &appConf)
    : box(withRedis()), conf(hostJsonText, appConf)
{
    installLuaScripts(conf.root);
}

SceneHome::SceneHome(const std::string &hostJsonText) : StoreBox(hostJsonText, sceneAppConf())
{
    installScenePackage(conf.root);
    // The InitModules temporary lays out the tables after the package files are in place and is
    // gone at the end of the statement.
    InitModules tables(conf.database());
}

std::vector<std::vector<std::string>> SceneHome::query(const std::string &sql, const std::vector<std::string> &values) const
{
    // Each call opens its own connection, which closes when db leaves scope.
    MyDatabase db(conf.database());
    return db.queryMany(sql, values);
}

void SceneHome::exec(const std::string &sql, const std::vector<std::string> &values) const
{
    MyDatabase db(conf.database());
    db.operateOne(sql, values);
}

CloudHome::CloudHome(const std::string &hostJsonText) : SceneHome(hostJsonText)
{
    // The API is started before hostAddress points the controller at it; the destructor clears the
    // address.
    restartCloud();
    hostAddress = "https://127.0.0.1:8443";
}

void CloudHome::restartCloud()
{
    // The old server goes first, so port 8443 is free before the new one binds it.
    cloud_.reset();
    cloud_ = std::make_unique<CloudApi>(conf.root);
}

CloudHome::~CloudHome() { hostAddress.clear(); }

std::string hostJson(const std::string &hostId, int homeId, int active)
{
    // Built by concatenation: hostJson() gives active 1, homeId 4711, mqttUser set to the default
    // host id, and the domain of the sit environment.
    return "{\"active\":" + std::to_string(active) + ",\"homeId\":" + std::to_string(homeId) + ",\"domain\":\"" +
           ventoraDomain("sit") + "\",\"mqttUser\":\"" + hostId +
           "\",\"mqttPsw\":\"907381\",\"randomkey\":\"Kq3vB8mN2xR5tY7w\",\"redisPsw\":\"cueveSwo\"}";
}

void installLuaScripts(const zarn_test::TempRoot &root)
{
    const std::string from = std::string(ZARN_SIM_DIR) + "/ventora/package/ventora/";
    for (const char *name : {"testNew.lua", "test002.lua"})
        root.write(std::string("/data/taldero/ventora/") + name, fileText(from + name));
}

void installScenePackage(const zarn_test::TempRoot &root)
{
    const std::string from = std::string(ZARN_SIM_DIR) + "/ventora/package/ventora/";
    // Mode 0755 lets the start and scene scripts run; the Lua scripts keep the default mode.
    for (const char *name : {"scripts_start.sh", "scene_play.sh", "scene_scripts/cool.sh", "scene_scripts/warm.sh",
                             "scene_scripts/fresh.sh"})
        root.write(std::string("/data/taldero/ventora/") + name, fileText(from + name), 0755);
}

void sceneControl(const zarn_test::TempRoot &root, const std::string &scene, const std::string &order)
{
    const std::string path = "/data/taldero/ventora/scene_control/" + scene;
    // An empty order deletes the control file instead of writing one.
    if (order.empty())
        fs::remove(root.at(path));
    else
        root.write(path, order);
}

std::vector<std::vector<std::string>> sceneRuns(const zarn_test::TempRoot &root)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(fileText(root.at("/data/taldero/logs/ventora_scenes.log")));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        std::string w;
        // Keeps at most the first five whitespace-separated words: a shorter line gives a shorter
        // row, a blank line an empty one, and a missing log no rows.
        for (int i = 0; i < 5 && words >> w; ++i)
            fields.push_back(w);
        out.push_back(fields);
    }
    return out;
}

// The clock starts at the real time of construction and moves only by sleeps or advance().
ManualTime::ManualTime() : now_(VentrelClock::now())
{
    setVentrelTime(
        [this] {
            std::lock_guard<std::mutex> lk(lock_);
            return now_;
        },
        [this](std::chrono::milliseconds d) {
            // A sleep records itself and takes its number and the hook under the lock, runs the
            // hook without the lock so the hook may call advance() or sleeps(), then moves the
            // clock: a first 500 ms sleep calls hook(1) at the old time.
            std::function<void(int)> hook;
            int n = 0;
            {
                std::lock_guard<std::mutex> lk(lock_);
                sleeps_.push_back(d);
                n = static_cast<int>(sleeps_.size());
                hook = hook_;
            }
            if (hook)
                hook(n);
            std::lock_guard<std::mutex> lk(lock_);
            now_ += d;
        });
}

// Null functions hand the controller back its own time.
ManualTime::~ManualTime() { setVentrelTime(nullptr, nullptr); }

void ManualTime::advance(std::chrono::milliseconds d)
{
    std::lock_guard<std::mutex> lk(lock_);
    now_ += d;
}

std::vector<std::chrono::milliseconds> ManualTime::sleeps() const
{
    std::lock_guard<std::mutex> lk(lock_);
    return sleeps_;
}

void ManualTime::clearSleeps()
{
    std::lock_guard<std::mutex> lk(lock_);
    sleeps_.clear();
}

void ManualTime::onSleep(std::function<void(int)> hook)
{
    std::lock_guard<std::mutex> lk(lock_);
    hook_ = std::move(hook);
}

CloudApi::CloudApi(zarn_test::TempRoot &root)
{
    for (const char *v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    EXPECT_TRUE(pki_.ok());
    EXPECT_TRUE(pki_.leaf("api", "IP:127.0.0.1,DNS:localhost"));
    root.write("/etc/zarn/ca.pem", fileText(pki_.ca()));
    root.write("/etc/zarn/settings.json", R"({"ca_file": "/etc/zarn/ca.pem"})");
    // The reload makes the settings read the new ca_file entry.
    zarn_settings_reload();
    zarn_sim::VentoraApiOptions o;
    o.cert = pki_.cert("api");
    o.key = pki_.key("api");
    o.port = 8443;
    api_ = std::make_unique<zarn_sim::VentoraApi>(o);
    EXPECT_TRUE(api_->start());
}

CloudApi::~CloudApi() { api_->stop(); }

std::vector<std::string> CloudApi::uploads(const std::string &path)
{
    std::vector<std::string> out;
    for (const auto &r : api_->requestsTo(path))
        if (r.method == "POST")
            out.push_back(zarn_sim::VentoraApi::openCloudBody(r.body, "Hx4kWe7YbQ2nVs9G"));
    return out;
}

bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // pred runs before the deadline check, so it runs at least once even with a zero timeout.
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string fileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A missing file leaves the stream empty, so the result is ""; binary mode keeps the bytes as
    // stored.
    ss << in.rdbuf();
    return ss.str();
}

} // namespace ventrel_test
