// Packet cipher round trip against its floor: the same 512-byte JSON text (513 bytes with its
// newline) through zarn_aes_encrypt/zarn_aes_decrypt, beside bare EVP AES-128-ECB encryption and
// decryption plus EVP_EncodeBlock/EVP_DecodeBlock of the same bytes. Compare the two in one run;
// the wrapped round trip should stay within twice the floor.
#include "zarn_aes.h"
#include "zarn_log.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace {

constexpr char kKey[] = "k3Y!x8Qz5#Lm2Pw7";

// The "outLen is %d" print of every host encryption would otherwise measure the terminal.
void drop_log(const char *, size_t) {}

std::string json_512()
{
    std::string s = "{\"t\":\"status\",\"cid\":\"7c2f80aa01b3ffee\",\"list\":[";
    for (int i = 0; s.size() < 480; ++i)
        s += "{\"mac\":\"" + std::to_string(100000 + i) + "\",\"on\":1},";
    s.pop_back();
    s += "]";
    s.append(511 - s.size(), ' ');
    s += "}";
    return s;
}

const EVP_CIPHER *cipher()
{
    static EVP_CIPHER *const c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    return c;
}

void BM_ZarnAesRoundTrip(benchmark::State &state)
{
    zarn_log_set_sink(drop_log);
    const zarn_aes_variant_t variant = static_cast<zarn_aes_variant_t>(state.range(0));
    const std::string text = json_512();
    std::string buf((text.size() + 64) * 2, '\0');
    uint64_t len = 0;
    for (auto _ : state) {
        memcpy(buf.data(), text.c_str(), text.size() + 1);
        if (zarn_aes_encrypt_ex(variant, kKey, buf.data(), &len) != 0 ||
            zarn_aes_decrypt_ex(variant, kKey, buf.data(), &len) != 0 || len != text.size() + 1)
            state.SkipWithError("round trip failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 513);
}
BENCHMARK(BM_ZarnAesRoundTrip)->Arg(ZARN_AES_HOST)->Arg(ZARN_AES_BRIDGE);

void BM_ZarnAesStringRoundTrip(benchmark::State &state)
{
    zarn_log_set_sink(drop_log);
    const std::string text = json_512();
    for (auto _ : state) {
        auto enc = zarn_aes_encrypt_str(ZARN_AES_HOST, kKey, text);
        auto dec = zarn_aes_decrypt_str(ZARN_AES_HOST, kKey, *enc);
        if (!dec || dec->size() != text.size() + 1)
            state.SkipWithError("round trip failed");
        benchmark::DoNotOptimize(dec->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 513);
}
BENCHMARK(BM_ZarnAesStringRoundTrip);

// The least any implementation does: one context per direction, the cipher, the coder.
void BM_FloorEvpBase64RoundTrip(benchmark::State &state)
{
    const std::string plain = json_512() + "\n";
    const auto *key = reinterpret_cast<const unsigned char *>(kKey);
    unsigned char ct[544], ct2[544], pt[560];
    unsigned char b64[800];
    for (auto _ : state) {
        int n1 = 0, n2 = 0;
        EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(e, cipher(), nullptr, key, nullptr);
        EVP_EncryptUpdate(e, ct, &n1, reinterpret_cast<const unsigned char *>(plain.data()),
                          static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(e, ct + n1, &n2);
        EVP_CIPHER_CTX_free(e);
        const int c = n1 + n2;

        const int b = EVP_EncodeBlock(b64, ct, c);
        // EVP_DecodeBlock counts the bytes of "=" as decoded; take them off again.
        int d = EVP_DecodeBlock(ct2, b64, b);
        for (int i = b - 1; i >= 0 && b64[i] == '='; --i)
            --d;

        EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(x, cipher(), nullptr, key, nullptr);
        EVP_DecryptUpdate(x, pt, &n1, ct2, d);
        const int ok = EVP_DecryptFinal_ex(x, pt + n1, &n2);
        EVP_CIPHER_CTX_free(x);
        if (ok != 1 || n1 + n2 != static_cast<int>(plain.size()))
            state.SkipWithError("floor round trip failed");
        benchmark::DoNotOptimize(pt);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 513);
}
BENCHMARK(BM_FloorEvpBase64RoundTrip);

} // namespace
