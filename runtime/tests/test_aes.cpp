/*
 * Tests the in-place AES-128-ECB plus Base64 layer in both variants, host and bridge. It checks
 * that output matches the OpenSSL command line and that round trips append one newline. It checks
 * that failed decryptions leave buffer and length untouched, how the bridge reads lenient padding,
 * the Base64 rules and write bounds, the raw block functions, the log lines, independence across
 * threads, and the progress prints. The helpers encrypt and decrypt wrap the _ex calls with
 * buffers sized as real callers size them, and ExactBuf lets ASan catch any write past a text.
 * Tests that switch the process-wide variant or log style switch it back themselves, and the
 * fixture's TearDown resets the variant once more.
 */
#include "zarn_aes.h"
#include "zarn_log.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both keys are 16 characters, one AES-128 key each; kOtherKey only serves to show that a wrong
// key is refused.
constexpr char kKey[] = "k3Y!x8Qz5#Lm2Pw7";
constexpr char kOtherKey[] = "Z9q$T1v@R4n&B6c*";

const zarn_aes_variant_t kVariants[] = {ZARN_AES_HOST, ZARN_AES_BRIDGE};

const char *variant_name(zarn_aes_variant_t v) { return v == ZARN_AES_HOST ? "host" : "bridge"; }

using zarn_test::hex_of;


// A heap copy of text exactly strlen + 1 bytes long, as callers hand texts to decrypt; ASan sees
// any write past it.
struct ExactBuf {
    // The size is the text plus its NUL, and data gets exactly that many bytes; size must stay
    // declared before data, or the allocation would read it uninitialized.
    explicit ExactBuf(const std::string &text) : size(text.size() + 1), data(new char[size])
    {
        memcpy(data.get(), text.c_str(), size);
    }
    // Drops the NUL again, so a failed decrypt can be compared with its untouched input.
    std::string str() const { return std::string(data.get(), size - 1); }
    size_t size;
    std::unique_ptr<char[]> data;
};

struct Result {
    int rc;
    std::string text;
    // Holds the length out-parameter; the helpers seed it with 9999, so a call that never sets it
    // shows.
    uint64_t length;
};

// Encrypts in a buffer sized the way the envelope builder sizes it.
Result encrypt(zarn_aes_variant_t v, const char *key, const std::string &plain)
{
    // Twice (plain + 64) bytes, zero-filled, so the Base64 written in place ends in a NUL that the
    // string construction below stops at. For 512 plain bytes the buffer is 1152, while the cipher
    // is 528 bytes and its Base64 is 704.
    std::vector<char> buf((plain.size() + 64) * 2, '\0');
    memcpy(buf.data(), plain.data(), plain.size());
    uint64_t len = 9999;
    int rc = zarn_aes_encrypt_ex(v, key, buf.data(), &len);
    return {rc, std::string(buf.data()), len};
}

Result decrypt(zarn_aes_variant_t v, const char *key, const std::string &b64)
{
    ExactBuf buf(b64);
    uint64_t len = 9999;
    int rc = zarn_aes_decrypt_ex(v, key, buf.data.get(), &len);
    // On success the text is exactly len decrypted bytes. On failure the buffer should still hold
    // the Base64 input, read up to its NUL.
    return {rc, std::string(buf.data.get(), rc == 0 ? len : strlen(buf.data.get())), len};
}

