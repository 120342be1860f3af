// The request dispatcher: the inbound type table (case-insensitive names, the key level of
// every row, unknown and malformed types), the send-by-name lookup, run-time registration,
// and what the engine sends for the results a handler leaves (on the cloud link, whose
// publisher a recorder stands in for).
#include "core/zarn_dispatch.h"
#include "core/zarn_handlers.h"
#include "core/zarn_request_engine.h"
#include "core/zarn_send_handles.h"
#include "core/zarn_socket.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using zarn_test::LevelGuard;
using zarn_test::LogCapture;

namespace {

// Host id set as the product MAC in EngineAnswer::SetUp; it forms both ends of the response topic
// and is the target every from_cloud request names.
constexpr char kHostId[] = "02fc000000011234";
// Stored as the host's random-key credential, so the engine can open requests sealed with it and
// seal replies under AES_KEY_TYPE_RANDOM; the tests also check that it never appears in the log or
// in a published payload.
constexpr char kRandomKey[] = "R4nd0mK3yH0st!#1";

// ---- a probe handler ----

struct Probe {
    // Counts every entry to probe_handler, so a refused dispatch shows as 0 calls.
    int calls = 0;
    std::string type;            // the "t" it saw
    // The dispatcher should clear rsp_size before calling a handler; set_request leaves 77 here,
    // so a nonzero value means the stale size leaked through.
    size_t rsp_size_on_entry = 0;
    int result = 0;              // what it returns
    // Copied with its terminating NUL into rsp_data; rsp_size gets the length without the NUL.
    std::string reply;           // what it answers ("" for nothing)
    aes_key_t reply_key = AES_KEY_TYPE_NONE;
};
// The handler type has no user-context argument, so the probe reports through this global; each
// test and each loop step resets it to Probe{}.
Probe g_probe;

int probe_handler(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &)
{
    g_probe.calls++;
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItem(jroot, "t"));
    // A "t" that is not a string yields null here and is recorded as "".
    g_probe.type = t ? t : "";
    g_probe.rsp_size_on_entry = data->rsp_size;
    if (!g_probe.reply.empty()) {
        memcpy(data->rsp_data, g_probe.reply.c_str(), g_probe.reply.size() + 1);
        data->rsp_size = g_probe.reply.size();
        data->rsp_key = g_probe.reply_key;
    }
    return g_probe.result;
}

// The inbound table as it must stand: name, weakest key level, the handler of the row.
struct Row {
    const char *name;
    uint8_t level;
    request_func_t func;
};
// Forty rows, a count NewNamesTake... relies on to fill the 64-slot table. Several names share one
// handler (cmd and jsonCmd, the three Timing types). A row accepts a key level at or below its own
// number.
const Row kTable[] = {
    {"UBind", 1, request_handle_UBind},
    {"syncDev", 0, request_handle_syncDev},
    {"syncDevList", 0, request_handle_syncDevList},
    {"status", 0, request_handle_status},
    {"binStatus", 2, request_handle_binStatus},
    {"dat", 2, request_handle_dat},
    {"connect", 2, request_handle_connect},
    {"cmd", 2, request_handle_jsonCmd},
    {"jsonCmd", 2, request_handle_jsonCmd},
    {"hb", 1, request_handle_hb},
    {"Utm", 0, request_handle_Utm},
    {"ret", 0, request_handle_ret},
    {"res", 0, request_handle_res},
    {"DevCheck", 0, request_handle_devCheck},
    {"upgrade", 2, request_handle_upgrade},
    {"upDevList", 0, request_handle_upDevList},
    {"jsonStatus", 0, request_handle_jsonStatus},
    {"configStatus", 0, request_handle_configStatus},
    {"AddTiming", 2, request_handle_time},
    {"DeleteTiming", 2, request_handle_time},
    {"UpdateTiming", 2, request_handle_time},
    {"upRoomInfo", 2, request_handle_upRoomInfo},
    {"checksub", 2, request_handle_checksub},
    {"devListPush", 0, request_handle_devListPush},
    {"roomListPush", 0, request_handle_roomListPush},
    {"DevOnlineRes", 0, request_handle_devOnlineRes},
    {"DevOnlineDone", 0, request_handle_devOnlineDone},
    {"CheckResRes", 0, request_handle_checkResRes},
    {"CheckResDone", 0, request_handle_checkResDone},
    {"binSubStatus", 1, request_handle_binSubStatus},
    {"binSubEvent", 1, request_handle_binSubEvent},
    {"syncPersistent", 0, request_handle_syncPersistent},
    {"devListPushRes", 0, request_handle_devListPushRes},
    {"485Configure", 0, request_handle_485Configure},
    {"sceneSinglepush", 0, request_handle_sceneSinglepush},
    {"switchBindPush", 2, request_handle_switchBindPush},
    {"activation", 0, request_handle_activation},
    {"CheckSceneExe", 0, request_handle_checkSceneExe},
    {"updownFlag", 0, request_handle_updown},
    {"getLoginInfo", 0, request_handle_getLoginInfo},
};

