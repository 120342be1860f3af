// How it works. Every operation owns its temporaries and its EVP context, so threads never share
// anything but the immutable cipher fetched once and the variant set at start.
//
// Encryption appends "\n" in place, runs EVP with PKCS#7 padding from the caller's buffer into a
// work buffer, and Base64-encodes that straight back into the caller's buffer (which must hold
// the result anyway). Decryption Base64-decodes into a work buffer sized for the decoded bytes
// plus the block EVP may write beyond them, deciphers there in place, and touches the caller's
// buffer only on success. The host checks the padding strictly (EVP's own check); the bridges
// decipher with padding off and strip whatever a last byte of at most 16 asks for.
//
// The Base64 decoder bounds its writes by the text length: only whole groups of four count and
// the "=" padding is read from the last group, so "=" or "==" alone decode to nothing instead of
// landing before the output buffer.
#include "zarn_aes.h"

#include "zarn_log.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

std::atomic<int> g_variant{ZARN_AES_HOST};
std::atomic<bool> g_progress{false};

// The library's progress lines go out as plain prints, each with its line end.
#define AES_PROGRESS(fmt, ...)                                                                     \
    do {                                                                                           \
        if (g_progress.load(std::memory_order_relaxed))                                            \
            zarn_log_raw(fmt, ##__VA_ARGS__);                                                      \
    } while (0)

// Texts longer than this are refused so every length fits the int of EVP and of the logs.
constexpr size_t kMaxText = size_t{1} << 29;
constexpr size_t kBlock = 16;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> make_reverse()
{
    std::array<uint8_t, 256> t{}; // everything outside the 64 decodes as "A"
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kB64[i])] = static_cast<uint8_t>(i);
    return t;
}
constexpr std::array<uint8_t, 256> kRev = make_reverse();

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

struct MemFree {
    void operator()(unsigned char *p) const { free(p); }
};
using WorkBuf = std::unique_ptr<unsigned char[], MemFree>;

WorkBuf work_alloc(size_t n)
{
    // Every byte read back is written first, so no zeroing pass.
    void *p = malloc(n);
    if (p == nullptr)
        ZARN_NOMEM_CALLOC(n);
    return WorkBuf(static_cast<unsigned char *>(p));
}

zarn_aes_variant_t current_variant()
{
    return static_cast<zarn_aes_variant_t>(g_variant.load(std::memory_order_relaxed));
}

const EVP_CIPHER *aes_128_ecb()
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // Fetched once: EVP_aes_128_ecb() makes every init look the provider up again.
    static EVP_CIPHER *const fetched = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    if (fetched != nullptr)
        return fetched;
#endif
    return EVP_aes_128_ecb();
}

size_t b64_encoded_length(size_t n) { return (n + 2) / 3 * 4; }

size_t b64_encode(const unsigned char *in, size_t n, char *out)
{
    char *o = out;
    for (; n >= 3; n -= 3, in += 3, o += 4) {
        const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
        o[0] = kB64[v >> 18];
        o[1] = kB64[(v >> 12) & 63];
        o[2] = kB64[(v >> 6) & 63];
        o[3] = kB64[v & 63];
    }
    if (n > 0) {
        const uint32_t v = uint32_t{in[0]} << 16 | (n == 2 ? uint32_t{in[1]} << 8 : 0);
        o[0] = kB64[v >> 18];
        o[1] = kB64[(v >> 12) & 63];
        o[2] = n == 2 ? kB64[(v >> 6) & 63] : '=';
        o[3] = '=';
        o += 4;
    }
    *o = '\0';
    return static_cast<size_t>(o - out);
}