// Raw cipher blocks (no padding added) in Base64, for hand-made paddings.
std::string seal_blocks(const char *key, std::string blocks)
{
    // This call encrypts whole blocks in place and adds no padding (see BlockFunctionsInPlace), so
    // the caller supplies block-aligned bytes whose last byte is the padding it wants to test.
    EXPECT_EQ(secur_aes_128_ecb_encrypt(key, reinterpret_cast<unsigned char *>(blocks.data()),
                                        blocks.size()),
              0);
    // Base64 of n bytes needs 4 * ceil(n / 3) characters, which n * 2 + 8 covers; the string is
    // then cut to the count returned.
    std::string out(blocks.size() * 2 + 8, '\0');
    int n = Base64Encode(reinterpret_cast<const unsigned char *>(blocks.data()), out.data(),
                         static_cast<int>(blocks.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

size_t expected_b64_length(size_t plain_len)
{
    // The +1 is the newline that encryption appends, and PKCS#7 adds 1 to 16 bytes, so a full 16
    // gains a whole block. Length 0 gives c = 16 and 24 characters; length 15 gives c = 32 and 44
    // characters, as the checks at the end of MatchesOpensslInBothDirections expect.
    size_t c = 16 * ((plain_len + 1) / 16 + 1);
    return 4 * ((c + 2) / 3);
}

using OpensslCli = zarn_test::OpensslCli;

// Builds JSON of exactly len bytes when len exceeds the fixed header. List entries go in until
// within 20 bytes of len, then spaces are inserted before the closing ']' so the final '}' lands
// on the last byte.
std::string json_text(size_t len)
{
    std::string s = "{\"t\":\"status\",\"mac\":\"7c2f80aa01b3\",\"list\":[";
    while (s.size() + 20 < len)
        s += "{\"k\":\"v" + std::to_string(s.size()) + "\"},";
    s += "{}]";
    while (s.size() < len - 1)
        s.insert(s.size() - 1, " ");
    s += "}";
    return s;
}

// A guard around the in-place operations: every test runs with the host as default.
class AesTest : public ::testing::Test {
protected:
    // log_ collects log lines for the tests that compare them.
    void TearDown() override { zarn_aes_set_variant(ZARN_AES_HOST); }
    zarn_test::LogCapture log_;
};

} // namespace

// The reference is the command line's encryption of plain + "\n", because the library appends that
// newline before padding. The lengths 15, 16 and 31 sit at block edges.
TEST_F(AesTest, MatchesOpensslInBothDirections)
{
    // The tail holds bytes that are not valid UTF-8, so encryption must not assume text.
    std::string non_ascii = "{\"name\":\"Salle de séjour – 温度 25°C\",\"raw\":\"\xff\xfe\x80\x01\"}";
    const std::string texts[] = {"", std::string(15, 'a'), std::string(16, 'b'),
                                 std::string(31, 'c'), json_text(512), non_ascii};
    OpensslCli cli;
    for (const std::string &plain : texts) {
        SCOPED_TRACE("length " + std::to_string(plain.size()));
        const std::string reference = cli.encrypt(kKey, plain + "\n");
        EXPECT_EQ(reference.size(), expected_b64_length(plain.size()));
        for (zarn_aes_variant_t v : kVariants) {
            SCOPED_TRACE(variant_name(v));
            Result enc = encrypt(v, kKey, plain);
            ASSERT_EQ(enc.rc, 0);
            EXPECT_EQ(enc.text, reference);
            EXPECT_EQ(enc.length, enc.text.size());

            int status = -1;
            EXPECT_EQ(cli.decrypt(kKey, enc.text, &status), plain + "\n");
            EXPECT_EQ(status, 0);

            // The library decrypts the reference as well, returning the newline and a length of
            // plain + 1.
            Result dec = decrypt(v, kKey, reference);
            ASSERT_EQ(dec.rc, 0);
            EXPECT_EQ(dec.text, plain + "\n");
            EXPECT_EQ(dec.length, plain.size() + 1);
        }
    }
    EXPECT_EQ(encrypt(ZARN_AES_HOST, kKey, "").text.size(), 24u);
    EXPECT_EQ(encrypt(ZARN_AES_HOST, kKey, std::string(15, 'x')).text.size(), 44u);
}

// Lengths 0 to 70 cross four block boundaries in each variant.
TEST_F(AesTest, RoundTripKeepsNewlineForEveryLength)
{
    for (zarn_aes_variant_t v : kVariants) {
        for (size_t len = 0; len <= 70; ++len) {
            SCOPED_TRACE(std::string(variant_name(v)) + " length " + std::to_string(len));
            std::string plain;
            for (size_t i = 0; i < len; ++i)
                plain += static_cast<char>('!' + (i * 7 + len) % 90);
            Result enc = encrypt(v, kKey, plain);
            ASSERT_EQ(enc.rc, 0);
            EXPECT_EQ(enc.text.size(), expected_b64_length(len));
            EXPECT_EQ(enc.length, enc.text.size());
            EXPECT_EQ(zarn_aes_encrypt_str(v, kKey, plain), enc.text);

            Result dec = decrypt(v, kKey, enc.text);
            ASSERT_EQ(dec.rc, 0);
            EXPECT_EQ(dec.text, plain + "\n");
            EXPECT_EQ(dec.length, len + 1);
            EXPECT_EQ(zarn_aes_decrypt_str(v, kKey, enc.text), plain + "\n");
        }
    }
}

// Each case must return -1, leave the length at its seed of 4242 and leave the buffer byte for
// byte as given.
TEST_F(AesTest, DecryptFailuresLeaveTextAndLengthAlone)
{
    const std::string good = encrypt(ZARN_AES_HOST, kKey, "{\"t\":\"hb\"}").text;
    // {"t":"hb"} is 10 bytes, plus the newline 11, which is one block and 24 Base64 characters.
    ASSERT_EQ(good.size(), 24u);
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"lone pad", "="},
        {"double pad", "=="},
        {"short tail", "QUI"},
        {"all pads", "===="},
        {"under a block", encrypt(ZARN_AES_HOST, kKey, "").text.substr(0, 20)},
        {"not whole blocks", good + "QUJD"},
        {"pads only at end of many", std::string(40, '=')},
    };
    for (zarn_aes_variant_t v : kVariants) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(variant_name(v)) + ": " + c.what);
            ExactBuf buf(c.text);
            uint64_t len = 4242;
            EXPECT_EQ(zarn_aes_decrypt_ex(v, kKey, buf.data.get(), &len), -1);
            EXPECT_EQ(len, 4242u);
            EXPECT_EQ(buf.str(), c.text);
            EXPECT_EQ(zarn_aes_decrypt_str(v, kKey, c.text), std::nullopt);
        }
    }
    // The strict padding check turns a wrong key away.
    for (const char *plain : {"{}", "{\"t\":\"hb\"}", "0123456789abcdef0123", "x"}) {
        SCOPED_TRACE(plain);
        Result enc = encrypt(ZARN_AES_HOST, kKey, plain);
        Result dec = decrypt(ZARN_AES_HOST, kOtherKey, enc.text);
        // The buffer must still hold the Base64 after a wrong key is refused.
        EXPECT_EQ(dec.rc, -1);
        EXPECT_EQ(dec.text, enc.text);
    }
}

