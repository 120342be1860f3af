// The simulated scene engine's protocol, checked against the openssl command line: requests
// sealed by openssl open, answers open with openssl under the default key, and each mode
// answers as it says.
#include "zarn_sim_scene.h"

#include "zarn_json.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>

#include <string>

using zarn_sim_scene::Engine;
using zarn_test::OpensslCli;

namespace {

// The test's host id, used both as the envelope's cid and tcid and as the payload's mac that
// plaintext_of checks.
constexpr char kHost[] = "02005e1020301234";
// The key the engine opens requests with when "i" is 0.
constexpr char kKey[] = "AbCdEfGhIjKlMnOp";
constexpr char kDefault[] = "Tq5vN9wP!m2Zr6Lc";

// Builds an envelope the way the bridge would, sealed by openssl rather than the engine's own
// seal. The key follows i: 0 takes kKey, any other value takes kDefault. The payload ends in a
// newline, matching what seal appends.
std::string request(OpensslCli &openssl, const std::string &plaintext, int i = 0)
{
    const std::string payload = std::string(R"({"mac":")") + kHost + R"(","sub":"","mid":"70501","plaintext":)" +
                                plaintext + "}\n";
    return std::string(R"({"cid":")") + kHost + R"(","tcid":")" + kHost + R"(","uid":0,"t":"pack","i":)" +
           std::to_string(i) + R"(,"pack":")" + openssl.encrypt(i == 0 ? kKey : kDefault, payload) + "\"}";
}

// The answer's plaintext as openssl opens it.
std::string plaintext_of(OpensslCli &openssl, const std::string &envelope)
{
    // Checks the answer under openssl: "i" must be 1, the pack must decrypt under kDefault with
    // exit status 0 and a trailing newline, and mac must be kHost.
    zarn_json_ptr env(cJSON_Parse(envelope.c_str()));
    EXPECT_EQ(cJSON_GetObjectItem(env.get(), "i")->valueint, 1);
    int status = -1;
    const std::string inner = openssl.decrypt(kDefault, cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack")),
                                              &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(inner.back(), '\n');
    zarn_json_ptr payload(cJSON_Parse(inner.c_str()));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(payload.get(), "mac")), kHost);
    return zarn_json_print(cJSON_GetObjectItem(payload.get(), "plaintext"));
}

} // namespace

TEST(SimScene, CreateCheckAndDeleteAScene)
{
    OpensslCli openssl;
    Engine engine({kHost, kKey, kDefault, "answer"});
    std::string log;
    // A fresh engine's first create is expected to get sceneId 1001 and fastconId 1.
    auto a = engine.handle("scene/create/scene", request(openssl, R"({"reqId":"r1","data":{"name":"evening"}})"), &log);
    ASSERT_TRUE(a) << log;
    EXPECT_EQ(a->topic, "scene/create/resp");
    EXPECT_EQ(plaintext_of(openssl, a->payload), R"({"reqId":"r1","r":200,"sceneId":1001,"fastconId":1})");
    EXPECT_EQ(engine.scenes().at(1001), R"({"name":"evening"})");

    // Sent with i 1, so it is sealed under the default key and checks that the engine follows "i".
    a = engine.handle("scene/checkExe", request(openssl, R"({"reqId":"c1","sceneId":1001})", 1), &log);
    ASSERT_TRUE(a) << log;
    EXPECT_EQ(a->topic, "scene/checkExe/resp");
    EXPECT_EQ(plaintext_of(openssl, a->payload), R"({"reqId":"c1","sceneId":1001,"canExe":1})");

    a = engine.handle("scene/delete/interactive", request(openssl, R"({"reqId":"r2","sceneId":1001})"), &log);
    ASSERT_TRUE(a) << log;
    EXPECT_EQ(plaintext_of(openssl, a->payload), R"({"reqId":"r2","r":200,"sceneId":1001})");
    // The scene was already removed by the interactive delete, so the same id now answers 500.
    a = engine.handle("scene/delete/scene", request(openssl, R"({"reqId":"r3","sceneId":1001})"), &log);
    ASSERT_TRUE(a);
    EXPECT_EQ(plaintext_of(openssl, a->payload), R"({"reqId":"r3","r":500,"sceneId":1001})");
}

TEST(SimScene, ModesAndUnreadableRequests)
{
    OpensslCli openssl;
    const std::string create = request(openssl, R"({"reqId":"r1","data":{}})");
    struct Case {
        const char *mode;
        const char *want; // "" for no answer
    } cases[] = {
        {"other-reqid", R"({"reqId":"r1-other","r":200,"sceneId":1001,"fastconId":1})"},
        {"fail", R"({"reqId":"r1","r":500,"sceneId":1001,"fastconId":1})"},
        {"no-fastcon", R"({"reqId":"r1","r":200,"sceneId":1001})"},
        {"silent", ""},
    };
    for (const Case &c : cases) {
        // A fresh engine for each mode, so every case expects sceneId 1001.
        Engine engine({kHost, kKey, kDefault, c.mode});
        std::string log;
        auto a = engine.handle("scene/create/scene", create, &log);
        if (c.want[0] == '\0') {
            EXPECT_FALSE(a) << c.mode;
            EXPECT_NE(log.find("(silent)"), std::string::npos) << log;
        } else {
            ASSERT_TRUE(a) << c.mode << ": " << log;
            EXPECT_EQ(plaintext_of(openssl, a->payload), c.want) << c.mode;
        }
    }
    Engine engine({kHost, kKey, kDefault, "answer"});
    std::string log;
    EXPECT_FALSE(engine.handle("scene/create/scene", "not json", &log));
    // Opens but has no reqId.
    EXPECT_FALSE(engine.handle("scene/create/scene", request(openssl, R"({"data":{}})"), &log));
    // A readable request on a topic outside the three prefixes gets no answer.
    EXPECT_FALSE(engine.handle("scene/other", create, &log));
    // Under the wrong key the request does not open.
    Engine wrong({kHost, "ZZZZZZZZZZZZZZZZ", kDefault, "answer"});
    EXPECT_FALSE(wrong.handle("scene/create/scene", create, &log));
}
