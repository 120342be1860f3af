// The library's interface in-process, without peers: keys by kind, the cipher texts against the
// openssl command line with their buffer limits, failure results before the settings are
// loaded, the standard-output logger's lines, and the random texts of the client id.
#include "app_config.h"
#include "air_aes.h"
#include "host_mqtt.h"
#include "lib_variants.h"
#include "libventrel.h"
#include "ventrel_testkit.h"
#include "zarn_settings.h"
#include "zarn_sim_ventora_api.h"
#include "zarn_testkit.h"
#include "zarn_testpki.h"

#include <gtest/gtest.h>


using ventrel_test::ConfBox;

namespace {

// The host key that the test settings carry as randomkey; it also serves as a plain cipher key in
// the test where neither key nor plain text may reach standard output.
constexpr const char kRandomKey[] = "Kq3vB8mN2xR5tY7w";
constexpr const char kKey[] = "Zq8!rT4#mW2@vB6n";

// Builds the host settings JSON that ConfBox installs, so getAesKey("host") returns whatever text
// is passed as randomKey.
std::string hostInfo(const std::string &randomKey)
{
    return "{\"mqttUser\":\"a1b2c3d4e5f61234\",\"randomkey\":\"" + randomKey + "\",\"redisPsw\":\"cueveSwo\"}";
}

// Every test here reads the log through out_, so each one clears it before a call whose lines it
// checks.
class Interface : public ::testing::Test {
protected:
    // The library's logger writes through the runtime's line sink, which out_ captures.
    zarn_test::LogCapture out_;
};

} // namespace

