// The scene processes and the scene system with the package's own start script and a test scene
// process that writes its PID file and reads its room's state (sim/ventora/package), in the
// test's PID namespace, over a real SQLite file; the controller's pauses run at once and are
// recorded.
#include "init_modules.h"
#include "my_database.h"
#include "scene.h"
#include "scene_system.h"
#include "ventrel_testkit.h"
#include "zarn_settings.h"
#include "zarn_testbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
using ventrel_test::eventually;
using ventrel_test::fileText;

namespace fs = std::filesystem;

namespace {

// kill(pid, 0) also succeeds for an ended process that has not been reaped yet. The start time
// check, which is 0 for such a process, makes those count as not alive.
bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0 && processStartTime(pid) != 0; }

// Live processes of this namespace started for a scene: the start script and the scene process
// both end their command lines with the script name, the room id and the mode.
std::vector<pid_t> startedFor(const std::string &script, const std::string &room)
{
    std::vector<pid_t> out;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the numeric entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::vector<std::string> args;
        // The command line file holds arguments separated by NUL bytes.
        for (std::string arg; std::getline(in, arg, '\0');)
            args.push_back(arg);
        // The last three arguments are script name, room id and mode. Only the first two are
        // compared, so starting and closing runs both count.
        if (args.size() >= 3 && args[args.size() - 3] == script && args[args.size() - 2] == room && alive(pid))
            out.push_back(pid);
    }
    return out;
}

// A process outside any start script's session whose command line names the script: the scene's
// own by that mark.
zarn_test::Child namingProcess(const std::string &scriptPath)
{
    // "sh" becomes $0 and the script path $1, so the path shows in the shell's command line
    // without being run. The trailing ':' keeps the shell from replacing itself with sleep, so
    // that command line stays in place.
    return zarn_test::Child({"/bin/sh", "-c", "sleep 60; :", "sh", scriptPath});
}

class Scenes : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        // Each test gets the package's start script and scene scripts under the temporary root.
        ventrel_test::installScenePackage(conf_.root);
        { InitModules tables(conf_.database()); }
        MyDatabase db(conf_.database());
        db.operateOne("insert into host_info (host_mac) values (?)", {"a1b2c3d4e5f61234"});
        // Room 3's readings, which the test scene process reads and logs when it starts.
        db.operateOne("insert into environment (Temp, Humi, CO2, roomid) values (?, ?, ?, ?)", {"24", "40", "600", "3"});
    }
    std::string script(const std::string &name) { return conf_.root.at("/data/taldero/ventora/scene_scripts/" + name + ".sh"); }
    // Each scene keeps its process id in zarn_pid_<scene name>.txt.
    std::string pidFile(const std::string &scene) { return conf_.root.at("/data/taldero/ventora/pid/zarn_pid_" + scene + ".txt"); }
    void control(const std::string &scene, const std::string &order) { ventrel_test::sceneControl(conf_.root, scene, order); }
    std::vector<std::vector<std::string>> runs() { return ventrel_test::sceneRuns(conf_.root); }
    bool log(const std::string &line) { return log_.contains(line); }
    // The room id is the text after the first underscore. For example, "cool_1" gives "1" and
    // "cool_0;touch x" gives "0;touch x".
    void row(const std::string &name, int status, int enable, int exiting = 0)
    {
        MyDatabase db(conf_.database());
        db.operateOne("insert into scene_tb (sceneName, sceneDesc, roomId, status, enable, is_exiting) values (?,?,?,?,?,?)",
                      {name, "null", name.substr(name.find('_') + 1), std::to_string(status), std::to_string(enable),
                       std::to_string(exiting)});
    }
    void set(const std::string &sql, const std::vector<std::string> &values = {})
    {
        MyDatabase db(conf_.database());
        db.operateOne(sql, values);
    }
    std::vector<std::string> query(const std::string &sql)
    {
        MyDatabase db(conf_.database());
        return db.queryOne(sql);
    }

    ventrel_test::ConfBox conf_{ventrel_test::hostJson()};
    // The controller's pauses return at once and are recorded, so retry counts and waits can be
    // checked without real time passing.
    ventrel_test::ManualTime time_;
    ventrel_test::LogLines log_;
};

