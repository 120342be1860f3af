// The PID file is the scene process's own word on which process it is, but a word that is checked
// before it is believed: the file is removed before every start so that a file left by an earlier
// run (possibly before a reboot, naming a pid that another process has since taken) is never read
// as the new process's, and a pid is adopted only when its process is the scene's: it belongs to
// the session of the start script that started the scene (the start script runs as the leader of
// a session of its own, which every process it starts stays in unless it leaves on purpose), or
// its command line names the scene's script. A pid that names anything else (pid 1, the
// controller, an unrelated program) is neither adopted nor ever signalled. The start time of an
// adopted pid tells later whether the pid still names the same process, so a number given to
// another process meanwhile is not signalled either. A zombie counts as ended.
//
// The start script is waited for at most the setting "ventora_start_wait_s" (30 s): one that does
// not end by then is killed with everything in its process group, and the start counts as
// failed, so a hanging script cannot stop the scene system.
//
// A closed scene's PID file is no longer read by any check, yet its closing run writes it again
// (and a process that had ended before the stop could kill it leaves its own): the scene system
// watches the file until the process it names has ended and then removes it, so no file
// outlives its process.
#include "scene.h"

#include "my_database.h"
#include "my_logger.h"
#include "ventora_utils.h"
#include "ventrel_clock.h"
#include "zarn_path.h"

#include "zarn_settings.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char kStartScript[] = "/data/taldero/ventora/scripts_start.sh";
constexpr const char kPidDir[] = "/data/taldero/ventora/pid/";
constexpr int kPidLooks = 5;
constexpr std::chrono::milliseconds kPidLookPause{1000};
constexpr long kStartWaitDefaultS = 30;
constexpr int kStartTimedOut = -2;

// Fields of /proc/<pid>/stat after the command name (field 3, the state, comes first); empty
// when there is no such process.
std::vector<std::string> statFields(pid_t pid)
{
    std::vector<std::string> out;
    if (pid < 1)
        return out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat))
        return out;
    // The name in parentheses may hold blanks and parentheses itself: fields follow the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return out;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    while (fields >> field)
        out.push_back(field);
    return out;
}