// Puts the probe into the rows named (their key levels stay) and the table's own handlers
// back afterwards.
class ProbeRows {
public:
    // Swaps the probe into each named row; request_set_handle matches names case-insensitively and
    // leaves the row's level as it was.
    explicit ProbeRows(std::vector<const char *> names) : names_(std::move(names))
    {
        for (const char *n : names_)
            EXPECT_EQ(request_set_handle(n, probe_handler), 0) << n;
    }
    // Puts back the handler from kTable under its table spelling. A name that matches no kTable
    // row keeps the probe.
    ~ProbeRows()
    {
        for (const char *n : names_)
            for (const Row &r : kTable)
                if (strcasecmp(r.name, n) == 0)
                    request_set_handle(r.name, r.func);
    }

private:
    std::vector<const char *> names_;
};

class Dispatch : public ::testing::Test {
protected:
    // g_probe is global and outlives each test, so it is reset before every one.
    void SetUp() override { g_probe = Probe{}; }

    // Dispatches a received message at a key level; the dispatcher's result.
    int parse(const std::string &text, uint8_t level)
    {
        set_request(text, DATA_TYPE_NEED_PARSE);
        return request_handle(&data_, level, dev_);
    }
    int send(const std::string &name)
    {
        set_request(name, DATA_TYPE_ONLY_SEND);
        // Send-by-name ignores key levels, so AES_KEY_TYPE_NONE is passed only to fill the
        // argument.
        return request_handle(&data_, AES_KEY_TYPE_NONE, dev_);
    }
    void set_request(const std::string &text, data_type_t kind)
    {
        // Strictly less, so the copy below still has room for the terminating NUL.
        ASSERT_LT(text.size(), data_.req_bufSize);
        memcpy(data_.req_data, text.c_str(), text.size() + 1);
        data_.req_size = text.size();
        data_.data_type = kind;
        data_.rsp_size = 77; // whatever the last request left
    }

    // Logging at debug level means "refused silently" is checked against the most verbose output,
    // not a quiet level.
    LevelGuard level_{ZARN_LOG_DEBUG};
    request_data_t data_;
    // An empty sub-device record; the probe ignores it.
    zarn_subdev_ref dev_ = std::make_shared<zarn_subdev_list_t>();
};

// ---- inbound table ----

TEST_F(Dispatch, EveryRowAcceptsItsOwnKeyLevelAndStrongerOnlyAndRefusalsAreSilent)
{
    std::vector<const char *> names;
    for (const Row &r : kTable)
        names.push_back(r.name);
    ProbeRows probes(names);
    for (const Row &r : kTable) {
        // Levels 3 and 5 exceed every row's level (at most 2), so every row must refuse them.
        for (uint8_t level : {0, 1, 2, 3, 5}) {
            g_probe = Probe{};
            // A fresh capture per step, so each refusal is checked for log output on its own.
            LogCapture log;
            const std::string msg = std::string("{\"t\":\"") + r.name + "\"}";
            const int ret = parse(msg, level);
            // For example hb, a level-1 row, accepts levels 0 and 1 and refuses 2, 3 and 5.
            const bool accepted = level <= r.level;
            EXPECT_EQ(g_probe.calls, accepted ? 1 : 0) << r.name << " at level " << int(level);
            EXPECT_EQ(ret, accepted ? 0 : -1) << r.name << " at level " << int(level);
            if (accepted) {
                EXPECT_EQ(g_probe.type, r.name);
                EXPECT_EQ(g_probe.rsp_size_on_entry, 0u) << "rsp_size is reset before the handler";
            } else {
                EXPECT_EQ(log.text(), "") << "a refused level is not logged: " << r.name;
            }
        }
    }
}