// Decodes the n characters at text into out and NUL-terminates; see Base64Decode for the rules.
// Writes at most min(n, 3 * (n / 4) + 1) bytes; out may equal text.
size_t b64_decode(const char *text, size_t n, unsigned char *out)
{
    const size_t groups = n / 4;
    if (groups == 0) {
        if (n > 0)
            out[0] = '\0';
        return 0;
    }
    const char *last = text + (groups - 1) * 4;
    size_t pad = 0;
    if ((last[0] == '=' && last[1] == '=') || (last[1] == '=' && last[2] == '=') ||
        (last[2] == '=' && last[3] == '='))
        pad = 2;
    else if (memchr(last, '=', 4) != nullptr)
        pad = 1;

    const auto *s = reinterpret_cast<const unsigned char *>(text);
    unsigned char *o = out;
    auto group = [](const unsigned char *g) {
        return uint32_t{kRev[g[0]]} << 18 | uint32_t{kRev[g[1]]} << 12 |
               uint32_t{kRev[g[2]]} << 6 | kRev[g[3]];
    };
    for (size_t g = 1; g < groups; ++g, s += 4, o += 3) {
        const uint32_t v = group(s);
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
    }
    const uint32_t v = group(s);
    const unsigned char tail[3] = {static_cast<unsigned char>(v >> 16),
                                   static_cast<unsigned char>(v >> 8),
                                   static_cast<unsigned char>(v)};
    memcpy(o, tail, 3 - pad);
    const size_t len = groups * 3 - pad;
    out[len] = '\0';
    return len;
}

// One EVP pass over n bytes from in to out. out is in itself or a disjoint buffer; either way it
// has room for n + 16 bytes (padding off over whole blocks: n). Returns the output length or -1.
int evp_pass(zarn_aes_variant_t variant, bool encrypt, bool padding, const char *key,
             const unsigned char *in, int n, unsigned char *out)
{
    const bool host = variant == ZARN_AES_HOST;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        if (host)
            ZARN_LOGW("EVP_CIPHER_CTX_new error\n");
        return -1;
    }
    int ok = EVP_CipherInit_ex(ctx.get(), aes_128_ecb(), nullptr,
                               reinterpret_cast<const unsigned char *>(key), nullptr, encrypt);
    if (ok != 1) {
        if (host && encrypt)
            ZARN_LOGW("EVP_EncryptInit_ex error\n");
        else if (host)
            ZARN_LOGW("EVP_DecryptInit_ex error\n");
        ERR_clear_error();
        return -1;
    }
    if (!padding)
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int len = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &len, in, n) != 1) {
        if (host && encrypt)
            ZARN_LOGW("EVP_EncryptUpdate error\n");
        else if (host)
            ZARN_LOGW("EVP_DecryptUpdate error\n");
        ERR_clear_error();
        return -1;
    }
    int fin = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + len, &fin) != 1) {
        if (host && encrypt)
            ZARN_LOGW("EVP_EncryptFinal_ex error\n");
        else if (host)
            ZARN_LOGW("EVP_DecryptFinal_ex error\n");
        // A bad padding is routine input; leave no stale entry for the thread's next TLS call.
        ERR_clear_error();
        return -1;
    }
    return len + fin;
}

// Padding and cipher from in to out (room n + 16; may be in itself) with the failure lines of
// the variant. Returns the cipher length or -1.
int paks7_encrypt(zarn_aes_variant_t variant, const char *key, const unsigned char *in, int n,
                  unsigned char *out)
{
    const int c = evp_pass(variant, true, true, key, in, n, out);
    if (c < 0) {
        if (variant == ZARN_AES_HOST)
            ZARN_LOGE("in ssl aes encrypt fail code: %d\n\n", c);
        else
            ZARN_LOGE("in ssl aes encrypt fail code: %d", c);
        return -1;
    }
    if (variant == ZARN_AES_HOST)
        zarn_log_raw("outLen is %d\n", c);
    return c;
}

// Deciphers and unpads the n bytes of buf in place (buf has room for n + 17 bytes) as the
// variant does; the plain bytes are followed by zeros up to n, and by a NUL in any case.
// Returns the plain length or -1.
int paks7_decrypt(zarn_aes_variant_t variant, const char *key, unsigned char *buf, int n)
{
    if (variant == ZARN_AES_HOST) {
        const int p = n < static_cast<int>(kBlock) ? -1
                                                   : evp_pass(variant, false, true, key, buf, n, buf);
        if (p < 0) {
            ZARN_LOGE("in ssl aes decrypt fail code: %d\n\n", p);
            return -1;
        }
        memset(buf + p, 0, static_cast<size_t>(n - p) + 1);
        return p;
    }
    // The bridges' rule: any last byte of at most 16 is taken as the padding length. A tail
    // that is not a whole block is refused rather than passed on undeciphered.
    const int r = (n < static_cast<int>(kBlock) || n % kBlock != 0)
                      ? -1
                      : evp_pass(variant, false, false, key, buf, n, buf);
    if (r < 0) {
        ZARN_LOGE("in ssl aes decrypt fail code: %d", r);
        return -1;
    }
    const int stuff = buf[n - 1];
    if (stuff > static_cast<int>(kBlock) || stuff > n) {
        ZARN_LOGE("stuff_num lenth is err! %d lenth -> %d", stuff, n);
        return -1;
    }
    memset(buf + n - stuff, 0, static_cast<size_t>(stuff) + 1);
    return n - stuff;
}