TEST_F(Scenes, StartWritesPidFileStopKillsAndRemovesIt)
{
    // The scene name is split at its underscore into the script name and the room id.
    Scene s("cool_3", script("cool"));
    EXPECT_EQ(s.scriptName(), "cool");
    EXPECT_EQ(s.roomId(), "3");
    s.enable();
    const pid_t pid = s.processId();
    ASSERT_GT(pid, 0) << log_.text();
    EXPECT_TRUE(s.isEnabled());
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(std::stoi(fileText(pidFile("cool_3"))), pid);
    // The start script gets the scene script path, the script name, the room id and mode 1.
    for (const std::string &line :
         {"执行启动脚本：/bin/sh " + conf_.root.at("/data/taldero/ventora/scripts_start.sh") + " " + script("cool") + " cool 3 1",
          "PID 文件路径：" + pidFile("cool_3"), "读取 PID 文件成功，内容：" + std::to_string(pid),
          "成功获取有效 PID：" + std::to_string(pid), std::string("Scene cool_3 is now enabled and running......")})
        EXPECT_TRUE(log(line)) << line << "\n" << log_.text();
    // The scene process had written its file before the first look, so no retry pause was taken.
    EXPECT_TRUE(time_.sleeps().empty()) << "the PID file was there at the first look";
    // The scene process read its room's state.
    ASSERT_EQ(runs().size(), 1u);
    // Each run the scene process records is: script name, room, mode, its pid and its state.
    EXPECT_EQ(runs()[0], (std::vector<std::string>{"cool", "3", "1", std::to_string(pid), "running"}));
    EXPECT_NE(fileText(conf_.root.at("/data/taldero/logs/ventora_scenes.log")).find("Temp=24 Humi=40 CO2=600"),
              std::string::npos);

    EXPECT_TRUE(s.isProcessRunning());
    EXPECT_TRUE(log("进程运行正常，PID: " + std::to_string(pid)));

    // Flag 2 stops the process and removes its PID file without the closing run.
    s.disable(2);
    EXPECT_FALSE(s.isEnabled());
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    EXPECT_FALSE(fs::exists(pidFile("cool_3")));
    EXPECT_TRUE(log("Scene: 进程(PID: " + std::to_string(pid) + ")已成功终止"));
    EXPECT_TRUE(log("Scene: PID文件已删除: " + pidFile("cool_3")));
    EXPECT_TRUE(log("Scene: cool_3 is now disabled......"));
    EXPECT_EQ(runs().size(), 1u) << "flag 2: no closing run";
    EXPECT_FALSE(s.isProcessRunning());
    // The check of a disabled scene only logs and reports no process.
    EXPECT_TRUE(log("场景未启用，无需检查进程状态"));
}

TEST_F(Scenes, DisableWithFlagOneRunsTheClosingRun)
{
    Scene s("warm_3", script("warm"));
    s.enable();
    const pid_t pid = s.processId();
    ASSERT_GT(pid, 0);
    // Flag 1 stops the process, then starts the scene script again in mode 0. That run is the
    // closing run.
    s.disable(1);
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    const auto r = runs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1][2], "0");
    EXPECT_EQ(r[1][4], "closing");
    // After the closing run starts, the scene's process id is that of the closing run, not the one
    // it stopped.
    EXPECT_EQ(s.processId(), std::stoi(r[1][3])) << "the closing run's process";
    EXPECT_TRUE(log("Scene: warm_3 devices is closed"));
    EXPECT_FALSE(s.isEnabled());
}

