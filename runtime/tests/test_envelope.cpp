/*
 * Tests the envelope layer in both directions. Inner JSON text goes through zarn_envelope_build
 * with a key pair and options into a printed envelope whose "pack" member the openssl command line
 * must decrypt. In the other direction, a "pack" encrypted by openssl is placed in hand-written
 * JSON and read back by zarn_envelope_open into a zarn_envelope_t. The same holds for the
 * key-chooser form, the device-packet rules and the bus unwrap local_mqtt_get_pack_str. LogCapture
 * records each refusal's log line, and each check also confirms that no key or inner secret text
 * reaches the log.
 */
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>

#include <string>

using zarn_test::LevelGuard;
using zarn_test::LogCapture;

namespace {

// Three distinct keys: host_keys hands out the first two, and kDeviceKey serves only as a wrong
// key or as a chooser's pick.
constexpr char kHostKey[] = "AbCdEfGhIjKlMnOp";
constexpr char kDefaultKey[] = "Tq5vN9wP!m2Zr6Lc";
constexpr char kDeviceKey[] = "d3v1c3K3y#00a7Qx";
// The openssl helpers here always append "\n" before encrypting, so decrypted expectations compare
// against kInner plus that newline.
constexpr char kInner[] =
    R"({"mac":"02fc000000011234","sub":"","mid":"70501","plaintext":{"cols":["key"],"dat":["matching"]}})";

// Tests that loop over this array require each expectation to hold for the host and the bridge
// variant alike.
const zarn_aes_variant_t kVariants[] = {ZARN_AES_HOST, ZARN_AES_BRIDGE};

using zarn_test::hex_of;

using Openssl = zarn_test::OpensslCli;

// Random mode uses random_key and default mode uses default_key, as the case table in the first
// test pairs them.
zarn_envelope_keys_t host_keys()
{
    zarn_envelope_keys_t k;
    k.random_key = kHostKey;
    k.default_key = kDefaultKey;
    return k;
}

// A missing or non-string member yields "<absent>" instead of a null, so a bad envelope fails the
// comparison rather than crashing; the parsed tree is freed by zarn_json_ptr.
std::string member_text(const std::string &json, const char *name)
{
    zarn_json_ptr j(cJSON_Parse(json.c_str()));
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(j.get(), name);
    return cJSON_IsString(m) ? m->valuestring : "<absent>";
}

} // namespace

TEST(EnvelopeBuild, CipherModesDecryptWithOpensslAndPrintByteExact)
{
    Openssl ssl;
    struct Case {
        int mode;
        const char *key;
        int i_written;
    } cases[] = {{AES_KEY_TYPE_RANDOM, kHostKey, 0}, {AES_KEY_TYPE_DEFAULT, kDefaultKey, 1}};
    for (zarn_aes_variant_t v : kVariants) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "variant " << v << " mode " << c.mode);
            zarn_envelope_build_opts_t opts;
            opts.variant = v;
            zarn_json_ptr env(zarn_envelope_build("h", c.mode, "d", 0, kInner, host_keys(), opts));
            ASSERT_TRUE(env);
            // The exact-string comparison below depends on zarn_json_print giving compact output
            // with members in insertion order.
            const std::string text = zarn_json_print(env.get());

            int status = -1;
            // Decryption yielding kInner plus "\n" shows the builder encrypts the inner text with
            // a trailing newline, just as the openssl helper does.
            EXPECT_EQ(ssl.decrypt(c.key, member_text(text, "pack"), &status),
                      std::string(kInner) + "\n");
            EXPECT_EQ(status, 0);
            // ECB is deterministic, so the whole text is known in advance.
            EXPECT_EQ(text, std::string(R"({"cid":"h","tcid":"d","uid":0,"t":"pack","i":)") +
                                std::to_string(c.i_written) + R"(,"pack":")" +
                                ssl.encrypt(c.key, std::string(kInner) + "\n") + R"("})");
        }
    }
}