TEST_F(Dispatch, TypeIsMatchedWithoutRegardToCase)
{
    ProbeRows probes({"UBind", "hb", "485Configure"});
    const struct {
        const char *sent;
        uint8_t level;
    } cases[] = {{"ubind", 1}, {"UBIND", 0}, {"HB", 1}, {"Hb", 0}, {"485CONFIGURE", 0}};
    for (const auto &c : cases) {
        g_probe = Probe{};
        EXPECT_EQ(parse(std::string("{\"t\":\"") + c.sent + "\",\"x\":1}", c.level), 0) << c.sent;
        EXPECT_EQ(g_probe.calls, 1) << c.sent;
        EXPECT_EQ(g_probe.type, c.sent) << "the handler sees the text as sent";
    }
    // The level rule holds whatever the spelling.
    g_probe = Probe{};
    // hb is a level-1 row, and AES_KEY_TYPE_NONE is refused by it under any spelling.
    EXPECT_EQ(parse("{\"t\":\"HB\"}", AES_KEY_TYPE_NONE), -1);
    EXPECT_EQ(g_probe.calls, 0);
}

TEST_F(Dispatch, UnknownOrNonTextTypesAreRefusedSilently)
{
    ProbeRows probes({"hb"});
    // Non-string "t" values, an empty name, an unknown name and "hb " with a trailing space must
    // all miss the table. The match ignores case but nothing else.
    const char *cases[] = {
        "{\"t\":\"heartbeat\"}", "{\"t\":\"\"}", "{\"t\":9}",     "{\"t\":null}",
        "{\"t\":[\"hb\"]}",      "{\"t\":{\"hb\":1}}", "{\"t\":true}", "{\"t\":\"hb \"}",
    };
    for (const char *c : cases) {
        LogCapture log;
        EXPECT_EQ(parse(c, AES_KEY_TYPE_RANDOM), -1) << c;
        EXPECT_EQ(log.text(), "") << c;
    }
    EXPECT_EQ(g_probe.calls, 0);
}

TEST_F(Dispatch, BrokenMessagesAreRefusedWithTheirWarnings)
{
    struct Case {
        std::string text;
        const char *warning;
    };
    // The first two do not parse as JSON. The third parses but lacks "t"; its warning ends in
    // "string -> ", and the check below requires that the key it carries is not printed.
    const Case cases[] = {
        {"not json", "packet is err!"},
        {"{\"t\":\"hb\"", "packet is err!"},
        {"{\"type\":\"hb\",\"key\":\"Secret0123456789\"}", "packet have not 't' key! string -> "},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(parse(c.text, AES_KEY_TYPE_RANDOM), -1) << c.text;
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
        EXPECT_FALSE(log.contains("Secret0123456789")) << "secrets stay out of the log: " << log.text();
    }

    LogCapture log;
    // A null request record is refused with -2 before any parsing.
    EXPECT_EQ(request_handle(nullptr, AES_KEY_TYPE_RANDOM, dev_), -2);
    EXPECT_TRUE(log.contains("<ZARN_ERR_INVALID_ARG> !(request_data)")) << log.text();
}

TEST_F(Dispatch, HandlerResultComesBackAsItIs)
{
    ProbeRows probes({"dat"});
    // Zero, negative and positive results all pass straight back, so the dispatcher does not map a
    // handler's result to a fixed code.
    for (int result : {0, -1, 1, 7}) {
        g_probe = Probe{};
        g_probe.result = result;
        EXPECT_EQ(parse("{\"t\":\"dat\"}", AES_KEY_TYPE_NONE), result);
    }
}

// ---- send by name ----

