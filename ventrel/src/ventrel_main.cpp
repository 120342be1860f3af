// The supervision loop runs on the main thread for the life of the process. A stop signal
// (SIGTERM, SIGINT) is turned into a byte on a pipe by its handler; a small thread reads it,
// writes every buffered log line and then ends the process by the same signal, so the last
// lines before a stop are in the log file.
#include "ventrel_main.h"

#include "air_events.h"
#include "app_config.h"
#include "cloud_upload.h"
#include "db_manager.h"
#include "dynamic_mode.h"
#include "env_update.h"
#include "host_info.h"
#include "host_mqtt.h"
#include "my_logger.h"
#include "notices.h"
#include "scene_system.h"
#include "ventora_utils.h"
#include "zarn_path.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <thread>
#include <unistd.h>

const std::string hostVer = "v1.0.0";
std::string hostAddress;

namespace {

constexpr const char kHeartbeat[] = "/data/taldero/SoftWDT/zarn_hc_ventrel.hb";
constexpr const char kLogFile[] = "/data/taldero/logs/ventrel.log";

// Atomic because setPackageRetry may change them from another thread than the one running
// InitVentora.
std::atomic<int> g_packageAttempts{12};
std::atomic<int> g_packagePauseMs{5000};
// Stays -1 until pipe2 succeeds.
int g_stopPipe[2] = {-1, -1};

void onStopSignal(int sig)
{
    const unsigned char b = static_cast<unsigned char>(sig);
    // Only write is used here because it may be called from a signal handler; the byte carries the
    // signal number.
    ssize_t n = write(g_stopPipe[1], &b, 1);
    (void)n;
}

void installStopHandler()
{
    // If the pipe cannot be made, no handler is installed and both signals keep their default
    // action.
    if (pipe2(g_stopPipe, O_CLOEXEC) != 0)
        return;
    std::thread([] {
        unsigned char sig = 0;
        // A read interrupted by a signal is retried, so the thread blocks until a byte really
        // arrives.
        while (read(g_stopPipe[0], &sig, 1) < 0 && errno == EINTR) {
        }
        if (MyLogger *l = mylogger.load())
            l->shutdown();
        // Restoring the default action before raising makes the process end by the same signal it
        // received.
        signal(sig, SIG_DFL);
        raise(sig);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// "rm -rf" of the database, with the write-ahead log and shared-memory files beside it.
void removeDatabase(const std::string &path)
{
    std::error_code ec;
    // The error_code forms never throw, so a missing file is skipped and the next removal still
    // runs.
    std::filesystem::remove_all(path, ec);
    std::filesystem::remove(path + "-wal", ec);
    std::filesystem::remove(path + "-shm", ec);
}

void sleepSeconds(int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); }

} // namespace

void setPackageRetry(int attempts, int pauseMs)
{
    g_packageAttempts = attempts;
    g_packagePauseMs = pauseMs;
}

void hostConfigInit() { hostConfigWait(); }

void hostMqttInit() { hostMqttStart(); }

void InitVentora()
{
    // A package that cannot be installed now is tried a few times, then left for the next start
    // (it stays in place): start-up goes on with the scripts already installed.
    for (int attempt = 1; unZipFiles() != 1 && attempt < g_packageAttempts; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_packagePauseMs.load()));
    hostConfigInit();
    hostMqttInit();
}

bool feedWatchdog()
{
    const std::string path = zarn_path(kHeartbeat);
    try {
        // trunc leaves the file holding exactly "1" after each feed.
        std::ofstream out(path, std::ios::trunc);
        if (!out.is_open()) {
            VLOGE("无法打开喂狗文件: " + path);
            return false;
        }
        out << "1";
        if (!out.good()) {
            VLOGE("写入喂狗文件失败: " + path);
            out.close();
            return false;
        }
        out.close();
        VLOGI("喂狗成功，文件: " + path);
        return true;
    } catch (const std::exception &e) {
        VLOGE(std::string("喂狗操作异常: ") + e.what() + "，文件: " + path);
    } catch (...) {
        VLOGE("喂狗操作发生未知错误，文件: " + path);
    }
    return false;
}

// malloc_trim returns 1 when it released memory, so that case maps to 0 here.
int dealMemory() { return malloc_trim(0) == 1 ? 0 : 1; }

void ventrelRun()
{
    // stdout and cout are unbuffered, so every line is out at once.
    setvbuf(stdout, nullptr, _IONBF, 0);
    std::cout << std::unitbuf;
    // The logger exists before the stop handler, whose thread shuts it down through mylogger.
    mylogger = MyLogger::getInstance(LogLevel::INFO, zarn_path(kLogFile));
    installStopHandler();

    InitVentora();
    // Read only after InitVentora, because getMyConfig raises until the settings are loaded.
    const std::string mySqlitePth = zarn_path(getMyConfig()->get("sqlite_path", "sqlite_own"));
    VLOGI("HOST MAC ADDRESS: " + getHostMac());

    bool sameHome = false;
    for (;;) {
        const bool authed = authStatusCheck();
        // The heartbeat is written on every pass of both waits, not only in the supervision loop.
        if (!feedWatchdog())
            VLOGI("feed watch dog error.....");
        if (authed) {
            VLOGI("HOST：CORVEL ENGINE IS AUTHED,ZARN VENTORA START WITH VERSION：" + hostVer + "...........");
            sameHome = hostMatchingCheck(mySqlitePth);
            break;
        }
        VLOGI("HOST: CORVEL ENGINE IS NOT AUTH.........");
        sleepSeconds(10);
    }
    if (!sameHome) {
        VLOGI("HOST: CORVEL ENGINE IS REMATCHED, DELETE LAST DB..............");
        // Done before initMySqlite below, so the database is never opened and then deleted.
        removeDatabase(mySqlitePth);
    }

    for (;;) {
        // Retried every 15 s until the address is non-empty; it is written here, before any worker
        // exists.
        hostAddress = hostAddressCheck();
        if (!feedWatchdog())
            VLOGI("feed watch dog error......");
        if (!hostAddress.empty()) {
            VLOGI("HOST: API HOST CHECK SUCCESS[" + hostAddress + "]......");
            break;
        }
        sleepSeconds(15);
    }

    uploadHomeIdV2();
    initMySqlite(mySqlitePth);

    mqttClient &client = getHostMqttClient();
    hostMqttSub(client, "/AirEvent", makeAirEventCache);
    hostMqttSub(client, "/notice", makeNoticeCache);

    // The workers get a reference to mySqlitePth, which stays valid because this function never
    // returns.
    std::thread scenes(sceneSystem, std::cref(mySqlitePth));
    VLOGI("HOST: SCENE SYSTEM START.....................");
    VLOGI("HOST: DB MANAGER START.....................");
    std::thread environment(updateEnvironment, std::cref(mySqlitePth));
    VLOGI("HOST: ENV MANAGER START.....................");
    std::thread dynamicMode(updateDynamicMode, std::cref(mySqlitePth));
    VLOGI("HOST: DYNAMIC MODE MANAGER START.....................");
    std::thread airEvents(processAirEvent);
    VLOGI("HOST: AIR EVENT START.....................");
    std::thread roomNotices(processRoomNotice);
    std::thread deviceNotices(processDeviceNotice);
    VLOGI("HOST: DEV INFO LISTENING START.....................");

    // The loop never ends, so the worker threads are never joined or destroyed. Passes count 1 to
    // 22; on the 22nd (about 220 s at 10 s sleeps) the internet check and heap trim run and the
    // count restarts at 0.
    for (int passes = 0;;) {
        if (!feedWatchdog())
            VLOGI("feed watch dog faild");
        if (++passes >= 22) {
            internetChangeStatusCheck(mySqlitePth);
            if (dealMemory() == 0)
                VLOGI("Memory was successfully trimmed.....");
            else
                VLOGI("No memory was trimmed.....");
            passes = 0;
            VLOGI("HOST: Internet Change Status Check Success......");
        }
        VLOGI("正在运行场景数: " + std::to_string(activeSceneNum.load()));
        sleepSeconds(10);
    }
}
