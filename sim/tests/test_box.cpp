// The simulated box as scripts/box runs it: sim/box/run-inside in namespaces of its own
// (sim/nsrun, here nested in the test's), on one box root, booted three times in a row. The first
// boot runs a build that holds only the files the box lists as those it runs (sim/box/build-files)
// and is stopped as a Ctrl-C on a terminal stops it (SIGINT to its whole process group); the
// second is started by the README's lines for a start in the background, in a checkout without
// var/, gets a factory reset by the configuration key and is stopped by a TERM to the pid that
// the box writes in its pid file, as a service manager would; the third, in factory state and
// bound to the simulated home again, stops by itself when one of its parts ends. An air scene
// opened at "box: up" runs (first and third boot), and no boot opens a pairing window: the box
// the simulated home bound is paired. The simulated app is reached as the README says, through
// scripts/app with the box root. No boot knows an RS-485 device but the three the simulated lines
// carry. Beside them, starts that do not come up: a build that lacks a file of the box, a stop
// while scripts/box sets up or builds, a relative box root taken from where the scripts start,
// the README's start in the background that fails, a box root or a log that cannot be written,
// and the simulated servers that cannot listen.
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include "zarn_json.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarn_test::Child;
using zarn_test::TempRoot;
using zarn_test::count_of;
using zarn_test::file_text;
using zarn_test::sh;