TEST_F(Scenes, FailedStarts)
{
    // Makes the start script exit with code 3 for this scene.
    control("cool_3", "start-exit 3");
    Scene s("cool_3", script("cool"));
    // A start script that exits non-zero fails at once. No PID file is looked for.
    EXPECT_EQ(s.startScript('1'), -1);
    EXPECT_TRUE(log("启动脚本执行失败（退出码：3）：/bin/sh "));
    EXPECT_FALSE(log("PID 文件路径："));
    EXPECT_TRUE(time_.sleeps().empty()) << "no wait for a PID file";

    // A start script that cannot be run at all.
    fs::remove(conf_.root.at("/data/taldero/ventora/scripts_start.sh"));
    EXPECT_EQ(s.startScript('1'), -1);
    // With the script file gone the shell itself exits with 2, which is reported like any failed
    // start.
    EXPECT_TRUE(log("启动脚本执行失败（退出码：2）：")) << "the shell cannot open it";

    // A failed start still leaves the scene enabled, without a process; the check starts it again.
    ventrel_test::installScenePackage(conf_.root);
    // The scene process starts but never writes its PID file.
    control("cool_3", "nopid");
    log_.clear();
    s.enable();
    EXPECT_TRUE(s.isEnabled());
    // Five looks, each after a one-second pause, find no file. The start gives -1, yet the scene
    // stays enabled.
    EXPECT_EQ(s.processId(), -1);
    for (int n = 1; n <= 5; ++n)
        EXPECT_TRUE(log("第" + std::to_string(n) + "次读取：PID 文件未找到，重试..."));
    EXPECT_TRUE(log("重试5次后仍未读取到 PID"));
    EXPECT_EQ(time_.sleeps(), std::vector<std::chrono::milliseconds>(5, 1000ms));
    // The check finds no valid PID file. It stops the (invalid) process and disables the scene.
    EXPECT_FALSE(s.isProcessRunning());
    EXPECT_TRUE(log("PID文件不存在或无法打开: " + pidFile("cool_3")));
    EXPECT_TRUE(log("Scene: 无效的PID，无需终止进程: -1"));
    EXPECT_FALSE(s.isEnabled());
}

TEST_F(Scenes, PidFileTextsAtStart)
{
    // A live process whose command line names the cool script, so it passes the check for being a
    // scene process.
    zarn_test::Child helper = namingProcess(script("cool"));
    zarn_test::Child stranger({"sleep", "60"});
    const std::string live = std::to_string(helper.pid());
    // Waits for the process to exit so its pid is known to be free.
    zarn_test::Child gone({"true"});
    gone.wait_exit(5s);
    const std::string dead = std::to_string(gone.pid());
    // Each case writes the text into the PID file during the given pause and says whether its pid
    // must be adopted and which line is logged.
    struct Case {
        std::string text;
        int writeAtSleep; // the file appears during this pause
        bool ok;
        std::string line;
    } cases[] = {
        {"  " + live + " \t\n", 1, true, "读取 PID 文件成功，内容：  " + live + " \t"},
        {live + "\n", 3, true, "第3次读取：PID 文件未找到，重试..."},
        {"12ab", 1, false, "PID 格式无效：12ab"},
        {"abc", 1, false, "PID 解析失败（非数字）：abc，错误：stoi"},
        {"99999999999", 1, false, "PID 解析失败（超出范围）：99999999999，错误：stoi"},
        {dead, 1, false, "PID " + dead + " 对应的进程已退出"},
        {"0", 1, false, "PID 0 对应的进程已退出"},
        {" \n", 1, false, "第5次读取：PID 文件为空，重试..."},
        // Live processes that are not the scene's are never adopted.
        {std::to_string(stranger.pid()), 1, false, "PID " + std::to_string(stranger.pid()) + " 不是场景 cool_4 的进程，不予采用"},
        {"1", 1, false, "PID 1 不是场景 cool_4 的进程，不予采用"},
        {std::to_string(getpid()), 1, false, "PID " + std::to_string(getpid()) + " 不是场景 cool_4 的进程，不予采用"},
    };
    // The scene process writes no file of its own, so only each case's text is read.
    control("cool_4", "nopid");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        log_.clear();
        time_.clearSleeps();
        // The hook receives the number of the pause being taken.
        time_.onSleep([&](int n) {
            if (n == c.writeAtSleep)
                conf_.root.write("/data/taldero/ventora/pid/zarn_pid_cool_4.txt", c.text);
        });
        Scene s("cool_4", script("cool"));
        const pid_t pid = s.startScript('1');
        if (c.ok) {
            EXPECT_EQ(pid, helper.pid());
            // The number of pauses equals the pause at which the file appeared, so there is no
            // extra look after it was found.
            EXPECT_EQ(time_.sleeps().size(), static_cast<size_t>(c.writeAtSleep)) << "found at the next look";
            EXPECT_FALSE(log("第" + std::to_string(c.writeAtSleep + 1) + "次读取"));
        } else {
            EXPECT_EQ(pid, -1);
        }
        EXPECT_TRUE(log(c.line)) << log_.text();
        // Clears the hook so a later case does not write this case's text.
        time_.onSleep(nullptr);
    }
    // Neither the adopted helper nor the refused stranger was signalled by any case.
    EXPECT_TRUE(helper.running());
    EXPECT_TRUE(stranger.running());
}