TEST(EnvelopeBuild, PlainModeMissingIdsUidAndBadModes)
{
    LogCapture cap;
    // Plain mode with null ids and empty keys: the null ids print as "", and "pack" holds kInner
    // as a JSON string, so the expectation quotes it through cJSON_CreateString to match cJSON's
    // escaping.
    zarn_json_ptr plain(zarn_envelope_build(nullptr, AES_KEY_TYPE_NONE, nullptr, 0, kInner,
                                            zarn_envelope_keys_t{}));
    ASSERT_TRUE(plain);
    zarn_json_ptr quoted(cJSON_CreateString(kInner));
    EXPECT_EQ(zarn_json_print(plain.get()),
              R"({"cid":"","tcid":"","uid":0,"t":"pack","i":0,"pack":)" +
                  zarn_json_print(quoted.get()) + "}");
    // Unlike the cipher modes, plain mode carries kInner back exactly, with no newline added.
    EXPECT_EQ(member_text(zarn_json_print(plain.get()), "pack"), kInner);

    // The scene library's form has no "uid"; a given uid is written as a number.
    zarn_envelope_build_opts_t no_uid;
    no_uid.with_uid = false;
    // with_uid false drops the member even though a uid of 7 is passed.
    zarn_json_ptr a(zarn_envelope_build("c", AES_KEY_TYPE_NONE, "t", 7, "x", {}, no_uid));
    EXPECT_EQ(zarn_json_print(a.get()), R"({"cid":"c","tcid":"t","t":"pack","i":0,"pack":"x"})");
    zarn_json_ptr b(zarn_envelope_build("c", AES_KEY_TYPE_NONE, "t", 7, "x", {}));
    EXPECT_EQ(zarn_json_print(b.get()),
              R"({"cid":"c","tcid":"t","uid":7,"t":"pack","i":0,"pack":"x"})");

    // Modes outside the known ones, such as 3 and -1, give no envelope, and the log line names the
    // rejected value.
    for (int mode : {3, -1}) {
        cap.clear();
        EXPECT_EQ(zarn_envelope_build("c", mode, "t", 0, kInner, host_keys()), nullptr);
        EXPECT_TRUE(cap.contains("i value input is error " + std::to_string(mode))) << cap.text();
    }
    cap.clear();
    // A null inner text is refused even in plain mode, where no key is needed.
    EXPECT_EQ(zarn_envelope_build("c", AES_KEY_TYPE_NONE, "t", 0, nullptr, host_keys()), nullptr);
    EXPECT_TRUE(cap.contains("pack text is null")) << cap.text();
}

TEST(EnvelopeBuild, MissingKeyFailsAndSecretsStayOutOfTheLog)
{
    // Raising the level to INFO makes the success line reach the capture; LevelGuard restores the
    // old level when the test ends.
    LevelGuard info(ZARN_LOG_INFO);
    LogCapture cap;
    // The inner text carries a key-like value so the failure cases can check that the inner text
    // is never logged.
    const char secret_inner[] = R"({"t":"devinfo","key":"0011223344556677"})";

    // Host: every "i" 0 encryption is logged, with the key masked.
    zarn_json_ptr env(
        zarn_envelope_build("h", AES_KEY_TYPE_RANDOM, "", 0, secret_inner, host_keys()));
    ASSERT_TRUE(env);
    // The success line carries the cipher text and only the masked key; the next check confirms
    // the raw key appears nowhere.
    EXPECT_TRUE(cap.contains("aes encrypt successfully,pack is " +
                             member_text(zarn_json_print(env.get()), "pack") + ",random_key is " +
                             zarn_log_mask(kHostKey)))
        << cap.text();
    EXPECT_FALSE(cap.contains(kHostKey)) << cap.text();

    // A bridge logs nothing for a good encryption.
    cap.clear();
    zarn_envelope_build_opts_t bridge;
    bridge.variant = ZARN_AES_BRIDGE;
    env.reset(
        zarn_envelope_build("h", AES_KEY_TYPE_RANDOM, "", 0, secret_inner, host_keys(), bridge));
    ASSERT_TRUE(env);
    EXPECT_FALSE(cap.contains("aes encrypt successfully")) << cap.text();

    // No key for the mode: no envelope (never the plain text under a cipher "i"), one line,
    // and neither the key nor the inner secrets in it.
    struct Case {
        // Cases cover a null random key, an empty random key and a null default key, each missing
        // for the mode that needs it.
        int mode;
        zarn_envelope_keys_t keys;
    } cases[] = {
        {AES_KEY_TYPE_RANDOM, {nullptr, kDefaultKey}},
        {AES_KEY_TYPE_RANDOM, {"", kDefaultKey}},
        {AES_KEY_TYPE_DEFAULT, {kHostKey, nullptr}},
    };
    for (const Case &c : cases) {
        cap.clear();
        EXPECT_EQ(zarn_envelope_build("h", c.mode, "", 0, secret_inner, c.keys), nullptr);
        EXPECT_TRUE(cap.contains("aes encrypt fail,pack is ")) << cap.text();
        // The failure line starts with "pack is " yet must not contain the inner text's secret
        // value.
        EXPECT_FALSE(cap.contains("0011223344556677")) << cap.text();
        EXPECT_FALSE(cap.contains(kHostKey)) << cap.text();
    }
}

