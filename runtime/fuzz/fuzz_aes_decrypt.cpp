// zarn_aes_decrypt on arbitrary text in both variants, in a buffer exactly strlen + 1 long as
// callers hand it over: it must never write past it, must leave it untouched on failure and must
// agree with the string form. The same text is then encrypted in a buffer of exactly the
// documented size and must come back with its "\n".
#include "zarn_aes.h"
#include "zarn_log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kKey[] = "fuzz-key-0123456";

void drop_log(const char *, size_t) {}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

char *exact_copy(const char *text, size_t n)
{
    char *p = static_cast<char *>(malloc(n + 1));
    memcpy(p, text, n + 1);
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (zarn_log_set_sink(drop_log), true);
    (void)quiet;

    std::string input(reinterpret_cast<const char *>(data), size);
    const char *text = input.c_str();
    const size_t n = strlen(text);

    for (zarn_aes_variant_t v : {ZARN_AES_HOST, ZARN_AES_BRIDGE}) {
        char *buf = exact_copy(text, n);
        uint64_t len = UINT64_MAX;
        const int rc = zarn_aes_decrypt_ex(v, kKey, buf, &len);
        if (rc == 0) {
            check(len > 0 && len < n && strlen(buf) == len);
        } else {
            check(rc == -1 && len == UINT64_MAX && memcmp(buf, text, n + 1) == 0);
        }
        auto s = zarn_aes_decrypt_str(v, kKey, input);
        check(s.has_value() == (rc == 0) && (!s || *s == buf));
        free(buf);

        const size_t cipher = 16 * ((n + 1) / 16 + 1);
        const size_t room = (cipher + 2) / 3 * 4 + 1;
        char *enc = static_cast<char *>(malloc(room));
        memcpy(enc, text, n + 1);
        uint64_t elen = 0;
        check(zarn_aes_encrypt_ex(v, kKey, enc, &elen) == 0 && elen + 1 == room);
        uint64_t dlen = 0;
        check(zarn_aes_decrypt_ex(v, kKey, enc, &dlen) == 0);
        // A text that is empty ends in its newline; one with bytes after a NUL never reached here.
        check(dlen == n + 1 && memcmp(enc, text, n) == 0 && enc[n] == '\n' && enc[n + 1] == '\0');
        free(enc);
    }
    return 0;
}
