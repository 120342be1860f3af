// The air scene settings: the INI file app.conf that the update package brings, its reader
// `Config`, and the process-wide loaded copy with its start-up wait. There are no built-in
// defaults: a key the file lacks is an error when it is asked for.
#pragma once

#include <chrono>
#include <istream>
#include <mutex>
#include <string>
#include <unordered_map>

class Config {
public:
    // /data/taldero/ventora/app.conf (under the box root).
    Config();
    explicit Config(const std::string &filename);
    // The same rules over any text (the file readers use it).
    explicit Config(std::istream &in);

    // The value of section.key; std::runtime_error "Option not found: section.key" otherwise.
    std::string get(const std::string &section, const std::string &key) const;
    // Without blanks, tabs, carriage returns and line feeds at both ends.
    static std::string trim(const std::string &text);

private:
    void parse(std::istream &in);
    std::unordered_map<std::string, std::string> config_;
};

// True when the path can be opened for reading (a directory counts too).
bool fileExists(const std::string &path);

// Host path of app.conf.
std::string appConfPath();

// Loads app.conf into the process-wide copy once; waits up to about 300 s (one look per second)
// for a file that is missing or does not parse, then raises
// "配置文件等待超时，myConfig无法初始化". Returns at once when already loaded. (Each program
// names it hostConfigInit: an ordinary function in the controller, a C export in the library.)
void hostConfigWait();
// The same over any file with its own number of waits and pause (tests).
void hostConfigLoad(const std::string &path, int waits, std::chrono::milliseconds pause);
// The loaded copy; raises "g_config未初始化，无法获取配置" before loading. Never null.
Config *getMyConfig();
// Forgets the loaded copy so a test can load another; the old one is kept alive for readers.
void hostConfigForget();