TEST(EnvelopeBuild, ProductRecordKeysForTheHostForm)
{
    // The params file gives a randomkey equal to kHostKey, so after start the product record hands
    // that key to the product-level builder.
    zarn_test::ProductBox box("02fc000000011234");
    box.root.write("/data/taldero/data/zarn_params.json",
                   R"({"randomkey": "AbCdEfGhIjKlMnOp", "mqttUser": "02fc000000011234",
                       "mqttPsw": "0123456789ABCDEF0123456789ABCDEF",
                       "redisPsw": "0123456789ABCDEF0123456789ABCDEF", "ts": 1})");
    ASSERT_EQ(box.start(), 0);
    ASSERT_STREQ(product_get_random_key(), kHostKey);

    for (int mode : {AES_KEY_TYPE_RANDOM, AES_KEY_TYPE_DEFAULT}) {
        // The product-level call with a null tcid must print exactly what the generic builder
        // makes with "" and host_keys; ECB makes both encryptions byte-identical, so this also
        // pins the product's default key to kDefaultKey.
        zarn_json_ptr got(event_msg_package_aseemble("02fc000000011234", mode, nullptr, 0, kInner));
        zarn_json_ptr want(
            zarn_envelope_build("02fc000000011234", mode, "", 0, kInner, host_keys()));
        ASSERT_TRUE(got);
        EXPECT_EQ(zarn_json_print(got.get()), zarn_json_print(want.get())) << mode;
    }
}

TEST(EnvelopeBuild, ReplyFormKeepsItsOwnMemberOrder)
{
    // The reply form writes t, i, cid, tcid, msgId and pack in that order; an enNet of -1 and null
    // extras both leave their members out.
    zarn_json_ptr bare(zarn_envelope_reply_build(0, "02fc000000011234", "7c2f80aa01b3", 42,
                                                 "CIPHER", -1, nullptr));
    EXPECT_EQ(
        zarn_json_print(bare.get()),
        R"({"t":"pack","i":0,"cid":"02fc000000011234","tcid":"7c2f80aa01b3","msgId":42,"pack":"CIPHER"})");

    // The test never frees extras; the printed reply shows the object nested under "extras".
    cJSON *extras = cJSON_CreateObject();
    cJSON_AddStringToObject(extras, "sceneTag", "s1");
    zarn_json_ptr full(
        zarn_envelope_reply_build(1, "02fc000000011234", "", 1700000000123LL, "C", 1, extras));
    EXPECT_EQ(
        zarn_json_print(full.get()),
        R"({"t":"pack","i":1,"cid":"02fc000000011234","tcid":"","msgId":1700000000123,"pack":"C","enNet":1,"extras":{"sceneTag":"s1"}})");

    // enNet 0 is still written; only -1 omits it.
    zarn_json_ptr off(zarn_envelope_reply_build(0, "h", "d", 0, "C", 0, nullptr));
    EXPECT_EQ(zarn_json_print(off.get()),
              R"({"t":"pack","i":0,"cid":"h","tcid":"d","msgId":0,"pack":"C","enNet":0})");
}

