// The CAN side's publishers: the inner JSON of status, response and factory messages (model-code
// table, the 0x6045 and 0x6200 additions, member order), the online list, and what reaches the
// local-bus client: topic, envelope members and the inner text under the host random key.
#include "can2json.h"
#include "kestrin_log_capture.h"
#include "local_mqtt_event.h"
#include "zarn_aes.h"
#include "zarn_can.h"
#include "zarn_json.h"
#include "zarn_product.h"

#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

using kestrin_test::GLogCapture;

namespace {

// Checks how CAN unit messages are turned into inner JSON and handed to the local-bus client. The
// first group calls zarn_can_unit_msg_build through build and compares printed text, so member
// order is part of every expectation. Each refused input must give no object and leave its reason
// in the captured log. The second group swaps the client's queue call for capture, which records
// topic, text and retain flag, then decrypts the envelope's pack with the stored random key to
// read the inner text. Setup must store host id, cipher variant and key before any publish.
constexpr const char kHost[] = "a1b2c3d4e5f61234";
constexpr const char kKey[] = "Kq3vB8mN2xR5tY7w";
constexpr const char kSub[] = "11223344556600";

// Wraps cJSON_Parse in the owning pointer; a parse failure is reported as a test failure that
// shows the text, but the null pointer is still returned and the caller decides what follows.
zarn_json_ptr parse(const std::string &text)
{
    zarn_json_ptr j(cJSON_Parse(text.c_str()));
    EXPECT_TRUE(j) << text;
    return j;
}

// Returns the printed message, or the marker "<null>" when the builder gives no object, so
// refusals and outputs compare as plain strings; mid stays null except where the response test
// passes its model text.
std::string build(zarn_can_msg_kind_t kind, const std::string &in, const char *mid = nullptr)
{
    zarn_json_ptr j = parse(in);
    zarn_json_ptr out(zarn_can_unit_msg_build(kind, j.get(), mid));
    return out ? zarn_json_print(out.get()) : std::string("<null>");
}

// p is raw JSON spliced in, so tests can pass non-arrays, texts or out-of-range numbers;
// status_in("[\"6200\",3]") gives
// {"mac":"11223344556600","t":"dat","opt":["MIdType","Mod"],"p":["6200",3]}.
std::string status_in(const std::string &p) { return std::string(R"({"mac":")") + kSub + R"(","t":"dat","opt":["MIdType","Mod"],"p":)" + p + "}"; }

TEST(CanPublishBuild, StatusCarriesTheModelTextAndItsAdditions)
{
    // Each row gives p and the expected cols, dat and mid; dat[0] keeps the input text while the
    // appended Mid and mid take the mapped code, e.g. "60B0" stays in dat but Mid is "609d". For
    // 6200, and 60AB mapped to it, the int second value changes as the rows show: 3 to 4, 7 to 8,
    // 6 unchanged, and 2147483647 to 2147483648.
    const struct {
        const char *name;
        std::string p;
        std::string out; // cols, dat, mid
    } rows[] = {
        {"a code of no interest keeps its text", R"(["0101",3])",
         R"("cols":["MIdType","Mod","Mid"],"dat":["0101",3,"0101"],"mid":"0101")"},
        {"6035 is 6036", R"(["6035",3])", R"("cols":["MIdType","Mod","Mid"],"dat":["6035",3,"6036"],"mid":"6036")"},
        {"60B0 is 609d", R"(["60B0",3])", R"("cols":["MIdType","Mod","Mid"],"dat":["60B0",3,"609d"],"mid":"609d")"},
        {"608D is 6079", R"(["608d",3])", R"("cols":["MIdType","Mod","Mid"],"dat":["608d",3,"6079"],"mid":"6079")"},
        {"6045 adds HalfTemEn", R"(["6045",3])",
         R"("cols":["MIdType","Mod","HalfTemEn","Mid"],"dat":["6045",3,"1","6045"],"mid":"6045")"},
        {"6200: 3 becomes 4", R"(["6200",3])", R"("cols":["MIdType","Mod","Mid"],"dat":["6200",4,"6200"],"mid":"6200")"},
        {"6200: 6 stays 6", R"(["6200",6])", R"("cols":["MIdType","Mod","Mid"],"dat":["6200",6,"6200"],"mid":"6200")"},
        {"6200: 7 becomes 8", R"(["6200",7])", R"("cols":["MIdType","Mod","Mid"],"dat":["6200",8,"6200"],"mid":"6200")"},
        {"60AB counts as 6200", R"(["60AB",3])", R"("cols":["MIdType","Mod","Mid"],"dat":["60AB",4,"6200"],"mid":"6200")"},
        {"6200: a decimal text stays as it is", R"(["6200","3"])",
         R"("cols":["MIdType","Mod","Mid"],"dat":["6200","3","6200"],"mid":"6200")"},
        {"6200: the last int is raised past it", R"(["6200",2147483647])",
         R"("cols":["MIdType","Mod","Mid"],"dat":["6200",2147483648,"6200"],"mid":"6200")"},
    };
    // SCOPED_TRACE names the row in any failure; the expected text puts mac, r and t after the
    // built members, in that order.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(build(ZARN_CAN_MSG_STATUS, status_in(r.p)),
                  "{" + r.out + R"(,"mac":")" + kSub + R"(","r":200,"t":"dat"})");
    }
}

