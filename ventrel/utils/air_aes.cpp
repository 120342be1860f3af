#include "air_aes.h"

#include "my_logger.h"
#include "zarn_settings.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The cipher reads 16 key bytes whatever the key's length.
struct Key16 {
    explicit Key16(const char *key)
    {
        if (key != nullptr)
            strncpy(bytes, key, 16);
    }
    ~Key16() { memset(bytes, 0, sizeof bytes); }
    char bytes[17] = {};
};

} // namespace

std::string keySeven() { return zarn_setting_str("ventora_app_key", "Hx4kWe7YbQ2nVs9G"); }

char userkey[17] = {};
AES_KEY aes_key = {};

namespace {

struct UserKeyAtLoad {
    UserKeyAtLoad() { zarn_default_aes_key().copy(userkey, sizeof userkey - 1); }
};
UserKeyAtLoad g_userKeyAtLoad;

} // namespace

namespace {

// Runs one in-place cipher step on a private copy of text in a buffer of size bytes.
std::string inPlace(const char *key, const char *text, size_t size, int (*step)(const char *, char *, uint64_t *),
                    const char *line)
{
    const size_t n = text ? strlen(text) : 0;
    std::vector<char> buf(std::max(size, n + 1), '\0');
    if (n)
        memcpy(buf.data(), text, n);
    Key16 k(key);
    uint64_t length = 0;
    step(k.bytes, buf.data(), &length);
    VLOGI(line);
    return std::string(buf.data());
}

} // namespace

std::string airAesEncrypt(const char *key, const char *text)
{
    // Room for the Base64 of the padded cipher text of text + "\n".
    const size_t n = text ? strlen(text) : 0;
    const size_t cipher = 16 * ((n + 1) / 16 + 1);
    return inPlace(key, text, 4 * ((cipher + 2) / 3) + 2, zarn_aes_encrypt, "AES: encrypt success.....");
}

std::string airAesDecrypt(const char *key, const char *text)
{
    return inPlace(key, text, 0, zarn_aes_decrypt, "AES: decrypt success......");
}