// The first decrypted byte is NUL, so the text counts as empty and both forms refuse it.
TEST_F(AesTest, PlainTextStartingWithNulCountsAsEmpty)
{
    std::string plain("\0{\"a\":1}\n", 9);
    unsigned char buf[64] = {};
    memcpy(buf, plain.data(), plain.size());
    // The raw call pads these 9 bytes to a single 16-byte block with no newline added, so the NUL
    // stays first.
    int c = evp_aes_128_ecb_pck7_encrypt(kKey, buf, static_cast<int>(plain.size()));
    ASSERT_EQ(c, 16);
    char b64[64];
    ASSERT_EQ(Base64Encode(buf, b64, c), 24);
    for (zarn_aes_variant_t v : kVariants) {
        SCOPED_TRACE(variant_name(v));
        EXPECT_EQ(decrypt(v, kKey, b64).rc, -1);
        EXPECT_EQ(zarn_aes_decrypt_str(v, kKey, b64), std::nullopt);
    }
}

// Base64Decode reads a character outside the alphabet as 'A' (value 0), so "QU*D" decodes like
// "QUAD".
TEST_F(AesTest, StrayCharacterDecodesAsA)
{
    unsigned char a[8] = {}, b[8] = {};
    ASSERT_EQ(Base64Decode("QU*D", a, 4), 3);
    ASSERT_EQ(Base64Decode("QUAD", b, 4), 3);
    EXPECT_EQ(memcmp(a, b, 4), 0);

    // A cipher text with an "A" inside still decrypts with that "A" replaced by a stray byte.
    for (int i = 0; i < 200; ++i) {
        std::string plain = "{\"seq\":" + std::to_string(i) + "}";
        std::string enc = encrypt(ZARN_AES_HOST, kKey, plain).text;
        size_t pos = enc.find('A');
        // One-block plains give 24 characters ending in "==", so only positions below 20 are used
        // and the padding group is left alone. The test stops at the first hit and fails if none
        // of 200 plains has one.
        if (pos == std::string::npos || pos >= 20)
            continue;
        enc[pos] = '\x7f';
        EXPECT_EQ(decrypt(ZARN_AES_HOST, kKey, enc).text, plain + "\n");
        enc[pos] = '.';
        EXPECT_EQ(decrypt(ZARN_AES_BRIDGE, kKey, enc).text, plain + "\n");
        return;
    }
    FAIL() << "no cipher text with an A found";
}