TEST_F(Scenes, PidFileIsTheAuthorityOfAChecks)
{
    zarn_test::Child helper = namingProcess(script("cool"));
    const std::string live = std::to_string(helper.pid());
    Scene s("cool_5", script("cool"));
    s.enable();
    const pid_t started = s.processId();
    ASSERT_GT(started, 0);
    // Trailing characters are accepted by the check, and the process follows the file.
    conf_.root.write("/data/taldero/ventora/pid/zarn_pid_cool_5.txt", live + "ab\n");
    EXPECT_TRUE(s.isProcessRunning());
    EXPECT_EQ(s.processId(), helper.pid());
    struct Case {
        std::string text, line;
    } cases[] = {
        {"x7", "PID解析失败（非数字格式）: x7, 错误: stoi"},
        {"99999999999", "PID超出有效范围: 99999999999, 错误: stoi"},
        {"-4", "PID无效（必须为正整数）: -4"},
    };
    // Each bad file makes the check fail, disable the scene and stop the process the scene had
    // started.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Scene t("warm_5", script("warm"));
        t.enable();
        const pid_t pid = t.processId();
        ASSERT_GT(pid, 0);
        conf_.root.write("/data/taldero/ventora/pid/zarn_pid_warm_5.txt", c.text);
        EXPECT_FALSE(t.isProcessRunning());
        EXPECT_TRUE(log(c.line)) << log_.text();
        EXPECT_FALSE(t.isEnabled());
        EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "the process the scene started is stopped";
    }
    // Stopping signals the adopted helper. The process first started keeps running and is killed
    // by hand below.
    s.disable(2);
    EXPECT_TRUE(alive(started)) << "the adopted process was stopped, not the one the file no longer names";
    EXPECT_TRUE(eventually([&] { return !helper.running(); }));
    kill(started, SIGKILL);

    // A file that names a live process which is not the scene's (pid 1, a stranger): nothing of it
    // is adopted or signalled; what the scene started is stopped and the scene starts afresh.
    zarn_test::Child stranger({"sleep", "60"});
    // A stranger and init both pass the liveness test but are not scene processes.
    for (const pid_t foreign : {stranger.pid(), pid_t{1}}) {
        SCOPED_TRACE(foreign);
        log_.clear();
        Scene t("warm_5", script("warm"));
        t.enable();
        const pid_t pid = t.processId();
        ASSERT_GT(pid, 0);
        conf_.root.write("/data/taldero/ventora/pid/zarn_pid_warm_5.txt", std::to_string(foreign) + "\n");
        EXPECT_FALSE(t.isProcessRunning());
        EXPECT_TRUE(log("PID " + std::to_string(foreign) + " 不是场景 warm_5 的进程，不予采用")) << log_.text();
        EXPECT_FALSE(log("进程运行正常，PID: " + std::to_string(foreign)));
        EXPECT_FALSE(t.isEnabled());
        // The foreign pid is not adopted. The scene is left with no process.
        EXPECT_EQ(t.processId(), -1);
        EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "the process the scene started is stopped";
        // Asked directly, stopping a foreign pid still sends no signal.
        t.stopScript(foreign);
        EXPECT_FALSE(log("Scene: 进程(PID: " + std::to_string(foreign) + ")已成功终止"));
    }
    EXPECT_TRUE(stranger.running());
    EXPECT_EQ(kill(1, 0), 0);
}