namespace {


// Waits until the file holds the text; false once the time is up or the file holds `unless`.
bool wait_text(const std::string &path, const std::string &text, const std::string &unless,
               std::chrono::seconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const std::string now = file_text(path);
        if (now.find(text) != std::string::npos)
            return true;
        if (now.find(unless) != std::string::npos)
            return false;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// This boot's part of a log: from its last boot line on.
std::string this_boot(const std::string &path)
{
    const std::string text = file_text(path);
    const size_t at = text.rfind("==== box boot ");
    return at == std::string::npos ? text : text.substr(at);
}

// The RS-485 devices the simulated lines carry: the unit at address 5 and the bus gateway at 3 on
// line 1, the air monitor at 9 on line 2, each named by the host id's last 12 characters, the
// line (the top bit) and the address.
std::set<std::string> rs485_devices(const std::string &host)
{
    const std::string p = host.substr(4);
    return {p + "05", p + "03", p + "89"};
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Every RS-485 id of the host that a text names: the host id's last 12 characters and two more
// hexadecimal digits, standing alone.
std::set<std::string> rs485_ids_in(const std::string &text, const std::string &host)
{
    const std::string p = host.substr(4);
    std::set<std::string> ids;
    for (size_t at = text.find(p); at != std::string::npos; at = text.find(p, at + 1)) {
        const size_t end = at + p.size() + 2;
        if ((at == 0 || !hex_digit(text[at - 1])) && end <= text.size() && hex_digit(text[end - 2]) &&
            hex_digit(text[end - 1]) && (end == text.size() || !hex_digit(text[end])))
            ids.insert(text.substr(at, end - at));
    }
    return ids;
}

// The ids of the online lists kestrin's RS-485 side logged in this boot, each as it published it.
std::vector<std::set<std::string>> rs485_online_lists(const std::string &kestrin_log)
{
    std::vector<std::set<std::string>> lists;
    std::istringstream lines(kestrin_log);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find("(all_dev_online_and_offline_query:");
        const size_t list = line.find("): online:[");
        if (at == std::string::npos || list == std::string::npos)
            continue;
        zarn_json_ptr ids(cJSON_Parse(line.c_str() + list + 10));
        std::set<std::string> set;
        const cJSON *id;
        cJSON_ArrayForEach(id, ids.get()) if (cJSON_IsString(id)) set.insert(id->valuestring);
        lists.push_back(std::move(set));
    }
    return lists;
}

std::string joined(const std::set<std::string> &ids)
{
    std::string out;
    for (const auto &id : ids)
        out += (out.empty() ? "" : " ") + id;
    return out;
}

// kestrin names no RS-485 device but the three of the lines (nothing it added, listed, polled or
// published), and corvel misses none in its device list: no other id, and none of the three once
// its record has reached corvel (the box announces the records a few seconds after it starts
// kestrin, which may publish a status first). With search, first waits, on kestrin's log, until
// kestrin has searched both lines whole at both speeds: its discovery publishes the online list
// with the third device once its last search, for air monitors on line 2, has run.
void expect_only_the_rs485_devices(const std::string &log, const std::string &host, bool search)
{
    const std::set<std::string> three = rs485_devices(host);
    if (search) {
        auto all_three_online = [&] {
            for (const auto &listed : rs485_online_lists(this_boot(log + "/kestrin.log")))
                if (std::includes(listed.begin(), listed.end(), three.begin(), three.end()))
                    return true;
            return false;
        };
        const auto end = std::chrono::steady_clock::now() + 180s;
        while (!all_three_online() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(all_three_online()) << "kestrin's search of both lines did not list " << joined(three) << ":\n"
                                        << this_boot(log + "/kestrin.log").substr(0, 20000);
    }
    std::set<std::string> others;
    for (const auto &id : rs485_ids_in(this_boot(log + "/kestrin.log"), host))
        if (three.count(id) == 0)
            others.insert(id);
    EXPECT_EQ(joined(others), "") << "kestrin named RS-485 devices that the lines do not carry";

    const std::string missing = "' does not exist in the list!";
    std::set<std::string> recorded, missed;
    std::istringstream lines(this_boot(log + "/corvel.log"));
    std::string line;
    while (std::getline(lines, line)) {
        for (const auto &id : three)
            if (line.find("topic :[ devInfoHttp/" + host + "/" + id + " ]") != std::string::npos)
                recorded.insert(id);
        const size_t end = line.find(missing);
        const size_t start = end == std::string::npos || end == 0 ? std::string::npos : line.rfind('\'', end - 1);
        if (start == std::string::npos)
            continue;
        const std::string id = line.substr(start + 1, end - start - 1);
        if (!rs485_ids_in(id, host).empty() && (three.count(id) == 0 || recorded.count(id) != 0))
            missed.insert(id);
    }
    EXPECT_EQ(joined(missed), "") << "corvel was told of RS-485 devices it does not list";
}

// scripts/app of this checkout against the box on root, with this build's app.
std::string app(const TempRoot &root, const std::string &args, int *status = nullptr)
{
    return sh("ZARN_BOX_ROOT=" + root.path() + " ZARN_BUILD_DIR=" ZARN_BUILD_DIR " " ZARN_SIM_DIR "/../scripts/app " +
                  args + " 2>&1",
              status);
}

// scripts/app bus on the box of root, printing into out; true once it watches.
bool bus_watching(const TempRoot &root, const std::string &filter, const std::string &out, Child *watcher)
{
    *watcher = Child({"/bin/sh", "-c",
                      "exec env ZARN_BOX_ROOT=" + root.path() + " ZARN_BUILD_DIR=" ZARN_BUILD_DIR " " ZARN_SIM_DIR
                      "/../scripts/app bus '" + filter + "'"},
                     out);
    return wait_text(out, "watching the local bus", "zarn_sim_app:", 30s);
}

// The README's user timer for the first unit, as scripts/app sends it (waiting for the answer
// longer than a person would: a loaded machine slows the box's first minute).
const char kTimer[] = "--timeout 30000 send a4c1380a0b0100 '{\"t\":\"AddTiming\",\"mac\":\"a4c1380a0b0100\",\"timeid\":1,\"mday\":127,"
                      "\"hour\":7,\"min\":0,\"action\":{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]},\"enable\":1}'";

// The statuses the bus watcher printed for a device, in order, each as its names and values
// ("cols"/"dat" of the inner JSON).
std::vector<std::map<std::string, std::string>> statuses_of(const std::string &printed, const std::string &dev)
{
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream lines(printed);
    std::string line;
    const std::string topic = "/" + dev + " (key ";
    while (std::getline(lines, line)) {
        const size_t at = line.find(topic);
        const size_t json = line.find("): {");
        if (line.find(" bus /jsonStatus/") == std::string::npos || at == std::string::npos || json == std::string::npos)
            continue;
        zarn_json_ptr inner(cJSON_Parse(line.c_str() + json + 3));
        const cJSON *cols = cJSON_GetObjectItem(inner.get(), "cols");
        const cJSON *dat = cJSON_GetObjectItem(inner.get(), "dat");
        std::map<std::string, std::string> status;
        for (int i = 0; i < cJSON_GetArraySize(cols); ++i)
            if (const char *name = cJSON_GetStringValue(cJSON_GetArrayItem(cols, i)))
                status[name] = zarn_json_print(cJSON_GetArrayItem(dat, i));
        out.push_back(std::move(status));
    }
    return out;
}

// The mesh component's lines of corvel's log (the last 20000 characters, each line cut to 200),
// for a failure's message.
std::string mesh_lines(const std::string &path)
{
    std::istringstream in(file_text(path));
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("FASTCON") != std::string::npos)
            out += line.substr(0, 200) + "\n";
    return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
}

std::string member(const std::string &json, const std::string &key)
{
    std::vector<std::string> m;
    return zarn_test::re_search(json, "\"" + key + "\":\\s*\"([^\"]*)\"", &m) ? m[1] : std::string();
}

// The box's own lines of what it printed (corvel's log is shown between them), for a failure's
// message.
std::string box_lines(const std::string &out)
{
    std::istringstream in(file_text(out));
    std::string line, lines;
    while (std::getline(in, line))
        if (line.rfind("box: ", 0) == 0)
            lines += line + "\n";
    return lines;
}

// The topics of the retained messages in a broker's store, as a broker started on a copy of it
// hands them to a new subscriber of "#" (before the subscriber's own message that follows).
std::vector<std::string> retained_topics(const TempRoot &root, const std::string &store)
{
    const std::string dir = root.at("/var/store-check");
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(store, dir + "/mosquitto.db");
    { std::ofstream(dir + "/mosquitto.conf") << "user root\nlistener 1883 127.0.0.1\nallow_anonymous true\npersistence true\n"
                                                 "persistence_location " << dir << "/\npersistence_file mosquitto.db\n"; }
    Child broker({"mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/mosquitto.out");
    std::vector<std::string> topics;
    if (!zarn_test::wait_port(1883)) {
        ADD_FAILURE() << "no broker on the store: " << file_text(dir + "/mosquitto.out");
        return topics;
    }
    zarn_test::TestMqtt client("tcp://127.0.0.1:1883", "store-check");
    if (!client.connect("", "") || !client.subscribe("#", 1) || !client.publish("store-check/end", "end", 1)) {
        ADD_FAILURE() << "no client on the store's broker";
        return topics;
    }
    while (auto m = client.wait(10s)) {
        if (m->topic == "store-check/end")
            return topics;
        if (m->retained)
            topics.push_back(m->topic);
    }
    ADD_FAILURE() << "the subscriber's own message did not come back";
    return topics;
}

size_t count_prefixed(const std::vector<std::string> &topics, const std::string &prefix)
{
    return static_cast<size_t>(std::count_if(topics.begin(), topics.end(),
                                             [&](const std::string &t) { return t.rfind(prefix, 0) == 0; }));
}

// The keys of a pattern in the data of the box's Redis, as a redis-server started on a copy of
// its append-only files reads them.
std::string redis_keys(const TempRoot &root, const std::string &pattern)
{
    fs::remove_all(root.at("/var/redis-check"));
    fs::create_directories(root.at("/var/redis-check"));
    fs::copy(root.at("/data/taldero/data/appendonlydir"), root.at("/var/redis-check/appendonlydir"),
             fs::copy_options::recursive);
    zarn_test::RedisOptions opt;
    opt.config_dir = "/var/redis-check-conf";
    opt.dir = "/var/redis-check";
    opt.appendfilename = "host.aof";
    zarn_test::Redis redis(root, opt);
    redis.start();
    std::string keys = redis.cli("--raw KEYS '" + pattern + "'");
    while (!keys.empty() && (keys.back() == '\n' || keys.back() == ' '))
        keys.pop_back();
    return keys;
}

// Every process this test can see: its pid and its command line (arguments joined by blanks).
std::vector<std::pair<pid_t, std::string>> processes()
{
    std::vector<std::pair<pid_t, std::string>> out;
    DIR *d = opendir("/proc");
    while (d != nullptr) {
        const dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string cmd = file_text(std::string("/proc/") + e->d_name + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        out.emplace_back(static_cast<pid_t>(std::atol(e->d_name)), std::move(cmd));
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

// The pid (as this test sees it) of a process whose command line holds the text, or -1.
pid_t pid_holding(const std::string &text)
{
    for (const auto &[pid, cmd] : processes())
        if (cmd.find(text) != std::string::npos)
            return pid;
    return -1;
}

// Command lines of every process this test can see that holds the text.
std::vector<std::string> command_lines_holding(const std::string &text)
{
    std::vector<std::string> out;
    for (const auto &[pid, cmd] : processes())
        if (cmd.find(text) != std::string::npos)
            out.push_back(cmd);
    return out;
}

// The README's lines that start the box in the background and wait until it is up: its code
// block that begins by counting the lines of var/box.log, each line without its indent.
std::string readme_background_start()
{
    std::istringstream in(file_text(ZARN_SIM_DIR "/../README.md"));
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line.rfind("    n=$(cat var/box.log", 0) == 0)
            inside = true;
        if (inside && line.rfind("    ", 0) != 0)
            break;
        if (inside)
            block += line.substr(4) + "\n";
    }
    return block;
}

// Lines of a log that hold its boot line somewhere else than at their start.
std::string boot_lines_inside_lines(const std::string &text)
{
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("==== box boot ") != std::string::npos && line.rfind("==== box boot ", 0) != 0)
            out += line.substr(0, 200) + "\n";
    return out;
}

// The scene opened at "box: up", as the README's example has it, runs: its process is up and
// ventrel's scene system sees it running, not only "sent".
void expect_scene_runs_when_opened_at_up(const TempRoot &root, const std::string &host, const char *scene,
                                         const char *name_room)
{
    const std::string log = root.at("/var/log");
    const std::string room = std::string(name_room).substr(std::string(name_room).find('_') + 1);
    int status = -1;
    const std::string opened = app(root, std::string("scene-open ") + scene + " " + room, &status);
    EXPECT_EQ(status, 0) << opened;
    EXPECT_NE(opened.find(" sent airManageDevice/" + host + ": {\"sceneId\":" + scene + ",\"roomStatus\":{\"roomId\":" +
                          room + ",\"status\":1}}"),
              std::string::npos)
        << opened;
    const std::string ventrel = log + "/ventrel.log";
    const std::string scenes = log + "/ventora_scenes.log";
    std::string script = name_room;
    script[script.find('_')] = ' ';
    auto running = [&] {
        return this_boot(ventrel).find(std::string("sceneSystem: Scene ") + name_room + " is running") !=
                   std::string::npos &&
               zarn_test::re_search(this_boot(scenes), "\n" + script + " 1 [0-9]+ running");
    };
    const auto ran = std::chrono::steady_clock::now() + 60s;
    while (!running() && std::chrono::steady_clock::now() < ran)
        std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(running()) << this_boot(scenes) << this_boot(ventrel);
    EXPECT_EQ(this_boot(ventrel).find("NO ADDRESS INFO"), std::string::npos) << this_boot(ventrel);
}

// The files of the build that the box runs or installs, as sim/box/build-files lists them.
std::vector<std::string> box_build_files()
{
    std::vector<std::string> files;
    std::istringstream in(file_text(ZARN_SIM_DIR "/box/build-files"));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            files.push_back(line);
    return files;
}

// A build folder that holds the listed files of this build (as links to them) and nothing
// else, less the one named by without.
std::string listed_build(const std::string &dir, const std::string &without = "")
{
    fs::remove_all(dir);
    for (const auto &file : box_build_files()) {
        if (file == without)
            continue;
        fs::create_directories(fs::path(dir + "/" + file).parent_path());
        fs::create_symlink(ZARN_BUILD_DIR "/" + file, dir + "/" + file);
    }
    return dir;
}

// The last of the box's own lines that end a start ("box: up", "box: started", "box: stopped").
std::string last_box_line(const std::string &text)
{
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line))
        if (zarn_test::re_search(line, "^box: (up|started|stopped)"))
            last = line;
    return last;
}

// A checkout without var/ that leads to this one's scripts and sim, as a fresh clone has them.
std::string fresh_clone(const std::string &dir)
{
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::create_directory_symlink(ZARN_SIM_DIR "/../scripts", dir + "/scripts");
    fs::create_directory_symlink(ZARN_SIM_DIR, dir + "/sim");
    return dir;
}

// A folder bound read-only onto itself, for the life of the object, in the test's own mount
// namespace (sim/nsrun's, private): an earlier box root mounted read-only. The real mount, by its
// path: sim/bin's recording stub may come first on PATH.
class ReadOnlyBind {
public:
    explicit ReadOnlyBind(const std::string &dir) : dir_(dir)
    {
        said_ = sh("/bin/mount --bind " + dir + " " + dir + " 2>&1 && /bin/mount -o remount,bind,ro " + dir + " 2>&1",
                   &status_);
    }
    ~ReadOnlyBind() { sh("/bin/umount " + dir_ + " 2>/dev/null"); }
    ReadOnlyBind(const ReadOnlyBind &) = delete;
    ReadOnlyBind &operator=(const ReadOnlyBind &) = delete;
    bool made() const { return status_ == 0; }
    const std::string &said() const { return said_; }

private:
    std::string dir_, said_;
    int status_ = -1;
};

// A port taken by a socket of this test for the life of the object, without SO_REUSEADDR, so
// that a server's own bind fails: TCP on 127.0.0.1 (listening), UDP on every address.
class TakenPort {
public:
    TakenPort(int type, int port) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(type == SOCK_STREAM ? INADDR_LOOPBACK : INADDR_ANY);
        taken_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                 (type != SOCK_STREAM || listen(fd_, 1) == 0);
    }
    ~TakenPort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    TakenPort(const TakenPort &) = delete;
    TakenPort &operator=(const TakenPort &) = delete;
    bool taken() const { return taken_; }

private:
    int fd_;
    bool taken_ = false;
};

} // namespace

