// The Base64 coder is the runtime's (the bridges' cipher), so both texts of the protocol use one
// coder. The key is read from the settings on each call: the settings module caches the file,
// and a key of any length repeats the same way.
#include "opple_cipher.h"

#include "zarn_aes.h"
#include "zarn_log.h"
#include "zarn_settings.h"

#include <cstring>
#include <vector>

namespace {

constexpr const char kDefaultKey[] = "plokmijnuhbygv7tfcrd";

// The checks both directions share; false after the warning.
bool args_ok(const char *src, int src_len, const char *dst, int dst_size)
{
    if (src == nullptr || dst == nullptr) {
        ZARN_LOGW("src or dst is NULL");
        return false;
    }
    if (src_len < 1 || dst_size <= 0) {
        ZARN_LOGW("src_len or dst_size <= 0");
        return false;
    }
    return true;
}

void xor_with_key(unsigned char *data, size_t n, const std::string &key)
{
    for (size_t i = 0; i < n; ++i)
        data[i] ^= static_cast<unsigned char>(key[i % key.size()]);
}

} // namespace

std::string op_modify_key(void)
{
    std::string key = zarn_setting_str("opple_payload_key", kDefaultKey);
    return key.empty() ? std::string(kDefaultKey) : key;
}

int op_data_encrypt(const char *src, int src_len, char *dst, int dst_size)
{
    if (!args_ok(src, src_len, dst, dst_size))
        return -1;
    if (dst_size <= src_len * 4 / 3 + 4) {
        ZARN_LOGW("dst_size %d is too small than %d", dst_size, src_len * 4 / 3 + 3);
        return -1;
    }
    std::vector<unsigned char> work(static_cast<size_t>(src_len) + 1, 0);
    memcpy(work.data(), src, static_cast<size_t>(src_len));
    if (zarn_set_log >= ZARN_LOG_INFO) {
        // The payloads carry the gateway's access token: the line keeps its text, not the token.
        ZARN_LOGI("source data before encrypted:%s",
                  zarn_log_mask_json(std::string(src, static_cast<size_t>(src_len)).c_str()).c_str());
    }
    xor_with_key(work.data(), static_cast<size_t>(src_len), op_modify_key());
    Base64Encode(work.data(), dst, src_len);
    return 0;
}

int op_data_decrypt(const char *src, int src_len, char *dst, int dst_size)
{
    if (!args_ok(src, src_len, dst, dst_size))
        return -1;
    if (dst_size <= src_len * 3 / 4) {
        ZARN_LOGW("dst_size <= src_len * 3 / 4 ; dst_size:%d , src_len:%d", dst_size, src_len);
        return -1;
    }
    // The decoder writes at most 3 * (src_len / 4) + 1 bytes, which dst_size covers.
    const int n = Base64Decode(src, reinterpret_cast<unsigned char *>(dst), src_len);
    if (n <= 0) {
        dst[0] = '\0';
        return 0;
    }
    xor_with_key(reinterpret_cast<unsigned char *>(dst), static_cast<size_t>(n), op_modify_key());
    dst[n] = '\0';
    return 0;
}