// The bridge strips as many bytes as the last one claims, up to 16, without checking the others;
// the host refuses all of these blocks.
TEST_F(AesTest, BridgeAcceptsLenientPaddingHostDoesNot)
{
    const std::string head = "{\"on\":1}\nQRSTUVWXYZ0123456789abcde"; // 34 bytes
    struct Case {
        int last;
        bool bridge_ok;
        size_t bridge_len;
    } cases[] = {
        {3, true, 45},  // three pad bytes claimed, only the last one says so
        {16, true, 32}, // a whole block stripped although it is not all 16s
        {0, true, 47},  // nothing stripped (the zero itself ends the text)
        {17, false, 0}, // above a block
        {200, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("last byte " + std::to_string(c.last));
        // 34 head bytes, 13 dots and the chosen last byte make 48 bytes, three whole blocks.
        std::string blocks = head + std::string(48 - head.size() - 1, '.') +
                             static_cast<char>(c.last);
        std::string b64 = seal_blocks(kKey, blocks);

        log_.clear();
        Result bridge = decrypt(ZARN_AES_BRIDGE, kKey, b64);
        EXPECT_EQ(bridge.rc, c.bridge_ok ? 0 : -1);
        if (c.bridge_ok) {
            EXPECT_EQ(bridge.length, c.bridge_len);
            EXPECT_EQ(bridge.text, blocks.substr(0, c.bridge_len));
        } else {
            EXPECT_EQ(bridge.text, b64);
            // A refused bridge padding is logged with the claimed count and the 48-byte length.
            EXPECT_TRUE(log_.contains("stuff_num lenth is err! " + std::to_string(c.last) +
                                      " lenth -> 48"));
            EXPECT_TRUE(log_.contains("decrypt is fail!"));
        }
        Result host = decrypt(ZARN_AES_HOST, kKey, b64);
        EXPECT_EQ(host.rc, -1);
        EXPECT_EQ(host.text, b64);
    }
    // A well-formed padding is read the same by both.
    std::string b64 = seal_blocks(kKey, std::string("{}\n") + std::string(13, '\x0d'));
    EXPECT_EQ(b64.size(), 24u);
    EXPECT_EQ(b64.substr(22), "==");
    EXPECT_EQ(b64, encrypt(ZARN_AES_BRIDGE, kKey, "{}").text);
    EXPECT_EQ(decrypt(ZARN_AES_HOST, kKey, b64).text, "{}\n");
    EXPECT_EQ(decrypt(ZARN_AES_BRIDGE, kKey, b64).text, "{}\n");

    // The plain calls follow the process-wide variant.
    std::string lenient = seal_blocks(kKey, head + std::string(13, '.') + '\x03');
    zarn_aes_set_variant(ZARN_AES_BRIDGE);
    EXPECT_EQ(zarn_aes_get_variant(), ZARN_AES_BRIDGE);
    EXPECT_EQ(zarn_aes_decrypt_str(kKey, lenient), head + "...........");
    zarn_aes_set_variant(ZARN_AES_HOST);
    EXPECT_EQ(zarn_aes_decrypt_str(kKey, lenient), std::nullopt);
}

TEST_F(AesTest, LogLinesPerVariant)
{
    // The host prints the cipher length on every encryption, plain, whatever the level.
    log_.clear();
    zarn_aes_set_variant(ZARN_AES_HOST);
    std::vector<char> buf(64, '\0');
    uint64_t len = 0;
    // An empty buffer encrypts "\n", one block, hence the 16.
    ASSERT_EQ(zarn_aes_encrypt(kKey, buf.data(), &len), 0);
    EXPECT_EQ(log_.text(), "outLen is 16\n");
    EXPECT_TRUE(zarn_aes_encrypt_str(kKey, std::string(16, 'q')).has_value());
    EXPECT_EQ(log_.text(), "outLen is 16\noutLen is 32\n");

    log_.clear();
    // "==" decodes to no bytes, so the decryption fails and logs both lines.
    EXPECT_EQ(decrypt(ZARN_AES_HOST, kKey, "==").rc, -1);
    EXPECT_TRUE(log_.contains("]: in ssl aes decrypt fail code: -1\n\n"));
    EXPECT_TRUE(log_.contains("]: decrypt is fail!\n"));

    log_.clear();
    unsigned char out[8];
    // A length other than the text's strlen is refused with 0 and a log line.
    EXPECT_EQ(Base64Decode("QUJD", out, 3), 0);
    EXPECT_TRUE(log_.contains("]: OrgStringLen is equal to strlen(OrgString)\n\n"));
    EXPECT_EQ(Base64Decode(static_cast<const char *>(nullptr), out, 0), 0);
    EXPECT_TRUE(log_.contains("]: OrgString == NULL or Base64String == NULL\n\n"));

    // The bridges print no length and end their lines without newlines (their log starts
    // each line with its own).
    zarn_log_style_set(ZARN_LOG_STYLE_BRIDGE);
    log_.clear();
    ASSERT_EQ(zarn_aes_encrypt_ex(ZARN_AES_BRIDGE, kKey, buf.data(), &len), 0);
    EXPECT_EQ(log_.text(), "");
    EXPECT_EQ(decrypt(ZARN_AES_BRIDGE, kKey, "QUJD").rc, -1);
    EXPECT_TRUE(log_.contains("]: in ssl aes decrypt fail code: -1"));
    EXPECT_FALSE(log_.contains("fail code: -1\n"));
    zarn_aes_set_variant(ZARN_AES_BRIDGE);
    EXPECT_EQ(Base64Decode("QUJD", out, 5), 0);
    EXPECT_NE(log_.text().find("OrgStringLen is equal to strlen(OrgString)"), std::string::npos);
    EXPECT_EQ(log_.text().find("strlen(OrgString)\n"), std::string::npos);
    zarn_aes_set_variant(ZARN_AES_HOST);
    zarn_log_style_set(ZARN_LOG_STYLE_HOST);

    // The host's debug trail of an encryption.
    log_.clear();
    zarn_log_level_t old = zarn_log_level_get();
    // The debug trail only appears at debug level; the old level is restored before any check can
    // stop the test.
    zarn_log_level_set(ZARN_LOG_DEBUG);
    char text[64] = "{}";
    ASSERT_EQ(zarn_aes_encrypt(kKey, text, &len), 0);
    Result dec = decrypt(ZARN_AES_HOST, kKey, text);
    zarn_log_level_set(old);
    EXPECT_EQ(dec.text, "{}\n");
    for (const std::string &line : std::vector<std::string>{
             "strlen(zarn_json)->2\n\n", "Lenth->>3\n\n", "outLen is 16\n", "Base64Encode success!\n\n",
          "encrypt_data lenth -> 24; ->" + std::string(text) + "\n",
          "lenth -> 24, -> " + std::string(text) + "\n", "OrStringLen->16\n",
          "lenth_decrypt->16;\n"})
        EXPECT_TRUE(log_.contains(line)) << line;
}

TEST_F(AesTest, Base64EncodeVectors)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},         {"A", "QQ=="},        {"AB", "QUI="},         {"ABC", "QUJD"},
        {"f", "Zg=="},    {"fo", "Zm8="},       {"foo", "Zm9v"},        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\x00", 3), "+/8A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        char out[32];
        // The 'X' fill means the std::string below only matches if Base64Encode wrote its
        // terminating NUL.
        memset(out, 'X', sizeof out);
        int n = Base64Encode(reinterpret_cast<const unsigned char *>(c.in.data()), out,
                             static_cast<int>(c.in.size()));
        EXPECT_EQ(n, static_cast<int>(c.out.size()));
        EXPECT_EQ(std::string(out), c.out);
        char alt[32];
        // The second encoder must give the same count and text.
        EXPECT_EQ(zarn_hex_base64_encode(reinterpret_cast<const unsigned char *>(c.in.data()),
                                         static_cast<int>(c.in.size()), alt),
                  n);
        EXPECT_STREQ(alt, out);
    }
    // Every byte value survives a round trip.
    unsigned char all[256];
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<unsigned char>(i);
    char text[400];
    int n = Base64Encode(all, text, 256);
    // 256 bytes make 86 groups, and 86 * 4 is 344.
    ASSERT_EQ(n, 344);
    unsigned char back[400];
    ASSERT_EQ(Base64Decode(text, back, n), 256);
    EXPECT_EQ(memcmp(all, back, 256), 0);
}