TEST(EnvelopeOpen, OpensslMadeEnvelopesOpenToTheInnerText)
{
    Openssl ssl;
    const std::string pack = ssl.encrypt(kHostKey, std::string(kInner) + "\n");
    const std::string bus =
        R"({"cid":"02fc000000011234","tcid":"7c2f80aa01b3","uid":0,"t":"pack","i":0,"pack":")" +
        pack + R"("})";
    // Members in the device packet's order and in other letter cases open the same way.
    const std::string lan =
        R"({"T":"pack","I":0,"CID":"7c2f80aa01b3","Tcid":"","msgId":77,"Pack":")" + pack + R"("})";
    for (zarn_aes_variant_t v : kVariants) {
        zarn_envelope_open_opts_t opts;
        opts.variant = v;
        zarn_envelope_t env;
        ASSERT_EQ(zarn_envelope_open(bus.c_str(), kHostKey, &env, opts), ZARN_ENV_OK);
        EXPECT_EQ(env.inner, std::string(kInner) + "\n");
        EXPECT_STREQ(env.cid, "02fc000000011234");
        EXPECT_STREQ(env.tcid, "7c2f80aa01b3");
        EXPECT_TRUE(env.has_i);
        EXPECT_EQ(env.i, 0);
        // This form has no msgId and need_msgId is not set, so has_msgId stays false.
        EXPECT_FALSE(env.has_msgId);

        // need_msgId is set only for the device packet, which carries msgId 77.
        opts.need_msgId = true;
        ASSERT_EQ(zarn_envelope_open(lan.c_str(), kHostKey, &env, opts), ZARN_ENV_OK);
        EXPECT_EQ(env.inner, std::string(kInner) + "\n");
        EXPECT_STREQ(env.cid, "7c2f80aa01b3");
        EXPECT_STREQ(env.tcid, "");
        EXPECT_EQ(env.msgId, 77);
    }

    // What the builder makes, the opener reads back in every cipher mode.
    for (int mode : {AES_KEY_TYPE_RANDOM, AES_KEY_TYPE_DEFAULT}) {
        zarn_json_ptr built(zarn_envelope_build("h", mode, "d", 0, kInner, host_keys()));
        zarn_envelope_t env;
        ASSERT_EQ(zarn_envelope_open(zarn_json_print(built.get()).c_str(),
                                     mode == 0 ? kHostKey : kDefaultKey, &env),
                  ZARN_ENV_OK);
        EXPECT_EQ(env.inner, std::string(kInner) + "\n");
        EXPECT_EQ(env.i, mode);
    }
}

TEST(EnvelopeOpen, WrongKeyFailsCleanly)
{
    zarn_json_ptr built(zarn_envelope_build("h", AES_KEY_TYPE_RANDOM, "d", 0, kInner, host_keys()));
    const std::string text = zarn_json_print(built.get());
    for (zarn_aes_variant_t v : kVariants) {
        LogCapture cap;
        zarn_envelope_open_opts_t opts;
        opts.variant = v;
        zarn_envelope_t env;
        // Pre-filling inner shows that a failed open clears the output fields rather than leaving
        // stale values.
        env.inner = "stale";
        // A wrong key gives ZARN_ENV_DECRYPT under both variants, logs the payload failure, and
        // never logs the key tried.
        EXPECT_EQ(zarn_envelope_open(text.c_str(), kDeviceKey, &env, opts), ZARN_ENV_DECRYPT);
        EXPECT_EQ(env.inner, "");
        EXPECT_STREQ(env.cid, "");
        EXPECT_TRUE(cap.contains("payload_json is null")) << cap.text();
        EXPECT_FALSE(cap.contains(kDeviceKey)) << cap.text();
    }
    LogCapture cap;
    // The bus unwrap refuses the same wrong key with the same log line.
    EXPECT_EQ(local_mqtt_get_pack_str(text.c_str(), kDeviceKey, false), nullptr);
    EXPECT_TRUE(cap.contains("payload_json is null")) << cap.text();
}

