/*
 * Reads INI text into a flat map keyed "section.key" and keeps one process-wide Config behind
 * config_mutex. hostConfigLoad polls for the file and builds the copy under the lock, so callers
 * racing at start-up load it only once. getMyConfig hands out that pointer afterwards.
 * hostConfigForget moves the old copy into g_forgotten instead of deleting it, so a pointer a
 * reader already holds stays valid.
 */
#include "app_config.h"

#include "my_logger.h"
#include "zarn_path.h"

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char kAppConf[] = "/data/taldero/ventora/app.conf";

// Guards g_config and g_forgotten. g_config stays null until a load succeeds.
std::mutex config_mutex;
Config *g_config = nullptr;
// Copies forgotten by tests stay alive: a reader may still hold one.
std::vector<std::unique_ptr<Config>> g_forgotten;

} // namespace

Config::Config() : Config(appConfPath()) {}

Config::Config(const std::string &filename)
{
    std::ifstream in(filename);
    if (!in)
        throw std::runtime_error("Unable to open file: " + filename);
    parse(in);
}

Config::Config(std::istream &in) { parse(in); }

// An all-blank text gives "". Otherwise the result runs from the first to the last non-blank
// character: "  a b \r" gives "a b".
std::string Config::trim(const std::string &text)
{
    const char *blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Keys before any section header get the empty section, so "x=1" at the top is stored as ".x". A
// repeated key overwrites the earlier value. Only the first '=' splits the line, so "u=a=b" stores
// "a=b". Comments are only whole lines starting with ';' or '#'; a comment after a value stays
// part of it.
void Config::parse(std::istream &in)
{
    std::string section;
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            if (close == std::string::npos)
                throw std::runtime_error("Invalid section header: " + line);
            // Text after ']' is ignored: "[ net ] x" gives section "net", and "[]" gives the empty
            // section.
            section = trim(line.substr(1, close - 1));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error("Invalid line: " + line);
        config_[section + "." + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
}

std::string Config::get(const std::string &section, const std::string &key) const
{
    auto it = config_.find(section + "." + key);
    if (it == config_.end())
        throw std::runtime_error("Option not found: " + section + "." + key);
    return it->second;
}

bool fileExists(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::string appConfPath() { return zarn_path(kAppConf); }

void hostConfigLoad(const std::string &path, int waits, std::chrono::milliseconds pause)
{
    // counter counts the looks already made. With waits 300 there are 301 looks and 300 pauses
    // before the throw. A file that fails to parse is logged and retried like a missing one.
    for (int counter = 0;; ++counter) {
        {
            std::lock_guard<std::mutex> lk(config_mutex);
            // Another caller may have loaded the copy while this one slept.
            if (g_config != nullptr)
                return;
            if (fileExists(path)) {
                try {
                    g_config = new Config(path);
                    VLOGI("配置文件加载成功，myConfig可用");
                    return;
                } catch (const std::exception &e) {
                    VLOGW(std::string("配置文件解析失败，重试: ") + e.what());
                }
            }
        }
        if (counter >= waits)
            throw std::runtime_error("配置文件等待超时，myConfig无法初始化");
        // The pause runs outside the lock, so getMyConfig callers are not held up during the wait.
        std::this_thread::sleep_for(pause);
    }
}

void hostConfigWait() { hostConfigLoad(appConfPath(), 300, std::chrono::milliseconds(1000)); }

Config *getMyConfig()
{
    std::lock_guard<std::mutex> lk(config_mutex);
    if (g_config == nullptr)
        throw std::runtime_error("g_config未初始化，无法获取配置");
    return g_config;
}

// The copy is parked in g_forgotten and never freed, so earlier getMyConfig results stay usable.
void hostConfigForget()
{
    std::lock_guard<std::mutex> lk(config_mutex);
    if (g_config != nullptr)
        g_forgotten.emplace_back(g_config);
    g_config = nullptr;
}