TEST_F(AesTest, Base64DecodeRulesAndBounds)
{
    struct Case {
        std::string text, bytes;
    } cases[] = {
        {"", ""},
        {"=", ""},
        {"==", ""},
        {"Zg", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"Zm9v=", "foo"},     // a tail short of a group is ignored
        {"Zm9vZg=", "foo"},
        {"====", std::string(1, '\0')},
        {"Zg==Zm9v", std::string("f\0\0foo", 6)}, // padding counts in the last group only
        {"Zm9vYg==", "foob"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        const size_t n = c.text.size();
        // The bound allows three bytes per full group of four plus one NUL, never more than n. For
        // "Zm9vYmFy", n = 8 gives 7: six bytes and the NUL. The 0xAA fill beyond it must survive.
        const size_t bound = std::min(n, n / 4 * 3 + 1);
        std::vector<unsigned char> out(bound + 8, 0xAA);
        int got = Base64Decode(c.text.c_str(), out.data(), static_cast<int>(n));
        ASSERT_EQ(got, static_cast<int>(c.bytes.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), c.bytes.size()), c.bytes);
        if (n > 0) {
            // Any non-empty text gets a NUL right after the decoded bytes.
            EXPECT_EQ(out[c.bytes.size()], 0);
        }
        for (size_t i = bound; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xAA) << "written past the bound at " << i;

        std::vector<unsigned char> alt(bound + 8, 0xAA);
        EXPECT_EQ(zarn_hex_base64_decode(c.text.c_str(), static_cast<int>(n), alt.data()), got);
    }
    // A length other than the text's decodes nothing and writes nothing.
    for (int len : {3, 5, -1, 0}) {
        unsigned char out[8];
        memset(out, 0xAA, sizeof out);
        EXPECT_EQ(Base64Decode("Zm9v", out, len), 0);
        EXPECT_EQ(out[0], 0xAA);
    }
}