TEST(EnvelopeOpen, MalformedEnvelopesAreRefusedWithALogLine)
{
    Openssl ssl;
    const std::string pack = ssl.encrypt(kHostKey, "{\"t\":\"x\"}\n");
    // Five thousand characters go far past the 16-character id limit that the last cases check.
    const std::string huge(5000, 'a');
    struct Case {
        const char *name;
        std::string text;
        zarn_envelope_err_t err;
        // line is a substring the captured log must contain; note the leading space in the "i a
        // text" case's line.
        const char *line;
    } cases[] = {
        {"not JSON", "cid=h;pack=" + pack, ZARN_ENV_NOT_JSON, "input data is cjson type"},
        {"truncated", R"({"cid":"h","tcid":"","t":"pack","i":0,"pack":")" + pack, ZARN_ENV_NOT_JSON,
         "input data is cjson type"},
        {"array", R"([{"t":"pack"}])", ZARN_ENV_NOT_JSON, "input data is cjson type"},
        {"no t", R"({"cid":"h","tcid":"","i":0,"pack":")" + pack + "\"}", ZARN_ENV_NOT_PACK,
         "pack packet have not 't' key!"},
        {"t not pack", R"({"cid":"h","tcid":"","t":"dat","i":0,"pack":")" + pack + "\"}",
         ZARN_ENV_NOT_PACK, "t of the packet is not pack"},
        {"t a number", R"({"cid":"h","tcid":"","t":1,"i":0,"pack":")" + pack + "\"}",
         ZARN_ENV_NOT_PACK, "t of the packet is not pack"},
        {"no pack", R"({"cid":"h","tcid":"","t":"pack","i":0})", ZARN_ENV_INCOMPLETE,
         "cid_json or tcid_json or pack_json or i_json is null!"},
        {"no cid", R"({"tcid":"","t":"pack","i":0,"pack":")" + pack + "\"}", ZARN_ENV_INCOMPLETE,
         "cid_json or tcid_json or pack_json or i_json is null!"},
        {"no tcid", R"({"cid":"h","t":"pack","i":0,"pack":")" + pack + "\"}", ZARN_ENV_INCOMPLETE,
         "cid_json or tcid_json or pack_json or i_json is null!"},
        {"no i", R"({"cid":"h","tcid":"","t":"pack","pack":")" + pack + "\"}", ZARN_ENV_INCOMPLETE,
         "cid_json or tcid_json or pack_json or i_json is null!"},
        {"i a text", R"({"cid":"h","tcid":"","t":"pack","i":"0","pack":")" + pack + "\"}",
         ZARN_ENV_BAD_I, " i type is error!"},
        {"pack a number", R"({"cid":"h","tcid":"","t":"pack","i":0,"pack":12345})",
         ZARN_ENV_NO_PACK, "pack_json is null"},
        {"pack null", R"({"cid":"h","tcid":"","t":"pack","i":0,"pack":null})", ZARN_ENV_NO_PACK,
         "pack_json is null"},
        {"pack =", R"({"cid":"h","tcid":"","t":"pack","i":0,"pack":"="})", ZARN_ENV_DECRYPT,
         "payload_json is null"},
        {"pack ==", R"({"cid":"h","tcid":"","t":"pack","i":0,"pack":"=="})", ZARN_ENV_DECRYPT,
         "payload_json is null"},
        {"pack empty", R"({"cid":"h","tcid":"","t":"pack","i":0,"pack":""})", ZARN_ENV_EMPTY,
         "packet is null form app"},
        {"cid a number", R"({"cid":5,"tcid":"","t":"pack","i":0,"pack":")" + pack + "\"}",
         ZARN_ENV_BAD_ID, "Wrong type of cid or tcid in the pack!"},
        {"huge cid",
         R"({"cid":")" + huge + R"(","tcid":"","t":"pack","i":0,"pack":")" + pack + "\"}",
         ZARN_ENV_ID_TOO_LONG, "cid or tcid of the pack is longer than 16 characters!"},
        {"17-character tcid",
         R"({"cid":"h","tcid":"0123456789abcdefX","t":"pack","i":0,"pack":")" + pack + "\"}",
         ZARN_ENV_ID_TOO_LONG, "cid or tcid of the pack is longer than 16 characters!"},
    };
    for (zarn_aes_variant_t v : kVariants) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " variant " << v);
            LogCapture cap;
            zarn_envelope_open_opts_t opts;
            opts.variant = v;
            zarn_envelope_t env;
            // On a mismatch, the message opens the text again with a null output to name the code
            // actually returned, so open must accept a null zarn_envelope_t.
            EXPECT_EQ(zarn_envelope_open(c.text.c_str(), kHostKey, &env, opts), c.err)
                << zarn_envelope_strerror(
                       zarn_envelope_open(c.text.c_str(), kHostKey, nullptr, opts));
            EXPECT_TRUE(cap.contains(c.line)) << cap.text();
            // No refused case may leave any inner text behind.
            EXPECT_EQ(env.inner, "");
            EXPECT_FALSE(cap.contains(kHostKey)) << cap.text();
        }
    }

    // A 16-character id is the longest accepted.
    zarn_envelope_t env;
    // Sixteen characters in both cid and tcid is the boundary that must still open.
    const std::string edge =
        R"({"cid":"0123456789abcdef","tcid":"0123456789abcdef","t":"pack","i":0,"pack":")" + pack +
        "\"}";
    EXPECT_EQ(zarn_envelope_open(edge.c_str(), kHostKey, &env), ZARN_ENV_OK);
    EXPECT_STREQ(env.cid, "0123456789abcdef");

    // No key, null text, the caller's limit on the length.
    LogCapture cap;
    // A null key is refused even though the text itself is a valid envelope.
    EXPECT_EQ(zarn_envelope_open(edge.c_str(), nullptr, &env), ZARN_ENV_NO_KEY);
    EXPECT_TRUE(cap.contains("aes_key is NULL")) << cap.text();
    EXPECT_EQ(zarn_envelope_open(nullptr, kHostKey, &env), ZARN_ENV_NOT_JSON);
    zarn_envelope_open_opts_t small;
    // max_text is an exclusive bound: with N equal to edge.size(), a limit of N refuses the N-byte
    // text and a limit of N+1 admits it.
    small.max_text = edge.size();
    cap.clear();
    EXPECT_EQ(zarn_envelope_open(edge.c_str(), kHostKey, &env, small), ZARN_ENV_TOO_LONG);
    EXPECT_TRUE(
        cap.contains("envelope of " + std::to_string(edge.size()) + " bytes or more is refused"))
        << cap.text();
    small.max_text = edge.size() + 1;
    EXPECT_EQ(zarn_envelope_open(edge.c_str(), kHostKey, &env, small), ZARN_ENV_OK);
    // A text of exactly ZARN_ENVELOPE_MAX_TEXT spaces gets ZARN_ENV_TOO_LONG rather than
    // ZARN_ENV_NOT_JSON, so the length check runs before any parsing.
    const std::string over(ZARN_ENVELOPE_MAX_TEXT, ' ');
    EXPECT_EQ(zarn_envelope_open(over.c_str(), kHostKey, &env), ZARN_ENV_TOO_LONG);

    // Callers with lines of their own can open quietly.
    cap.clear();
    zarn_envelope_open_opts_t quiet;
    // With log false, refusals still return their codes but write nothing.
    quiet.log = false;
    // An empty object has no "t", so the code is ZARN_ENV_NOT_PACK.
    EXPECT_EQ(zarn_envelope_open("{}", kHostKey, &env, quiet), ZARN_ENV_NOT_PACK);
    EXPECT_EQ(cap.text(), "");
}

