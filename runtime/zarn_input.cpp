/*
 * Finds strings of a parsed JSON text that hold a NUL, by walking the raw text in step with the
 * cJSON tree, and checks outside texts character by character against fixed alphabets and lengths.
 * zarn_input_json_nul_items must get the very text the tree came from, since it pairs the text's
 * strings with the tree's by order alone.
 */
#include "zarn_input.h"

#include "zarn_log.h"

#include <algorithm>
#include <cstring>
#include <net/if.h>

namespace {

// For each string of a JSON text in document order (member names included), whether it holds
// a NUL. The text has parsed, so every '"' outside a string opens one.
std::vector<bool> strings_with_nul(std::string_view text)
{
    std::vector<bool> nul;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i++] != '"')
            continue;
        bool has = false;
        while (i < text.size() && text[i] != '"') {
            if (text[i] == '\\') {
                has = has || text.substr(i + 1, 5) == "u0000";
                i += 2;
                continue;
            }
            has = has || text[i] == '\0';
            ++i;
        }
        // Steps past the closing quote.
        ++i;
        nul.push_back(has);
    }
    return nul;
}

void collect_nul_items(const cJSON *item, bool member, const std::vector<bool> &nul, size_t &at,
                       std::vector<const cJSON *> &out)
{
    bool has = false;
    // A member's name comes before its value in the text, so its flag is taken first; the tree
    // walk then meets strings in text order.
    if (member)
        has = at < nul.size() && nul[at++];
    if (cJSON_IsString(item))
        has = (at < nul.size() && nul[at++]) || has;
    if (has)
        out.push_back(item);
    if (cJSON_IsObject(item) || cJSON_IsArray(item)) {
        const cJSON *child = nullptr;
        cJSON_ArrayForEach(child, item)
            collect_nul_items(child, cJSON_IsObject(item), nul, at, out);
    }
}

} // namespace

std::vector<const cJSON *> zarn_input_json_nul_items(const cJSON *root, std::string_view text)
{
    std::vector<const cJSON *> out;
    if (root == nullptr || text.empty())
        return out;
    const std::vector<bool> nul = strings_with_nul(text);
    size_t at = 0;
    collect_nul_items(root, false, nul, at, out);
    return out;
}

const char *zarn_input_json_whole_text(const cJSON *item, const std::vector<const cJSON *> &nul_items)
{
    if (std::find(nul_items.begin(), nul_items.end(), item) != nul_items.end())
        return nullptr;
    return cJSON_GetStringValue(item);
}

bool zarn_input_mid_ok(const char *text)
{
    if (text == nullptr)
        return false;
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        // n reaches 15 only on a sixteenth character, so 15 digits pass and 16 fail.
        if (n >= 15 || text[n] < '0' || text[n] > '9')
            return false;
    }
    // An empty text is refused.
    return n > 0;
}

bool zarn_input_fits_between_quotes(const char *text)
{
    if (text == nullptr)
        return false;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != '\0'; ++c)
        if (*c == '"' || *c == '\\' || *c < 0x20)
            return false;
    return true;
}

bool zarn_input_ifname_ok(const char *text)
{
    if (text == nullptr || text[0] == '\0' || strcmp(text, ".") == 0 || strcmp(text, "..") == 0)
        return false;
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        const unsigned char c = static_cast<unsigned char>(text[n]);
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // At most IFNAMSIZ - 1 characters, leaving the kernel's terminator its byte.
        if (n >= IFNAMSIZ - 1 || !(alnum || c == '_' || c == '.' || c == '-'))
            return false;
    }
    return true;
}

bool zarn_input_id_ok(const char *text, size_t max_len)
{
    if (text == nullptr || text[0] == '\0')
        return false;
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        unsigned char c = static_cast<unsigned char>(text[n]);
        // Bytes 0x7f and above, blanks and control characters all fail; n >= max_len fails on
        // character max_len + 1.
        if (n >= max_len || c <= 0x20 || c >= 0x7f || c == '/' || c == '+' || c == '#')
            return false;
    }
    return true;
}

int zarn_copy_bounded(char *dst, size_t dst_size, const char *src, const char *what)
{
    if (dst == nullptr || src == nullptr || dst_size == 0)
        return -1;
    size_t len = strlen(src);
    // The terminator needs a byte: with dst_size 8, seven characters fit and eight are refused.
    if (len >= dst_size) {
        ZARN_LOGW("%s is too long (%zu > %zu)\n", what ? what : "text", len, dst_size - 1);
        return -1;
    }
    memmove(dst, src, len);
    // Zeroes the terminator and every byte after it.
    memset(dst + len, 0, dst_size - len);
    return 0;
}