TEST_F(Dispatch, SendByNameFindsItsBuilderWithoutRegardToCase)
{
    // The scan builder keeps state between calls: right after a reset it sends allRange 1, and the
    // next call sends allRange 0. The reset is repeated afterwards so later sends start from the
    // same state.
    zarn_send_handles_reset_for_test();
    EXPECT_EQ(send("SCAN"), 0);
    EXPECT_EQ(std::string(data_.rsp_data, data_.rsp_size), "{\"t\":\"scan\",\"allRange\":1}");
    EXPECT_EQ(data_.rsp_key, AES_KEY_TYPE_DEFAULT);
    EXPECT_EQ(send("Scan"), 0);
    EXPECT_EQ(std::string(data_.rsp_data, data_.rsp_size), "{\"t\":\"scan\",\"allRange\":0}");
    zarn_send_handles_reset_for_test();

    // "hb" and "pack" are inbound or envelope types but not send names, so the send table is
    // looked up on its own.
    for (const char *unknown : {"scanner", "", "hb", "pack"}) {
        LogCapture log;
        EXPECT_EQ(send(unknown), -1) << unknown;
        // set_request leaves rsp_size at 77, so 0 shows the dispatcher clears it even when no
        // builder is found.
        EXPECT_EQ(data_.rsp_size, 0u) << unknown;
        EXPECT_EQ(log.text(), "") << unknown;
    }
}

// ---- run-time registration ----

TEST_F(Dispatch, RegistrationReplacesAnExistingRowAndKeepsItsLevel)
{
    // Registration under a different spelling replaces the existing "status" row rather than
    // adding one. The row keeps level 0, so AES_KEY_TYPE_DEFAULT is refused and only
    // AES_KEY_TYPE_RANDOM gets through.
    ASSERT_EQ(request_set_handle("STATUS", probe_handler), 0);
    EXPECT_EQ(parse("{\"t\":\"status\"}", AES_KEY_TYPE_DEFAULT), -1) << "status stays a level-0 row";
    EXPECT_EQ(parse("{\"t\":\"status\"}", AES_KEY_TYPE_RANDOM), 0);
    EXPECT_EQ(g_probe.calls, 1);
    // The table is process-wide, so the original handler is restored for later tests.
    ASSERT_EQ(request_set_handle("status", request_handle_status), 0);
}

TEST_F(Dispatch, RegistrationRefusesMissingArguments)
{
    LogCapture log;
    EXPECT_EQ(request_set_handle(nullptr, probe_handler), -2);
    EXPECT_TRUE(log.contains("<ZARN_ERR_INVALID_ARG> !(name)")) << log.text();
    EXPECT_EQ(request_set_handle("x", nullptr), -2);
    EXPECT_TRUE(log.contains("<ZARN_ERR_INVALID_ARG> !(func)")) << log.text();

    auto get = [](const char *, int *) { return 0; };
    auto set = [](const char *, int) { return 0; };
    EXPECT_EQ(request_set_operate(nullptr, set), -2);
    EXPECT_TRUE(log.contains("<ZARN_ERR_INVALID_ARG> !(get_func)")) << log.text();
    EXPECT_EQ(request_set_operate(get, nullptr), -2);
    EXPECT_TRUE(log.contains("<ZARN_ERR_INVALID_ARG> !(set_func)")) << log.text();
    EXPECT_EQ(request_set_operate(get, set), 0);
}

// Fills the table for good: the last test of the program that registers new names.
TEST_F(Dispatch, NewNamesTakeTheLevelOfTheirSlotUntilTheTableIsFull)
{
    // The first new row takes the terminator's slot (level 2), the next ones empty slots (0).
    char first[] = "probeFirst";
    // The first new name goes into the slot after the 40 rows and takes that slot's level 2, so
    // AES_KEY_TYPE_NONE is accepted below.
    ASSERT_EQ(request_set_handle(first, probe_handler), 0);
    strcpy(first, "clobbered!"); // the table keeps its own copy of the name
    ASSERT_EQ(request_set_handle("probeSecond", probe_handler), 0);

    EXPECT_EQ(parse("{\"t\":\"PROBEFIRST\"}", AES_KEY_TYPE_NONE), 0);
    // The second new name gets an empty slot's level 0, so AES_KEY_TYPE_DEFAULT is refused and
    // AES_KEY_TYPE_RANDOM accepted.
    EXPECT_EQ(parse("{\"t\":\"probeSecond\"}", AES_KEY_TYPE_DEFAULT), -1);
    EXPECT_EQ(parse("{\"t\":\"probeSecond\"}", AES_KEY_TYPE_RANDOM), 0);
    // Two calls: PROBEFIRST at 310 and probeSecond at 312. The refused 311 does not count.
    EXPECT_EQ(g_probe.calls, 2);
    // Rows that were there keep deciding first.
    EXPECT_EQ(parse("{\"t\":\"hb\"}", AES_KEY_TYPE_NONE), -1);

    // 40 rows + 2 above; 22 more fill the 64 slots.
    for (int i = 0; i < 22; ++i)
        ASSERT_EQ(request_set_handle(("fill" + std::to_string(i)).c_str(), probe_handler), 0) << i;
    // 40 + 2 + 22 = 64 slots are now taken, so the next new name fails with -1 and the "full"
    // warning.
    LogCapture log;
    EXPECT_EQ(request_set_handle("oneTooMany", probe_handler), -1);
    EXPECT_TRUE(log.contains("<-1> Mlink handles list is full")) << log.text();
    // A full table still replaces.
    EXPECT_EQ(request_set_handle("FILL3", probe_handler), 0);
    g_probe = Probe{};
    // fill21 was the last name to get a slot; it had level 0 and answers at AES_KEY_TYPE_RANDOM.
    EXPECT_EQ(parse("{\"t\":\"fill21\"}", AES_KEY_TYPE_RANDOM), 0);
    EXPECT_EQ(g_probe.calls, 1);
}