TEST_F(AesTest, BlockFunctionsInPlace)
{
    unsigned char data[64] = "0123456789abcdef";
    // 16 bytes gain a whole padding block, making 32, and a NUL follows the cipher.
    int c = aes_ecb_paks7_encrypt(data, 16, kKey);
    ASSERT_EQ(c, 32); // a whole block of padding
    EXPECT_EQ(data[32], 0);
    unsigned char copy[64];
    memcpy(copy, data, 64);
    EXPECT_EQ(aes_ecb_paks7_decrypt(data, 32, kKey), 16);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data)), "0123456789abcdef");
    // Decrypting the copy gives 16 bytes and a NUL at index 16, which memcmp over 17 bytes checks.
    EXPECT_EQ(evp_aes_128_ecb_pck7_decrypt(kKey, copy, 32), 16);
    EXPECT_EQ(memcmp(copy, "0123456789abcdef", 17), 0);
    EXPECT_EQ(evp_aes_128_ecb_pck7_decrypt(kKey, copy, 15), -1);

    // Whole blocks only; a tail stays as it was.
    unsigned char raw[20];
    memcpy(raw, "0123456789abcdefWXYZ", 20);
    // Only the first 16 of the 20 bytes are encrypted, and they match the first block of a padded
    // encryption; the 4-byte tail stays plain.
    ASSERT_EQ(secur_aes_128_ecb_encrypt(kKey, raw, 20), 0);
    unsigned char padded[40] = "0123456789abcdef";
    ASSERT_EQ(evp_aes_128_ecb_pck7_encrypt(kKey, padded, 16), 32);
    EXPECT_EQ(memcmp(raw, padded, 16), 0);
    EXPECT_EQ(memcmp(raw + 16, "WXYZ", 4), 0);
    ASSERT_EQ(secur_aes_128_ecb_decrypt(kKey, raw, 20), 0);
    EXPECT_EQ(memcmp(raw, "0123456789abcdefWXYZ", 20), 0);
    EXPECT_EQ(secur_aes_128_ecb_encrypt(kKey, raw, 15), -1);
    EXPECT_EQ(secur_aes_128_ecb_decrypt(kKey, raw, 15), -1);

    // The bridges' unpadding through the same entry point.
    zarn_aes_set_variant(ZARN_AES_BRIDGE);
    // 8 + 23 + 1 bytes make two blocks. The last byte 5 makes this call, which follows the
    // process-wide bridge variant, strip 5 bytes and return 27.
    std::string lenient = "{\"a\":1}\n" + std::string(23, '.') + "\x05";
    ASSERT_EQ(lenient.size(), 32u);
    auto *bytes = reinterpret_cast<unsigned char *>(lenient.data());
    ASSERT_EQ(secur_aes_128_ecb_encrypt(kKey, bytes, 32), 0);
    EXPECT_EQ(aes_ecb_paks7_decrypt(bytes, 32, kKey), 27);
    EXPECT_EQ(std::string(lenient.c_str()), "{\"a\":1}\n" + std::string(19, '.'));
}

