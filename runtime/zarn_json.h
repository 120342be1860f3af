// Ownership helpers for cJSON trees and printed texts.
#pragma once

#include <cjson/cJSON.h>
#include <cstdlib>
#include <memory>
#include <string>

struct zarn_json_deleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using zarn_json_ptr = std::unique_ptr<cJSON, zarn_json_deleter>;

struct zarn_free_deleter {
    void operator()(void *p) const { free(p); }
};
using zarn_cstr_ptr = std::unique_ptr<char, zarn_free_deleter>;

// Prints a tree unformatted into a std::string ("" when printing fails).
inline std::string zarn_json_print(const cJSON *j)
{
    zarn_cstr_ptr s(cJSON_PrintUnformatted(j));
    return s ? std::string(s.get()) : std::string();
}
