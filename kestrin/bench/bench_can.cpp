// A unit's status from its frames to the plug-in's JSON, against the plug-in's conversion alone.
//
// StatusFrameToJson: one received status frame that changes a value is applied to the unit
// table (as the CAN link hands it over) and the unit is converted by the plug-in through the
// per-call wrapper (open, look up, call, close) and the text parsed, as the status push does.
// PluginConvert: the same wrapper call and parse alone. Their ratio is the cost of the table;
// the target is at most 2x. PluginConvertLoaded calls the export of a library kept open, to
// show how much of a conversion is the per-call load the plug-in contract asks for.
#include "can_zarn.h"
#include "g_log.h"
#include "json_hex_transfer.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// A box root in a temporary folder with the test plug-in installed, and a table that keeps
// what the plug-in asks for.
struct Box {
    Box()
    {
        char tmpl[] = "/tmp/bench_can.XXXXXX";
        root = mkdtemp(tmpl);
        setenv("ZARN_ROOT", root.c_str(), 1);
        fs::create_directories(root + "/data/taldero/data/lib");
        fs::copy_file(std::string(ZARN_CAN_TEST_PLUGIN_DIR) + "/lib60.so", root + "/data/taldero/data/lib/lib60.so",
                      fs::copy_options::overwrite_existing);
        g_log_level_min = GLOG_MAX;
        zarn_so_config_init();
        can_zarn_init(can_zarn_dat());
        can_filter_get(&can_zarn_dat()->filter, zarn_so_config_get());
        // The unit's identification and values.
        apply({4, 0x01, 0x01, 0, 0x11, 0x22, 0x33, 0x44}, 16, 8);
        apply({11, 0x55, 0x66}, 16, 3);
        apply({0, 26}, 17, 2);
        apply({0, 1}, 18, 2);
        apply({0, 0}, 19, 2);
    }
    ~Box() { fs::remove_all(root); }

    static void apply(std::initializer_list<uint8_t> d, uint8_t type, uint8_t len)
    {
        uart_can_zarn_frm_t f{};
        f.preamble[0] = f.preamble[1] = UART_CAN_ZARN_FRM_PREAMBLE;
        f.dat_len = len;
        f.fun_code = UART_CAN_ZARN_FUN_CODE_N_STA;
        f.can2_ip = 0;
        f.can1_ip = 12;
        f.data_type = type;
        memcpy(f.dat, d.begin(), d.size());
        f.eof = UART_CAN_ZARN_FRM_EOF;
        can_zarn_write_uart_frm(can_zarn_dat(), &f, nullptr);
    }

    std::string root;
};

Box &box()
{
    static Box b;
    return b;
}

bool convert_and_parse()
{
    char buf[CAN_ZARN_JSON_BUF_LEN];
    hex_to_json(can_device_info_t{0, 0, 12}, can_zarn_dat(), buf, zarn_so_config_get());
    cJSON *j = cJSON_Parse(buf);
    bool ok = j != nullptr && cJSON_GetObjectItem(j, "opt") != nullptr;
    cJSON_Delete(j);
    return ok;
}

void StatusFrameToJson(benchmark::State &state)
{
    box();
    uint8_t settem = 16;
    for (auto _ : state) {
        settem = settem == 30 ? 16 : settem + 1; // a change every time
        Box::apply({0, settem}, 17, 2);
        if (!convert_and_parse())
            state.SkipWithError("conversion failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StatusFrameToJson);

void PluginConvert(benchmark::State &state)
{
    box();
    for (auto _ : state) {
        if (!convert_and_parse())
            state.SkipWithError("conversion failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PluginConvert);

void PluginConvertLoaded(benchmark::State &state)
{
    box();
    void *h = dlopen((box().root + "/data/taldero/data/lib/lib60.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    auto fn = h ? reinterpret_cast<zarn_hex_to_json>(dlsym(h, CAN_ZARN_PLUGIN_HEX_TO_JSON)) : nullptr;
    if (!fn) {
        state.SkipWithError("plug-in not loaded");
        return;
    }
    char buf[CAN_ZARN_PLUGIN_BUF_LEN];
    for (auto _ : state) {
        memset(buf, 0, sizeof buf);
        fn(can_device_info_t{0, 0, 12}, can_zarn_dat(), buf);
        cJSON *j = cJSON_Parse(buf);
        benchmark::DoNotOptimize(j);
        cJSON_Delete(j);
    }
    state.SetItemsProcessed(state.iterations());
    dlclose(h);
}
BENCHMARK(PluginConvertLoaded);

} // namespace