TEST_F(Scenes, AStartScriptThatNeverReturnsIsAFailedStart)
{
    // Cuts the wait for the start script to one second so the hanging script times out.
    conf_.root.write("/etc/zarn/settings.json", R"({"ventora_start_wait_s": 1})");
    zarn_settings_reload();
    control("cool_7", "start-hang");
    Scene s("cool_7", script("cool"));
    s.enable();
    EXPECT_TRUE(s.isEnabled()) << "as after any failed start: the check starts it again";
    EXPECT_EQ(s.processId(), -1);
    // The timeout is a failed start: no PID file is looked for and the scene stays enabled.
    EXPECT_TRUE(log("启动脚本执行超时（1秒），已终止：/bin/sh " + conf_.root.at("/data/taldero/ventora/scripts_start.sh") +
                    " " + script("cool") + " cool 7 1"))
        << log_.text();
    EXPECT_FALSE(log("PID 文件路径："));
    // Whatever the hanging script had started went with it, however far it had come in the
    // second it had (on a loaded machine the scene process may not have logged its start yet).
    EXPECT_TRUE(eventually([&] { return startedFor("cool", "7").empty(); }));
    // The scene process may have recorded its run before the kill. If it did, its pid must be gone
    // too.
    if (!runs().empty()) {
        const pid_t orphan = std::stoi(runs()[0][3]);
        EXPECT_TRUE(eventually([&] { return !alive(orphan); }));
    }

    // A script that behaves again starts the scene at the next check, with the start wait back at
    // its default: the second above is less than a start may take on a loaded machine.
    conf_.root.write("/etc/zarn/settings.json", "{}");
    // The default start wait is restored, so the restart below is not cut short on a slow machine.
    zarn_settings_reload();
    control("cool_7", "");
    // The check finds no process, which clears the scene's enabled state. Enabling it again then
    // starts a new process.
    EXPECT_FALSE(s.isProcessRunning());
    s.enable();
    EXPECT_GT(s.processId(), 0);
    EXPECT_TRUE(alive(s.processId()));
    s.disable(2);
}

TEST_F(Scenes, StaleAndDeadPidsAreNeverSignalled)
{
    // A PID file left from an earlier run names a live process that is not the scene's.
    zarn_test::Child stranger({"sleep", "60"});
    // A leftover file from before the start that names a live process not belonging to the scene.
    conf_.root.write("/data/taldero/ventora/pid/zarn_pid_cool_6.txt", std::to_string(stranger.pid()) + "\n");
    Scene s("cool_6", script("cool"));
    s.enable();
    ASSERT_GT(s.processId(), 0);
    // The new process writes its own file, so the leftover text is never read.
    EXPECT_NE(s.processId(), stranger.pid()) << "the new process's own file is read, not the one left behind";
    const pid_t pid = s.processId();

    // The scene process ends (killed from outside): it is not signalled again, its file goes.
    kill(pid, SIGKILL);
    // The process is ended but not yet reaped, so its start time reads as 0.
    ASSERT_TRUE(eventually([&] { return processStartTime(pid) == 0; })) << "ended, left to be reaped";
    EXPECT_FALSE(s.isProcessRunning());
    EXPECT_TRUE(log("进程已退出，PID: " + std::to_string(pid)));
    EXPECT_TRUE(log("已删除无效PID文件: " + pidFile("cool_6")));
    // Error code 3 is ESRCH: the kill found no such process. The file is still removed and the
    // process id reset.
    EXPECT_TRUE(log("Scene: 终止进程(PID: " + std::to_string(pid) + ")失败，错误码: 3"));
    EXPECT_EQ(s.processId(), -1);
    EXPECT_TRUE(stranger.running());

    // Stopping without a process touches nothing; a pid that has ended keeps its file.
    conf_.root.write("/data/taldero/ventora/pid/zarn_pid_cool_6.txt", "1\n");
    // With no process, stopping only logs.
    s.stopScript(-1);
    EXPECT_TRUE(log("Scene: 无效的PID，无需终止进程: -1"));
    // An ended pid is not signalled. The PID file, which now names another process, is left alone.
    s.stopScript(pid);
    EXPECT_TRUE(fs::exists(pidFile("cool_6")));
    EXPECT_TRUE(stranger.running());

    EXPECT_EQ(processStartTime(stranger.pid()) > 0, true);
    // A pid that names no process has start time 0.
    EXPECT_EQ(processStartTime(999999), 0u);
}