void log_encrypt_fail(zarn_aes_variant_t variant)
{
    if (variant == ZARN_AES_HOST)
        ZARN_LOGE("encrypt is fail!\n\n");
    else
        ZARN_LOGE("encrypt is fail!");
}

void log_decrypt_fail(zarn_aes_variant_t variant)
{
    if (variant == ZARN_AES_HOST)
        ZARN_LOGE("decrypt is fail!\n");
    else
        ZARN_LOGE("decrypt is fail!");
}

// Decodes and deciphers n Base64 characters into work (room n / 4 * 3 + 17). Returns the plain
// length up to its first NUL, or -1 (also for an empty plain text, which is no message).
long open_text(zarn_aes_variant_t variant, const char *key, const char *text, size_t n,
               unsigned char *work)
{
    const size_t d = b64_decode(text, n, work);
    AES_PROGRESS("OrStringLen->%d\n", static_cast<int>(d));
    AES_PROGRESS("lenth_decrypt->%d;\n", static_cast<int>(d));
    if (variant == ZARN_AES_HOST) {
        ZARN_LOGD("OrStringLen->%d\n", static_cast<int>(d));
        ZARN_LOGD("lenth_decrypt->%d;\n", static_cast<int>(d));
    }
    const int p = paks7_decrypt(variant, key, work, static_cast<int>(d));
    if (p < 0) {
        log_decrypt_fail(variant);
        return -1;
    }
    const size_t plain = strnlen(reinterpret_cast<const char *>(work), static_cast<size_t>(p));
    return plain == 0 ? -1 : static_cast<long>(plain);
}

} // namespace

void zarn_aes_set_variant(zarn_aes_variant_t variant)
{
    g_variant.store(variant, std::memory_order_relaxed);
}

zarn_aes_variant_t zarn_aes_get_variant(void) { return current_variant(); }

void zarn_aes_set_progress_prints(bool on) { g_progress.store(on, std::memory_order_relaxed); }

int zarn_aes_encrypt(const char *key, char *text, uint64_t *out_length)
{
    return zarn_aes_encrypt_ex(current_variant(), key, text, out_length);
}

int zarn_aes_decrypt(const char *key, char *text, uint64_t *out_length)
{
    return zarn_aes_decrypt_ex(current_variant(), key, text, out_length);
}

int zarn_aes_encrypt_ex(zarn_aes_variant_t variant, const char *key, char *text,
                        uint64_t *out_length)
{
    const bool host = variant == ZARN_AES_HOST;
    if (key == nullptr || text == nullptr) {
        log_encrypt_fail(variant);
        return -1;
    }
    const size_t len = strlen(text);
    if (len >= kMaxText) {
        log_encrypt_fail(variant);
        return -1;
    }
    AES_PROGRESS("strlen(zarn_json)->%d\n", static_cast<int>(len));
    if (host)
        ZARN_LOGD("strlen(zarn_json)->%d\n\n", static_cast<int>(len));
    text[len] = '\n';
    text[len + 1] = '\0';
    const size_t n = len + 1;
    AES_PROGRESS("Lenth->>%d\n", static_cast<int>(n));
    if (host)
        ZARN_LOGD("Lenth->>%d\n\n", static_cast<int>(n));

    WorkBuf work = work_alloc(n + kBlock);
    const int c = paks7_encrypt(variant, key, reinterpret_cast<const unsigned char *>(text),
                                static_cast<int>(n), work.get());
    if (c < 0) {
        log_encrypt_fail(variant);
        return -1;
    }
    AES_PROGRESS("lenth_encrypt-->%d\n", c);
    const size_t b = b64_encode(work.get(), static_cast<size_t>(c), text);
    AES_PROGRESS("Base64Encode success!\n");
    AES_PROGRESS("encrypt_data lenth-->%d, %s\n", static_cast<int>(b), text);
    AES_PROGRESS("encrypt_data lenth -> %d; ->%s\n", static_cast<int>(b), text);
    if (host) {
        ZARN_LOGD("Base64Encode success!\n\n");
        ZARN_LOGD("encrypt_data lenth -> %d; ->%s\n", static_cast<int>(b), text);
    }
    if (out_length != nullptr)
        *out_length = b;
    return 0;
}

