// The controller's intake of the local bus topics "/notice" and "/AirEvent": the envelope, the
// pack opened with the host random key, the notice's JSON and the air event cache. The first
// byte picks the form: the rest as the whole bus payload, or sealed with the host random key in
// an envelope (so the fuzzer reaches the notice parser). None may crash; the cache stays bounded.
#include "air_aes.h"
#include "air_events.h"
#include "app_config.h"
#include "fuzz_common.h"
#include "notices.h"
#include "zarn_json.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr const char *kKey = "FuzzRandomKey016";

void setUp()
{
    fuzz_common::quiet();
    const std::string &root = fuzz_common::box_root("fuzz_ventrel_bus_intake", "/data/taldero/ventora");
    fuzz_common::write_file(root + "/data/taldero/data/zarn_params.json",
                            std::string(R"({"randomkey":")") + kKey + R"(","active":1})");
    std::ofstream(appConfPath()) << "[json_path]\nhost_json = /data/taldero/data/zarn_params.json\n";
    hostConfigLoad(appConfPath(), 0, std::chrono::milliseconds(0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = (setUp(), true);
    (void)ready;
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const char *topic = (data[0] & 1) != 0 ? "/AirEvent" : "/notice";
    std::string payload = rest;
    if ((data[0] & 2) != 0) {
        const std::string text = rest.substr(0, strnlen(rest.c_str(), rest.size()));
        zarn_json_ptr envelope(cJSON_CreateObject());
        cJSON_AddStringToObject(envelope.get(), "pack", airAesEncrypt(kKey, text.c_str()).c_str());
        payload = zarn_json_print(envelope.get());
    }
    if ((data[0] & 4) != 0)
        topic = "/elsewhere";
    makeNoticeCache(topic, payload);
    makeAirEventCache(topic, payload);
    if (airEventCacheSize() > 1000)
        __builtin_trap();
    clearAirEventCache();
    resetNoticeState();
    return 0;
}
