#include "ventrel_testkit.h"

#include "host_info.h"
#include "my_database.h"
#include "zarn_settings.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace ventrel_test {

LogLines::LogLines()
    : logger_(
          LogLevel::INFO,
          [this](const std::string &line) {
              std::lock_guard<std::mutex> lk(lock_);
              lines_.push_back(line);
          },
          false),
      old_(mylogger.exchange(&logger_))
{
}

LogLines::~LogLines() { mylogger = old_; }

std::vector<std::string> LogLines::lines() const
{
    std::lock_guard<std::mutex> lk(lock_);
    return lines_;
}

bool LogLines::contains(const std::string &needle) const { return count(needle) > 0; }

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
    };
}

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

ConfBox::ConfBox(const std::string &hostJsonText, const std::map<std::string, std::map<std::string, std::string>> &conf)
{
    zarn_settings_reload();
    root.write("/data/taldero/ventora/app.conf", appConfText(conf));
    hostJson(hostJsonText);
    hostConfigForget();
    hostConfigLoad(appConfPath(), 0, std::chrono::milliseconds(0));
    MyDatabase::setCloseDelay(std::chrono::milliseconds(0));
}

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
    fs::rename(root.at("/data/taldero/data/.zarn_params.json.new"), root.at("/data/taldero/data/zarn_params.json"));
}

std::string ConfBox::database() const { return root.at("/data/taldero/ventora/ventora.db"); }

namespace {

zarn_test::BoxOptions withRedis()
{
    zarn_test::BoxOptions o;
    o.redis = true;
    return o;
}

} // namespace

StoreBox::StoreBox(const std::string &hostJsonText) : box(withRedis()), conf(hostJsonText)
{
    installLuaScripts(conf.root);
}

std::string hostJson(const std::string &hostId, int homeId, int active)
{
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

bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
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
    ss << in.rdbuf();
    return ss.str();
}

} // namespace ventrel_test
