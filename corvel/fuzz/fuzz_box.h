// The private box of a fuzz target: log lines go nowhere and every box path lives under a fresh
// temporary root (removed at exit), never the machine's own.
#pragma once

#include "zarn_log.h"

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string fuzz_box_open(const char *name)
{
    static std::string root;
    zarn_log_set_sink([](const char *, size_t) {});
    zarn_log_level_set(ZARN_LOG_NONE);
    std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr || setenv("ZARN_ROOT", tmpl.c_str(), 1) != 0)
        abort();
    root = tmpl;
    atexit([] { std::filesystem::remove_all(root); });
    return root;
}
