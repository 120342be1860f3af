// How it works. Every call opens the model's plug-in with immediate binding and global symbols,
// looks the export up on that handle, calls it once and closes the handle again (an RAII
// holder closes it on every path). Nothing is cached, so a plug-in replaced on disk is used
// from the next call on; no lock is taken, because each call holds its own handle and the
// system loader counts loads: one call never unloads a library another call is still in.
//
// The model id names a file that is then run as code, and it reaches the host from LAN peers,
// the cloud and the local bus: only 1 to 15 decimal digits may name a plug-in.
#include "zarn_plugin.h"

#include "zarn_input.h"
#include "zarn_log.h"
#include "zarn_path.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>

// Log lines name the host entry that was called (named like its export), as each entry's own
// lines would.
#define PLUGIN_LOG(level, entry, fmt, ...)                                     \
    do {                                                                       \
        if (zarn_set_log >= (level))                                           \
            zarn_log_line(level, entry, __LINE__, fmt, ##__VA_ARGS__);         \
    } while (0)

namespace {

struct dl_closer {
    void operator()(void *handle) const { dlclose(handle); }
};
using dl_handle_ptr = std::unique_ptr<void, dl_closer>;

const char *dl_error_text(void)
{
    const char *e = dlerror();
    return e != nullptr ? e : "unknown loader error";
}

// Loads the model's plug-in, calls its export with the input and output and returns the
// export's result; -1 when the call cannot be made.
template <class Entry, class Out> int plugin_call(const char *mid, const char *export_name, const char *input, Out *out)
{
    if (!zarn_input_mid_ok(mid)) {
        PLUGIN_LOG(ZARN_LOG_WARN, export_name, "mid '%.32s' is not a model id, no plug-in for it\n",
                   mid != nullptr ? mid : "(null)");
        return -1;
    }
    if (input == nullptr || out == nullptr) {
        PLUGIN_LOG(ZARN_LOG_WARN, export_name, "%s of mid %s without input or output buffer\n", export_name, mid);
        return -1;
    }
    char name[ZARN_PLUGIN_NAME_SIZE];
    memset(name, 0, sizeof name);
    snprintf(name, sizeof name, ZARN_PLUGIN_NAME_FMT, ZARN_PLUGIN_DIR, mid);
    const std::string path = zarn_path(name);
    PLUGIN_LOG(ZARN_LOG_INFO, export_name, "use %s\n", path.c_str());

    dlerror();
    dl_handle_ptr lib(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL));
    if (!lib) {
        PLUGIN_LOG(ZARN_LOG_WARN, export_name, "%s\n", dl_error_text());
        return -1;
    }
    dlerror();
    void *sym = dlsym(lib.get(), export_name);
    if (sym == nullptr) {
        PLUGIN_LOG(ZARN_LOG_WARN, export_name, "%s\n", dl_error_text());
        return -1;
    }
    return reinterpret_cast<Entry>(sym)(input, out);
}

} // namespace

int hex_to_json(const char *mid, const char *input_buf, char *ecb_buf)
{
    return plugin_call<zarn_hex_to_json>(mid, ZARN_PLUGIN_HEX_TO_JSON, input_buf, ecb_buf);
}

int json_to_hex(const char *mid, const char *input_buf, unsigned char *cmd_buf)
{
    return plugin_call<zarn_json_to_hex>(mid, ZARN_PLUGIN_JSON_TO_HEX, input_buf, cmd_buf);
}

int json_to_rawjson(const char *mid, const char *input_buf, char *ecb_buf)
{
    return plugin_call<zarn_hex_to_json>(mid, ZARN_PLUGIN_JSON_TO_RAWJSON, input_buf, ecb_buf);
}

int rawjson_to_json(const char *mid, const char *input_buf, unsigned char *cmd_buf)
{
    return plugin_call<zarn_json_to_hex>(mid, ZARN_PLUGIN_RAWJSON_TO_JSON, input_buf, cmd_buf);
}