int zarn_aes_decrypt_ex(zarn_aes_variant_t variant, const char *key, char *text,
                        uint64_t *out_length)
{
    if (key == nullptr || text == nullptr)
        return -1;
    const size_t n = strlen(text);
    if (n >= kMaxText)
        return -1;
    AES_PROGRESS("lenth -> %d, -> %s\n", static_cast<int>(n), text);
    if (variant == ZARN_AES_HOST)
        ZARN_LOGD("lenth -> %d, -> %s\n", static_cast<int>(n), text);

    WorkBuf work = work_alloc(n / 4 * 3 + kBlock + 1);
    const long plain = open_text(variant, key, text, n, work.get());
    if (plain < 0)
        return -1;
    const auto p = static_cast<size_t>(plain); // < n: Base64 always shrinks
    memcpy(text, work.get(), p);
    memset(text + p, 0, n - p);
    if (out_length != nullptr)
        *out_length = p;
    return 0;
}

std::optional<std::string> zarn_aes_encrypt_str(const char *key16, std::string_view text)
{
    return zarn_aes_encrypt_str(current_variant(), key16, text);
}

std::optional<std::string> zarn_aes_decrypt_str(const char *key16, std::string_view text)
{
    return zarn_aes_decrypt_str(current_variant(), key16, text);
}

std::optional<std::string> zarn_aes_encrypt_str(zarn_aes_variant_t variant, const char *key16,
                                                std::string_view text)
{
    if (key16 == nullptr || text.size() >= kMaxText) {
        log_encrypt_fail(variant);
        return std::nullopt;
    }
    const size_t n = text.size() + 1;
    WorkBuf work = work_alloc(n + kBlock);
    if (!text.empty())
        memcpy(work.get(), text.data(), text.size());
    work[n - 1] = '\n';
    const int c = paks7_encrypt(variant, key16, work.get(), static_cast<int>(n), work.get());
    if (c < 0) {
        log_encrypt_fail(variant);
        return std::nullopt;
    }
    std::string out(b64_encoded_length(static_cast<size_t>(c)), '\0');
    b64_encode(work.get(), static_cast<size_t>(c), out.data()); // its NUL lands on data()[size()]
    return out;
}

std::optional<std::string> zarn_aes_decrypt_str(zarn_aes_variant_t variant, const char *key16,
                                                std::string_view text)
{
    if (key16 == nullptr)
        return std::nullopt;
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        text = text.substr(0, nul);
    if (text.size() >= kMaxText)
        return std::nullopt;
    WorkBuf work = work_alloc(text.size() / 4 * 3 + kBlock + 1);
    const long plain = open_text(variant, key16, text.data(), text.size(), work.get());
    if (plain < 0)
        return std::nullopt;
    return std::string(reinterpret_cast<const char *>(work.get()), static_cast<size_t>(plain));
}

int evp_aes_128_ecb_pck7_encrypt(const char *key, unsigned char *data, int length)
{
    if (key == nullptr || data == nullptr || length < 0 || static_cast<size_t>(length) >= kMaxText)
        return -1;
    const int c = evp_pass(current_variant(), true, true, key, data, length, data);
    if (c >= 0)
        data[c] = '\0';
    return c;
}

int evp_aes_128_ecb_pck7_decrypt(const char *key, unsigned char *data, int length)
{
    if (key == nullptr || data == nullptr || length < static_cast<int>(kBlock) ||
        static_cast<size_t>(length) >= kMaxText)
        return -1;
    // EVP may write a whole block past the plain text, more than the caller's buffer holds.
    WorkBuf work = work_alloc(static_cast<size_t>(length) + kBlock);
    const int p = evp_pass(current_variant(), false, true, key, data, length, work.get());
    if (p < 0)
        return -1;
    memcpy(data, work.get(), static_cast<size_t>(p));
    data[p] = '\0'; // the padding took at least one byte
    return p;
}