// ---- what the engine sends for a handler's result ----

std::vector<std::pair<std::string, std::string>> g_published; // topic, payload

// Stands in for the cloud publisher. qos and retained are ignored, and the payload is copied by
// len rather than up to a NUL.
int record_cloud(const char *topic, const char *payload, int len, int, int)
{
    g_published.emplace_back(topic, std::string(payload, static_cast<size_t>(len)));
    return 0;
}

class EngineAnswer : public Dispatch {
protected:
    void SetUp() override
    {
        Dispatch::SetUp();
        // The MAC and the random-key credential must be set before requests run: the reply topic
        // uses the MAC, and sealing uses the key.
        product_set_mac_str(kHostId);
        product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey);
        socket_connect_publishers_set(record_cloud, nullptr);
        g_published.clear();
    }
    // Unregisters the recorder so no later test publishes into g_published.
    void TearDown() override { socket_connect_publishers_set(nullptr, nullptr); }

    // A plain request from the cloud addressed to the host itself, through a whole engine pass.
    int from_cloud(const std::string &text)
    {
        request_type_t rec;
        rec.data_type = DATA_TYPE_NEED_PARSE;
        rec.data = text;
        rec.sockinfo.type = SOCKET_CONNECT_TYPE_MQTT;
        // A ctx equal to the host id addresses the host itself, which yields the topic
        // "response/<host>/<host>".
        rec.ctx = std::string(kHostId);
        return request_engine_handle(engine_.get(), &rec);
    }

    // One engine per test, released through request_engine_destroy.
    std::unique_ptr<request_engine_t, void (*)(request_engine_t *)> engine_{request_engine_create(),
                                                                           request_engine_destroy};
};

TEST_F(EngineAnswer, OnlyAHandledRequestWithAReplySendsIt)
{
    ProbeRows probes({"dat"});
    struct Case {
        int result;
        std::string reply;
        bool sent;
        const char *warning;
    };
    // Only result 0 with a non-empty reply is published. An empty reply logs "unnecessary
    // response!", and a nonzero result logs its value and suppresses even a ready reply. In each
    // unsent case from_cloud returns -1.
    const Case cases[] = {
        {0, "{\"t\":\"datRes\"}", true, nullptr},
        {0, "", false, "unnecessary response!"},
        {-1, "{\"t\":\"datRes\"}", false, "<-1> request_handle"},
        {3, "{\"t\":\"datRes\"}", false, "<3> request_handle"},
    };
    for (const Case &c : cases) {
        g_probe = Probe{};
        g_probe.result = c.result;
        g_probe.reply = c.reply;
        g_probe.reply_key = AES_KEY_TYPE_NONE;
        g_published.clear();
        LogCapture log;
        EXPECT_EQ(from_cloud("{\"t\":\"dat\"}"), c.sent ? 0 : -1) << c.result << " " << c.reply;
        EXPECT_EQ(g_probe.calls, 1);
        if (c.sent) {
            ASSERT_EQ(g_published.size(), 1u);
            EXPECT_EQ(g_published[0].first, std::string("response/") + kHostId + "/" + kHostId);
            EXPECT_EQ(g_published[0].second, c.reply);
        } else {
            // The streamed operand is evaluated only on failure, when g_published has at least one
            // element.
            EXPECT_TRUE(g_published.empty()) << g_published[0].second;
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        }
    }
}