TEST_F(Scenes, NamesThatCouldSteerAShellAreRefused)
{
    const std::string marker = conf_.root.at("/p");
    // Names with shell syntax, a path climb, an empty room, no underscore, backticks or a space.
    // Each must be refused before anything is run.
    const std::string names[] = {"cool_0;touch " + marker, "cool_0 $(touch " + marker + ")", "cool_../../x", "cool_",
                                 "cool", "co`touch " + marker + "`_1", "co ol_1"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        Scene s(name, script("cool"));
        EXPECT_EQ(s.startScript('1'), -1);
        EXPECT_TRUE(log("Scene: " + name + " refused, its script name or room id may not go on a command line......"));
        // A refused scene has no PID file path, so no file is read or removed for it.
        EXPECT_EQ(s.pidFilePath(), "");
    }
    EXPECT_FALSE(log("执行启动脚本："));
    // The marker file would exist if any shell had run part of a name.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(runs().empty());

    // The same row in scene_tb: the scene system starts nothing either.
    row("cool_0;touch " + marker, 1, 1);
    SceneManager manager;
    sceneSystemPass(manager, sceneScriptMap(conf_.root.at("/data/taldero/ventora/scene_scripts")), conf_.database());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(log("执行启动脚本："));
}

class SceneSystem : public Scenes {
protected:
    // One pass of the scene system over scene_tb. The script map is built from the scene_scripts
    // directory.
    void pass() { sceneSystemPass(manager_, sceneScriptMap(conf_.root.at("/data/taldero/ventora/scene_scripts")), conf_.database()); }
    pid_t pidOf(const std::string &scene)
    {
        // A scene not registered with the manager gives -1.
        Scene *s = manager_.find(scene);
        return s ? s->processId() : -1;
    }
    // cool_1 and warm_1 wanted and started by a pass: their processes.
    void startCoolAndWarm(pid_t &cool, pid_t &warm)
    {
        row("cool_1", 1, 1);
        row("warm_1", 1, 1);
        pass();
        cool = pidOf("cool_1");
        warm = pidOf("warm_1");
        ASSERT_GT(cool, 0);
        ASSERT_GT(warm, 0);
    }
    SceneManager manager_;
};

TEST_F(SceneSystem, StartsTheWantedScenesInNameOrder)
{
    // A file that is not a .sh script must not become a scene.
    conf_.root.write("/data/taldero/ventora/scene_scripts/notes.txt.old", "");
    row("warm_1", 1, 1);
    row("cool_1", 1, 1);
    // Of these rows only cool_1 and warm_1 are started. fresh_1 is not enabled, cool_2 has status
    // 0 and lost_1 has no script.
    row("fresh_1", 1, 0);
    row("cool_2", 0, 1);
    row("lost_1", 1, 1);
    pass();
    const auto r = runs();
    ASSERT_EQ(r.size(), 2u) << log_.text();
    // Scenes start in name order, so cool_1 comes before warm_1 although its row was added later.
    EXPECT_EQ(r[0][0] + "_" + r[0][1], "cool_1");
    EXPECT_EQ(r[1][0] + "_" + r[1][1], "warm_1");
    EXPECT_EQ(time_.sleeps(), (std::vector<std::chrono::milliseconds>{5s, 5s, 5s}));
    for (const char *line : {"sceneSystem: register Scene{cool_1}....................", "sceneSystem: start Scene{cool_1}",
                             "sceneSystem: register Scene{warm_1}...................."})
        EXPECT_TRUE(log(line)) << line;
    EXPECT_FALSE(log("lost_1")) << "a scene without a script is passed over silently";
    EXPECT_EQ(activeSceneNum.load(), 2);
    // The first pass writes 0, since no scene ran when it began. The second pass below writes 1.
    EXPECT_EQ(query("select scene_running from host_info"), std::vector<std::string>{"0"}) << "what the pass began with";
    EXPECT_EQ(manager_.getActiveScenes(), (std::vector<std::string>{"cool_1", "warm_1"}));

    log_.clear();
    pass();
    // Scenes already running are only checked, not started again.
    EXPECT_EQ(runs().size(), 2u) << "nothing started twice";
    EXPECT_EQ(query("select scene_running from host_info"), std::vector<std::string>{"1"});
    EXPECT_TRUE(log("sceneSystem: Scene cool_1 is running.........."));
    EXPECT_TRUE(log("sceneSystem: Scene warm_1 is running.........."));
}

