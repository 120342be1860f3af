// The Opple payload cipher against the protocol's own vector ("{}" -> "CxE=") and against an
// independent implementation (the simulated gateway's: XOR with the repeating key, OpenSSL's
// Base64), in
// both directions and over lengths up to several thousand bytes; its argument checks and the
// decoding of a text whose given length is wrong.
#include "opple_cipher.h"
#include "zarn_log.h"
#include "zarn_settings.h"
#include "zarn_sim_opple.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The key used when no settings file gives one; it is 20 bytes long, which is why lengths around
// 20 and 40 are tested below.
constexpr char kKey[] = "plokmijnuhbygv7tfcrd";

// The independent side: the simulated gateway's own cipher (XOR, then OpenSSL's Base64).
std::string ref_encipher(const std::string &plain, const std::string &key)
{
    return zarn_sim::opple_sim_encipher(plain, key);
}

std::string ref_decipher(const std::string &b64, const std::string &key)
{
    return zarn_sim::opple_sim_decipher(b64, key);
}

// op_data_encrypt into a heap block of exactly the smallest size it accepts.
std::string encipher(const std::string &plain, int *rc = nullptr)
{
    // The smallest destination op_data_encrypt accepts, len*4/3+5 in integer division: "{}" needs
    // 2+5 = 7 bytes, a 7-byte source 9+5 = 14.
    const int size = static_cast<int>(plain.size()) * 4 / 3 + 5;
    std::unique_ptr<char[]> dst(new char[static_cast<size_t>(size)]);
    int r = op_data_encrypt(plain.data(), static_cast<int>(plain.size()), dst.get(), size);
    if (rc != nullptr)
        *rc = r;
    return r == 0 ? std::string(dst.get()) : std::string();
}

std::string decipher(const std::string &b64, int given_len, int *rc = nullptr)
{
    // The smallest destination op_data_decrypt accepts, given_len*3/4+1: for "CxE=" with length 4
    // that is 3+1 = 4 bytes.
    const int size = given_len * 3 / 4 + 1;
    std::unique_ptr<char[]> dst(new char[static_cast<size_t>(size)]);
    int r = op_data_decrypt(b64.c_str(), given_len, dst.get(), size);
    if (rc != nullptr)
        *rc = r;
    // Output is read up to its first NUL, so plain texts must contain none; a failure gives
    // "<failed>", which can't be mistaken for a successful empty decode.
    return r == 0 ? std::string(dst.get()) : std::string("<failed>");
}

class OppleCipher : public ::testing::Test {
protected:
    zarn_test::TempRoot root; // no settings file: the built-in key
    zarn_test::LevelGuard level{ZARN_LOG_WARN};
    // Reloaded in SetUp so each test reads its own temporary root, and in TearDown after a test
    // may have written a settings file.
    void SetUp() override { zarn_settings_reload(); }
    void TearDown() override { zarn_settings_reload(); }
};

TEST_F(OppleCipher, EmptyObjectGivesTheProtocolsVector)
{
    EXPECT_EQ(encipher("{}"), "CxE=");
    EXPECT_EQ(ref_encipher("{}", kKey), "CxE=");
    EXPECT_EQ(decipher("CxE=", 4), "{}");
    EXPECT_EQ(op_modify_key(), kKey);
}

TEST_F(OppleCipher, AgreesWithTheIndependentCipherBothWays)
{
    std::mt19937 rng(7);
    // Lengths 1 to 3 cover each Base64 remainder; 19 to 22, 40 and 41 straddle the wraps of the
    // 20-byte key.
    std::vector<size_t> lengths = {1, 2, 3, 19, 20, 21, 22, 40, 41, 255, 1023, 1024, 4099, 8000};
    for (size_t len : lengths) {
        SCOPED_TRACE(len);
        std::string plain(len, '\0');
        for (char &c : plain)
            c = static_cast<char>(' ' + rng() % 95); // texts: no NUL inside
        const std::string ours = encipher(plain);
        EXPECT_EQ(ours, ref_encipher(plain, kKey));
        EXPECT_EQ(decipher(ours, static_cast<int>(ours.size())), plain);
        EXPECT_EQ(ref_decipher(ours, kKey), plain);
    }
}