// Each kind of key is looked up in turn; the unknown kinds, the empty kind and the null kind all
// give the empty text, and only their log lines tell them apart.
TEST_F(Interface, KeysByKind)
{
    ConfBox conf(hostInfo(kRandomKey));
    const struct {
        const char *type;
        std::string key;
        const char *line;
    } cases[] = {
        {"host", kRandomKey, "getAesKey: keyType=host"},
        {"air", "Hx3aOs3UyP0dGe8B", "getAesKey: keyType=air"},
        {"other", "", "[WARNING]"},
        {"", "", "Unknown keyType:\n"},
        {nullptr, "", "[ERROR]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type ? c.type : "(null)");
        out_.clear();
        char *key = getAesKey(c.type);
        EXPECT_EQ(std::string(key), c.key);
        // The pointer comparison holds because getAesKey returns the same storage on every call,
        // so a caller that keeps the earlier pointer sees it overwritten by the next call.
        EXPECT_EQ(key, getAesKey("air")) << "one buffer for every call";
        EXPECT_TRUE(out_.contains(c.line)) << out_.text();
    }
    EXPECT_EQ(keySeven(), "Hx3aOs3UyP0dGe8B");
}

TEST_F(Interface, HostKeyFitsItsBufferOrIsRefused)
{
    // 257 characters is the longest host key that comes back whole; the 258-character key below
    // gives the empty text and a refusal line.
    const std::string longest(257, 'k');
    ConfBox conf(hostInfo(longest));
    EXPECT_EQ(std::string(getAesKey("host")), longest);
    conf.hostJson(hostInfo(longest + "k"));
    out_.clear();
    EXPECT_EQ(std::string(getAesKey("host")), "");
    EXPECT_TRUE(out_.contains("]Key too long, exceeds aesKey buffer size\n"));
    // The refusal names only the reason, so a long key never reaches the log.
    EXPECT_FALSE(out_.contains(longest)) << "no key in the log";
}

// For each text, the library's Base64 output must open under openssl to the text plus a line feed,
// and openssl's own sealing of that text plus line feed must match byte for byte, which shows the
// library adds the line feed and uses the same key, mode and padding.
TEST_F(Interface, CipherTextsMeetTheOpensslCommandLine)
{
    zarn_test::OpensslCli openssl;
    for (const std::string &plain : {std::string(""), std::string("abc"), std::string(15, 'p'),
                                    std::string("{\"t\":\"温度\",\"v\":25}")}) {
        SCOPED_TRACE(plain);
        const char *sealed = ventoraAesEncrypt(kKey, plain.c_str());
        ASSERT_NE(sealed, nullptr);
        int status = -1;
        EXPECT_EQ(openssl.decrypt(kKey, sealed, &status), plain + "\n");
        EXPECT_EQ(status, 0);
        const std::string theirs = openssl.encrypt(kKey, plain + "\n");
        EXPECT_EQ(std::string(sealed), theirs);
        EXPECT_EQ(std::string(ventoraAesDecrypt(kKey, theirs.c_str())), plain + "\n");
    }
    // Sizes: a text of 15 bytes becomes two blocks with its line feed.
    EXPECT_EQ(strlen(ventoraAesEncrypt(kKey, std::string(15, 'a').c_str())), 44u);
    // The empty text still seals its line feed: 1 byte pads to one 16-byte block, and Base64 of 16
    // bytes is 24 characters. The 15-byte text above gives 16 bytes with its line feed, which
    // padding grows to 32, hence 44 characters.
    EXPECT_EQ(strlen(ventoraAesEncrypt(kKey, "")), 24u);
}

TEST_F(Interface, ShortKeysAreZeroFilledAsTheCipherReadsThem)
{
    zarn_test::OpensslCli openssl;
    const std::string padded = std::string("abc") + std::string(13, '\0');
    // The three-character key "abc" is widened to 16 bytes, the last 13 of them zero, before it
    // keys the cipher.
    const char *sealed = ventoraAesEncrypt("abc", "short key");
    ASSERT_NE(sealed, nullptr);
    int status = -1;
    EXPECT_EQ(openssl.decrypt(padded.c_str(), sealed, &status), "short key\n");
    EXPECT_EQ(std::string(ventoraAesDecrypt("abc", sealed)), "short key\n");
}

TEST_F(Interface, EncryptionTakesUpTo30702Characters)
{
    // 30702 characters plus the line feed make 30703 bytes, padded to 30704 (1919 blocks), whose
    // Base64 is 40940 characters. One more character makes 30704 bytes, which gains a whole
    // padding block and would need 40960 Base64 characters, more than ventoraAesEncrypt gives out.
    const std::string largest(30702, 'x');
    const char *sealed = ventoraAesEncrypt(kKey, largest.c_str());
    ASSERT_NE(sealed, nullptr);
    // The result is copied because sealed points into the library's result storage, which the
    // checks below show a refused call leaves untouched.
    const std::string kept = sealed;
    EXPECT_EQ(kept.size(), 40940u);
    EXPECT_EQ(std::string(ventoraAesDecrypt(kKey, kept.c_str())), largest + "\n");

    // One more character, or far more, gives null and leaves the last result in place.
    for (size_t n : {size_t{30703}, size_t{40960}, size_t{100000}}) {
        out_.clear();
        EXPECT_EQ(ventoraAesEncrypt(kKey, std::string(n, 'x').c_str()), nullptr) << n;
        EXPECT_TRUE(out_.contains("]ventoraAesEncrypt: text too long for encryptAns\n"));
        EXPECT_EQ(std::string(sealed), kept);
    }
    EXPECT_EQ(ventoraAesEncrypt(nullptr, "abc"), nullptr);
    EXPECT_EQ(ventoraAesEncrypt(kKey, nullptr), nullptr);
    EXPECT_EQ(std::string(sealed), kept);
}

// A text that does not decrypt comes back as it was given, so a caller cannot tell a failed
// decryption from a plain text by the result alone.
TEST_F(Interface, DecryptionGivesTheInputWhenItDoesNotOpen)
{
    const std::string sealed = ventoraAesEncrypt(kKey, "{\"on\":1}");
    const struct {
        const char *key;
        std::string data;
        std::string result;
    } cases[] = {
        {kKey, sealed, "{\"on\":1}\n"},
        {"Zq8!rT4#mW2@vB6N", sealed, sealed}, // wrong key: the padding check fails
        {nullptr, sealed, sealed},
        {kKey, "not base64 at all", "not base64 at all"},
        {kKey, "", ""},
        {kKey, std::string(40959, 'A'), std::string(40959, 'A')}, // the largest that fits
        {kKey, std::string(40960, 'A'), ""},                      // one more: the empty text
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data.substr(0, 40) + " size " + std::to_string(c.data.size()));
        EXPECT_EQ(std::string(ventoraAesDecrypt(c.key, c.data.c_str())), c.result);
    }
    EXPECT_EQ(std::string(ventoraAesDecrypt(kKey, nullptr)), "");
}

