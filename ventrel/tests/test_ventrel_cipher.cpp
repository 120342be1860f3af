// The text cipher against the openssl command line as an independent peer: the sealed sizes of
// texts around the block edges, both directions, a wrong key, a short key, and the application
// key setting.
#include "air_aes.h"
#include "ventrel_testkit.h"
#include "zarn_settings.h"

#include <gtest/gtest.h>

#include <cstring>

using ventrel_test::LogLines;

namespace {

constexpr const char kKey[] = "Kq3vB8mN2xR5tY7w";

TEST(AirAes, VectorsMatchOpenssl)
{
    zarn_test::OpensslCli openssl;
    LogLines log;
    struct {
        std::string text;
        size_t b64;
    } rows[] = {{"", 24}, {std::string(14, 'a'), 24}, {std::string(15, 'b'), 44}, {"{\"t\":\"pack\",\"x\":\"é\"}", 44},
                {std::string(1000, 'z'), 1344}};
    for (const auto &r : rows) {
        const std::string sealed = airAesEncrypt(kKey, r.text.c_str());
        EXPECT_EQ(sealed.size(), r.b64) << r.text;
        EXPECT_EQ(sealed, openssl.encrypt(kKey, r.text + "\n")) << r.text;
        int status = -1;
        EXPECT_EQ(openssl.decrypt(kKey, sealed, &status), r.text + "\n");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(airAesDecrypt(kKey, sealed.c_str()), r.text + "\n");
    }
    // Each airAesEncrypt and airAesDecrypt call writes one success line, five of each for the five
    // rows.
    EXPECT_EQ(log.count("AES: encrypt success....."), 5u);
    EXPECT_EQ(log.count("AES: decrypt success......"), 5u);
}

TEST(AirAes, TheModulesFixedKeyIsTheDefaultKey)
{
    EXPECT_EQ(std::string(userkey), zarn_default_aes_key());
    EXPECT_EQ(strlen(userkey), 16u);
    // The key schedule object keeps zero rounds, so nothing here expands it.
    EXPECT_EQ(aes_key.rounds, 0) << "a schedule nothing expands";
}

TEST(AirAes, FailedDecryptionGivesTheInputBack)
{
    zarn_test::OpensslCli openssl;
    const std::string sealed = airAesEncrypt(kKey, "{\"a\":1}");
    // A wrong key whose result fails the padding check (openssl agrees).
    const char *wrong = "0000000000000000";
    int status = 0;
    openssl.decrypt(wrong, sealed, &status);
    ASSERT_NE(status, 0);
    // A failed decryption returns the input unchanged; the loop below does the same for empty,
    // short and non-Base64 inputs.
    EXPECT_EQ(airAesDecrypt(wrong, sealed.c_str()), sealed);
    for (const char *bad : {"", "abc", "not base64 at all!!", "AAAA"})
        EXPECT_EQ(airAesDecrypt(kKey, bad), bad);
}

TEST(AirAes, ShortKeyIsPaddedWithNuls)
{
    zarn_test::OpensslCli openssl;
    // A 3-byte key behaves as that key followed by 13 NUL bytes, which openssl is given directly.
    const char padded[17] = "abc\0\0\0\0\0\0\0\0\0\0\0\0";
    const std::string sealed = airAesEncrypt("abc", "hello");
    int status = -1;
    EXPECT_EQ(openssl.decrypt(padded, sealed, &status), "hello\n");
    EXPECT_EQ(airAesDecrypt("abc", sealed.c_str()), "hello\n");
}

TEST(AirAes, ApplicationKeyIsASetting)
{
    zarn_test::TempRoot root;
    EXPECT_EQ(keySeven(), "Hx4kWe7YbQ2nVs9G");
    root.write("/etc/zarn/settings.json", R"({"ventora_app_key": "Zz9yXx8wVv7uTt6s"})");
    // keySeven has a built-in value until the settings file sets ventora_app_key; the reload makes
    // the new value visible.
    zarn_settings_reload();
    EXPECT_EQ(keySeven(), "Zz9yXx8wVv7uTt6s");
}

} // namespace
