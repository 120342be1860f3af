// Base64Decode on arbitrary text: a wrong length decodes nothing, the decoded length follows the
// last group's padding, and nothing is written beyond min(n, 3 * (n / 4) + 1) output bytes (the
// output buffer is exactly that long, so ASan sees any stray write). Base64Encode of the same
// bytes must decode back to them.
#include "zarn_aes.h"
#include "zarn_log.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void drop_log(const char *, size_t) {}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

size_t decode_bound(size_t n) { return std::min(n, n / 4 * 3 + 1); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (zarn_log_set_sink(drop_log), true);
    (void)quiet;

    // The input as a NUL-terminated text (it ends at its first NUL, as any caller's would).
    char *text = static_cast<char *>(malloc(size + 1));
    if (size > 0)
        memcpy(text, data, size);
    text[size] = '\0';
    const size_t n = strlen(text);
    const size_t bound = decode_bound(n);
    auto *out = static_cast<unsigned char *>(malloc(bound));

    const int d = Base64Decode(text, out, static_cast<int>(n));
    check(d >= 0 && static_cast<size_t>(d) <= n / 4 * 3);
    if (n >= 4)
        check(static_cast<size_t>(d) + 3 > n / 4 * 3 && out[d] == '\0');
    else
        check(d == 0);
    check(Base64Decode(text, out, static_cast<int>(n) + 1) == 0);
    if (n > 0)
        check(Base64Decode(text, out, static_cast<int>(n) - 1) == 0);
    free(out);
    free(text);

    // Round trip of the raw bytes.
    const size_t enc_len = (size + 2) / 3 * 4;
    char *enc = static_cast<char *>(malloc(enc_len + 1));
    const int e = Base64Encode(data, enc, static_cast<int>(size));
    check(static_cast<size_t>(e) == enc_len && strlen(enc) == enc_len);
    auto *back = static_cast<unsigned char *>(malloc(decode_bound(enc_len)));
    const int b = Base64Decode(enc, back, e);
    check(static_cast<size_t>(b) == size && (size == 0 || memcmp(back, data, size) == 0));
    free(back);
    free(enc);
    return 0;
}