TEST(CanPublishBuild, InputsThatCannotMakeAMessageAreRefusedWithTheirReason)
{
    // Each row pairs an input the builder must refuse with a fragment of its log line, matched
    // with contains. Among the 6200 rows, a second value that is non-decimal text, empty text,
    // past 64 bits, infinite or one past the int range shares one reason, while the table above
    // expects 2147483647 itself to be accepted.
    const struct {
        const char *name;
        std::string in;
        const char *log;
    } rows[] = {
        {"no values", status_in("[]"), "dat is NULL"},
        {"values not an array", status_in("5"), "dat is NULL"},
        {"model code not a text", status_in("[257,3]"), "sub_mid is not a text"},
        {"6200 without a second value", status_in(R"(["6200"])"), "model 0x6200 without a second value"},
        {"6200 second value not decimal", status_in(R"(["6200","3a"])"), "isn't a number"},
        {"6200 second value empty text", status_in(R"(["6200",""])"), "isn't a number"},
        {"6200 second value past the 64-bit range", status_in(R"(["6200",1e19])"), "isn't a number"},
        {"6200 second value an infinity", status_in(R"(["6200",-1e999])"), "isn't a number"},
        {"6200 second value one past int", status_in(R"(["6200",2147483648])"), "isn't a number"},
        {"no mac", R"({"t":"dat","opt":["Pow"],"p":["0101"]})", "mac is NULL"},
        {"mac not a text", R"({"mac":5,"t":"dat","opt":["Pow"],"p":["0101"]})", "mac is NULL"},
        {"mac with a level break", R"({"mac":"1122/344556600","opt":["Pow"],"p":["0101"]})", "can't be a topic level"},
        {"mac with a wildcard", R"({"mac":"11223344556#00","opt":["Pow"],"p":["0101"]})", "can't be a topic level"},
        {"no names", R"({"mac":"11223344556600","p":["0101"]})", "opt is NULL"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh capture for each row, so a row's log check sees only that build's output.
        GLogCapture log;
        EXPECT_EQ(build(ZARN_CAN_MSG_STATUS, r.in), "<null>");
        EXPECT_TRUE(log.contains(r.log)) << log.text();
    }
}

TEST(CanPublishBuild, OtherMembersComeFirstAndResponseAndFactoryAddNothing)
{
    // Members the plug-in adds stay, in their order, before the message's own.
    EXPECT_EQ(build(ZARN_CAN_MSG_STATUS,
                    R"({"ver":2,"mac":"11223344556600","t":"dat","extra":{"a":1},"opt":["Pow"],"p":["0101"]})"),
              R"({"ver":2,"extra":{"a":1},"cols":["Pow","Mid"],"dat":["0101","0101"],"mid":"0101","mac":"11223344556600","r":200,"t":"dat"})");
    // The response takes its model from the argument ("%x" text) and adds nothing.
    EXPECT_EQ(build(ZARN_CAN_MSG_RESPONSE,
                    R"({"mac":"11223344556600","t":"dat","opt":["Pow","AddCanStatus"],"p":[1,1]})", "101"),
              R"({"cols":["Pow","AddCanStatus"],"dat":[1,1],"mid":"101","mac":"11223344556600","r":200,"t":"dat"})");
    // The 6035 argument shows the response maps its model through the same table as the status:
    // mid comes out as 6036.
    EXPECT_EQ(build(ZARN_CAN_MSG_RESPONSE,
                    R"({"mac":"11223344556600","t":"dat","opt":["Pow","AddCanStatus"],"p":[1,1]})", "6035"),
              R"({"cols":["Pow","AddCanStatus"],"dat":[1,1],"mid":"6036","mac":"11223344556600","r":200,"t":"dat"})");
    // The factory form reads the model from "p"[0], with no status additions.
    EXPECT_EQ(build(ZARN_CAN_MSG_FACTORY, status_in(R"(["6200",3])")),
              std::string(R"({"cols":["MIdType","Mod"],"dat":["6200",3],"mid":"6200","mac":")") + kSub +
                  R"(","r":200,"t":"dat"})");
}

TEST(CanPublishBuild, ModelCodeTable)
{
    // Input code and the code zarn_can_mid_map must return; 0x0101 and 0x6045, and 0x6036 which is
    // itself a target, come back unchanged.
    const std::pair<uint16_t, uint16_t> rows[] = {
        {0x6035, 0x6036}, {0x608D, 0x6079}, {0x6091, 0x6079}, {0x6099, 0x6079}, {0x60A9, 0x6079},
        {0x60AB, 0x6200}, {0x60B0, 0x609D}, {0x6036, 0x6036}, {0x0101, 0x0101}, {0x6045, 0x6045},
    };
    // std::hex makes a failing row print its input code in hex.
    for (auto [in, out] : rows)
        EXPECT_EQ(zarn_can_mid_map(in), out) << std::hex << in;
}

// ---- what reaches the client ----

struct Queued {
    // One call of the queue hook: topic, the envelope text as passed, and the retain flag.
    std::string topic, text;
    int retain;
};

std::mutex g_lk;
std::vector<Queued> g_queued;
// What capture hands back to the publisher; a test sets -1 to make the client refuse and must
// reset it to 0.
int g_queue_rc = 0;

// Stands in for the client's queue call: len must equal strlen(text), so the text needs a
// terminating NUL and no embedded zero; the call is recorded under the mutex and g_queue_rc
// returned.
int capture(const char *topic, const char *text, int len, int isretain)
{
    std::lock_guard<std::mutex> lk(g_lk);
    EXPECT_EQ(static_cast<size_t>(len), strlen(text));
    g_queued.push_back({topic, text, isretain});
    return g_queue_rc;
}

class CanPublishQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // LOCAL_MAC becomes tcid and the last-but-one topic level, and the stored key is the one
        // open_one decrypts with, so both precede any publish; the globals are reset because every
        // test shares them.
        strcpy(LOCAL_MAC, kHost);
        zarn_aes_set_variant(ZARN_AES_BRIDGE);
        ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, kKey), 0);
        zarn_can_set_queue(capture);
        g_queued.clear();
        g_queue_rc = 0;
    }
    // Removes the hook so later tests don't publish into this fixture's capture.
    void TearDown() override { zarn_can_set_queue(nullptr); }

    // The one queued message: its envelope and its inner JSON text.
    void open_one(Queued &q, zarn_json_ptr &env, std::string &inner)
    {
        // An ASSERT inside a void helper returns only from the helper; the test then goes on with
        // an empty env and inner.
        ASSERT_EQ(g_queued.size(), 1u);
        q = g_queued[0];
        EXPECT_EQ(q.retain, 0) << "never retained";
        env = parse(q.text);
        // Decrypts the envelope's pack with kKey and returns the inner object; null fails the
        // test.
        zarn_json_ptr in(local_mqtt_get_pack_str(q.text.c_str(), kKey, false));
        ASSERT_TRUE(in);
        inner = zarn_json_print(in.get());
    }
    std::string envelope_head(const zarn_json_ptr &env)
    {
        // Every member but the cipher text, in order.
        zarn_json_ptr copy(cJSON_Duplicate(env.get(), true));
        // pack holds the cipher text, which is checked by decrypting it rather than as text, so it
        // is removed before the remaining members are compared in order.
        cJSON_DeleteItemFromObjectCaseSensitive(copy.get(), "pack");
        return zarn_json_print(copy.get());
    }
};