TEST_F(Interface, NeitherKeyNorPlainTextReachesStandardOutput)
{
    ConfBox conf(hostInfo(kRandomKey));
    const std::string plain = "{\"secret\":\"plain words\"}";
    const std::string sealed = ventoraAesEncrypt(kRandomKey, plain.c_str());
    EXPECT_EQ(std::string(ventoraAesDecrypt(kRandomKey, sealed.c_str())), plain + "\n");
    EXPECT_EQ(std::string(getAesKey("host")), kRandomKey);
    const std::string out = out_.text();
    // The cipher logs the Base64 text and its length while it works, so this test only requires
    // that the key and the plain text stay out of the log.
    EXPECT_NE(out.find("encrypt_data lenth-->" + std::to_string(sealed.size()) + ", " + sealed + "\n"),
              std::string::npos)
        << "the cipher's progress prints show the Base64 text";
    EXPECT_EQ(out.find(kRandomKey), std::string::npos) << out;
    EXPECT_EQ(out.find("plain words"), std::string::npos) << out;
}

TEST_F(Interface, CallsBeforeTheSettingsGiveFailureResults)
{
    // With the settings forgotten, every call that reads them must log its refusal and give its
    // failure result instead of a value.
    hostConfigForget();
    // A device list from earlier stays the result of a failed call.
    const std::string before = selectHostDevice("1");
    EXPECT_EQ(std::string(selectHostDevice("1")), before);
    EXPECT_EQ(std::string(getAesKey("host")), "");
    EXPECT_EQ(std::string(getDeviceKey("a4c1380a0b01")), "");
    dataTransport("[\"a4c1380a0b01\"]", "1");
    mqttPub("/scene/x", "abc", "dev01", kKey);
    // mqttPub stops before it makes a client, so the shared client pointer stays null and no
    // success line is printed.
    EXPECT_EQ(hostMqttClientPtr.load(), nullptr) << "no client made for a message that cannot be sealed";
    EXPECT_EQ(out_.text().find("推送mqtt消息成功"), std::string::npos);
    for (const char *f : {"getAesKey", "selectHostDevice", "getDeviceKey", "dataTransport", "mqttPub"})
        EXPECT_TRUE(out_.contains(std::string("]") + f + ": g_config未初始化，无法获取配置\n")) << f;
    // The application key and the cipher need no settings.
    EXPECT_EQ(std::string(getAesKey("air")), "Hx3aOs3UyP0dGe8B");
    // Encryption still works with the settings forgotten, because it takes its key from the
    // caller.
    EXPECT_NE(ventoraAesEncrypt(kKey, "abc"), nullptr);
}

TEST_F(Interface, UnsendableMessagesAreRefusedBeforeAnyClient)
{
    // Each case makes mqttPub stop before a client exists: a topic with the wildcard characters #
    // or +, an empty or null topic and a null message all log the same topic refusal, while an
    // empty or null key fails when the publish object is made.
    ConfBox conf(hostInfo(kRandomKey));
    const struct {
        const char *topic;
        const char *message;
        const char *key;
        const char *line;
    } cases[] = {
        {"/scene/#", "abc", kKey, "]mqttPub: topic refused: /scene/#\n"},
        {"/scene/+/x", "abc", kKey, "]mqttPub: topic refused: /scene/+/x\n"},
        {"", "abc", kKey, "]mqttPub: topic refused: \n"},
        {nullptr, "abc", kKey, "]mqttPub: topic refused: (null)\n"},
        {"/scene/x", nullptr, kKey, "]mqttPub: topic refused: /scene/x\n"},
        {"/scene/x", "abc", "", "]create pub object failed,message:\n"},
        {"/scene/x", "abc", nullptr, "]create pub object failed,message:\n"},
    };
    for (const auto &c : cases) {
        out_.clear();
        mqttPub(c.topic, c.message, "dev01", c.key);
        EXPECT_TRUE(out_.contains(c.line)) << out_.text();
        EXPECT_TRUE(out_.contains("[ERROR]")) << out_.text();
    }
    EXPECT_EQ(hostMqttClientPtr.load(), nullptr);
}

