// The simulated app's envelopes against the runtime's envelope code and the openssl command
// line: what the app sends, the host side opens; what the host side sends, the app opens.
#include "zarn_sim_app_proto.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>

using namespace zarn_sim_app;

namespace {

// The host id every request is addressed to and the box root's MAC file holds; the topic tests
// expect it as the level after "request/" or "jsonStatus/".
const char *const HOST = "02fc000000011234";
// Each key here is 16 characters; the "short key" case shows build_request refuses a shorter one,
// and the device list drops a key of another length.
const char *const RANDOM_KEY = "R4nd0mK3y0123456";
const char *const DEVICE_KEY = "LanSubDevKey0001";
const char *const DEFAULT_KEY = "Tq5vN9wP!m2Zr6Lc";
const char *const OTHER_KEY = "OtherDevKey00002";
// A JSON object used as the inner text of requests; once sealed and opened by the runtime it comes
// back with one "\n" appended.
const char *const CMD = "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}";

// The device key is left empty when with_device is false, so the open tests can show which key a
// message opened with when no device key is held.
AppKeys keys(bool with_device = true)
{
    AppKeys k;
    k.random_key = RANDOM_KEY;
    k.default_key = DEFAULT_KEY;
    if (with_device)
        k.device_key = DEVICE_KEY;
    return k;
}

// Strings come back as their text and other values printed as JSON, so a numeric "i" of 2 reads
// "2"; an unparsable envelope yields a null object and so "<absent>".
std::string member(const std::string &env, const char *name)
{
    zarn_json_ptr j(cJSON_Parse(env.c_str()));
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(j.get(), name);
    if (m == nullptr)
        return "<absent>";
    return cJSON_IsString(m) ? m->valuestring : zarn_json_print(m);
}

// Top-level member names in document order, joined by commas, for example
// "t,i,cid,tcid,msgId,pack"; an empty string when env does not parse, since the loop then visits
// nothing.
std::string member_order(const std::string &env)
{
    zarn_json_ptr j(cJSON_Parse(env.c_str()));
    std::string order;
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, j.get()) order += std::string(order.empty() ? "" : ",") + m->string;
    return order;
}

} // namespace

// The request as the host's engine opens a cloud packet: strict, no "msgId" needed, key by "i".
TEST(SimAppEnvelope, RequestOpensOnTheHostSide)
{
    // The random key kind covers both the host random key and a device key; the same key is handed
    // to the runtime's open.
    struct Case {
        int i;
        const char *key;
    } cases[] = {{AES_KEY_TYPE_RANDOM, RANDOM_KEY}, {AES_KEY_TYPE_RANDOM, DEVICE_KEY}, {AES_KEY_TYPE_DEFAULT, DEFAULT_KEY}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        std::string err;
        const std::string env = build_request(CMD, c.i, c.key, keys(), "phoneApp", HOST, 7, &err);
        ASSERT_FALSE(env.empty()) << err;
        // The member order is checked exactly, not only the set of members.
        EXPECT_EQ(member_order(env), "t,i,cid,tcid,msgId,pack");
        EXPECT_EQ(member(env, "i"), std::to_string(c.i));
        zarn_envelope_t out;
        zarn_envelope_open_opts_t opts;
        opts.log = false;
        // The runtime's open needs no "msgId" for this check to pass, yet the one given (7) must
        // come back in out.msgId.
        ASSERT_EQ(zarn_envelope_open(env.c_str(), c.key, &out, opts), ZARN_ENV_OK);
        EXPECT_EQ(out.inner, std::string(CMD) + "\n");
        EXPECT_STREQ(out.cid, "phoneApp");
        EXPECT_STREQ(out.tcid, HOST);
        EXPECT_EQ(out.msgId, 7);
    }
}

TEST(SimAppEnvelope, PlainRequestCarriesTheTextAsItIs)
{
    std::string err;
    // With the plain kind no key is needed; the test also pins the kind's number as 2 in "i".
    const std::string env = build_request(CMD, AES_KEY_TYPE_NONE, "", keys(), "phoneApp", HOST, 1, &err);
    ASSERT_FALSE(env.empty()) << err;
    EXPECT_EQ(member(env, "pack"), CMD);
    EXPECT_EQ(member(env, "i"), "2");
}