// Waits for the child to end, at most timeout: its wait status, or -1 when it is still running.
int waitChild(pid_t pid, std::chrono::milliseconds timeout)
{
    int status = 0;
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        struct pollfd pfd {static_cast<int>(fd), POLLIN, 0};
        int rc;
        while ((rc = poll(&pfd, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
        }
        close(static_cast<int>(fd));
        if (rc == 0)
            return -1;
    } else {
        // A kernel without process descriptors: look every 50 ms while the script runs.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid)
                return status;
            if (done < 0 && errno != EINTR)
                return 0;
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 0;
    }
    return status;
}

// Runs the start script as the leader of a new session (no shell, standard input /dev/null, no
// descriptor of the controller beyond 0 to 2) and waits for it at most timeout. Returns its exit
// code (128 + signal for a script ended by a signal), -1 when it could not start, or
// kStartTimedOut after killing its process group. *session receives the script's pid, the id of
// the session that every process it starts belongs to.
int runStartScript(const std::vector<std::string> &argv, std::chrono::milliseconds timeout, pid_t *session)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    *session = pid;
    const int status = waitChild(pid, timeout);
    if (status == -1) {
        kill(-pid, SIGKILL);
        waitChild(pid, std::chrono::milliseconds(5000));
        return kStartTimedOut;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string trimPid(const std::string &text)
{
    const char *blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The first line of the file; nullopt-like false when it cannot be opened.
bool firstLine(const std::string &path, std::string &line)
{
    std::ifstream in(path);
    if (!in)
        return false;
    line.clear();
    std::getline(in, line);
    return true;
}

} // namespace

unsigned long long processStartTime(pid_t pid)
{
    // Fields counted from 3 (the state); the start time is field 22.
    const std::vector<std::string> fields = statFields(pid);
    if (fields.size() < 20)
        return 0;
    const std::string &state = fields[0];
    if (state == "Z" || state == "X" || state == "x")
        return 0;
    try {
        return std::stoull(fields[19]);
    } catch (const std::exception &) {
        return 0;
    }
}

pid_t processSession(pid_t pid)
{
    const std::vector<std::string> fields = statFields(pid);
    if (fields.size() < 4)
        return -1;
    try {
        return static_cast<pid_t>(std::stol(fields[3]));
    } catch (const std::exception &) {
        return -1;
    }
}

bool settleScenePidFile(const ScenePidFile &file)
{
    std::string line;
    if (file.path.empty() || !firstLine(file.path, line))
        return true;
    const std::string text = trimPid(line);
    if (text.empty())
        return false; // its writer may not have finished it
    int pid = 0;
    try {
        pid = std::stoi(text);
    } catch (const std::exception &) {
        return true;
    }
    if (pid < 1)
        return true;
    const unsigned long long started = processStartTime(pid);
    if (started != 0 && !(pid == file.pid && file.started != 0 && started != file.started))
        return false;
    if (unlink(file.path.c_str()) == 0)
        VLOGI("已删除无效PID文件: " + file.path);
    else
        VLOGW("删除无效PID文件失败: " + file.path);
    return true;
}

bool commandLineNames(pid_t pid, const std::string &path)
{
    if (pid < 1 || path.empty())
        return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(path, ec);
    std::string arg;
    while (std::getline(in, arg, '\0')) {
        if (arg == path)
            return true;
        if (!ec && !arg.empty() && arg[0] == '/' && std::filesystem::weakly_canonical(arg, ec) == wanted && !ec)
            return true;
        ec.clear();
    }
    return false;
}

bool isScriptName(const std::string &scriptName)
{
    if (scriptName.empty() || scriptName.size() > 64)
        return false;
    for (char c : scriptName)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
            return false;
    return true;
}

Scene::Scene(const std::string &sceneName, const std::string &scriptPath) : name(sceneName), script_path(scriptPath)
{
    getSceneInfo();
}

Scene::~Scene() { VLOGI("Scene " + name + " delete success....."); }

void Scene::getSceneInfo()
{
    const std::vector<std::string> parts = splitString(name, '_');
    script_name = parts.empty() ? std::string() : parts[0];
    roomid = parts.size() > 1 ? parts[1] : std::string();
}

bool Scene::namesSafe() const { return isScriptName(script_name) && isRoomId(roomid); }

std::string Scene::pidFilePath() const
{
    if (!namesSafe())
        return std::string();
    return zarn_path(std::string(kPidDir) + "zarn_pid_" + script_name + "_" + roomid + ".txt");
}

bool Scene::isSceneProcess(pid_t pid) const
{
    if (pid <= 1 || pid == getpid() || processStartTime(pid) == 0)
        return false;
    if (startSession_ > 1 && processSession(pid) == startSession_)
        return true;
    return commandLineNames(pid, script_path);
}

bool Scene::isOurs(pid_t pid) const
{
    const unsigned long long started = processStartTime(pid);
    if (started == 0 || !isSceneProcess(pid))
        return false;
    return !(pid == process && processStart_ != 0 && started != processStart_);
}

void Scene::enable()
{
    if (enabled)
        return;
    try {
        process = startScript('1');
        enabled = true;
        executing = true;
        VLOGI("Scene " + name + " is now enabled and running......");
    } catch (const std::exception &e) {
        VLOGE("Failed to start Scene " + name + " : " + e.what());
    }
}

void Scene::disable(int flag)
{
    if (!enabled)
        return;
    try {
        stopScript(process);
        if (flag == 1) {
            process = startScript('0');
            VLOGI("Scene: " + name + " devices is closed");
        }
        enabled = false;
        executing = false;
        VLOGI("Scene: " + name + " is now disabled......");
    } catch (const std::exception &e) {
        VLOGE("Failed to stop Scene " + name + " : " + e.what());
    }
}

pid_t Scene::startScript(char mode)
{
    processStart_ = 0;
    if (!namesSafe()) {
        VLOGE("Scene: " + name + " refused, its script name or room id may not go on a command line......");
        return -1;
    }
    const std::vector<std::string> argv{"/bin/sh", zarn_path(kStartScript), script_path, script_name, roomid,
                                        std::string(1, mode)};
    const std::string command = join(argv, " ");
    const std::string pidPath = pidFilePath();
    unlink(pidPath.c_str());
    VLOGI("执行启动脚本：" + command);
    const long waitS = zarn_setting_int("ventora_start_wait_s", kStartWaitDefaultS);
    startSession_ = -1;
    const int code = runStartScript(argv, std::chrono::seconds(waitS > 0 ? waitS : kStartWaitDefaultS), &startSession_);
    if (code == kStartTimedOut) {
        VLOGE("启动脚本执行超时（" + std::to_string(waitS) + "秒），已终止：" + command);
        return -1;
    }
    if (code < 0) {
        VLOGE("启动脚本执行失败（system调用失败）：" + command);
        return -1;
    }
    if (code != 0) {
        VLOGE("启动脚本执行失败（退出码：" + std::to_string(code) + "）：" + command);
        return -1;
    }
    VLOGI("PID 文件路径：" + pidPath);
    std::string line;
    std::string text;
    bool read = false;
    for (int n = 1; n <= kPidLooks; ++n) {
        if (!firstLine(pidPath, line)) {
            VLOGI("第" + std::to_string(n) + "次读取：PID 文件未找到，重试...");
        } else if ((text = trimPid(line)).empty()) {
            VLOGI("第" + std::to_string(n) + "次读取：PID 文件为空，重试...");
        } else {
            VLOGI("读取 PID 文件成功，内容：" + line);
            read = true;
            break;
        }
        ventrelSleep(kPidLookPause);
    }
    if (!read) {
        VLOGE("重试" + std::to_string(kPidLooks) + "次后仍未读取到 PID");
        return -1;
    }
    int pid = 0;
    size_t used = 0;
    try {
        pid = std::stoi(text, &used);
    } catch (const std::invalid_argument &e) {
        VLOGE("PID 解析失败（非数字）：" + text + "，错误：" + e.what());
        return -1;
    } catch (const std::out_of_range &e) {
        VLOGE("PID 解析失败（超出范围）：" + text + "，错误：" + e.what());
        return -1;
    }
    if (used != text.size()) {
        VLOGE("PID 格式无效：" + text);
        return -1;
    }
    // 0 and negative numbers name process groups for kill(): never a scene process.
    const unsigned long long started = pid > 0 ? processStartTime(pid) : 0;
    if (started == 0 || kill(pid, 0) != 0) {
        VLOGE("PID " + std::to_string(pid) + " 对应的进程已退出");
        return -1;
    }
    if (!isSceneProcess(pid)) {
        VLOGE("PID " + std::to_string(pid) + " 不是场景 " + name + " 的进程，不予采用");
        return -1;
    }
    processStart_ = started;
    VLOGI("成功获取有效 PID：" + std::to_string(pid));
    return pid;
}

void Scene::stopScript(pid_t pid)
{
    if (pid < 1) {
        VLOGW("Scene: 无效的PID，无需终止进程: " + std::to_string(pid));
        return;
    }
    const int err = !isOurs(pid) ? ESRCH : (kill(pid, SIGKILL) == 0 ? 0 : errno);
    if (err != 0) {
        VLOGE("Scene: 终止进程(PID: " + std::to_string(pid) + ")失败，错误码: " + std::to_string(err));
        return;
    }
    VLOGI("Scene: 进程(PID: " + std::to_string(pid) + ")已成功终止");
    const std::string path = pidFilePath();
    if (!path.empty() && unlink(path.c_str()) == 0)
        VLOGI("Scene: PID文件已删除: " + path);
    else
        VLOGW("Scene: 无法删除PID文件（可能不存在）: " + path);
}

bool Scene::isProcessRunning()
{
    if (!enabled) {
        VLOGI("场景未启用，无需检查进程状态");
        return false;
    }
    const std::string path = pidFilePath();
    std::string line;
    if (path.empty() || !firstLine(path, line)) {
        VLOGW("PID文件不存在或无法打开: " + path);
        stopScript(process);
        enabled = false;
        return false;
    }
    const std::string text = trimPid(line);
    int pid = 0;
    try {
        pid = std::stoi(text);
    } catch (const std::invalid_argument &e) {
        VLOGE("PID解析失败（非数字格式）: " + text + ", 错误: " + e.what());
        stopScript(process);
        enabled = false;
        return false;
    } catch (const std::out_of_range &e) {
        VLOGE("PID超出有效范围: " + text + ", 错误: " + e.what());
        stopScript(process);
        enabled = false;
        return false;
    }
    if (pid < 1) {
        VLOGE("PID无效（必须为正整数）: " + text);
        stopScript(process);
        enabled = false;
        return false;
    }
    int err = kill(pid, 0) == 0 ? 0 : errno;
    unsigned long long started = 0;
    if (err == 0 && (started = processStartTime(pid)) == 0)
        err = ESRCH; // ended, waiting to be reaped
    if (err == 0 && pid == process && processStart_ != 0 && started != processStart_)
        err = ESRCH; // the number now names another process
    if (err == 0 && !isSceneProcess(pid)) {
        // A live process that is not the scene's: never adopted, never signalled. What the
        // scene itself started (if it still runs) is stopped, and the next start begins afresh.
        VLOGW("PID " + std::to_string(pid) + " 不是场景 " + name + " 的进程，不予采用");
        stopScript(process);
        enabled = false;
        process = -1;
        processStart_ = 0;
        return false;
    }
    if (err == 0) {
        VLOGI("进程运行正常，PID: " + std::to_string(pid));
        if (pid != process)
            processStart_ = started;
        process = pid;
        return true;
    }
    if (err == EPERM) {
        VLOGW("无权限检查进程（PID: " + std::to_string(pid) + "），默认认为进程存活");
        return true;
    }
    if (err == ESRCH) {
        VLOGW("进程已退出，PID: " + std::to_string(pid));
        if (unlink(path.c_str()) == 0)
            VLOGI("已删除无效PID文件: " + path);
        else
            VLOGW("删除无效PID文件失败: " + path);
    } else {
        VLOGE("检查进程失败（PID: " + std::to_string(pid) + "），错误: " + strerror(err));
    }
    stopScript(pid);
    enabled = false;
    process = -1;
    processStart_ = 0;
    return false;
}
