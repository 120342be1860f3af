// The library's variants are switched on by one static object of this file when the library is
// loaded: the shared code logs through the process logger pointer, which then names myLogger,
// and asks the shared pieces for the library's behaviour (cipher prints, client ids). At unload
// (process exit: the library is never unloaded before) the pointer is cleared before myLogger
// goes, so a late line is dropped rather than written through a destroyed logger.
#include "lib_variants.h"

#include "host_mqtt.h"
#include "ventora_utils.h"
#include "zarn_aes.h"
#include "zarn_log.h"

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

MyLogger myLogger(
    LogLevel::INFO, [](const std::string &line) { zarn_log_raw("%s", line.c_str()); }, true);

namespace {

constexpr int kPackageAttempts = 12;
constexpr auto kPackagePause = std::chrono::seconds(5);

struct LibraryVariant {
    LibraryVariant()
    {
        mylogger.store(&myLogger);
        zarn_aes_set_progress_prints(true);
        mqttClient::setRandomIdSource([](int length) { return generateRandomString(length); });
    }
    ~LibraryVariant()
    {
        MyLogger *mine = &myLogger;
        mylogger.compare_exchange_strong(mine, nullptr);
    }
};

LibraryVariant g_variant;

} // namespace

std::string generateRandomString(int length)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    if (length <= 0)
        return out;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::mt19937 engine(static_cast<uint32_t>(ns.count()));
    std::uniform_int_distribution<int> pick(0, 61);
    out.reserve(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        out += kChars[pick(engine)];
    return out;
}

void InitVentora()
{
    for (int attempt = 1; unZipFiles() != 1 && attempt < kPackageAttempts; ++attempt)
        std::this_thread::sleep_for(kPackagePause);
}

mqttClient &libraryMqttClient()
{
    // Drawn once per process, before the client can be made.
    static std::once_flag idOnce;
    std::call_once(idOnce, [] { hostMqttSetClientId("ventora-scene-" + generateRandomString(4)); });
    return getHostMqttClient();
}