TEST(EnvelopeOpen, ChooserPicksTheKeyFromTheFields)
{
    Openssl ssl;
    const std::string inner = R"({"t":"ctrl"})";
    // The local event layer's shape of rule: "i" 0 from a known device takes its key, "i" 0
    // otherwise the host key, any other "i" the default key.
    auto chooser = [](const zarn_envelope_t &f) -> std::string {
        if (f.i != 0)
            return kDefaultKey;
        return std::string(f.cid) == "7c2f80aa01b3" ? kDeviceKey : kHostKey;
    };
    struct Case {
        const char *cid;
        int i;
        const char *key;
    } cases[] = {{"7c2f80aa01b3", 0, kDeviceKey},
                 {"02fc000000011234", 0, kHostKey},
                 {"7c2f80aa01b3", 1, kDefaultKey}};
    // Each pack is encrypted with the key the chooser should pick, so a successful open proves the
    // choice was right.
    for (const Case &c : cases) {
        const std::string text = std::string(R"({"cid":")") + c.cid +
                                 R"(","tcid":"","uid":0,"t":"pack","i":)" + std::to_string(c.i) +
                                 R"(,"pack":")" + ssl.encrypt(c.key, inner + "\n") + "\"}";
        zarn_envelope_t env;
        EXPECT_EQ(zarn_envelope_open_with_chooser(text.c_str(), chooser, &env), ZARN_ENV_OK)
            << c.cid << " " << c.i;
        EXPECT_EQ(env.inner, inner + "\n");
    }

    // A chooser that knows no key refuses; so does none at all.
    const std::string text = R"({"cid":"x","tcid":"","t":"pack","i":0,"pack":"QUJD"})";
    LogCapture cap;
    zarn_envelope_t env;
    EXPECT_EQ(zarn_envelope_open_with_chooser(
                  text.c_str(), [](const zarn_envelope_t &) { return std::string(); }, &env),
              ZARN_ENV_NO_KEY);
    EXPECT_TRUE(cap.contains("aes_key is NULL")) << cap.text();
    // A default-constructed chooser, holding no callable, is treated like one that finds no key.
    EXPECT_EQ(zarn_envelope_open_with_chooser(text.c_str(), zarn_envelope_key_chooser_t{}, &env),
              ZARN_ENV_NO_KEY);
}