TEST_F(SceneSystem, AProcessKilledFromOutsideIsBackWithinOnePass)
{
    row("cool_1", 1, 1);
    pass();
    const pid_t first = pidOf("cool_1");
    ASSERT_GT(first, 0);
    // Killed from outside. The next pass finds the process gone and starts the scene again.
    kill(first, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !alive(first); }));
    pass();
    const pid_t second = pidOf("cool_1");
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));
    EXPECT_EQ(std::stoi(fileText(pidFile("cool_1"))), second);
    EXPECT_TRUE(log("进程已退出，PID: " + std::to_string(first)));
    // The restart does not count the scene twice.
    EXPECT_EQ(activeSceneNum.load(), 1);
}

TEST_F(SceneSystem, InterruptedSceneStopsWithoutTheClosingRun)
{
    row("cool_1", 1, 1);
    // warm_1 has status 2 but is not running. The pass only resets its status.
    row("warm_1", 2, 1);
    pass();
    const pid_t pid = pidOf("cool_1");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(query("select status from scene_tb where sceneName = 'warm_1'"), std::vector<std::string>{"0"})
        << "a status 2 of a scene that does not run is only reset";
    set("update scene_tb set status = 2 where sceneName = 'cool_1'");
    pass();
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    EXPECT_TRUE(log("sceneSystem: close interrupt scene cool_1"));
    EXPECT_TRUE(log("Flag ==2"));
    EXPECT_TRUE(log("sceneSystem: Scene cool_1 logout successful..........................."));
    EXPECT_EQ(runs().size(), 1u) << "no closing run";
    EXPECT_EQ(query("select status from scene_tb where sceneName = 'cool_1'"), std::vector<std::string>{"0"});
    EXPECT_EQ(manager_.find("cool_1"), nullptr);
    EXPECT_EQ(activeSceneNum.load(), 0);
}

TEST_F(SceneSystem, ExitingAndSwitchedOffScenesGetTheClosingRun)
{
    pid_t cool = -1, warm = -1;
    ASSERT_NO_FATAL_FAILURE(startCoolAndWarm(cool, warm));
    set("update scene_tb set is_exiting = 1, status = 0 where sceneName = 'cool_1'");
    set("update scene_tb set status = 0 where sceneName = 'warm_1'");
    // Only the pauses of the closing pass are checked.
    time_.clearSleeps();
    pass();
    EXPECT_TRUE(eventually([&] { return !alive(cool) && !alive(warm); }));
    EXPECT_TRUE(log("sceneSystem: close running scene cool_1"));
    EXPECT_TRUE(log("sceneSystem: close running scene: warm_1 which status eq 0"));
    // An exiting scene waits 10 seconds before it stops. The switched-off scene gets a 5-second
    // pause.
    EXPECT_EQ(time_.sleeps(), (std::vector<std::chrono::milliseconds>{10s, 5s})) << "10 s before an exiting scene stops";
    int closing = 0;
    // Mode "0" marks a closing run. One is expected for each scene.
    for (const auto &r : runs())
        closing += r[2] == "0";
    EXPECT_EQ(closing, 2);
    // The exiting flag is cleared once the scene is closed.
    EXPECT_EQ(query("select is_exiting from scene_tb where sceneName = 'cool_1'"), std::vector<std::string>{"0"});
    EXPECT_EQ(activeSceneNum.load(), 0);
}

