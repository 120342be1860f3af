// What the test converter plug-ins built with cJSON share: a holder for a parsed tree and the
// write of a finished object into the host's buffer.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstring>

namespace zarn_plugin {

struct Json {
    cJSON *j;
    explicit Json(cJSON *p) : j(p) {}
    ~Json() { cJSON_Delete(j); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
};

// Writes the unformatted object into output when it fits max bytes with its terminator: its
// length, or -1 with nothing written.
inline int emit(const cJSON *obj, char *output, size_t max)
{
    char *text = cJSON_PrintUnformatted(obj);
    if (text == nullptr)
        return -1;
    const size_t n = strlen(text);
    int r = -1;
    if (n < max) {
        memcpy(output, text, n + 1);
        r = static_cast<int>(n);
    }
    cJSON_free(text);
    return r;
}

} // namespace zarn_plugin