TEST(Box, BootsKeepLogsTimersAndStoresUntilAFactoryResetLeavesNoneAndStopCleanly)
{
    ZARN_REQUIRE_NS();
    TempRoot root;
    const std::string log = root.at("/var/log");
    // The app's usage, once and with status 0, whether a box runs or not.
    auto usage_once = [&] {
        int st = -1;
        const std::string said = app(root, "--help", &st);
        EXPECT_EQ(st, 0) << said;
        EXPECT_EQ(count_of(said, "usage: scripts/app"), 1u) << said;
    };
    usage_once();
    // Each boot stops the brokers and Redis once; the factory reset of the second stops the box's
    // broker and Redis once more.
    const size_t box_service_stops[] = {0, 1, 3, 4};
    for (int boot = 1; boot <= 3; ++boot) {
        SCOPED_TRACE("boot " + std::to_string(boot));
        // The second boot starts as the README has a newcomer start it in the background, in a
        // checkout that has no var/ yet (here one that leads to this one's scripts and sim, with
        // this build and this box root), and waits as the README does; the others are started
        // as scripts/box starts the box once it is built.
        const bool readme = boot == 2;
        const std::string clone = root.at("/clone");
        std::string out = root.at("/box-" + std::to_string(boot) + ".out");
        const std::string pidfile = root.at("/run/box.pid");
        fs::create_directories(root.at("/run"));
        fs::remove(pidfile);
        Child box;
        if (readme) {
            fresh_clone(clone);
            const std::string lines = readme_background_start();
            ASSERT_NE(lines.find("scripts/box --log var/box.log &\n"), std::string::npos) << lines;
            box = Child({"/bin/bash", "-c",
                         "cd " + clone + " && export ZARN_BOX_ROOT=" + root.path() + " ZARN_BUILD_DIR=" ZARN_BUILD_DIR +
                             " && {\n" + lines + "} > " + root.at("/readme-wait.out") +
                             " 2>&1; echo \"wait status $?\" >> " + root.at("/readme-wait.out") + "; wait"},
                        root.at("/readme-shell.out"));
            out = clone + "/var/box.log";
            ASSERT_TRUE(wait_text(root.at("/readme-wait.out"), "wait status ", "\x01", 300s))
                << file_text(root.at("/readme-wait.out")) << file_text(out);
            EXPECT_TRUE(zarn_test::re_search(file_text(root.at("/readme-wait.out")), "^box: up; .*\nwait status 0\n$"))
                << file_text(root.at("/readme-wait.out")) << box_lines(out);
        } else {
            // The first boot runs a build that holds the files the box lists as the ones it runs
            // and nothing else: every other file of the build that it would use is missing then.
            const std::string build = boot == 1 ? listed_build(root.at("/listed-build")) : ZARN_BUILD_DIR;
            setenv("ZARN_NS_PIDFILE", pidfile.c_str(), 1);
            box = Child({ZARN_SIM_DIR "/nsrun", ZARN_SIM_DIR "/box/run-inside", build}, out, true);
            unsetenv("ZARN_NS_PIDFILE");
        }
        // Up, or given up on: "box: stopped", or "box: started, but ..." (not up).
        ASSERT_TRUE(wait_text(out, "box: up", "box: st", 300s)) << file_text(out) << file_text(log + "/corvel.log");
        const pid_t inside = static_cast<pid_t>(std::atol(file_text(pidfile).c_str()));
        ASSERT_GT(inside, 0) << file_text(pidfile);
        const std::string in_box = "nsenter -t " + std::to_string(inside) + " -n ";
        // The host id this boot's programs read at their start.
        const std::string host = root.read("/data/taldero/data/MACFile.config").substr(0, 16);
        ASSERT_EQ(host.size(), 16u);
        // The box's own lines begin lines of their own, whatever corvel's log shown before them;
        // the command it offers names the box root it runs on (not the checkout's own).
        EXPECT_TRUE(zarn_test::re_search(file_text(out), "(^|\n)box: up; in another terminal try: ZARN_BOX_ROOT=" +
                                                             root.path() + " scripts/app send "))
            << file_text(out);
        // The air scene API says where it serves once it listens.
        EXPECT_NE(this_boot(log + "/ventora-api.out").find("\nventora api: https://127.0.0.1:8444\n"), std::string::npos)
            << this_boot(log + "/ventora-api.out");
        // At "box: up" ventrel listens: a scene the cloud opens then runs. The first boot opens
        // one scene, the third (in factory state, bound to the simulated home again) another.
        if (boot == 1)
            expect_scene_runs_when_opened_at_up(root, host, "102", "warm_1002");
        if (boot == 3)
            expect_scene_runs_when_opened_at_up(root, host, "101", "cool_1001");

        // Redis asks for the password corvel keeps, from the first boot on.
        const std::string redis_psw = member(root.read("/data/taldero/data/zarn_params.json"), "redisPsw");
        ASSERT_EQ(redis_psw.size(), 32u);
        EXPECT_NE(sh(in_box + "redis-cli -p 6379 ping 2>&1").find("NOAUTH"), std::string::npos);
        EXPECT_EQ(sh("REDISCLI_AUTH=" + redis_psw + " " + in_box + "redis-cli -p 6379 ping 2>&1"), "PONG\n");

        // A scene script's call through the library the box installs reaches the box's broker.
        if (boot == 1) {
            const std::string said = sh(in_box + ZARN_BUILD_DIR "/sim/ventora/zarn_sim_scene_probe --linger 2000 pub "
                                                 "/ventora/scene/probe '{\"t\":\"probe\"}' '' host 2>&1");
            EXPECT_NE(said.find("probe: sent"), std::string::npos) << said;
            EXPECT_TRUE(wait_text(log + "/mosquitto.log", "'/ventora/scene/probe'", "\x01", 20s));
            EXPECT_TRUE(zarn_test::re_search(file_text(log + "/mosquitto.log"), "Received PUBLISH from ventora-scene-[A-Za-z0-9]{4} .*'/ventora/scene/probe'"))
                << said;
            // A text that does not decrypt comes back as it was given: the library's lines, the
            // last its failure line, stand together right above the probe's own line.
            int decrypted = -1;
            const std::string failed =
                sh(in_box + ZARN_BUILD_DIR "/sim/ventora/zarn_sim_scene_probe decrypt host hello 2>&1", &decrypted);
            EXPECT_EQ(decrypted, 0) << failed;
            EXPECT_TRUE(zarn_test::re_search(failed, "\\]: decrypt is fail!\nprobe: hello\n$")) << failed;
            EXPECT_EQ(failed.find("\n\n"), std::string::npos) << failed;
        }

        // A second start while the box runs says so at once, before it sets anything up.
        int status = -1;
        const std::string again = sh("ZARN_BOX_ROOT=" + root.path() + " " ZARN_SIM_DIR "/../scripts/box 2>&1", &status);
        EXPECT_EQ(status, 2) << again;
        EXPECT_NE(again.find("box: already running"), std::string::npos) << again;
        EXPECT_NE(again.find("kill -TERM $(cat " + root.path() + "/run/box.pid)"), std::string::npos) << again;
        EXPECT_EQ(again.find("cmake"), std::string::npos) << again;

        // The README's background start, twice more while this box runs: each is refused at once
        // with a line that names the stop command, and the running box's log stays whole.
        if (readme) {
            const std::string clone = root.at("/clone");
            const std::string lines = readme_background_start();
            for (int again_n = 1; again_n <= 2; ++again_n) {
                SCOPED_TRACE("background start again " + std::to_string(again_n));
                const size_t before = file_text(out).size();
                const std::string said = sh("cd " + clone + " && export ZARN_BOX_ROOT=" + root.path() +
                                            " ZARN_BUILD_DIR=" ZARN_BUILD_DIR " && { " + lines +
                                            "} 2>&1; echo \"wait status $?\"");
                const size_t refusal = said.find("box: already running (or starting) as process ");
                ASSERT_NE(refusal, std::string::npos) << said;
                EXPECT_NE(said.substr(refusal, said.find('\n', refusal) - refusal)
                              .find("; stop it first: kill -TERM $(cat " + root.path() + "/run/box.pid)"),
                          std::string::npos)
                    << said;
                EXPECT_NE(said.find("box: no box line in var/box.log from this start"), std::string::npos) << said;
                EXPECT_NE(said.find("\nwait status 1\n"), std::string::npos) << said;
                const std::string kept = file_text(out);
                EXPECT_GE(kept.size(), before);
                EXPECT_EQ(kept.find('\0'), std::string::npos) << "NUL bytes in the running box's log";
                EXPECT_TRUE(zarn_test::re_search(kept, "(^|\n)box: up; in another terminal try: ")) << kept.substr(0, 2000);
            }
        }

        // The user timer of the first boot comes back with the broker's store: the same id is
        // refused in the second. The host takes the retained list as its event layer subscribes.
        if (boot == 2) {
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (this_boot(log + "/corvel.log").find("topic :[ TimerInfo/") == std::string::npos &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(200ms);
            ASSERT_NE(this_boot(log + "/corvel.log").find("topic :[ TimerInfo/"), std::string::npos)
                << "no retained timer list";
        }
        // After the factory reset the timer of the earlier boots is gone with the broker's store.
        const std::string timer = app(root, kTimer, &status);
        EXPECT_EQ(status, 0) << timer;
        EXPECT_NE(timer.find(boot == 2 ? R"("t":"tres","r":501,"timeid":1)" : R"("t":"tres","r":200,"timeid":1)"),
                  std::string::npos)
            << timer;

        if (boot == 1) {
            usage_once();
            // The LAN sub-device by the README's command alone: the app holds its key.
            const std::string lan =
                app(root, R"(--timeout 30000 send a1b2c3d4e5f6 '{"t":"cmd","sub":"a1b2c3d4e5f6","opt":["Pow"],"p":[1]}')",
                    &status);
            EXPECT_EQ(status, 0) << lan;
            EXPECT_NE(lan.find(R"((key device): {"t":"res","r":200,"sub":"a1b2c3d4e5f6")"), std::string::npos) << lan;
            // Arguments are checked before anything is connected; a device the box does not know
            // has nothing to watch.
            EXPECT_NE(app(root, "watch", &status).find("usage: scripts/app"), std::string::npos);
            EXPECT_EQ(status, 2);
            EXPECT_NE(app(root, "watch 0123456789ab", &status).find("the box knows no device 0123456789ab"),
                      std::string::npos);
            EXPECT_EQ(status, 2);
            // Only the command pair speaks from the home network: a bus watcher of a topic named
            // "pair" reaches the box's broker as any other does.
            const std::string pair_topic = app(root, "--count 1 --timeout 2000 bus pair", &status);
            EXPECT_NE(pair_topic.find(" watching the local bus pair"), std::string::npos) << pair_topic;

            // The panel's all-on key: the lights run the scene and report; what the host published
            // for them first (its prediction) agrees with their own reports. The mesh component
            // knows the devices once it has taken the panel, the last record, into its table.
            ASSERT_TRUE(wait_text(log + "/corvel.log", "refresh device mac      = a4c1380a0b08", "\x01", 60s))
                << mesh_lines(log + "/corvel.log");
            const std::string bus = root.at("/bus.out");
            Child watcher;
            ASSERT_TRUE(bus_watching(root, "/jsonStatus/#", bus, &watcher)) << file_text(bus);
            { std::ofstream(root.at("/run/radio.ctl")) << "press 1\n"; }
            auto reported = [&](const char *light) {
                for (const auto &st : statuses_of(file_text(bus), light))
                    if (st.count("Lum") != 0)
                        return true;
                return false;
            };
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (!(reported("a4c1380a0b05") && reported("a4c1380a0b06")) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(200ms);
            ASSERT_TRUE(wait_text(bus, "a4c1380a0b0802 (key", "\x01", 30s))
                << file_text(bus) << file_text(log + "/radio.log") << mesh_lines(log + "/corvel.log");
            watcher.stop();
            const std::string printed = file_text(bus);
            for (const char *light : {"a4c1380a0b05", "a4c1380a0b06"}) {
                SCOPED_TRACE(light);
                const auto seen = statuses_of(printed, light);
                ASSERT_GE(seen.size(), 2u) << printed;
                EXPECT_EQ(seen.front().at("Pow"), "1") << printed; // the prediction, first
                const auto &own = seen.back();                      // the light's own report
                ASSERT_EQ(own.count("Lum"), 1u) << printed;
                for (const auto &[name, value] : seen.front())
                    EXPECT_EQ(own.count(name) != 0 ? own.at(name) : "(none)", value) << name << "\n" << printed;
            }
            // Each key of the panel keeps its own index in what the host stored, as the cloud
            // gets it.
            const std::string listed = app(root, "--timeout 30000 list", &status);
            for (const char *key : {"00", "01", "02"}) {
                const std::string stored = std::string("device a4c1380a0b08") + key +
                                        R"( online stored=\{"cols":\["Sw1","Sw2","Sw3","num","currentIndex"\],)"
                                        R"("dat":\[1,1,1,3,)" + std::to_string(key[1] - '0' + 1) + R"(\]\})";
                EXPECT_TRUE(zarn_test::re_search(listed, stored)) << key << "\n" << listed;
            }
        }

        // The cloud broker's password is in files only, on no command line.
        const std::string cloud_psw = root.read("/var/cloud/password");
        ASSERT_FALSE(cloud_psw.empty());
        EXPECT_TRUE(command_lines_holding(cloud_psw).empty());

        // The pid file names the box's first process as this test sees it: in the box's network
        // namespace, with the box's root, the variable gone from what it passes on.
        const std::string environ_text = file_text("/proc/" + std::to_string(inside) + "/environ");
        EXPECT_NE(environ_text.find("ZARN_ROOT=" + root.path()), std::string::npos);
        EXPECT_EQ(environ_text.find("ZARN_NS_PIDFILE="), std::string::npos);
        if (!readme) {
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(inside) + "/ns/net"),
                      fs::read_symlink("/proc/" + std::to_string(box.pid()) + "/ns/net"));
        }

        // The box the simulated home bound is paired: it stores the home's network key (the
        // cloud's, the same again after the factory reset), tells the bus it is matched, and
        // opens no pairing window at its start, at the first boot as at the later ones.
        {
            const std::string gnetkey = root.read("/var/cloud/gnetkey");
            EXPECT_TRUE(zarn_test::re_match(gnetkey, "[0-9a-f]{8}\n")) << gnetkey;
            EXPECT_EQ(member(root.read("/data/taldero/data/zarn_params.json"), "Gnetkey"), gnetkey.substr(0, 8));
            const std::string corvel = this_boot(log + "/corvel.log");
            EXPECT_NE(corvel.find("[evn_host_match_status_sync]"), std::string::npos);
            EXPECT_EQ(corvel.find("match status 0"), std::string::npos);
            EXPECT_EQ(corvel.find("matching_timeout_timer"), std::string::npos);
        }

        // The mini program's pairing by scripts/app pair, from the home network: with a network
        // key that is not the home's and no pairing window, no answer; with the home's and no
        // window, an answer with the host's key that no window took, which the app says, with how
        // to open one, and counts as a failure; once the key at the box has opened the window, the
        // host's answer carries its key, the host says it paired, and the file channel serves the
        // mini program.
        if (boot == 1) {
            const std::string home = root.read("/var/cloud/home.json");
            ASSERT_NE(member(home, "Gnetkey"), "") << home;
            { std::ofstream(root.at("/var/cloud/home.json")) << R"({"Gnetkey":"0badc0de","GnetID":1})" << "\n"; }
            const std::string refused = app(root, "pair", &status);
            { std::ofstream(root.at("/var/cloud/home.json")) << home; }
            EXPECT_EQ(status, 1) << refused;
            // The network key shows masked, as the host's log lines show it.
            EXPECT_NE(refused.find(" sent udp 192.0.2.10:5000 from miniApp (key default): "
                                   R"({"t":"UBind","Gnetkey":"********","GnetID":1})"),
                      std::string::npos)
                << refused;
            EXPECT_EQ(refused.find("0badc0de"), std::string::npos) << refused;
            EXPECT_NE(refused.find(" no answer within 5000 ms"), std::string::npos) << refused;
            EXPECT_EQ(refused.find("file channel"), std::string::npos) << refused;

            const std::string outside = app(root, "pair", &status);
            EXPECT_EQ(status, 1) << outside;
            EXPECT_NE(outside.find(" answer udp 192.0.2.10:5000 (key default): {\"t\":\"UBindok\""), std::string::npos)
                << outside;
            EXPECT_NE(outside.find(" pair: no pairing window took the bind: the host's key came back"), std::string::npos)
                << outside;
            EXPECT_NE(outside.find("zarn_sim_key " + root.path() + "/dev/input/event0 click 6"), std::string::npos)
                << outside;
            EXPECT_EQ(outside.find(" pair: paired"), std::string::npos) << outside;

            const std::string pressed =
                sh(ZARN_BUILD_DIR "/sim/key/zarn_sim_key " + root.at("/dev/input/event0") + " click 6 2>&1", &status);
            ASSERT_EQ(status, 0) << pressed;
            ASSERT_TRUE(wait_text(log + "/corvel.log", "matching_timeout_timer", "\x01", 30s)) << "no pairing window";
            const std::string paired = app(root, "pair", &status);
            EXPECT_EQ(status, 0) << paired;
            const std::string random_key = member(root.read("/data/taldero/data/zarn_params.json"), "randomkey");
            EXPECT_NE(paired.find(" answer udp 192.0.2.10:5000 (key default): {\"t\":\"UBindok\""), std::string::npos) << paired;
            // The host's key and the home's network key show masked; the status line says that
            // the host random key came back.
            ASSERT_EQ(random_key.size(), 16u);
            EXPECT_NE(paired.find("\"key\":\"********\""), std::string::npos) << paired;
            EXPECT_EQ(paired.find(random_key), std::string::npos) << paired;
            EXPECT_EQ(paired.find(member(home, "Gnetkey")), std::string::npos) << paired;
            EXPECT_NE(paired.find(" pair: paired in a pairing window: the host's key came back (\"key\", the host random "
                                  "key) and the host says \"matching\" \"success\" on \"/host\""),
                      std::string::npos)
                << paired;
            EXPECT_NE(paired.find(" file channel 192.0.2.10:13140 serves the mini program: {\"t\":\"configStatusAck\"}"),
                      std::string::npos)
                << paired;
        }

        if (boot == 2) {
            // A watcher of the box's bus, which the reset's new local login cuts off.
            const std::string bus = root.at("/bus-reset.out");
            Child watcher;
            ASSERT_TRUE(bus_watching(root, "/host", bus, &watcher)) << file_text(bus);
            // The 10 s hold of the configuration key: the factory reset stops the broker and
            // Redis, removes their stores and starts them again with the new passwords, then the
            // reboot (its stub records it).
            const std::string held =
                sh(ZARN_BUILD_DIR "/sim/key/zarn_sim_key " + root.at("/dev/input/event0") + " hold 12 2>&1", &status);
            ASSERT_EQ(status, 0) << held;
            ASSERT_TRUE(wait_text(root.at("/var/commands.log"), "\nreboot\n", "\x01", 120s))
                << file_text(root.at("/var/commands.log"));
            for (const char *line : {"box: mosquitto stopped (systemctl stop mosquitto)", "box: redis stopped (systemctl stop redis)",
                                     "box: mosquitto started (systemctl restart mosquitto)",
                                     "box: redis started (systemctl restart redis)"})
                EXPECT_NE(file_text(out).find(line), std::string::npos) << line << "\n" << box_lines(out);
            // The bus watcher says why it ended, and that it must be started again.
            EXPECT_TRUE(wait_text(bus, "the box's local login changed (a factory reset makes a new one); start "
                                       "scripts/app bus again", "\x01", 60s))
                << file_text(bus);
            EXPECT_NE(watcher.wait_exit(10s), -1);
            // The box says that the reboot is a restart of scripts/box, and how to stop it.
            ASSERT_TRUE(wait_text(out, "\nbox: the host asked for a reboot", "\x01", 30s)) << box_lines(out);
            EXPECT_NE(box_lines(out).find("restarting scripts/box is the reboot: Ctrl-C (or kill -TERM $(cat " +
                                          root.path() + "/run/box.pid)), then scripts/box again"),
                      std::string::npos)
                << box_lines(out);
        }

        // The RS-485 devices, last, when the box has been up longest. The first boot waits for
        // kestrin's search of both lines (its discovery spends over a minute on silent addresses);
        // the later ones, up for less time, check what kestrin had found by then.
        expect_only_the_rs485_devices(log, host, boot == 1);

        if (boot == 1) {
            box.signal_group(SIGINT);
        } else if (boot == 2) {
            ASSERT_EQ(kill(inside, SIGTERM), 0);
        } else {
            // A part of the box that ends stops it, with a line that names it, its status and its log.
            const pid_t scene = pid_holding(ZARN_BUILD_DIR "/sim/scene/zarn_sim_scene --root " + root.path());
            ASSERT_GT(scene, 0);
            ASSERT_EQ(kill(scene, SIGKILL), 0);
        }
        const int stopped = box.wait_exit(60s);
        ASSERT_NE(stopped, -1) << "the box did not stop: " << file_text(out);
        // The box's last line says why it stopped: asked to, or which part ended.
        EXPECT_EQ(last_box_line(file_text(out)).rfind(boot == 3 ? "box: stopped: scene engine (process " : "box: stopped (asked to stop)", 0),
                  0u)
            << box_lines(out);
        if (boot == 3) {
            const std::string said = file_text(out);
            const size_t at = said.find("\nbox: scene engine (process ");
            ASSERT_NE(at, std::string::npos) << box_lines(out);
            const std::string line = said.substr(at + 1, said.find('\n', at + 1) - at - 1);
            EXPECT_NE(line.find(" in the box) ended with status 137 (signal 9); see " + log + "/scene.log"), std::string::npos)
                << line;
        }

        // Redis and both brokers were told to stop and had the time to, once per boot (and the
        // box's broker and Redis at the factory reset); no socket of the box is left behind.
        EXPECT_EQ(count_of(file_text(log + "/redis.log"), "Redis is now ready to exit"), box_service_stops[boot]);
        EXPECT_EQ(count_of(file_text(log + "/mosquitto.log"), "terminating"), box_service_stops[boot]);
        EXPECT_EQ(count_of(file_text(log + "/cloud-broker.log"), "terminating"), static_cast<size_t>(boot));
        EXPECT_EQ(sh("find " + root.path() + " -type s"), "");
        EXPECT_FALSE(fs::exists(pidfile));
        // The configuration key with no box: said at once, and a failure.
        if (boot == 1) {
            for (const char *press : {" click 2", " hold 12"}) {
                const auto t0 = std::chrono::steady_clock::now();
                const std::string said =
                    sh(ZARN_BUILD_DIR "/sim/key/zarn_sim_key " + root.at("/dev/input/event0") + press + " 2>&1", &status);
                EXPECT_EQ(status, 1) << press << ": " << said;
                EXPECT_NE(said.find("the box is not running"), std::string::npos) << press << ": " << said;
                EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << press;
            }
        }

        // The stores: the first boot's hold the home's device records and its timer list; after
        // the factory reset and the stop, none holds them.
        if (boot < 3) {
            const auto retained = retained_topics(root, root.at("/data/taldero/data/mosquitto.db"));
            const std::string devices = redis_keys(root, "device:*");
            if (boot == 1) {
                EXPECT_EQ(count_prefixed(retained, "devInfoHttp/"), 12u);
                EXPECT_EQ(count_prefixed(retained, "TimerInfo/"), 1u);
                EXPECT_NE(devices.find("device:Mac_a4c1380a0b0100"), std::string::npos) << devices;
            } else {
                EXPECT_EQ(count_prefixed(retained, "devInfoHttp/"), 0u);
                EXPECT_EQ(count_prefixed(retained, "TimerInfo/"), 0u);
                EXPECT_EQ(devices, "") << devices;
            }
        }
    }
    // Every log the box writes holds every boot: the first boot's lines stay above the later ones'.
    size_t logs = 0;
    for (const auto &entry : fs::directory_iterator(log)) {
        const std::string text = file_text(entry.path().string());
        EXPECT_EQ(count_of(text, "==== box boot "), 3u) << entry.path();
        // Each on a line of its own, also after a program's last line that had no end.
        EXPECT_EQ(boot_lines_inside_lines(text), "") << entry.path();
        ++logs;
    }
    EXPECT_EQ(logs, 23u);
    // The simulated peers stamp their lines with the box's clock, as corvel does.
    const std::string stamped = R"(^(==== box boot .*|\[[0-9]{4}-[ 0-9]{2}-[ 0-9]{2} [ 0-9]{2}:[ 0-9]{2}:[ 0-9]{2}\.[0-9]{3}\] .*)$)";
    for (const char *name : {"canbus.log", "rs485bus.log", "radio.log"}) {
        std::istringstream lines(file_text(log + "/" + name));
        std::string line;
        size_t n = 0;
        while (std::getline(lines, line) && n < 200) {
            EXPECT_TRUE(zarn_test::re_match(line, stamped)) << name << ": " << line;
            ++n;
        }
        EXPECT_GT(n, 2u) << name;
    }
    // corvel's start-up prints the queue limit command as a stamped line of its own.
    EXPECT_TRUE(zarn_test::re_search(file_text(log + "/corvel.log"), R"(\]\[I\]\[zarn_queue_init\]\[[0-9]+\]: echo 163840 > /proc/sys/kernel/msgmnb)"));
    const std::string corvel = file_text(log + "/corvel.log");
    const size_t second = corvel.rfind("==== box boot ");
    EXPECT_NE(corvel.find("create mac file successfully"), std::string::npos) << "the first boot's lines";
    EXPECT_LT(corvel.find("create mac file successfully"), second);
}

