#include "zarn_input.h"

#include "zarn_log.h"

#include <cstring>
#include <net/if.h>

bool zarn_input_mid_ok(const char *text)
{
    if (text == nullptr)
        return false;
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        if (n >= 15 || text[n] < '0' || text[n] > '9')
            return false;
    }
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
    if (len >= dst_size) {
        ZARN_LOGW("%s is too long (%zu > %zu)\n", what ? what : "text", len, dst_size - 1);
        return -1;
    }
    memmove(dst, src, len);
    memset(dst + len, 0, dst_size - len);
    return 0;
}