TEST_F(EngineAnswer, AnswerThatShowsTheHostKeyInTheClearIsNotSent)
{
    ProbeRows probes({"dat"});
    // The reply holds the host's random key in the clear while asking for no sealing, so the
    // engine must drop it.
    g_probe.reply = std::string("{\"t\":\"datRes\",\"k\":\"") + kRandomKey + "\"}";
    g_probe.reply_key = AES_KEY_TYPE_NONE;
    LogCapture log;
    EXPECT_EQ(from_cloud("{\"t\":\"dat\"}"), -1);
    EXPECT_TRUE(g_published.empty());
    EXPECT_TRUE(log.contains("the response carries a host key and would go out readable, dropped!")) << log.text();
    EXPECT_FALSE(log.contains(kRandomKey)) << log.text();

    // The same answer under the host key goes out, sealed.
    g_probe = Probe{};
    g_probe.reply = std::string("{\"t\":\"datRes\",\"k\":\"") + kRandomKey + "\"}";
    g_probe.reply_key = AES_KEY_TYPE_RANDOM;
    EXPECT_EQ(from_cloud("{\"t\":\"dat\"}"), 0);
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(g_published[0].second.find(kRandomKey), std::string::npos);
    // 37 is the plain reply's length: 19 characters before the key, 16 of key and 2 after. The
    // logged copy masks the key.
    EXPECT_TRUE(log.contains("response, size: 37, type: 5, data: {\"t\":\"datRes\",\"k\":\"********\"}")) << log.text();
    EXPECT_FALSE(log.contains(kRandomKey)) << log.text();
}

TEST_F(EngineAnswer, ReplyEnvelopeIsPrintedAsTheEnvelopeBuilderPrintsIt)
{
    ProbeRows probes({"dat"});
    // Requesters' ids are texts from outside: quotes, escapes, control and high bytes.
    const char *requesters[] = {"app0001", "a\"b\\c/d", "t\tn\nr\rb\bf\f", "x\x01\x1fy", "caf\xc3\xa9", ""};
    for (const char *cid : requesters) {
        for (const char *reply : {"{\"t\":\"datRes\"}", "{\"t\":\"datRes\",\"opt\":[\"SceneTag\"],\"p\":[1]}"}) {
            g_probe = Probe{};
            g_probe.reply = reply;
            g_probe.reply_key = AES_KEY_TYPE_RANDOM;
            g_published.clear();
            zarn_json_ptr env(cJSON_CreateObject());
            cJSON_AddStringToObject(env.get(), "t", "pack");
            cJSON_AddNumberToObject(env.get(), "i", 0);
            cJSON_AddStringToObject(env.get(), "cid", cid);
            cJSON_AddStringToObject(env.get(), "tcid", "");
            cJSON_AddStringToObject(env.get(), "pack",
                                    zarn_aes_encrypt_str(kRandomKey, "{\"t\":\"dat\"}").value_or("").c_str());
            ASSERT_EQ(from_cloud(zarn_json_print(env.get())), 0) << cid;
            ASSERT_EQ(g_published.size(), 1u);
            const std::string &got = g_published[0].second;

            zarn_json_ptr sent(cJSON_Parse(got.c_str()));
            ASSERT_TRUE(sent) << got;
            const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(sent.get(), "pack"));
            ASSERT_NE(pack, nullptr);
            // The sealed plaintext carries a trailing newline after the reply text.
            EXPECT_EQ(zarn_aes_decrypt_str(kRandomKey, pack).value_or(""), std::string(reply) + "\n");
            cJSON *extras = zarn_sceneTag_extras_res(reply);
            // The expected envelope is rebuilt from the same pack and the reply's sceneTag extras,
            // so the check covers member order and escaping, not decryption.
            zarn_json_ptr want(zarn_envelope_reply_build(0, kHostId, cid, 0, pack, -1, extras));
            EXPECT_EQ(got, zarn_json_print(want.get())) << cid << " " << reply;
        }
    }
}

} // namespace