TEST(EnvelopeOpen, DevicePacketRulesPlainI2AndMsgId)
{
    zarn_envelope_open_opts_t lan;
    lan.plain_i2 = true;
    lan.need_msgId = true;
    zarn_envelope_t env;

    // "i" 2: the "pack" text is the inner JSON itself, no key needed.
    const char plain[] =
        R"({"t":"pack","i":2,"cid":"7c2f80aa01b3","tcid":"","msgId":-3,"pack":"{\"t\":\"hb\"}"})";
    ASSERT_EQ(zarn_envelope_open(plain, nullptr, &env, lan), ZARN_ENV_OK);
    EXPECT_EQ(env.inner, R"({"t":"hb"})");
    EXPECT_EQ(env.i, 2);
    EXPECT_EQ(env.msgId, -3);
    // Without the device-packet rule, "i" 2 is decrypted like any other and fails.
    EXPECT_EQ(zarn_envelope_open(plain, kDefaultKey, &env), ZARN_ENV_DECRYPT);

    LogCapture cap;
    // need_msgId makes a missing msgId refuse the packet, with its own log line.
    const char no_msgid[] = R"({"t":"pack","i":2,"cid":"7c2f80aa01b3","tcid":"","pack":"{}"})";
    EXPECT_EQ(zarn_envelope_open(no_msgid, nullptr, &env, lan), ZARN_ENV_INCOMPLETE);
    EXPECT_TRUE(cap.contains("pack packet have not complete!")) << cap.text();

    // Out-of-range numbers are clamped, never undefined.
    const char big[] = R"({"t":"pack","i":1e300,"cid":"a","tcid":"","msgId":1e300,"pack":"{}"})";
    ASSERT_EQ(zarn_envelope_open_with_chooser(
                  big, [](const zarn_envelope_t &) { return std::string(kHostKey); }, &env, lan),
              ZARN_ENV_DECRYPT);
    const char big2[] = R"({"t":"pack","i":2,"cid":"a","tcid":"","msgId":-1e300,"pack":"{}"})";
    // A msgId of -1e300 clamps to INT64_MIN, and 1e999, beyond any finite double, clamps to
    // INT64_MAX.
    ASSERT_EQ(zarn_envelope_open(big2, nullptr, &env, lan), ZARN_ENV_OK);
    EXPECT_EQ(env.msgId, INT64_MIN);
    const char inf[] = R"({"t":"pack","i":2,"cid":"a","tcid":"","msgId":1e999,"pack":"{}"})";
    ASSERT_EQ(zarn_envelope_open(inf, nullptr, &env, lan), ZARN_ENV_OK);
    EXPECT_EQ(env.msgId, INT64_MAX);
    // A text msgId counts as present, so has_msgId is true, but it reads as 0.
    const char text_id[] = R"({"t":"pack","i":2,"cid":"a","tcid":"","msgId":"12","pack":"{}"})";
    ASSERT_EQ(zarn_envelope_open(text_id, nullptr, &env, lan), ZARN_ENV_OK);
    EXPECT_TRUE(env.has_msgId);
    EXPECT_EQ(env.msgId, 0);
}