TEST(SimAppEnvelope, OpensslDecryptsWhatTheAppSends)
{
    zarn_test::OpensslCli cli;
    std::string err;
    const std::string env = build_request(CMD, AES_KEY_TYPE_RANDOM, RANDOM_KEY, keys(), "phoneApp", HOST, 1, &err);
    ASSERT_FALSE(env.empty()) << err;
    int status = -1;
    // The openssl command line, given only the key and the "pack" text, must return CMD plus "\n"
    // and exit with status 0.
    EXPECT_EQ(cli.decrypt(RANDOM_KEY, member(env, "pack"), &status), std::string(CMD) + "\n");
    EXPECT_EQ(status, 0);
}

TEST(SimAppEnvelope, RefusesWhatTheHostWouldDropOrCannotBeSent)
{
    // Each case breaks one rule and keeps the rest valid: both bad host ids stay 16 characters
    // long so only the '/' or '+' is at fault, the long sender id has 19 characters, and kind 3
    // lies outside the 0 to 2 that "--i" accepts.
    struct Case {
        const char *what;
        std::string inner;
        int i;
        std::string key;
        std::string cid;
        std::string host;
    } cases[] = {
        {"no JSON", "Pow=1", 0, RANDOM_KEY, "phoneApp", HOST},
        {"JSON but no object", "[1,2]", 0, RANDOM_KEY, "phoneApp", HOST},
        {"an object with text after it", std::string(CMD) + " Pow=1", 0, RANDOM_KEY, "phoneApp", HOST},
        {"sender is the host", CMD, 0, RANDOM_KEY, HOST, HOST},
        {"host id with a slash", CMD, 0, RANDOM_KEY, "phoneApp", "02fc/00000011234"},
        {"host id with a wildcard", CMD, 0, RANDOM_KEY, "phoneApp", "02fc+00000011234"},
        {"sender id too long", CMD, 0, RANDOM_KEY, "phoneApp-of-someone", HOST},
        {"empty sender id", CMD, 0, RANDOM_KEY, "", HOST},
        {"short key", CMD, 0, "short", "phoneApp", HOST},
        {"unknown key kind", CMD, 3, RANDOM_KEY, "phoneApp", HOST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        // A refusal is an empty envelope together with a non-empty reason in err.
        EXPECT_EQ(build_request(c.inner, c.i, c.key, keys(), c.cid, c.host, 1, &err), "");
        EXPECT_FALSE(err.empty());
    }
}

// Answers and statuses in the forms the host sends them, under the keys it uses.
TEST(SimAppEnvelope, OpensHostMessagesWithTheRightKey)
{
    // A device status in the form the host forwards on the bus, with "mac" naming the device.
    const std::string status = "{\"t\":\"dat\",\"mac\":\"a1b2c3d4e5f6\",\"cols\":[\"Pow\"],\"dat\":[1]}";
    // The forwarded form, built by the runtime's own envelope builder with HOST as the sender.
    auto bus_form = [&](int i, const char *key) {
        zarn_envelope_keys_t k;
        k.random_key = key;
        k.default_key = DEFAULT_KEY;
        zarn_envelope_build_opts_t o;
        o.variant = ZARN_AES_BRIDGE;
        zarn_json_ptr env(zarn_envelope_build(HOST, i, "a1b2c3d4e5f6", 0, status.c_str(), k, o));
        return zarn_json_print(env.get());
    };
    // The reply form: the status is sealed first, and the sealed text becomes the envelope's
    // "pack".
    auto reply_form = [&](int i, const char *key) {
        auto sealed = zarn_aes_encrypt_str(ZARN_AES_BRIDGE, key, status);
        zarn_json_ptr env(zarn_envelope_reply_build(i, HOST, "phoneApp", 3, sealed->c_str(), -1, nullptr));
        return zarn_json_print(env.get());
    };
    // key_name is the name open_message reports for the key that opened the message: "random",
    // "device" or "default".
    struct Case {
        const char *what;
        std::string payload;
        bool with_device_key;
        const char *key_name;
    } cases[] = {
        {"forwarded status under the host random key", bus_form(0, RANDOM_KEY), true, "random"},
        {"reply under the device key", reply_form(0, DEVICE_KEY), true, "device"},
        {"reply under the host random key, no device key", reply_form(0, RANDOM_KEY), false, "random"},
        {"reply under the default key", reply_form(1, DEFAULT_KEY), true, "default"},
        {"reply under a key of the box's device list", reply_form(0, OTHER_KEY), false, "device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AppKeys k = keys(c.with_device_key);
        // RANDOM_KEY is also listed among other_keys, so the third case checks that a message
        // opening with the host random key is still reported as "random", not "device".
        k.other_keys = {RANDOM_KEY, OTHER_KEY};
        const Opened op = open_message(c.payload, k);
        ASSERT_TRUE(op.ok) << op.error;
        EXPECT_TRUE(op.enveloped);
        EXPECT_EQ(op.key_name, c.key_name);
        EXPECT_EQ(op.inner, status);
        // Both forms must report HOST as the sender.
        EXPECT_EQ(op.cid, HOST);
    }
}

TEST(SimAppEnvelope, OpensWhatOpensslEncrypted)
{
    zarn_test::OpensslCli cli;
    const std::string inner = "{\"t\":\"res\",\"r\":200,\"mac\":\"a1b2c3d4e5f6\"}";
    // openssl seals the text with a trailing "\n"; open_message drops it, so op.inner equals
    // inner.
    const std::string pack = cli.encrypt(RANDOM_KEY, inner + "\n");
    zarn_json_ptr env(zarn_envelope_reply_build(0, HOST, "phoneApp", 1, pack.c_str(), -1, cJSON_CreateObject()));
    const Opened op = open_message(zarn_json_print(env.get()), keys(false));
    ASSERT_TRUE(op.ok) << op.error;
    EXPECT_EQ(op.inner, inner);
    // An empty extras object passed to the reply builder shows up as "{}" in op.extras.
    EXPECT_EQ(op.extras, "{}");
}

namespace {

// A status sealed with a key the app does not hold whose Base64 text begins with a digit (the
// cloud's status from before a factory reset, under the host random key of then), as the host
// forwards statuses.
std::string foreign_status_beginning_with_a_digit()
{
    const char *const status = "{\"t\":\"dat\",\"cols\":[\"Pow\"],\"dat\":[1]}";
    zarn_envelope_build_opts_t o;
    o.variant = ZARN_AES_BRIDGE;
    // Every candidate key is "OldRandomKey" plus four digits, 16 characters in all; the keys are
    // tried in turn until the Base64 "pack" begins with a digit, at most 9000 tries.
    for (int n = 1000; n < 10000; ++n) {
        const std::string key = "OldRandomKey" + std::to_string(n);
        zarn_envelope_keys_t k;
        k.random_key = key.c_str();
        zarn_json_ptr env(zarn_envelope_build(HOST, 0, "a1b2c3d4e5f6", 0, status, k, o));
        const char *pack = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(env.get(), "pack"));
        // A non-string "pack" gives nullptr, which is skipped.
        if (pack != nullptr && pack[0] >= '0' && pack[0] <= '9')
            return zarn_json_print(env.get());
    }
    // Without a match the case runs with an empty payload, which fails the error check as well as
    // this report.
    ADD_FAILURE() << "no sealed status begins with a digit";
    return std::string();
}

} // namespace

TEST(SimAppEnvelope, ReportsWhatItCannotOpen)
{
    auto sealed = zarn_aes_encrypt_str(ZARN_AES_BRIDGE, "SomeOtherKey0000", "{\"t\":\"dat\"}");
    zarn_json_ptr foreign(zarn_envelope_reply_build(0, HOST, "phoneApp", 1, sealed->c_str(), -1, nullptr));
    // The same sealed text marked with "i" 1 must give the default-key error instead of the
    // general one.
    zarn_json_ptr default_claimed(zarn_envelope_reply_build(1, HOST, "phoneApp", 1, sealed->c_str(), -1, nullptr));
    zarn_json_ptr not_base64(zarn_envelope_reply_build(0, HOST, "phoneApp", 1, "%%%%", -1, nullptr));
    // An unsealed "pack" is JSON as a whole, not JSON followed by more.
    zarn_json_ptr json_then_more(zarn_envelope_reply_build(0, HOST, "phoneApp", 1, "{\"t\":\"dat\"} more", -1, nullptr));
    struct Case {
        const char *what;
        std::string payload;
        // The expected error text is compared exactly.
        const char *error;
    } cases[] = {
        {"sealed with a key the app does not hold", zarn_json_print(foreign.get()),
         "opens with none of the keys the app holds"},
        {"the same, its Base64 text beginning with a digit", foreign_status_beginning_with_a_digit(),
         "opens with none of the keys the app holds"},
        {"claims the default key", zarn_json_print(default_claimed.get()), "does not open with the default key"},
        {"pack not Base64", zarn_json_print(not_base64.get()), "opens with none of the keys the app holds"},
        {"pack JSON with text after it", zarn_json_print(json_then_more.get()), "opens with none of the keys the app holds"},
        {"no JSON", "not json", "not a JSON object"},
        {"JSON but no object", "[]", "not a JSON object"},
        {"an object with text after it", "{\"t\":\"mulcastTst\",\"i\":0} more", "not a JSON object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.payload);
        const Opened op = open_message(c.payload, keys());
        // On an unexpected success, the key name and the opened text show what it opened as.
        EXPECT_FALSE(op.ok) << op.key_name << ": " << op.inner;
        EXPECT_EQ(op.error, c.error);
    }
    // A JSON object without envelope is the host's plain reply.
    const Opened plain = open_message("{\"t\":\"mulcastTst\",\"i\":0}", keys());
    ASSERT_TRUE(plain.ok);
    EXPECT_FALSE(plain.enveloped);
    EXPECT_EQ(plain.key_name, "none");
    // The local bus's unencrypted form: an envelope whose "pack" is the JSON itself.
    const Opened bare = open_message(R"({"cid":"c","tcid":"","uid":0,"t":"pack","i":0,"pack":"0"})", keys());
    ASSERT_TRUE(bare.ok) << bare.error;
    EXPECT_TRUE(bare.enveloped);
    EXPECT_EQ(bare.key_name, "none");
    EXPECT_EQ(bare.inner, "0");
}

TEST(SimAppEnvelope, TopicFilters)
{
    // '#' is accepted only as a whole level at the end of the filter, and '+' only as a whole
    // level.
    for (const char *good : {"#", "/jsonStatus/#", "/host", "a/+/c", "+", "/+/#"})
        EXPECT_TRUE(valid_filter(good)) << good;
    for (const char *bad : {"", "a/#/b", "a#", "a/b+", "+a/b", "a/\x01"})
        EXPECT_FALSE(valid_filter(bad)) << bad;
    // A filter of 257 characters is refused even though each level is otherwise valid.
    EXPECT_FALSE(valid_filter(std::string(257, 'a')));
}

TEST(SimAppEnvelope, Topics)
{
    // An empty device, or the host itself, gives the bare request topic; any other device becomes
    // one more level.
    EXPECT_EQ(request_topic(HOST, ""), std::string("request/") + HOST);
    EXPECT_EQ(request_topic(HOST, HOST), std::string("request/") + HOST);
    EXPECT_EQ(request_topic(HOST, "a1b2c3d4e5f6"), std::string("request/") + HOST + "/a1b2c3d4e5f6");
    EXPECT_EQ(status_topic(HOST, HOST), std::string("jsonStatus/") + HOST);
    // "all" widens the status topic to every device under the host.
    EXPECT_EQ(status_topic(HOST, "all"), std::string("jsonStatus/") + HOST + "/#");
    EXPECT_EQ(status_topic(HOST, "a1b2c3d4e5f6"), std::string("jsonStatus/") + HOST + "/a1b2c3d4e5f6");
    // topic_device returns the level after the host, or "" when the topic has none.
    EXPECT_EQ(topic_device(std::string("jsonStatus/") + HOST + "/a1b2c3d4e5f6"), "a1b2c3d4e5f6");
    EXPECT_EQ(topic_device(std::string("response/") + HOST), "");
}

TEST(SimAppEnvelope, ReadsTheBoxIdentityFromARoot)
{
    zarn_test::TempRoot root;
    BoxIdentity id;
    std::string err;
    // An empty root fails, and the error names the missing MAC file.
    EXPECT_FALSE(read_box_identity(root.path(), &id, &err));
    EXPECT_NE(err.find("MACFile.config"), std::string::npos);

    root.write("/data/taldero/data/MACFile.config", HOST);
    root.write("/data/taldero/data/zarn_params.json", "{\"mqttUser\":\"test\"}");
    // A parameter file without "randomkey" fails even when the MAC file is present.
    EXPECT_FALSE(read_box_identity(root.path(), &id, &err));
    EXPECT_NE(err.find("randomkey"), std::string::npos);

    root.write("/data/taldero/data/zarn_params.json", std::string("{\"randomkey\":\"") + RANDOM_KEY + "\"}");
    ASSERT_TRUE(read_box_identity(root.path(), &id, &err)) << err;
    EXPECT_EQ(id.host_id, HOST);
    EXPECT_EQ(id.random_key, RANDOM_KEY);
    // With no cloud password file, the password is empty and the read still succeeds.
    EXPECT_EQ(id.cloud_password, "");

    root.write("/var/cloud/password", "s3cret\n");
    ASSERT_TRUE(read_box_identity(root.path(), &id, &err)) << err;
    // The trailing newline of the password file is dropped.
    EXPECT_EQ(id.cloud_password, "s3cret");

    // A host id containing '/' is refused; the valid id is written back at once so the later reads
    // can succeed.
    root.write("/data/taldero/data/MACFile.config", "02fc/0000011234");
    EXPECT_FALSE(read_box_identity(root.path(), &id, &err));
    root.write("/data/taldero/data/MACFile.config", HOST);

    // The local broker's login and the cloud's device list, when the box wrote them.
    EXPECT_FALSE(id.has_devices);
    root.write("/data/taldero/data/zarn_params.json",
               std::string("{\"randomkey\":\"") + RANDOM_KEY + "\",\"mqttUser\":\"u1\",\"mqttPsw\":\"p1\"}");
    root.write("/var/cloud/devices.json",
               std::string(R"({"a1b2c3d4e5f6":{"mid":"30001","name":"LAN","key":")") + DEVICE_KEY +
                   R"(","link":"lan"},"bad/id":{"key":"x"},"c0ffee000001":{"mid":"6036","key":"short"}})");
    ASSERT_TRUE(read_box_identity(root.path(), &id, &err)) << err;
    EXPECT_EQ(id.local_user, "u1");
    EXPECT_EQ(id.local_password, "p1");
    EXPECT_TRUE(id.has_devices);
    // Of the three entries, "bad/id" is dropped for its '/', leaving 2.
    ASSERT_EQ(id.devices.size(), 2u);
    EXPECT_EQ(id.devices.at("a1b2c3d4e5f6").key, DEVICE_KEY);
    EXPECT_EQ(id.devices.at("a1b2c3d4e5f6").link, "lan");
    EXPECT_EQ(id.devices.at("c0ffee000001").key, "") << "a key that is no 16 characters is none";
    root.write("/var/cloud/devices.json", "[1]");
    // A devices.json that is not an object fails the whole read, and the error names the file.
    EXPECT_FALSE(read_box_identity(root.path(), &id, &err));
    EXPECT_NE(err.find("devices.json"), std::string::npos) << err;
}