TEST_F(CanPublishQueue, UnitMessagesGoToTheirTopicsInAnEnvelopeNamedAfterTheUnit)
{
    zarn_json_ptr status = parse(status_in(R"(["0101",3])"));
    zarn_json_ptr res = parse(R"({"mac":"11223344556600","t":"dat","opt":["Pow","AddCanStatus"],"p":[1,1]})");
    // Publisher, expected topic and decrypted inner text; status and response topics end in host
    // and sub id, the factory topic is fixed and its inner text has no Mid addition.
    const struct {
        const char *name;
        std::function<int()> publish;
        std::string topic;
        std::string inner;
    } rows[] = {
        {"status", [&] { return can_status_publish(status.get()); }, std::string("/jsonStatus/") + kHost + "/" + kSub,
         R"({"cols":["MIdType","Mod","Mid"],"dat":["0101",3,"0101"],"mid":"0101","mac":"11223344556600","r":200,"t":"dat"})"},
        {"response", [&] { return can_res_publish("101", res.get()); }, std::string("/jsonResponse/") + kHost + "/" + kSub,
         R"({"cols":["Pow","AddCanStatus"],"dat":[1,1],"mid":"101","mac":"11223344556600","r":200,"t":"dat"})"},
        {"factory", [&] { return factory_test_can_status_publish(status.get()); }, "Factory/can",
         R"({"cols":["MIdType","Mod"],"dat":["0101",3],"mid":"0101","mac":"11223344556600","r":200,"t":"dat"})"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared per row so open_one sees exactly this publisher's message.
        g_queued.clear();
        EXPECT_EQ(r.publish(), 0);
        Queued q;
        zarn_json_ptr env;
        std::string inner;
        open_one(q, env, inner);
        EXPECT_EQ(q.topic, r.topic);
        // cid is the unit's sub id and tcid the host id, followed by uid 0, t "pack" and i 0, in
        // that order.
        EXPECT_EQ(envelope_head(env), std::string(R"({"cid":")") + kSub + R"(","tcid":")" + kHost + R"(","uid":0,"t":"pack","i":0})");
        EXPECT_EQ(inner, r.inner);
    }
    // The caller's object is left as it was.
    EXPECT_EQ(zarn_json_print(status.get()), zarn_json_print(parse(status_in(R"(["0101",3])")).get()));
}

TEST_F(CanPublishQueue, RefusalsAreReported)
{
    zarn_json_ptr status = parse(status_in(R"(["0101",3])"));
    // With the hook returning -1, the publisher returns -1 too.
    g_queue_rc = -1;
    EXPECT_EQ(can_status_publish(status.get()), -1) << "the client's refusal";
    g_queue_rc = 0;
    g_queued.clear();
    // A refused input and a null object return -1 before the hook is reached; g_queued was cleared
    // so any stray call would show.
    zarn_json_ptr bad = parse(status_in("[]"));
    EXPECT_EQ(can_status_publish(bad.get()), -1);
    EXPECT_EQ(can_res_publish("101", nullptr), -1);
    EXPECT_TRUE(g_queued.empty()) << "nothing built, nothing queued";
}

TEST_F(CanPublishQueue, OnlineListCarriesBothArraysAndSkipsAnEmptyOne)
{
    zarn_json_ptr on = parse(R"(["11223344556600","aabbccddeeff00"])");
    zarn_json_ptr none = parse("[]");
    EXPECT_EQ(dev_can_list_publish(on.get(), none.get()), 0);
    Queued q;
    zarn_json_ptr env;
    std::string inner;
    open_one(q, env, inner);
    EXPECT_EQ(q.topic, "/online");
    // The online list's envelope carries an empty cid, since it belongs to no single unit.
    EXPECT_EQ(envelope_head(env), std::string(R"({"cid":"","tcid":")") + kHost + R"(","uid":0,"t":"pack","i":0})");
    EXPECT_EQ(inner, std::string(R"({"mac":")") + kHost +
                         R"(","sub":"","mid":"70501","plaintext":{"t":"connect","onlineSub":["11223344556600","aabbccddeeff00"],"offlineSub":[]}})");

    // Offline only; a missing list counts as empty.
    g_queued.clear();
    EXPECT_EQ(dev_can_list_publish(nullptr, on.get()), 0);
    open_one(q, env, inner);
    EXPECT_NE(inner.find(R"("onlineSub":[],"offlineSub":["11223344556600","aabbccddeeff00"])"), std::string::npos) << inner;

    g_queued.clear();
    GLogCapture log;
    // Empty and missing lists alike: 0 is returned, nothing is queued and the empty-list line is
    // logged.
    EXPECT_EQ(dev_can_list_publish(none.get(), nullptr), 0);
    EXPECT_EQ(dev_can_list_publish(nullptr, nullptr), 0);
    EXPECT_TRUE(g_queued.empty());
    EXPECT_TRUE(log.contains("CAN  device list is empty !!!"));

    g_queue_rc = -1;
    // With a list to send and the hook refusing, the list publisher returns -1.
    EXPECT_EQ(dev_can_list_publish(on.get(), nullptr), -1);
}

} // namespace