TEST_F(AesTest, ConcurrentCallsShareNothing)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            char key[17];
            // "thread-key-" plus five digits is 16 characters, which fits key[17] with its NUL.
            snprintf(key, sizeof key, "thread-key-%05d", t);
            // Odd threads use the bridge and even ones the host, each with its own key, so any
            // shared state would garble another thread's text.
            const zarn_aes_variant_t v = t % 2 ? ZARN_AES_BRIDGE : ZARN_AES_HOST;
            for (int i = 0; i < 300; ++i) {
                std::string plain = "{\"t\":" + std::to_string(t) + ",\"i\":" +
                                    std::string(static_cast<size_t>(i % 90), 'z') + "}";
                Result enc = encrypt(v, key, plain);
                Result dec = decrypt(v, key, enc.text);
                auto s = zarn_aes_decrypt_str(v, key, enc.text);
                // A failure anywhere is counted atomically, and the main thread checks the total
                // after the joins.
                if (enc.rc != 0 || dec.rc != 0 || dec.text != plain + "\n" || s != dec.text)
                    failures++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(AesTest, StringFormsTakeTextUpToNul)
{
    auto enc = zarn_aes_encrypt_str(ZARN_AES_HOST, kKey, "{\"k\":1}");
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(*enc, encrypt(ZARN_AES_HOST, kKey, "{\"k\":1}").text);
    std::string with_tail = *enc + std::string("\0garbage", 8);
    // The string form stops at the first NUL, so the bytes after it are ignored.
    EXPECT_EQ(zarn_aes_decrypt_str(ZARN_AES_HOST, kKey, with_tail), "{\"k\":1}\n");
    EXPECT_EQ(zarn_aes_decrypt_str(ZARN_AES_HOST, kOtherKey, *enc), std::nullopt);
    EXPECT_EQ(zarn_aes_encrypt_str(ZARN_AES_HOST, nullptr, "x"), std::nullopt);
    uint64_t len = 7;
    // A null text is refused and the length stays at its seed of 7.
    EXPECT_EQ(zarn_aes_decrypt(kKey, nullptr, &len), -1);
    EXPECT_EQ(len, 7u);
}

TEST_F(AesTest, ProgressPrintsShowLengthsAndBase64OnlyWhateverTheLevel)
{
    zarn_log_level_t old = zarn_log_level_get();
    // At error level only the progress flag can make these lines appear.
    zarn_log_level_set(ZARN_LOG_ERROR);
    zarn_aes_set_progress_prints(true);
    char text[64] = "{\"on\":1}";
    uint64_t len = 0;
    ASSERT_EQ(zarn_aes_encrypt(kKey, text, &len), 0);
    // The buffer now holds the Base64 in place of the plain text.
    const std::string b64 = text;
    const std::string sealing = log_.text();
    log_.clear();
    ASSERT_EQ(zarn_aes_decrypt(kKey, text, &len), 0);
    const std::string opening = log_.text();
    log_.clear();
    unsigned char out[64];
    // 24 characters decode to 16 bytes and add one progress line.
    EXPECT_EQ(Base64Decode(b64.c_str(), out, static_cast<int>(b64.size())), 16);
    const std::string decoding = log_.text();
    zarn_aes_set_progress_prints(false);
    zarn_log_level_set(old);

    EXPECT_EQ(std::string(text), "{\"on\":1}\n");
    // One line each, in the order the steps run.
    EXPECT_EQ(sealing, "strlen(zarn_json)->8\nLenth->>9\noutLen is 16\nlenth_encrypt-->16\nBase64Encode success!\n"
                       "encrypt_data lenth-->24, " + b64 + "\nencrypt_data lenth -> 24; ->" + b64 + "\n");
    EXPECT_EQ(opening, "lenth -> 24, -> " + b64 + "\nOrStringLen->16\nlenth_decrypt->16;\n");
    EXPECT_EQ(decoding, "OrStringLen->16\n");
    // Neither the key, its hex form nor any plain text may appear in the progress lines.
    for (const std::string &secret : {std::string(kKey), hex_of(kKey), std::string("\"on\"")}) {
        EXPECT_EQ(sealing.find(secret), std::string::npos);
        EXPECT_EQ(opening.find(secret), std::string::npos);
    }

    // Off again: nothing at this level.
    log_.clear();
    char again[64] = "{}";
    ASSERT_EQ(zarn_aes_encrypt(kKey, again, &len), 0);
    // With the flag off, only the host's plain "outLen" line remains.
    EXPECT_EQ(log_.text(), "outLen is 16\n");
}