int aes_ecb_paks7_encrypt(unsigned char *data, int length, const char *key)
{
    const zarn_aes_variant_t variant = current_variant();
    if (key == nullptr || data == nullptr || length < 0 || static_cast<size_t>(length) >= kMaxText) {
        if (variant == ZARN_AES_HOST)
            ZARN_LOGE("in ssl aes encrypt fail code: %d\n\n", -1);
        else
            ZARN_LOGE("in ssl aes encrypt fail code: %d", -1);
        return -1;
    }
    const int c = paks7_encrypt(variant, key, data, length, data);
    if (c >= 0)
        data[c] = '\0';
    return c;
}

int aes_ecb_paks7_decrypt(unsigned char *data, int length, const char *key)
{
    const zarn_aes_variant_t variant = current_variant();
    if (key == nullptr || data == nullptr || length < 0 || static_cast<size_t>(length) >= kMaxText) {
        if (variant == ZARN_AES_HOST)
            ZARN_LOGE("in ssl aes decrypt fail code: %d\n\n", -1);
        else
            ZARN_LOGE("in ssl aes decrypt fail code: %d", -1);
        return -1;
    }
    const auto n = static_cast<size_t>(length);
    WorkBuf work = work_alloc(n + kBlock + 1);
    if (n > 0)
        memcpy(work.get(), data, n);
    const int p = paks7_decrypt(variant, key, work.get(), length);
    if (p < 0)
        return -1;
    // The plain bytes, then zeros over what the padding held (its first zero is the NUL).
    memcpy(data, work.get(), n);
    return p;
}

int secur_aes_128_ecb_encrypt(const char *key, unsigned char *data, size_t length)
{
    if (key == nullptr || data == nullptr || length < kBlock || length >= kMaxText)
        return -1;
    const int whole = static_cast<int>(length / kBlock * kBlock);
    return evp_pass(current_variant(), true, false, key, data, whole, data) < 0 ? -1 : 0;
}

int secur_aes_128_ecb_decrypt(const char *key, unsigned char *data, size_t length)
{
    if (key == nullptr || data == nullptr || length < kBlock || length >= kMaxText)
        return -1;
    const int whole = static_cast<int>(length / kBlock * kBlock);
    return evp_pass(current_variant(), false, false, key, data, whole, data) < 0 ? -1 : 0;
}

int Base64Encode(const unsigned char *input, char *output, int input_length)
{
    if (output == nullptr)
        return 0;
    if (input == nullptr || input_length <= 0) {
        *output = '\0';
        return 0;
    }
    return static_cast<int>(b64_encode(input, static_cast<size_t>(input_length), output));
}

int Base64Decode(const char *text, unsigned char *output, int text_length)
{
    const bool host = current_variant() == ZARN_AES_HOST;
    if (text == nullptr || output == nullptr) {
        if (host)
            ZARN_LOGW("OrgString == NULL or Base64String == NULL\n\n");
        else
            ZARN_LOGW("OrgString == NULL or Base64String == NULL");
        return 0;
    }
    // Bounded scan: a mismatch is found without walking an arbitrarily long text.
    if (text_length < 0 ||
        strnlen(text, static_cast<size_t>(text_length) + 1) != static_cast<size_t>(text_length)) {
        if (host)
            ZARN_LOGW("OrgStringLen is equal to strlen(OrgString)\n\n");
        else
            ZARN_LOGW("OrgStringLen is equal to strlen(OrgString)");
        return 0;
    }
    const size_t d = b64_decode(text, static_cast<size_t>(text_length), output);
    AES_PROGRESS("OrStringLen->%d\n", static_cast<int>(d));
    if (host)
        ZARN_LOGD("OrStringLen->%d\n", static_cast<int>(d));
    return static_cast<int>(d);
}

int zarn_hex_base64_encode(const unsigned char *input, int length, char *output)
{
    return Base64Encode(input, output, length);
}

int zarn_hex_base64_decode(const char *text, int length, unsigned char *output)
{
    return Base64Decode(text, output, length);
}