TEST_F(Interface, LoggerWritesWholeLinesFromInfoUp)
{
    // The three capture groups hold the level, the file name with its line number, and the
    // message, and the cases compare them joined by bars.
    const std::string layout = R"(\[(INFO|WARNING|ERROR|UNKNOWN)\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[([^\]]*)\](.*)\n)";
    const struct {
        LogLevel level;
        const char *file;
        int line;
        std::string expected; // "" when nothing is written
    } cases[] = {
        {LogLevel::DEBUG, "/src/a.cpp", 1, ""},
        {LogLevel::INFO, "/work/src/scene/room.cpp", 28, "INFO|room.cpp:28|m"},
        {LogLevel::WARNING, "warn.cpp", 7, "WARNING|warn.cpp:7|m"},
        {LogLevel::ERROR, "dir/", 3, "ERROR|:3|m"},
        {LogLevel::OFF, "off.cpp", 9, "UNKNOWN|off.cpp:9|m"},
    };
    for (const auto &c : cases) {
        out_.clear();
        myLogger.log(c.level, "m", c.file, c.line);
        const std::string text = out_.text();
        if (c.expected.empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        std::vector<std::string> m;
        ASSERT_TRUE(zarn_test::re_match(text, layout, &m)) << text;
        EXPECT_EQ(m[1] + "|" + m[2] + "|" + m[3], c.expected);
    }
    // The shared code's lines go to the same logger.
    out_.clear();
    VLOGI("from the utility layer");
    EXPECT_TRUE(out_.contains("]from the utility layer\n"));
}

TEST_F(Interface, RandomTextsOfTheLibrary)
{
    const std::string charset = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // A negative length gives the empty text, as zero does.
    for (int length : {-3, 0, 1, 4, 64}) {
        const std::string t = generateRandomString(length);
        EXPECT_EQ(t.size(), static_cast<size_t>(std::max(length, 0)));
        EXPECT_EQ(t.find_first_not_of(charset), std::string::npos) << t;
    }
    // Over many characters every class of the set shows up.
    const std::string many = generateRandomString(4000);
    EXPECT_NE(many.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    EXPECT_NE(many.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_NE(many.find_first_of("0123456789"), std::string::npos);
    // The parameterless bus client takes its 8 characters from the library's generator.
    mqttClient client;
    // The client id is eight random characters followed by a final "1".
    EXPECT_TRUE(zarn_test::re_match(client.getClientId(), "[A-Za-z0-9]{8}1"));
}

TEST_F(Interface, CloudCallsReachTheApiAsAScriptMakesThem)
{
    // Removing the proxy variables keeps the requests to the local test server direct.
    for (const char *v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    zarn_test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(pki.leaf("server", "IP:127.0.0.1,DNS:localhost"));
    ConfBox conf(hostInfo(kRandomKey));
    conf.root.write("/etc/zarn/ca.pem", zarn_test::file_text(pki.ca()));
    conf.root.write("/etc/zarn/settings.json", R"({"ca_file": "/etc/zarn/ca.pem"})");
    zarn_settings_reload();
    zarn_sim::VentoraApiOptions o;
    o.cert = pki.cert("server");
    o.key = pki.key("server");
    zarn_sim::VentoraApi api(o);
    ASSERT_TRUE(api.start());

    const char *token = get_token(api.url("/api/v1/token").c_str());
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(api.tokens().size(), 1u);
    const std::string issued = api.tokens()[0];
    EXPECT_EQ(std::string(token), issued);

    // A script seals its JSON with the application key into the cloud body itself.
    const std::string json = R"({"sceneId":3,"roomId":"1"})";
    // The upload body carries the Base64 text under "pkcs"; the server side decrypts it and sees
    // the JSON plus the line feed the cipher adds.
    const std::string body = std::string("{\"pkcs\":\"") + ventoraAesEncrypt(getAesKey("air"), json.c_str()) + "\"}";
    const char *reply = http_post(api.url("/api/v1/scene/upload").c_str(), body.c_str(), "Content-type:application/json",
                                  issued.c_str());
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply), R"({"status":200,"message":"success"})");
    const auto reqs = api.requestsTo("/api/v1/scene/upload");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].tokenValid);
    EXPECT_EQ(reqs[0].contentType, "application/json");
    EXPECT_EQ(reqs[0].plain, json + "\n");

    EXPECT_EQ(get_token(nullptr), nullptr);
    EXPECT_EQ(http_post(nullptr, "x", "h", nullptr), nullptr);
    // A null URL or a null header makes http_post give null before any request is sent.
    EXPECT_EQ(http_post(api.url("/api/v1/scene/upload").c_str(), "x", nullptr, nullptr), nullptr);
    api.stop();
    // get_token gives null when the server no longer answers.
    EXPECT_EQ(get_token(api.url("/api/v1/token").c_str()), nullptr) << "nobody answers";
    EXPECT_FALSE(out_.contains(issued)) << "no token on standard output";
    zarn_settings_reload();
}
