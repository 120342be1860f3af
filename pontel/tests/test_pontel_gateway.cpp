// The gateway record and the discovery rules without a network: which answers are adopted (the
// later one while nothing is connected, a gain of 11 in signal while connected, only the
// assigned project), which tokens are collected, how a record is loaded from an answer, and the
// pace of the link task's broadcasts while no gateway is known.
#include "opple_gateway.h"
#include "opple_server.h"
#include "pontel_testkit.h"
#include "zarn_json.h"
#include "zarn_product.h"
#include "zarn_settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

using namespace pontel_test;
using zarn_test::LogCapture;

// Wraps the payload text, parsed as JSON, under "Payload" in a new object, then passes it to
// udp_discovery_request_handle with both other arguments null and returns its status; the tests
// below expect 0 for a complete answer and -1 for a rejected one.
int answer(const std::string &payload)
{
    zarn_json_ptr root(cJSON_CreateObject());
    cJSON_AddItemToObject(root.get(), "Payload", cJSON_Parse(payload.c_str()));
    return udp_discovery_request_handle(root.get(), nullptr, nullptr);
}

// The search resumes one byte past each match, so overlapping matches count: "aa" occurs 3 times
// in "aaaa".
size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// Takes the collector's current list and copies its strings in order; the token test below shows a
// take empties the list, so each call also resets it for the next check.
std::vector<std::string> taken_tokens()
{
    zarn_json_ptr t(zarn_gateway_accessToken_take());
    std::vector<std::string> out;
    const cJSON *i = nullptr;
    cJSON_ArrayForEach(i, t.get()) out.emplace_back(i->valuestring);
    return out;
}

// SetUp stores the random-key credential and then stops the gateway, so every test starts from a
// stopped record; TearDown stops it again so no record or state carries into the next test.
class OppleGateway : public ::testing::Test {
protected:
    void SetUp() override
    {
        product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey);
        opple_gateway_stop();
    }
    void TearDown() override { opple_gateway_stop(); }
    zarn_test::TempRoot root;
    // Logging stays at info level so the info lines these tests look for, such as the discovery
    // and token lines, are emitted.
    zarn_test::LevelGuard level{ZARN_LOG_INFO};
};