TEST_F(OppleCipher, TwentyFirstByteUsesTheFirstKeyByteAgain)
{
    const std::string plain(21, 'A');
    const std::string b64 = encipher(plain);
    // 21 bytes give 28 Base64 characters without padding, which EVP_DecodeBlock turns back into
    // exactly 21 bytes.
    std::string raw(32, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(raw.data()),
                            reinterpret_cast<const unsigned char *>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GE(n, 21);
    // Bytes 0 and 20 meet the same plain 'A' and, with a 20-byte key, the same key byte; byte 19
    // uses the last key byte, which differs from the first.
    EXPECT_EQ(raw[20], raw[0]);
    EXPECT_EQ(static_cast<char>(raw[20] ^ 'A'), kKey[0]);
    EXPECT_NE(raw[19], raw[0]);
}

TEST_F(OppleCipher, WrongGivenLengthDecodesNothingAndStillSucceeds)
{
    const std::string b64 = encipher("{\"AccessToken\":\"abc\"}");
    int rc = -9;
    // Four characters short of the real length: the test pins an empty text and a return of 0, not
    // the failure marker.
    EXPECT_EQ(decipher(b64, static_cast<int>(b64.size()) - 4, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(decipher(b64, static_cast<int>(b64.size()), &rc), "{\"AccessToken\":\"abc\"}");
}

TEST_F(OppleCipher, ArgumentsAreCheckedBeforeAnyByteIsWritten)
{
    char dst[64];
    const char src[] = "{\"a\":1}";
    struct Row {
        const char *what;
        bool encrypt;
        const char *s;
        int len;
        char *d;
        int size;
        const char *line;
    } rows[] = {
        {"no source", true, nullptr, 7, dst, 64, "src or dst is NULL"},
        {"no destination", true, src, 7, nullptr, 64, "src or dst is NULL"},
        {"empty source", true, src, 0, dst, 64, "src_len or dst_size <= 0"},
        {"no room", true, src, 7, dst, 0, "src_len or dst_size <= 0"},
        {"one byte short", true, src, 7, dst, 7 * 4 / 3 + 4, "dst_size 13 is too small than 12"},
        {"decode: no source", false, nullptr, 4, dst, 64, "src or dst is NULL"},
        {"decode: empty", false, "CxE=", 0, dst, 64, "src_len or dst_size <= 0"},
        {"decode: no room", false, "CxE=", 4, dst, 3, "dst_size <= src_len * 3 / 4 ; dst_size:3 , src_len:4"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        zarn_test::LogCapture log;
        // Filled with 'x' so the check below shows that a refused call wrote no byte.
        memset(dst, 'x', sizeof dst);
        int rc = r.encrypt ? op_data_encrypt(r.s, r.len, r.d, r.size) : op_data_decrypt(r.s, r.len, r.d, r.size);
        // The size rows sit one below the smallest accepted: 13 against 14 for a 7-byte source, 3
        // against 4 for "CxE=".
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(log.contains(r.line)) << log.text();
        EXPECT_EQ(dst[0], 'x');
    }
    // The smallest accepted sizes work.
    EXPECT_EQ(op_data_encrypt(src, 7, dst, 7 * 4 / 3 + 5), 0);
    // dst still holds the longer output of the call before, so the string check also shows the
    // decode ended "{}" with a terminator within its 4 bytes.
    EXPECT_EQ(op_data_decrypt("CxE=", 4, dst, 4), 0);
    EXPECT_STREQ(dst, "{}");
}

TEST_F(OppleCipher, KeyComesFromTheSettings)
{
    // Written under the temporary root; the 10-byte key is shorter than the 31-byte plain text, so
    // it wraps three times.
    root.write("/etc/zarn/settings.json", "{\"opple_payload_key\":\"0123456789\"}");
    zarn_settings_reload();
    EXPECT_EQ(op_modify_key(), "0123456789");
    const std::string plain = "{\"Name\":\"x\",\"v\":12345678901234}";
    EXPECT_EQ(encipher(plain), ref_encipher(plain, "0123456789"));
}

TEST_F(OppleCipher, LoggedPlainTextKeepsTheTokenOut)
{
    // Raised for this test only: at the fixture's warning level the logged plain text would not
    // appear.
    zarn_test::LevelGuard info(ZARN_LOG_INFO);
    zarn_test::LogCapture log;
    encipher("{\"AccessToken\":\"SecretTok123\",\"ApplianceId\":\"L1\"}");
    // The token's value becomes eight asterisks while the other fields stay as sent.
    EXPECT_TRUE(log.contains("source data before encrypted:{\"AccessToken\":\"********\",\"ApplianceId\":\"L1\"}"))
        << log.text();
    EXPECT_FALSE(log.contains("SecretTok123"));
}

} // namespace
