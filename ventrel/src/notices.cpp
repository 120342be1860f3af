// The intake runs on the bus receive worker and never waits for a worker: a room notice is a
// signal only (one that arrives during a rebuild finds nobody waiting and is not remembered; the
// 300 s wait brings the next rebuild), a device notice sets a flag that the device worker takes
// under deviceMtx. The upload itself runs without the lock.
#include "notices.h"

#include "air_aes.h"
#include "app_config.h"
#include "cloud_upload.h"
#include "data_transport.h"
#include "host_info.h"
#include "init_modules.h"
#include "my_logger.h"
#include "room_env.h"
#include "scene_catalogue.h"
#include "ventrel_clock.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_path.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;

namespace {

constexpr auto kDeviceGap = 5s;
constexpr std::chrono::milliseconds kRoomWait = 300s;

// The workers' bounds (boundNoticeWorkers): passes (0: for ever) and the room worker's wait.
std::atomic<unsigned> workerPasses{0};
std::atomic<long long> roomWaitMs{kRoomWait.count()};

bool anotherPass(unsigned done)
{
    const unsigned passes = workerPasses.load();
    return passes == 0 || done < passes;
}

std::mutex roomMtx;
std::condition_variable roomCond;
std::mutex deviceMtx;
std::condition_variable deviceCond;
bool noticeDeviceFlag = false;
// Intake: when it last signalled the device worker.
bool isFirstCall = true;
VentrelClock::time_point lastPushTime;
// Device worker: when its previous run began.
bool workerStarted = false;
VentrelClock::time_point lastProcessTime;

long long wholeSeconds(VentrelClock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::string databasePath() { return zarn_path(getMyConfig()->get("sqlite_path", "sqlite_own")); }

void deviceNotice()
{
    std::lock_guard<std::mutex> lk(deviceMtx);
    const VentrelClock::time_point now = ventrelNow();
    if (isFirstCall) {
        lastPushTime = now - kDeviceGap;
        isFirstCall = false;
    }
    const long long elapsed = wholeSeconds(now - lastPushTime);
    noticeDeviceFlag = true;
    if (elapsed < 5) {
        VLOGD("设备变动：间隔" + std::to_string(elapsed) + "秒（不足5秒），合并处理");
        return;
    }
    deviceCond.notify_one();
    lastPushTime = now;
    VLOGD("设备变动：间隔" + std::to_string(elapsed) + "秒，发送通知");
}

} // namespace

std::optional<std::string> openBusMessage(const std::string &topic, const char *expected, const std::string &payload)
{
    if (topic != expected) {
        VLOGE("Error topic: " + topic);
        return std::nullopt;
    }
    zarn_json_ptr envelope(cJSON_Parse(payload.c_str()));
    if (!envelope) {
        VLOGE("Unpack Notice payload error...");
        return std::nullopt;
    }
    const cJSON *pack = cJSON_GetObjectItemCaseSensitive(envelope.get(), "pack");
    if (!cJSON_IsString(pack) || pack->valuestring == nullptr) {
        VLOGE("Unpack Notice package error...");
        return std::nullopt;
    }
    return airAesDecrypt(getHostInfo("randomkey").c_str(), pack->valuestring);
}

void makeNoticeCache(const std::string &topic, const std::string &payload)
{
    try {
        const std::optional<std::string> plain = openBusMessage(topic, "/notice", payload);
        if (!plain)
            return;
        VLOGI(*plain);
        zarn_json_ptr notice(cJSON_Parse(plain->c_str()));
        if (!notice) {
            VLOGE("Notice package Aes decrypt error...");
            return;
        }
        // A "type" that is no number, or has no integer value, tells nothing, as a missing one.
        long long kind = 0;
        if (!zarn_json_int(cJSON_GetObjectItemCaseSensitive(notice.get(), "type"), LLONG_MIN, LLONG_MAX, &kind)) {
            VLOGE("Unpack Notice type error...");
            return;
        }
        if (kind == 1) {
            VLOGI("房间变动通知");
            std::lock_guard<std::mutex> lk(roomMtx);
            roomCond.notify_one();
        } else if (kind == 0) {
            VLOGI("设备变动通知");
            deviceNotice();
        } else {
            VLOGI("notice非房间、设备变动，暂不处理，type:" + std::to_string(kind));
        }
    } catch (const std::exception &e) {
        VLOGE(std::string("makeNoticeCache exception: ") + e.what());
    }
}

void rebuildRooms(const std::string &mySqlitePth)
{
    VLOGI("dbManager: 开始更新房间数据库......");
    try {
        InitModules tables(mySqlitePth);
        VLOGI("dbManager: 本地空表更新完成......");
        DataTransport rooms;
        rooms.initializeDatabase();
        VLOGI("本地房间空表更新完成......");
        createEnv(mySqlitePth);
        VLOGI("环境表更新完成......");
        loopUpdateScene(mySqlitePth);
        VLOGI("场景表更新完成......");
        deleteMyDb(mySqlitePth);
        VLOGI("房间数据库更新成功........");
    } catch (const std::exception &e) {
        VLOGE(std::string("dbManager: 数据库操作失败：") + e.what());
    }
}

void processRoomNotice()
{
    std::string path;
    try {
        path = databasePath();
    } catch (const std::exception &e) {
        VLOGE(std::string("处理房间通知出错：") + e.what() + " ...");
        return;
    }
    for (unsigned done = 0; anotherPass(done); ++done) {
        try {
            std::unique_lock<std::mutex> lk(roomMtx);
            roomCond.wait_for(lk, std::chrono::milliseconds(roomWaitMs.load()));
        } catch (const std::exception &e) {
            VLOGE(std::string("处理房间通知出错：") + e.what() + " ...");
            continue;
        }
        rebuildRooms(path);
    }
}

bool deviceNoticeStep(const std::string &mySqlitePth, const std::string &hostMac)
{
    std::unique_lock<std::mutex> lk(deviceMtx);
    const VentrelClock::time_point now = ventrelNow();
    if (!workerStarted) {
        lastProcessTime = now - kDeviceGap;
        workerStarted = true;
    }
    if (!noticeDeviceFlag || wholeSeconds(now - lastProcessTime) <= 4)
        return false;
    VLOGI("检测到设备变动，执行统一处理");
    noticeDeviceFlag = false;
    lk.unlock();
    uploadSceneInfo(mySqlitePth, hostMac, 0);
    lk.lock();
    lastProcessTime = now;
    return true;
}

void processDeviceNotice()
{
    std::string path;
    std::string hostMac;
    try {
        path = databasePath();
        hostMac = getHostMac();
    } catch (const std::exception &e) {
        VLOGE(std::string("Error: ") + e.what() + " ...");
        return;
    }
    {
        std::lock_guard<std::mutex> lk(deviceMtx);
        lastProcessTime = ventrelNow() - kDeviceGap;
        workerStarted = true;
    }
    for (unsigned done = 0; anotherPass(done); ++done) {
        try {
            {
                std::unique_lock<std::mutex> lk(deviceMtx);
                deviceCond.wait_for(lk, kDeviceGap, [] { return noticeDeviceFlag; });
            }
            // While the flag is set the wait returns at once: the pause keeps the worker from
            // spinning until 5 s have passed since the previous run began.
            if (!deviceNoticeStep(path, hostMac))
                ventrelSleep(200ms);
        } catch (const std::exception &e) {
            VLOGE(std::string("Error: ") + e.what() + " ...");
            ventrelSleep(1s);
        }
    }
}

void boundNoticeWorkers(unsigned passes, std::chrono::milliseconds roomWait)
{
    workerPasses = passes;
    roomWaitMs = roomWait.count();
}

void resetNoticeState()
{
    std::lock_guard<std::mutex> lk(deviceMtx);
    noticeDeviceFlag = false;
    isFirstCall = true;
    workerStarted = false;
}