TEST(EnvelopeOpen, BusUnwrapReturnsTheInnerTreeOrItsPlaintext)
{
    Openssl ssl;
    // Only "pack" counts here: the dispatch server's answer carries nothing else.
    const std::string bare =
        R"({"pack":")" + ssl.encrypt(kDefaultKey, std::string(kInner) + "\n") + "\"}";
    // With false the whole inner tree is returned; with true only its "plaintext" member is.
    zarn_json_ptr whole(local_mqtt_get_pack_str(bare.c_str(), kDefaultKey, false));
    ASSERT_TRUE(whole);
    EXPECT_EQ(zarn_json_print(whole.get()), kInner);
    zarn_json_ptr plain(local_mqtt_get_pack_str(bare.c_str(), kDefaultKey, true));
    ASSERT_TRUE(plain);
    EXPECT_EQ(zarn_json_print(plain.get()), R"({"cols":["key"],"dat":["matching"]})");

    // Its ids and "i" are not consulted: an over-long cid or a text "i" does not matter.
    const std::string odd = R"({"cid":")" + std::string(40, 'c') + R"(","i":"x","PACK":")" +
                            ssl.encrypt(kHostKey, std::string(kInner) + "\n") + "\"}";
    zarn_json_ptr odd_tree(local_mqtt_get_pack_str(odd.c_str(), kHostKey, true));
    EXPECT_TRUE(odd_tree);

    struct Case {
        std::string text;
        const char *key;
        bool isplain;
        const char *line;
    } cases[] = {
        {bare, nullptr, false, "aes_key is NULL"},
        {"not json", kDefaultKey, false, "input data is cjson type"},
        {R"({"cid":"h"})", kDefaultKey, false, "pack_json is null"},
        {R"({"pack":")" + ssl.encrypt(kDefaultKey, "not json\n") + "\"}", kDefaultKey, false,
         "payload_json is null"},
        {R"({"pack":")" + ssl.encrypt(kDefaultKey, "{\"t\":1}\n") + "\"}", kDefaultKey, true,
         "plain_json is null"},
    };
    // Each case returns null and logs its own line, from the missing key through to an inner text
    // without "plaintext".
    for (const Case &c : cases) {
        LogCapture cap;
        EXPECT_EQ(local_mqtt_get_pack_str(c.text.c_str(), c.key, c.isplain), nullptr) << c.line;
        EXPECT_TRUE(cap.contains(c.line)) << cap.text();
    }
    // The last case's inner text is valid JSON; only the "plaintext" request failed, so with false
    // the whole tree comes back.
    zarn_json_ptr inner(local_mqtt_get_pack_str(cases[4].text.c_str(), kDefaultKey, false));
    EXPECT_EQ(zarn_json_print(inner.get()), R"({"t":1})");
}
