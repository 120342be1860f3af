// Plug-in calls. The library is opened with immediate binding and global symbols (the plug-in
// reads the command tree with this process's cJSON functions), looked up, called once and
// closed by an RAII holder on every path. Nothing stays loaded between calls and the wrappers
// keep no state of their own, so the timer thread and the request callbacks may call at once.
#include "json_hex_transfer.h"

#include "can_zarn.h"
#include "g_log.h"
#include "zarn_json.h"
#include "zarn_path.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <string>

static const char *TAG = "json_to_hex";

namespace {

// The one entry of the built-in table; every unit is served by it.
constexpr const char *CAN_SO_KEY = "60";

struct dl_closer {
    void operator()(void *h) const { dlclose(h); }
};
using dl_handle_ptr = std::unique_ptr<void, dl_closer>;

std::mutex s_config_lk;
zarn_json_ptr s_jso_config;

// An opened plug-in and one of its exports.
struct so_call_t {
    dl_handle_ptr handle;
    void *fn = nullptr;
};

const char *dl_error_text()
{
    const char *e = dlerror();
    return e ? e : "unknown loader error";
}

// Steps 1-4 of every call: the entry, the path, the library, the export.
bool so_open(const cJSON *table, const char *export_name, so_call_t &call)
{
    const cJSON *entry = table ? cJSON_GetObjectItemCaseSensitive(table, CAN_SO_KEY) : nullptr;
    if (!entry) {
        printf("%s so lib is not exist!\n", CAN_SO_KEY);
        return false;
    }
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(entry, "name");
    if (!cJSON_IsString(name) || !name->valuestring || !name->valuestring[0]) {
        G_LOGW(TAG, "%s so lib has no name", CAN_SO_KEY);
        return false;
    }
    std::string path = zarn_path(std::string(ZARN_SO_LIB_DIR) + name->valuestring);
    dlerror();
    call.handle.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL));
    if (!call.handle) {
        G_LOGI(TAG, "%s", dl_error_text());
        return false;
    }
    dlerror();
    call.fn = dlsym(call.handle.get(), export_name);
    if (!call.fn) {
        G_LOGI(TAG, "%s", dl_error_text());
        return false;
    }
    return true;
}

} // namespace

int zarn_so_config_init(void)
{
    std::lock_guard<std::mutex> guard(s_config_lk);
    if (s_jso_config)
        return 0;
    G_LOGI(TAG, "Get 60 so...");
    zarn_json_ptr root(cJSON_CreateObject());
    if (!root) {
        G_LOGI(TAG, "Failed to create root JSON object");
        return -1;
    }
    cJSON *entry = cJSON_CreateObject();
    if (!entry || !cJSON_AddItemToObject(root.get(), CAN_SO_KEY, entry)) {
        cJSON_Delete(entry);
        G_LOGI(TAG, "Failed to create 60 entry");
        return -1;
    }
    if (!cJSON_AddStringToObject(entry, "ver", "1.0") ||
        !cJSON_AddStringToObject(entry, "mapping", "60") ||
        !cJSON_AddStringToObject(entry, "name", "lib60.so")) {
        G_LOGI(TAG, "Failed to create 60 entry");
        return -1;
    }
    s_jso_config = std::move(root);
    return 0;
}

const cJSON *zarn_so_config_get(void)
{
    std::lock_guard<std::mutex> guard(s_config_lk);
    return s_jso_config.get();
}

int hex_to_json(can_device_info_t info, const can_zarn_raw_t *raw, char *out, const cJSON *table)
{
    if (!out)
        return -1;
    memset(out, 0, CAN_ZARN_JSON_BUF_LEN);
    so_call_t call;
    if (!so_open(table, CAN_ZARN_PLUGIN_HEX_TO_JSON, call))
        return -1;
    int rc;
    {
        auto lock = can_zarn_lock();
        rc = reinterpret_cast<zarn_hex_to_json>(call.fn)(info, raw, out);
    }
    out[CAN_ZARN_JSON_BUF_LEN - 1] = '\0';
    return rc;
}

int json_to_hex(can_device_info_t info, cJSON *cmd, uint8_t *frames, const cJSON *table)
{
    if (!frames)
        return -1;
    memset(frames, 0, CAN_ZARN_PLUGIN_BUF_LEN);
    so_call_t call;
    if (!so_open(table, CAN_ZARN_PLUGIN_JSON_TO_HEX, call))
        return -1;
    return reinterpret_cast<zarn_json_to_hex>(call.fn)(info, cmd, frames);
}

int can_filter_get(can_zarn_raw_filter_t *filter, const cJSON *table)
{
    if (!filter)
        return -1;
    so_call_t call;
    if (!so_open(table, CAN_ZARN_PLUGIN_CAN_FILTER_GET, call))
        return -1;
    auto lock = can_zarn_lock();
    return reinterpret_cast<zarn_can_filter_get>(call.fn)(filter);
}

size_t json_to_hex_frames_read(const uint8_t *buf, std::vector<uart_can_zarn_frm_t> &frames)
{
    frames.clear();
    if (!buf)
        return 0;
    for (size_t i = 0; i < CAN_ZARN_PLUGIN_FRM_MAX; i++) {
        const uint8_t *slot = buf + UART_CAN_ZARN_FRM_LEN * i;
        if (slot[0] != UART_CAN_ZARN_FRM_PREAMBLE)
            break;
        uart_can_zarn_frm_t frm;
        memcpy(&frm, slot, sizeof(frm));
        if (frm.dat_len > UART_CAN_ZARN_FRM_DAT_MAX_LEN) {
            G_LOGW(TAG, "frame %zu from the plug-in has dat_len %d, dropped", i, (int)frm.dat_len);
            continue;
        }
        frames.push_back(frm);
    }
    return frames.size();
}