TEST(Box, ABuildWithoutAPieceOfTheBoxStopsItBeforeAnyPartRunsAndSaysWhich)
{
    ZARN_REQUIRE_NS();
    TempRoot root;
    // A build that has none of them names the first the box would use; one that lacks any single
    // file of the list names that file. Either way the box stops before anything has started:
    // no part has written a line, not even its boot line, and with nothing to stop the box says
    // only that it stopped, not that it is stopping.
    std::vector<std::string> lacking{""};
    for (const auto &file : box_build_files())
        lacking.push_back(file);
    ASSERT_GT(lacking.size(), 10u);
    for (const auto &file : lacking) {
        SCOPED_TRACE(file.empty() ? "an empty build" : "a build without " + file);
        const std::string build = root.at("/build");
        if (file.empty()) {
            fs::remove_all(build);
            fs::create_directories(build);
        } else {
            listed_build(build, file);
        }
        fs::remove_all(root.at("/var"));
        const std::string out = root.at("/box.out");
        fs::remove(out);
        Child box({ZARN_SIM_DIR "/nsrun", ZARN_SIM_DIR "/box/run-inside", build}, out, true);
        const int status = box.wait_exit(60s);
        ASSERT_NE(status, -1) << file_text(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
        const std::string named = build + "/" + (file.empty() ? box_build_files().front() : file);
        const std::string why = named + " is missing: build the target zarn_box (scripts/box does)";
        EXPECT_NE(("\n" + file_text(out)).find("\nbox: " + why + "\n"), std::string::npos) << file_text(out);
        EXPECT_EQ(last_box_line(file_text(out)), "box: stopped before it started: " + why) << file_text(out);
        EXPECT_EQ(file_text(out).find("box: stopping"), std::string::npos) << file_text(out);
        EXPECT_FALSE(fs::exists(root.at("/var/log"))) << sh("ls -R " + root.at("/var/log"));
        EXPECT_EQ(sh("find " + root.path() + " -type s"), "");
    }
}

// scripts/box with the test hooks in place of the set-up and the build: the set-up (or the build)
// runs until the test lets it end (or stops it). Each of its processes carries the token.
Child box_with_steps(const TempRoot &root, const std::string &setup, const std::string &build, const std::string &out)
{
    return Child({"/usr/bin/env", "-u", "ZARN_BUILD_DIR", "ZARN_BOX_ROOT=" + root.path(), "ZARN_BOX_TEST_SETUP=" + setup,
                  "ZARN_BOX_TEST_BUILD=" + build, ZARN_SIM_DIR "/../scripts/box"},
                 out, true);
}

TEST(Box, AStopWhileItSetsUpOrBuildsLeavesNothingRunningAndSaysWhere)
{
    ZARN_REQUIRE_NS();
    // A stop by the README's TERM to the pid file's process, or by a Ctrl-C on the terminal (an
    // INT to the whole foreground process group), while the box builds: the whole build ends
    // (also a compiler in a process group of its own, as ninja starts each, that does not end on
    // TERM) before the box says it stopped, and a start right after is not refused. While it sets up, the set-up (which may be installing packages)
    // runs to its end and nothing is built.
    struct Case {
        const char *step;
        int sig;
    };
    for (const Case &c : {Case{"build", SIGTERM}, Case{"build", SIGINT}, Case{"setup", SIGTERM}, Case{"setup", SIGINT}}) {
        const std::string name = std::string(c.step) + (c.sig == SIGTERM ? " TERM" : " INT");
        SCOPED_TRACE(name);
        TempRoot root;
        const std::string token = "zarn-step-" + std::to_string(getpid()) + "-" + c.step + "-" + std::to_string(c.sig);
        const std::string go_on = root.at("/setup-may-end");
        const std::string built = root.at("/built");
        const std::string setup = c.step == std::string("setup")
                                      ? "echo setting up " + token + "; while [ ! -e " + go_on + " ]; do sleep 0.1; done"
                                      : std::string("true");
        const std::string build = c.step == std::string("setup")
                                      ? "touch " + built + "; exit 3"
                                      : "echo building " + token + "; set -m; (exec -a " + token + "-cc sleep 1000) & bash -c 'trap \"\" TERM; "
                                        "while :; do sleep 0.2; done' " + token + "-stubborn & wait";
        const std::string out = root.at("/box.out");
        Child box = box_with_steps(root, setup, build, out);
        ASSERT_TRUE(wait_text(out, (c.step == std::string("setup") ? "setting up " : "building ") + token, "box: st", 30s))
            << file_text(out);
        if (c.step == std::string("build")) {
            const auto end = std::chrono::steady_clock::now() + 30s;
            while ((pid_holding(token + "-cc") < 0 || pid_holding(token + "-stubborn") < 0) &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(100ms);
            ASSERT_GT(pid_holding(token + "-stubborn"), 0);
        }
        const pid_t script = static_cast<pid_t>(std::atol(root.read("/run/box.pid").c_str()));
        ASSERT_EQ(script, box.pid());
        if (c.sig == SIGTERM)
            ASSERT_EQ(kill(script, SIGTERM), 0);
        else
            box.signal_group(SIGINT);

        if (c.step == std::string("setup")) {
            ASSERT_TRUE(wait_text(out, "box: stopping once the set-up has ended", "box: stopped", 30s)) << file_text(out);
            EXPECT_TRUE(box.running());
            EXPECT_GT(pid_holding(token), 0) << "the set-up was ended";
            { std::ofstream(go_on) << "\n"; }
        }
        const int status = box.wait_exit(60s);
        ASSERT_NE(status, -1) << file_text(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
        EXPECT_EQ(last_box_line(file_text(out)),
                  c.step == std::string("setup")
                      ? "box: stopped while setting up (asked to stop; the set-up ran to its end first, and nothing was built)"
                      : "box: stopped while building (asked to stop)")
            << file_text(out);
        EXPECT_EQ(file_text(out).find("did not finish"), std::string::npos) << file_text(out);
        // Nothing of the step runs once the box has said it stopped.
        EXPECT_EQ(command_lines_holding(token).size(), 0u) << command_lines_holding(token).front();
        EXPECT_FALSE(fs::exists(built));
        EXPECT_FALSE(root.exists("/run/box.pid"));

        // A start right after is not refused: it runs its own set-up and build (here one that
        // fails, and says so on its last line).
        const std::string again_out = root.at("/again.out");
        Child again = box_with_steps(root, "true", "echo compiler error; exit 3", again_out);
        ASSERT_NE(again.wait_exit(60s), -1) << file_text(again_out);
        EXPECT_EQ(file_text(again_out).find("already running"), std::string::npos) << file_text(again_out);
        EXPECT_EQ(last_box_line(file_text(again_out)),
                  "box: stopped before it started: the build failed with status 3 (see its lines above)")
            << file_text(again_out);
    }
}

TEST(Box, ARelativeBoxRootIsTakenFromWhereTheScriptsAreStarted)
{
    ZARN_REQUIRE_NS();
    TempRoot root;
    // scripts/box and scripts/app take a relative ZARN_BOX_ROOT from the folder they are started
    // in, as they take ZARN_BUILD_DIR and --log: started from another folder than the checkout,
    // both name the same box root there, and the checkout gets none. scripts/box is held in its
    // set-up, where its pid file already names it: scripts/app finds that box starting.
    const std::string clone = fresh_clone(root.at("/clone"));
    const std::string here = root.at("/elsewhere");
    fs::create_directories(here);
    const std::string go_on = root.at("/setup-may-end");
    const std::string token = "zarn-relative-root-" + std::to_string(getpid());
    const std::string out = root.at("/box.out");
    Child box({"/bin/sh", "-c",
               "cd " + here + " && exec env -u ZARN_BUILD_DIR ZARN_BOX_ROOT=var/box ZARN_BOX_TEST_SETUP='echo setting up " +
                   token + "; while [ ! -e " + go_on + " ]; do sleep 0.1; done' ZARN_BOX_TEST_BUILD='exit 3' " + clone +
                   "/scripts/box"},
              out, true);
    ASSERT_TRUE(wait_text(out, "setting up " + token, "box: st", 30s)) << file_text(out);
    EXPECT_EQ(file_text(here + "/var/box/run/box.pid"), std::to_string(box.pid()) + "\n");
    EXPECT_FALSE(fs::exists(clone + "/var"));
    int status = -1;
    const std::string said = sh("cd " + here + " && ZARN_BOX_ROOT=var/box ZARN_BUILD_DIR=" ZARN_BUILD_DIR " " + clone +
                                    "/scripts/app list 2>&1",
                                &status);
    EXPECT_EQ(said, "scripts/app: the simulated box of this checkout is starting: wait for its 'box: up' line\n");
    EXPECT_EQ(status, 2);
    { std::ofstream(go_on) << "\n"; }
    ASSERT_NE(box.wait_exit(60s), -1) << file_text(out);
    EXPECT_EQ(last_box_line(file_text(out)),
              "box: stopped before it started: the build failed with status 3 (see its lines above)")
        << file_text(out);
    EXPECT_FALSE(fs::exists(here + "/var/box/run/box.pid"));
    EXPECT_FALSE(fs::exists(clone + "/var"));
}

TEST(Box, TheReadmeBackgroundStartShowsWhyAStartFailedOnItsLastLine)
{
    ZARN_REQUIRE_NS();
    TempRoot root;
    // The README's lines for a start in the background print only the box's last line: it says
    // why the box did not start. The build that lacks a program stops the box before any part
    // has written a line.
    const std::string lacking = listed_build(root.at("/build-without-scene"), "sim/scene/zarn_sim_scene");
    const std::string clone = root.at("/clone");
    struct Case {
        std::string env;
        std::string last;
    };
    const std::vector<Case> cases = {
        {"ZARN_BUILD_DIR=" + root.at("/no/such/build"),
         "box: stopped before it started: ZARN_BUILD_DIR names " + root.at("/no/such/build") + ", which does not exist"},
        {"ZARN_BUILD_DIR=" + lacking,
         "box: stopped before it started: " + lacking + "/sim/scene/zarn_sim_scene is missing: build the target zarn_box in " +
             lacking + " (ZARN_BUILD_DIR names it, and scripts/box then builds nothing), or unset ZARN_BUILD_DIR to have "
                       "scripts/box build its own"},
        {"ZARN_BOX_TEST_SETUP=true ZARN_BOX_TEST_BUILD='echo compiler error; exit 3'",
         "box: stopped before it started: the build failed with status 3 (see its lines above in " + clone + "/var/box.log)"},
    };
    const std::string lines = readme_background_start();
    ASSERT_NE(lines.find("scripts/box --log var/box.log &\n"), std::string::npos) << lines;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env);
        fresh_clone(clone);
        fs::remove_all(root.at("/var"));
        const std::string said = sh("cd " + clone + " && unset ZARN_BUILD_DIR && export ZARN_BOX_ROOT=" + root.path() +
                                    " " + c.env + " && { " + lines + "} 2>&1; echo \"wait status $?\"");
        const std::string end = c.last + "\nwait status 1\n";
        EXPECT_TRUE(said.size() >= end.size() && said.compare(said.size() - end.size(), end.size(), end) == 0)
            << said << file_text(clone + "/var/box.log");
        EXPECT_FALSE(fs::exists(root.at("/var/log"))) << sh("ls -R " + root.at("/var/log"));
        EXPECT_FALSE(root.exists("/run/box.pid"));
    }
}

TEST(Box, ARootOrLogThatCannotBeWrittenStopsTheStartWithTheSystemsReason)
{
    ZARN_REQUIRE_NS();
    TempRoot root;
    // Box roots a start cannot make or write: one under a regular file, an earlier box root
    // mounted read-only (as root, permission bits would stop no write), and a symbolic link to a
    // path that does not exist, as the root or a folder above it (where mkdir says only "File
    // exists"). The start stops before it writes anything and says why, with the system's reason
    // or what is in the way, as its last line: on the terminal, and through the README's start in
    // the background in var/box.log, where its wait finds it.
    root.write("/a-file", "");
    fs::create_symlink(root.at("/nowhere"), root.at("/dangling"));
    const std::string nowhere = fs::weakly_canonical(root.at("/nowhere")).string();
    fs::create_directories(root.at("/earlier/run"));
    ReadOnlyBind read_only(root.at("/earlier"));
    ASSERT_TRUE(read_only.made()) << read_only.said();
    const std::string clone = fresh_clone(root.at("/clone"));
    const std::string lines = readme_background_start();
    ASSERT_NE(lines.find("scripts/box --log var/box.log &\n"), std::string::npos) << lines;
    // The test hooks stand for the set-up and the build, should a start get that far.
    auto start = [&](const std::string &box_root) {
        return "cd " + clone + " && unset ZARN_BUILD_DIR && export ZARN_BOX_ROOT=" + box_root +
               " ZARN_BOX_TEST_SETUP=true ZARN_BOX_TEST_BUILD='exit 3' && ";
    };
    struct Case {
        std::string path, reason;
    };
    for (const Case &c :
         {Case{root.at("/a-file/box"), "Not a directory"}, Case{root.at("/earlier"), "Read-only file system"},
          Case{root.at("/dangling"), "a symbolic link to " + nowhere + ", which does not exist"},
          Case{root.at("/dangling/box"),
               root.at("/dangling") + " is a symbolic link to " + nowhere + ", which does not exist"}}) {
        SCOPED_TRACE(c.path);
        const std::string line =
            "box: stopped before it started: the box root " + c.path + " cannot be written (" + c.reason + ")";
        int status = -1;
        EXPECT_EQ(sh(start(c.path) + "scripts/box 2>&1", &status), line + "\n");
        EXPECT_EQ(status, 1);
        fs::remove_all(clone + "/var");
        EXPECT_EQ(sh(start(c.path) + "{ " + lines + "} 2>&1; echo \"wait status $?\""), line + "\nwait status 1\n");
        EXPECT_EQ(file_text(clone + "/var/box.log"), line + "\n");
    }
    EXPECT_EQ(sh("cd " + root.at("/earlier") + " && find . | sort"), ".\n./run\n");
    EXPECT_FALSE(fs::exists(root.at("/nowhere")));

    // A log that cannot be written leaves the terminal to say so, before the box root holds a
    // pid file.
    for (const Case &c : {Case{root.at("/a-file/box.log"), "Not a directory"},
                          Case{root.at("/earlier/box.log"), "Read-only file system"}}) {
        SCOPED_TRACE(c.path);
        int status = -1;
        EXPECT_EQ(sh(start(root.at("/box")) + "scripts/box --log " + c.path + " 2>&1", &status),
                  "box: stopped before it started: the log " + c.path + " cannot be written (" + c.reason + ")\n");
        EXPECT_EQ(status, 1);
        EXPECT_FALSE(root.exists("/box/run/box.pid"));
    }
}

TEST(Box, ASimulatedServerThatCannotListenSaysWhyBeforeItEnds)
{
    ZARN_REQUIRE_NS();
    TempRoot root;
    // Each simulated server of the box, on its box port taken by a socket of this test (or with a
    // socket path that cannot be made), ends with status 1 after a line that names the address and
    // the system's reason: the part's log, which the box's stop line points to, says why, and
    // nothing in it says that the server listens or where it serves.
    const std::string cert = root.at("/cert.pem"), key = root.at("/key.pem");
    int made = -1;
    const std::string said = sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                                    key + " -out " + cert + " -days 2 -subj /CN=localhost 2>&1",
                                &made);
    ASSERT_EQ(made, 0) << said;
    root.write("/password", "secret\n");
    root.write("/a-file", "");
    const std::string sim = ZARN_BUILD_DIR "/sim/";
    struct Case {
        int type; // the taken port's socket type; 0: none is taken
        int port;
        std::vector<std::string> argv;
        std::string line;
    };
    const std::vector<Case> cases = {
        {SOCK_STREAM, 8444, {sim + "ventora/zarn_sim_ventora_api", "--cert", cert, "--key", key, "--port", "8444"},
         "zarn_sim_ventora_api: cannot listen on 127.0.0.1:8444: Address already in use"},
        {SOCK_STREAM, 8443,
         {sim + "cloudfiles/zarn_sim_files", "--cert", cert, "--key", key, "--port", "8443", "--dir", root.path()},
         "zarn_sim_files: cannot listen on 127.0.0.1:8443: Address already in use"},
        {SOCK_STREAM, 1885,
         {sim + "dispatch/zarn_sim_dispatch", "--port", "1885", "--broker-host", "127.0.0.1", "--broker-port", "1884",
          "--password-file", root.at("/password")},
         "zarn_sim_dispatch: cannot listen on 127.0.0.1:1885: Address already in use"},
        {SOCK_STREAM, 26667, {sim + "opple/zarn_sim_opple", "--bind", "127.0.0.1"},
         "opple gateway: cannot listen on 127.0.0.1:26667: Address already in use"},
        {SOCK_DGRAM, 26666, {sim + "opple/zarn_sim_opple"},
         "opple gateway: cannot listen on 0.0.0.0:26666 (UDP): Address already in use"},
        {SOCK_DGRAM, 5001, {sim + "lansub/zarn_sim_lansub"},
         "zarn_sim_lansub: cannot listen on 0.0.0.0:5001 (UDP): Address already in use"},
        {0, 0, {sim + "eventbus/zarn_sim_eventbus", "--socket", root.at("/a-file/select.sock")},
         "zarn_sim_eventbus: cannot listen on " + root.at("/a-file/select.sock") + ": Not a directory"},
        {0, 0, {sim + "can/zarn_sim_canbus", "--dir", root.at("/a-file/can")},
         "zarn_sim_canbus: cannot listen on " + root.at("/a-file/can/bus.sock") + ": Not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv.front());
        std::optional<TakenPort> taken;
        if (c.type != 0) {
            taken.emplace(c.type, c.port);
            ASSERT_TRUE(taken->taken()) << c.port;
        }
        const std::string out = root.at("/server.out");
        fs::remove(out);
        Child server(c.argv, out);
        const int status = server.wait_exit(30s);
        ASSERT_NE(status, -1) << file_text(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << file_text(out);
        EXPECT_NE(("\n" + file_text(out)).find("\n" + c.line + "\n"), std::string::npos) << file_text(out);
        EXPECT_FALSE(zarn_test::re_search(file_text(out), "listening|https://")) << file_text(out);
    }
}
