// The PID file is the scene process's own word on which process it is; the file is removed
// before every start so that a file left by an earlier run (possibly before a reboot, naming a
// pid that another process has since taken) is never read as the new process's. The start time
// of the pid, taken when the pid is first accepted, tells later whether the pid still names the
// same process: a pid whose process has ended is never signalled, even when the number has
// been given to another process meanwhile. A zombie counts as ended.
#include "scene.h"

#include "my_database.h"
#include "my_logger.h"
#include "ventora_utils.h"
#include "ventrel_clock.h"
#include "zarn_command.h"
#include "zarn_path.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char kStartScript[] = "/data/taldero/ventora/scripts_start.sh";
constexpr const char kPidDir[] = "/data/taldero/ventora/pid/";
constexpr int kPidLooks = 5;
constexpr std::chrono::milliseconds kPidLookPause{1000};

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
    if (pid < 1)
        return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat))
        return 0;
    // The name in parentheses may hold blanks and parentheses itself: fields follow the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state;
    if (state.empty() || state == "Z" || state == "X" || state == "x")
        return 0;
    std::string field;
    for (int i = 4; i <= 22 && fields >> field; ++i) {
        if (i == 22) {
            try {
                return std::stoull(field);
            } catch (const std::exception &) {
                return 0;
            }
        }
    }
    return 0;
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

bool Scene::isOurs(pid_t pid) const
{
    const unsigned long long started = processStartTime(pid);
    if (started == 0)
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
    const int code = zarn_run_argv(argv, nullptr, true);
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
