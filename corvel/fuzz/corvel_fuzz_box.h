// What every corvel fuzz target starts with: no log output, and a private box root under /tmp
// (removed at exit) so nothing the code under test writes reaches the machine's own paths.
#pragma once

#include "zarn_log.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvel_fuzz {

inline void discard_log(const char *, size_t) {}

// Call once, first; root_template is a mkdtemp pattern ("/tmp/<name>.XXXXXX") that lives as
// long as the process.
inline void box_open(char *root_template)
{
    static char *root = nullptr;
    zarn_log_set_sink(discard_log);
    zarn_log_level_set(ZARN_LOG_NONE);
    if (mkdtemp(root_template) == nullptr || setenv("ZARN_ROOT", root_template, 1) != 0)
        abort();
    root = root_template;
    atexit([] { std::filesystem::remove_all(root); });
}

} // namespace corvel_fuzz