TEST_F(SceneSystem, AClosedScenesPidFileGoesWithItsLastProcess)
{
    pid_t cool = -1, warm = -1;
    ASSERT_NO_FATAL_FAILURE(startCoolAndWarm(cool, warm));
    // cool_1 is switched off and its closing run keeps working; warm_1's process has ended
    // before it is interrupted, so the stop cannot kill it and the file names a process gone.
    control("cool_1", "close-hold");
    set("update scene_tb set status = 0 where sceneName = 'cool_1'");
    // warm_1's process is killed before the pass interrupts it, so the stop's kill fails and only
    // the file is cleaned up.
    kill(warm, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !alive(warm); }));
    set("update scene_tb set status = 2 where sceneName = 'warm_1'");
    pass();
    EXPECT_TRUE(eventually([&] { return !alive(cool); }));
    EXPECT_TRUE(log("Scene: 终止进程(PID: " + std::to_string(warm) + ")失败，错误码: 3"));
    EXPECT_FALSE(fs::exists(pidFile("warm_1"))) << "removed at the stop";
    EXPECT_TRUE(log("已删除无效PID文件: " + pidFile("warm_1")));

    pid_t closing = -1;
    for (const auto &r : runs())
        if (r[0] == "cool" && r[2] == "0")
            closing = std::stoi(r[3]);
    ASSERT_GT(closing, 0) << log_.text();
    // The closing run writes its own pid into the scene's file.
    EXPECT_EQ(std::stoi(fileText(pidFile("cool_1"))), closing);
    pass();
    // The closing run is not stopped by later passes, and its file stays.
    EXPECT_TRUE(alive(closing));
    EXPECT_EQ(std::stoi(fileText(pidFile("cool_1"))), closing) << "kept while the closing run works";

    // Clearing the control lets the held closing run finish.
    control("cool_1", "");
    ASSERT_TRUE(eventually([&] { return !alive(closing); }));
    // Once the closing run has ended, the next pass deletes the stale file.
    pass();
    EXPECT_FALSE(fs::exists(pidFile("cool_1")));
    EXPECT_TRUE(log("已删除无效PID文件: " + pidFile("cool_1")));

    // Opened again, the scene's new process owns the file, and a later close settles it the same
    // way (the closing run ends by itself here).
    set("update scene_tb set status = 1 where sceneName = 'cool_1'");
    pass();
    const pid_t again = pidOf("cool_1");
    ASSERT_GT(again, 0);
    EXPECT_EQ(std::stoi(fileText(pidFile("cool_1"))), again);
    set("update scene_tb set status = 0 where sceneName = 'cool_1'");
    pass();
    // Each round runs a pass, since the file goes only at the first pass after the closing run
    // ends.
    EXPECT_TRUE(eventually([&] {
        pass();
        return !fs::exists(pidFile("cool_1"));
    }));
}

TEST_F(SceneSystem, RowsThatNoLongerAskStillRunAndAnEmptyTableTouchesNothing)
{
    row("cool_1", 1, 1);
    pass();
    const pid_t pid = pidOf("cool_1");
    ASSERT_GT(pid, 0);
    // enable 0, and then no row at all: the scene is neither stopped nor left unwatched.
    set("update scene_tb set enable = 0");
    // Dropping enable leaves the running scene as it is.
    pass();
    EXPECT_TRUE(alive(pid));
    set("delete from scene_tb");
    set("update host_info set scene_running = ?", {"7"});
    time_.clearSleeps();
    log_.clear();
    // With no rows the pass logs, takes a 10-second pause and does not write scene_running, so the
    // 7 set above stays.
    pass();
    EXPECT_TRUE(log("sceneSystem: no scene now............."));
    EXPECT_EQ(time_.sleeps(), (std::vector<std::chrono::milliseconds>{10s}));
    EXPECT_EQ(query("select scene_running from host_info"), std::vector<std::string>{"7"});
    // The manager still holds cool_1 and keeps counting it.
    EXPECT_EQ(activeSceneNum.load(), 1);
    EXPECT_TRUE(alive(pid));
    // The process was never stopped by the passes, so the test ends it here.
    kill(pid, SIGKILL);
}

} // namespace
