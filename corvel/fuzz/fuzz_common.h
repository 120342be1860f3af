// What every corvel fuzz target does once before its first input: no log output, and where it
// writes files, a private box root of its own that goes when the process ends.
#pragma once

#include "zarn_log.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_common {

inline void discard(const char *, size_t) {}

inline void quiet()
{
    zarn_log_set_sink(discard);
    zarn_log_level_set(ZARN_LOG_NONE);
}

// Makes a folder from tmpl (ends in XXXXXX), sets it as ZARN_ROOT and removes it at exit; with
// box_dir, that box folder is made inside it too.
inline void private_root(char *tmpl, const char *box_dir = nullptr)
{
    static char *root = nullptr;
    if (mkdtemp(tmpl) == nullptr || setenv("ZARN_ROOT", tmpl, 1) != 0)
        abort();
    root = tmpl;
    atexit([] { std::filesystem::remove_all(root); });
    if (box_dir != nullptr)
        std::filesystem::create_directories(std::string(tmpl) + box_dir);
}

} // namespace fuzz_common
