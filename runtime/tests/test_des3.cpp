// The archive cipher against the openssl command line, in both directions: what we encrypt
// "openssl des3 -d -salt -pbkdf2" opens, and what "openssl des3 -salt -pbkdf2" writes we open.
#include "zarn_des3.h"
#include "zarn_testkit.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using zarn_test::TempRoot;
using zarn_test::random_bytes;
using zarn_test::sh;

namespace {

constexpr char kPass[] = "Tq5vN9wP!m2Zr6Lc";

std::string cli(const std::string &args, int *status)
{
    return sh("openssl des3 " + args + " 2>/dev/null", status);
}

} // namespace

TEST(Des3, MatchesTheOpensslCommandLineBothWays)
{
    TempRoot root;
    // The pass phrase goes through a file so the shell never sees its "!".
    root.write("/pass", kPass);
    const std::string pass_arg = "-pass file:" + root.at("/pass");
    // Sizes around the 8-byte block and the stream's 16 KiB pieces.
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16384}, size_t{100003}}) {
        SCOPED_TRACE(size);
        const std::string plain = random_bytes(size, static_cast<unsigned>(size));
        root.write("/plain", plain);

        ASSERT_EQ(zarn_des3_encrypt_file(root.at("/plain"), root.at("/ours.enc"), kPass), 0);
        EXPECT_EQ(root.read("/ours.enc").substr(0, 8), "Salted__");
        int st = -1;
        cli("-d -salt -pbkdf2 " + pass_arg + " -in " + root.at("/ours.enc") + " -out " + root.at("/ours.dec"), &st);
        ASSERT_EQ(st, 0);
        EXPECT_TRUE(root.read("/ours.dec") == plain);

        cli("-salt -pbkdf2 " + pass_arg + " -in " + root.at("/plain") + " -out " + root.at("/cli.enc"), &st);
        ASSERT_EQ(st, 0);
        ASSERT_EQ(zarn_des3_decrypt_file(root.at("/cli.enc"), root.at("/cli.dec"), kPass), 0);
        EXPECT_TRUE(root.read("/cli.dec") == plain);
    }
    // Two encryptions of one text differ (a fresh salt each time).
    root.write("/plain", "same text");
    ASSERT_EQ(zarn_des3_encrypt_file(root.at("/plain"), root.at("/a"), kPass), 0);
    ASSERT_EQ(zarn_des3_encrypt_file(root.at("/plain"), root.at("/b"), kPass), 0);
    EXPECT_NE(root.read("/a"), root.read("/b"));
}

TEST(Des3, StreamTakesTheHeaderInPiecesAndRefusesWhatDoesNotOpen)
{
    TempRoot root;
    const std::string plain = random_bytes(5000, 3);
    root.write("/plain", plain);
    ASSERT_EQ(zarn_des3_encrypt_file(root.at("/plain"), root.at("/enc"), kPass), 0);
    const std::string enc = root.read("/enc");

    // Fed one byte at a time, header included.
    std::string out;
    zarn_des3_stream d;
    ASSERT_TRUE(d.begin_decrypt(kPass, [&](const void *p, size_t n) {
        out.append(static_cast<const char *>(p), n);
        return true;
    }));
    for (char c : enc)
        ASSERT_TRUE(d.update(&c, 1));
    ASSERT_TRUE(d.finish());
    EXPECT_TRUE(out == plain);

    struct Case {
        const char *what;
        std::string text;
        const char *pass;
    } cases[] = {
        {"cut short", enc.substr(0, enc.size() - 5), kPass},
        {"header only", enc.substr(0, 16), kPass},
        {"shorter than the header", enc.substr(0, 10), kPass},
        {"no Salted__ header", "Plain___" + enc.substr(8), kPass},
        {"empty", "", kPass},
    };
    for (const Case &c : cases) {
        root.write("/bad", c.text);
        EXPECT_EQ(zarn_des3_decrypt_file(root.at("/bad"), root.at("/bad.out"), c.pass), -1) << c.what;
        EXPECT_FALSE(fs::exists(root.at("/bad.out"))) << c.what << ": no partial output stays";
    }
    EXPECT_EQ(zarn_des3_decrypt_file(root.at("/missing"), root.at("/x"), kPass), -1);

    // A wrong pass phrase: the format carries no check of its own beyond the padding, which a
    // wrong key passes by chance about once in 256 salts (openssl itself then writes garbage).
    // Refused as a rule; never the plain text.
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(zarn_des3_encrypt_file(root.at("/plain"), root.at("/enc"), kPass), 0);
        fs::remove(root.at("/wrong.out"));
        if (zarn_des3_decrypt_file(root.at("/enc"), root.at("/wrong.out"), "0123456789abcdef") == -1) {
            ++refused;
            EXPECT_FALSE(fs::exists(root.at("/wrong.out"))) << "wrong pass phrase: no partial output stays";
        } else {
            EXPECT_FALSE(root.read("/wrong.out") == plain);
        }
    }
    EXPECT_GE(refused, 6);

    // A sink that refuses ends the stream.
    zarn_des3_stream e;
    EXPECT_FALSE(e.begin_encrypt(kPass, [](const void *, size_t) { return false; }));
    EXPECT_FALSE(e.update("x", 1));
    EXPECT_FALSE(e.finish());
}