// Each row starts from a stopped gateway and feeds its answers in order, then compares the record
// and the collected tokens; the assigned-project rows assign before any answer.
TEST_F(OppleGateway, AnswersAreAdoptedByTheRules)
{
    struct Step {
        std::string payload;
        bool connecting_before; // the record is CONNECTING when the answer comes
    };
    struct Row {
        const char *what;
        const char *assigned_project; // "" for none
        std::vector<Step> steps;
        const char *mac_after;
        const char *rssi_after;
        // Worked numbers for the strength rule: connected at -60, an answer at -49 is 11 stronger
        // and is adopted, which leaves the record GATEWAY_DISCONNECT; at -50 the gain is 10, so
        // the record stays CONNECTING on the first gateway.
        opGatewayStatus_t state_after;
        std::vector<std::string> tokens;
    } rows[] = {
        {"nothing connected: the later answer wins",
         "",
         {{discovery_payload("aaaaaaaaaaa1", "-40", "P1", "T1"), false},
          {discovery_payload("aaaaaaaaaaa2", "-80", "P1", "T2"), false}},
         "aaaaaaaaaaa2",
         "-80",
         GATEWAY_UNCONNECT,
         {"T1", "T2"}},
        {"connected at -60: -49 is strong enough",
         "",
         {{discovery_payload("aaaaaaaaaaa1", "-60", "P1", "T1"), false},
          {discovery_payload("aaaaaaaaaaa2", "-49", "P1", "T2"), true}},
         "aaaaaaaaaaa2",
         "-49",
         GATEWAY_DISCONNECT,
         {"T1", "T2"}},
        {"connected at -60: -50 is not",
         "",
         {{discovery_payload("aaaaaaaaaaa1", "-60", "P1", "T1"), false},
          {discovery_payload("aaaaaaaaaaa2", "-50", "P1", "T2"), true}},
         "aaaaaaaaaaa1",
         "-60",
         GATEWAY_CONNECTING,
         {"T1", "T2"}},
        {"another project is never adopted nor its token kept",
         "P1",
         {{discovery_payload("aaaaaaaaaaa1", "-60", "P1", "T1"), false},
          {discovery_payload("aaaaaaaaaaa2", "-10", "P2", "T2"), false}},
         "aaaaaaaaaaa1",
         "-60",
         GATEWAY_UNCONNECT,
         {"T1"}},
        {"the connected gateway's new signal is noted",
         "P1",
         {{discovery_payload("aaaaaaaaaaa1", "-60", "P1", "T1"), false},
          {discovery_payload("aaaaaaaaaaa1", "-55", "P1", "T1"), true}},
         "aaaaaaaaaaa1",
         "-55",
         GATEWAY_CONNECTING,
         {"T1"}},
        // Signals at the ends of int and past them are compared without overflowing; their texts
        // do not fit the record, so it stays.
        {"connected at -60: a signal at the top of int",
         "",
         {{discovery_payload("aaaaaaaaaaa1", "-60", "P1", "T1"), false},
          {discovery_payload("aaaaaaaaaaa2", "2147483647", "P1", "T2"), true}},
         "aaaaaaaaaaa1",
         "-60",
         GATEWAY_CONNECTING,
         {"T1", "T2"}},
        {"connected at 9999999: a signal past the bottom of long long",
         "",
         {{discovery_payload("aaaaaaaaaaa1", "9999999", "P1", "T1"), false},
          {discovery_payload("aaaaaaaaaaa2", "-99999999999999999999", "P1", "T2"), true}},
         "aaaaaaaaaaa1",
         "9999999",
         GATEWAY_CONNECTING,
         {"T1", "T2"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Stopping between rows clears the record left by the previous row; the tokens were
        // already emptied by the take at the end of that row.
        opple_gateway_stop();
        // An empty project string means no assignment; otherwise aaaaaaaaaaa1 is assigned with the
        // row's project, so answers naming any other project are refused and their tokens dropped.
        if (r.assigned_project[0] != '\0')
            subscribed_gateway_assign("aaaaaaaaaaa1", "70319",
                                      discovery_payload("aaaaaaaaaaa1", "-60", r.assigned_project, "T1").c_str());
        for (const Step &s : r.steps) {
            // Marking the record CONNECTING before the answer puts it under the connected rule,
            // where only a strong enough gain or the same gateway changes it, instead of the
            // later-answer rule.
            if (s.connecting_before)
                proxy_connect_status_change(GATEWAY_CONNECTING);
            // The scan flag is raised before every answer so that each complete answer is checked
            // for clearing it.
            f_scan = true;
            EXPECT_EQ(answer(s.payload), 0);
            EXPECT_FALSE(f_scan.load()) << "a complete answer ends the scan";
        }
        const op_gateway_t p = proxy_get();
        EXPECT_STREQ(p.mac, r.mac_after);
        EXPECT_STREQ(p.RSSI, r.rssi_after);
        EXPECT_EQ(p.s_connect, r.state_after);
        EXPECT_EQ(taken_tokens(), r.tokens);
    }
}

TEST_F(OppleGateway, IncompleteAnswersChangeNothing)
{
    // The first answer seeds the record with aaaaaaaaaaa1; taking the tokens next discards T1, so
    // the final empty check sees only what the bad answers added.
    ASSERT_EQ(answer(discovery_payload("aaaaaaaaaaa1", "-60", "P1", "T1")), 0);
    taken_tokens();
    LogCapture log;
    f_scan = true;
    // This answer has no AccessToken, so it is rejected with -1 and leaves the scan flag raised.
    EXPECT_EQ(answer(R"({"MAC":"bbbbbbbbbbbb","RSSI":"-10","ProjectCode":"P1"})"), -1);
    EXPECT_TRUE(log.contains("AccessToken  or ProjectCode  or RSSI is empty!"));
    EXPECT_TRUE(f_scan.load());
    // An object with no "Payload" member is rejected before any field is read.
    zarn_json_ptr root(cJSON_Parse("{}"));
    EXPECT_EQ(udp_discovery_request_handle(root.get(), nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains("have no payload"));
    EXPECT_STREQ(proxy_get().mac, "aaaaaaaaaaa1");
    EXPECT_TRUE(taken_tokens().empty());
    // The scan flag is shared state, so it is lowered here and does not reach later tests.
    f_scan = false;
}

// dev_proxy_deinit loads a record from answer text; the rows below show that a failure or a
// missing key leaves the record as the last good load made it.
TEST_F(OppleGateway, RecordLoadsFromAnAnswerOrStaysAsItWas)
{
    op_gateway_t rec;
    dev_proxy_init(&rec);
    ASSERT_EQ(dev_proxy_deinit(&rec, discovery_payload("aaaaaaaaaaa1", "-60", "P1", "T1", "192.0.2.31", 8899).c_str()),
              0);
    EXPECT_STREQ(rec.mid, "70319");
    EXPECT_STREQ(rec.softVer, "V3.2.MF");
    EXPECT_STREQ(rec.accessToken, "T1");
    EXPECT_EQ(rec.clientCnt, 2);
    // The TCP address comes from the answer's Ip and Port, while the UDP address is the broadcast
    // address on port 26666 whatever the answer says.
    EXPECT_EQ(ntohs(rec.info_tcp.ip_addr.sin_port), 8899);
    EXPECT_EQ(rec.info_tcp.ip_addr.sin_addr.s_addr, inet_addr("192.0.2.31"));
    EXPECT_EQ(rec.info_udp.ip_addr.sin_addr.s_addr, htonl(INADDR_BROADCAST));
    EXPECT_EQ(ntohs(rec.info_udp.ip_addr.sin_port), 26666);
    // The record keeps the raw answer text in rspBuff.
    EXPECT_NE(std::string(rec.rspBuff).find("\"AccessToken\":\"T1\""), std::string::npos);

    // A text holding the object loads the same.
    zarn_json_ptr wrapped(cJSON_CreateString(discovery_payload("aaaaaaaaaaa2", "-1", "P1", "T2").c_str()));
    // Printing the string item gives a quoted JSON string that holds the object's text; the loader
    // accepts that form too.
    ASSERT_EQ(dev_proxy_deinit(&rec, zarn_json_print(wrapped.get()).c_str()), 0);
    EXPECT_STREQ(rec.mac, "aaaaaaaaaaa2");

    // Numbers are taken as the text of their integer value; one with none counts as missing.
    auto numbers = [](const char *port, const char *rssi) {
        std::string p = discovery_payload("cccccccccccc", "-1", "P1", "T");
        // The helper writes Port as a quoted string, so that text is replaced by a bare JSON
        // number.
        const std::string text_port = "\"Port\":\"" + std::to_string(kGatewayPort) + "\"";
        p.replace(p.find(text_port), text_port.size(), std::string("\"Port\":") + port);
        // 11 is the length of "RSSI":"-1" with its quotes: six for the key, one for the colon,
        // four for the value.
        p.replace(p.find("\"RSSI\":\"-1\""), 11, std::string("\"RSSI\":") + rssi);
        return p;
    };
    // rc is the expected return and line a log text expected for it; the port and missing-key rows
    // return 0 yet still leave the record unchanged.
    struct Row {
        const char *what;
        std::string info;
        int rc;
        const char *line;
    } rows[] = {
        {"port with no integer value", numbers("1e19", "-1"), 0, "j_port is NULL"},
        {"RSSI with no integer value", numbers("8899", "-1e999"), 0, "j_rssi is NULL"},
        {"no JSON", "{\"Ip\":", -1, "j_info_temp is NULL!"},
        {"not an object", "[1,2]", -1, "j_info type  isn't  cJSON_Object!"},
        {"keys missing", R"({"Ip":"192.0.2.9","Port":"1"})", 0, "j_aToken is NULL"},
        {"token longer than its field", discovery_payload("cccccccccccc", "-1", "P1", std::string(64, 't')), -1,
         "AccessToken is too long (64 > 63)"},
        {"RSSI longer than its field", discovery_payload("cccccccccccc", "-1234567", "P1", "T"), -1,
         "RSSI is too long (8 > 7)"},
        {"no usable port", discovery_payload("cccccccccccc", "-1", "P1", "T", "192.0.2.9", 0), -1,
         "gateway address 192.0.2.9:0 is not usable"},
        {"no address", discovery_payload("cccccccccccc", "-1", "P1", "T", "gateway.lan", 80), -1,
         "gateway address gateway.lan:80 is not usable"},
    };
    // Every row logs its line and keeps the mac and token from the wrapped load above.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture log;
        EXPECT_EQ(dev_proxy_deinit(&rec, r.info.c_str()), r.rc);
        EXPECT_TRUE(log.contains(r.line)) << log.text();
        EXPECT_STREQ(rec.mac, "aaaaaaaaaaa2") << "the record stays as it was";
        EXPECT_STREQ(rec.accessToken, "T2");
    }
}

TEST_F(OppleGateway, WithoutAGatewayTheLinkTaskAsksEverySixSeconds)
{
    LogCapture log;
    // 18 steps with no gateway give 3 discovery lines, one for every six steps.
    for (int i = 0; i < 18; ++i)
        proxy_connect_step();
    // Counts non-overlapping matches, the same way the occurrences helper does.
    size_t n = 0;
    const std::string text = log.text();
    for (size_t at = text.find("nothing proxy,discover..."); at != std::string::npos;
         at = text.find("nothing proxy,discover...", at + 1))
        ++n;
    EXPECT_EQ(n, 3u);
    // A state of GATEWAY_MAX or more is refused.
    EXPECT_EQ(proxy_connect_status_change(GATEWAY_MAX), -1);
    // The refused change leaves the state the stop in SetUp set.
    EXPECT_EQ(proxy_get().s_connect, GATEWAY_UNCONNECT);
}

TEST_F(OppleGateway, TokensAreCollectedOnceEachAndTakenWhole)
{
    // The second T1 is ignored, the list keeps first-arrival order, and the log masks each token's
    // value.
    LogCapture log;
    zarn_gateway_accessToken_collector("T1");
    zarn_gateway_accessToken_collector("T2");
    zarn_gateway_accessToken_collector("T1");
    EXPECT_EQ(taken_tokens(), (std::vector<std::string>{"T1", "T2"}));
    EXPECT_TRUE(taken_tokens().empty());
    EXPECT_TRUE(log.contains("add tokens ********"));
    EXPECT_FALSE(log.contains("add tokens T1"));
}

TEST_F(OppleGateway, TokensStopAtTheirBoundWithOneWarningUntilTheyAreReported)
{
    auto fill = [](int from, int to) {
        for (int i = from; i <= to; i++)
            zarn_gateway_accessToken_collector(("T" + std::to_string(i)).c_str());
    };
    auto names = [](int from, int to) {
        std::vector<std::string> v;
        for (int i = from; i <= to; i++)
            v.push_back("T" + std::to_string(i));
        return v;
    };
    const std::string full = "token list is full";
    struct Row {
        const char *settings; // "" for none
        int bound;
    } rows[] = {{"", 32}, {R"({"opple_tokens_max": 3})", 3}, {R"({"opple_tokens_max": 0})", 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.settings);
        if (r.settings[0] != '\0')
            root.write("/etc/zarn/settings.json", r.settings);
        // Reloading makes opple_tokens_max read the file this row wrote.
        zarn_settings_reload();
        EXPECT_EQ(opple_tokens_max(), static_cast<size_t>(r.bound));
        // A burst of answers past the bound: the first ones kept, one warning for the rest.
        LogCapture log;
        // With a bound of 3 this offers T1 to T8: T1 to T3 are kept and the five extra tokens give
        // one warning in total.
        fill(1, r.bound + 5);
        zarn_gateway_accessToken_collector("T1"); // one already kept changes nothing
        EXPECT_EQ(taken_tokens(), names(1, r.bound));
        EXPECT_EQ(occurrences(log.text(), full), 1u) << log.text();
        // The report empties the list: room again, and a new burst warns once more.
        fill(100, 100 + r.bound + 1);
        EXPECT_EQ(taken_tokens(), names(100, 100 + r.bound - 1));
        EXPECT_EQ(occurrences(log.text(), full), 2u) << log.text();
    }
}

} // namespace
