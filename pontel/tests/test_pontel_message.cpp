// The Opple messages and frames: message ids, value objects, the message layout with its
// enciphered payload, the builders' payloads, the frame and its check byte, and the reassembly
// of frames from a byte stream (splits anywhere, several frames per read, junk, overflow).
#include "opple_cipher.h"
#include "opple_message.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zarn_test::LogCapture;

// The output buffer is zero-filled and one byte longer than the input, so the text is
// NUL-terminated as long as decryption writes fewer bytes than the buffer holds; a nonzero return
// fails the test.
std::string decipher(const std::string &b64)
{
    std::vector<char> out(b64.size() + 1, '\0');
    EXPECT_EQ(op_data_decrypt(b64.c_str(), static_cast<int>(b64.size()), out.data(), static_cast<int>(out.size())), 0);
    return out.data();
}

// The header and the deciphered payload of a built message.
struct Msg {
    // Header strings and the deciphered payload text of one message.
    std::string ns, name, id, ver, payload;
};

// Reads the four header strings; the payload is deciphered only when it is a JSON string, so a
// payload sent as an object leaves this empty.
Msg open_msg(const std::string &text)
{
    zarn_json_ptr j(cJSON_Parse(text.c_str()));
    EXPECT_TRUE(j) << text;
    Msg m;
    const cJSON *h = cJSON_GetObjectItem(j.get(), "Header");
    m.ns = cJSON_GetStringValue(cJSON_GetObjectItem(h, "Namespace"));
    m.name = cJSON_GetStringValue(cJSON_GetObjectItem(h, "Name"));
    m.id = cJSON_GetStringValue(cJSON_GetObjectItem(h, "MessageId"));
    m.ver = cJSON_GetStringValue(cJSON_GetObjectItem(h, "PayloadVersion"));
    const char *p = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "Payload"));
    m.payload = p != nullptr ? decipher(p) : "";
    return m;
}

// Packs the text into a frame and returns its bytes, or "" when packing gives no frame.
std::string frame_of(const std::string &text)
{
    auto f = zarn_gateway_message_pack_opple(text.c_str(), static_cast<int>(text.size()));
    return f ? f->data : "";
}

class OppleMessage : public ::testing::Test {
protected:
    zarn_test::TempRoot root;
    // Only warnings and errors are logged, which covers every line these tests look for.
    zarn_test::LevelGuard level{ZARN_LOG_WARN};
};

TEST_F(OppleMessage, MessageIdsHaveTheirLayout)
{
    // 37 bytes hold the 36-character id and its NUL; 36 bytes are refused.
    char id[37];
    ASSERT_EQ(zarn_msgId_create_opple(id, sizeof id), 0);
    EXPECT_TRUE(zarn_test::re_match(id, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{8}[0-9]{4}"))
        << id;
    EXPECT_EQ(strlen(id), 36u);
    char small[36];
    EXPECT_EQ(zarn_msgId_create_opple(small, sizeof small), -1);
    EXPECT_EQ(zarn_msgId_create_opple(nullptr, 40), -1);
    // Ids of one second share everything but the last four digits.
    char a[37], b[37];
    // Up to five tries are made to get both ids inside one clock second; the first 32 characters
    // are compared only when that happens.
    for (int tries = 0; tries < 5; ++tries) {
        time_t t0 = time(nullptr);
        zarn_msgId_create_opple(a, sizeof a);
        zarn_msgId_create_opple(b, sizeof b);
        if (time(nullptr) == t0) {
            EXPECT_EQ(std::string(a, 32), std::string(b, 32));
            return;
        }
    }
}

TEST_F(OppleMessage, ValueObjectsPairKeysWithValues)
{
    struct Row {
        const char *key, *text;
        double number;
        const char *want; // "" for none
    } rows[] = {
        {"Value", nullptr, 1, R"({"Value":1})"},
        {"Value", "hot", 0, R"({"Value":"hot"})"},
        {R"(["ProjectCode","SceneId"])", R"(["8801","12"])", 0, R"({"ProjectCode":"8801","SceneId":"12"})"},
        {R"(["A","B"])", R"([1.9,"x"])", 0, R"({"A":1,"B":"x"})"},
        {R"(["A","B","C"])", R"([1e19,-2.5,1e999])", 0, R"({"A":1e+19,"B":-2,"C":null})"}, // past any int
        {R"(["A","B"])", R"([1])", 0, ""},
        {R"(["A"])", "plain", 0, R"({"[\"A\"]":"plain"})"},
    };
    for (const Row &r : rows) {
        zarn_json_ptr v(op_message_ctrlValue_create(r.key, r.text, r.number));
        EXPECT_EQ(v ? zarn_json_print(v.get()) : "", r.want) << r.key;
    }
}

TEST_F(OppleMessage, ControlMessageCarriesTheEnciphredPayloadInItsOrder)
{
    const std::string text = zarn_opGateway_controlMsg_make("tok-1", "TurnOnRequest", "Light", "L0001", 65535,
                                                            "TurnOnState", 1);
    // Members in order: Header then Payload, the header's four strings.
    EXPECT_EQ(text.find("{\"Header\":{\"Namespace\":\"OppleScreen.SmartHome.Control\",\"Name\":\"TurnOnRequest\","
                        "\"MessageId\":\""),
              0u)
        << text;
    // Payload version "3" means the payload is a cipher string, which open_msg deciphers before
    // comparing it.
    const Msg m = open_msg(text);
    EXPECT_EQ(m.ver, "3");
    EXPECT_EQ(m.payload, R"({"AccessToken":"tok-1","ApplianceType":["Light"],"ApplianceId":"L0001","ChannelId":65535,)"
                         R"("TurnOnState":{"Value":1}})");
}

TEST_F(OppleMessage, BuildersGiveTheirNamesAndPayloads)
{
    struct Row {
        std::string text, ns, name, payload;
    } rows[] = {
        {zarn_opGateway_discoverMsg_make(), "OppleScreen.SmartHome.UdpDiscovery", "UdpDiscoveryRequest", "{}"},
        {zarn_opGateway_heartbeatMsg_make("t"), "OppleScreen.SmartHome.Heartbeat", "HeartbeatRequest",
         R"({"AccessToken":"t"})"},
        {zarn_opGateway_attributesMsg_make("t", "Light", "L1", R"(["TurnOnState","CCT"])"),
         "OppleScreen.SmartHome.Discovery", "GetApplianceAttributesRequest",
         R"({"AccessToken":"t","ApplianceType":["Light"],"ApplianceId":"L1","Attributes":["TurnOnState","CCT"]})"},
        {zarn_opGateway_attributesMsg_batch_make("t", R"(["L1","L2"])"), "OppleScreen.SmartHome.Discovery",
         "GetDevicesApplianceAttributesRequest",
         R"({"AccessToken":"t","ApplianceType":["Light"],"ApplianceId":["L1","L2"],)"
         R"("Attributes":["TurnOnState","Brightness","CCT","Connectivity"]})"},
        {zarn_opGateway_controlMsg_make("t", "SetCCTRequest", nullptr, "GP[88-7]", 65535, "CCT", 3500),
         "OppleScreen.SmartHome.Control", "SetCCTRequest",
         R"({"AccessToken":"t","ApplianceId":"GP[88-7]","ChannelId":65535,"CCT":{"Value":3500}})"},
        {zarn_opGateway_sceneCtrlMsg_make("t", "ActivateSceneRequest", "SceneActivation", "88", "4"),
         "OppleScreen.SmartHome.Control", "ActivateSceneRequest",
         R"({"AccessToken":"t","SceneActivation":{"ProjectCode":"88","SceneId":"4"}})"},
        {zarn_opGateway_Bright_CCT_UpDown_controlMsg_make("t", "IncrementCCTRequest", "GP[88-7]"),
         "OppleScreen.SmartHome.Control", "IncrementCCTRequest",
         R"({"AccessToken":"t","ApplianceId":"GP[88-7]","ChannelId":65535})"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const Msg m = open_msg(r.text);
        EXPECT_EQ(m.ns, r.ns);
        EXPECT_EQ(m.name, r.name);
        EXPECT_EQ(m.payload, r.payload);
        // Every builder's message id is 36 characters, the size checked in the id test.
        EXPECT_EQ(m.id.size(), 36u);
    }
    // The discovery payload is the cipher text of "{}".
    zarn_json_ptr d(cJSON_Parse(zarn_opGateway_discoverMsg_make().c_str()));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(d.get(), "Payload")), "CxE=");
}

TEST_F(OppleMessage, MissingPartsGiveNoMessage)
{
    LogCapture log;
    // A null project code gives an empty message and a log line naming the three required values.
    EXPECT_EQ(zarn_opGateway_sceneCtrlMsg_make("t", "ActivateSceneRequest", "SceneActivation", nullptr, "4"), "");
    EXPECT_TRUE(log.contains("attr_name or pCode or sceneId is NULL"));
    // A null namespace makes the generic builder log its arguments and return "".
    EXPECT_EQ(zarn_gateway_message_create_opple(nullptr, "n", "id", "3", nullptr, nullptr, nullptr, -1, nullptr,
                                                nullptr, nullptr, nullptr),
              "");
    EXPECT_TRUE(log.contains("param illegal!,nameSpace NULL,name n,msgIdid,plVer 3"));
    // A payload version other than "3" carries the payload object itself.
    const std::string plain = zarn_gateway_message_create_opple("ns", "n", "id", "2", "t", nullptr, "[\"a\"]", 7,
                                                                nullptr, nullptr, nullptr, "[1]");
    EXPECT_EQ(plain, R"({"Header":{"Namespace":"ns","Name":"n","MessageId":"id","PayloadVersion":"2"},)"
                     R"("Payload":{"AccessToken":"t","ApplianceId":["a"],"ChannelId":7,"ContainsGroups":[1]}})");
}

TEST_F(OppleMessage, FrameLayoutAndCheckByte)
{
    // The frame is 0xAA, a two-byte length, the text and a check byte, so a 7-byte text gives 1 +
    // 2 + 7 + 1 = 11 bytes.
    const std::string f = frame_of("{\"a\":1}");
    ASSERT_EQ(f.size(), 11u);
    EXPECT_EQ(static_cast<uint8_t>(f[0]), 0xAA);
    EXPECT_EQ(f[1], 0);
    EXPECT_EQ(f[2], 7);
    EXPECT_EQ(f.substr(3, 7), "{\"a\":1}");
    // The check byte is the XOR of the length bytes and the text, bytes 1 to 9 here.
    uint8_t x = 0;
    for (size_t i = 1; i < 10; ++i)
        x ^= static_cast<uint8_t>(f[i]);
    EXPECT_EQ(static_cast<uint8_t>(f[10]), x);
    // With no bytes the check is 0xFF; 0x0F XOR 0xF1 gives 0xFE.
    EXPECT_EQ(zarn_gateway_checkCommand_opple(nullptr, 0), 0xFF);
    const uint8_t two[] = {0x0F, 0xF1};
    EXPECT_EQ(zarn_gateway_checkCommand_opple(two, 2), 0xFE);
    // A long text's length is big-endian.
    const std::string big(300, 'x');
    const std::string fb = frame_of(big);
    // 300 is 1 * 256 + 44, with the high byte first.
    EXPECT_EQ(static_cast<uint8_t>(fb[1]), 1);
    EXPECT_EQ(static_cast<uint8_t>(fb[2]), 44);
    // A zero length or a null text gives no frame.
    EXPECT_EQ(zarn_gateway_message_pack_opple("x", 0), nullptr);
    EXPECT_EQ(zarn_gateway_message_pack_opple(nullptr, 3), nullptr);
}

// ---- stream reassembly ----

struct Stream {
    // feed returns opple_stream_append's result, false when the bytes are refused.
    opple_stream_t s;
    bool feed(const std::string &bytes)
    {
        return opple_stream_append(&s, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    // One pass: the frame's text, "" while incomplete, "<invalid>" for -1.
    std::string pass(int dst_size = 5120)
    {
        // The destination is filled with 'z' rather than zeros, so only the n bytes the call
        // reports are trusted as text.
        std::vector<char> dst(static_cast<size_t>(dst_size), 'z');
        int n = opple_frame_data_extract(&s, dst.data(), dst_size);
        if (n < 0)
            return "<invalid>";
        return n == 0 ? "" : std::string(dst.data(), static_cast<size_t>(n));
    }
};

TEST_F(OppleMessage, FrameSplitAnywhereIsDeliveredOnceWhenWhole)
{
    const std::string text = R"({"Header":{"Name":"HeartbeatResponse"},"Payload":"CxE="})";
    const std::string f = frame_of(text);
    // Every split point from 1 to size - 1 is tried: the first part never yields a frame, and the
    // second yields it exactly once and empties the buffer.
    for (size_t cut = 1; cut < f.size(); ++cut) {
        SCOPED_TRACE(cut);
        Stream st;
        ASSERT_TRUE(st.feed(f.substr(0, cut)));
        EXPECT_EQ(st.pass(), "");
        ASSERT_TRUE(st.feed(f.substr(cut)));
        EXPECT_EQ(st.pass(), text);
        EXPECT_EQ(st.s.len, 0);
        EXPECT_EQ(st.pass(), "");
    }
}

TEST_F(OppleMessage, SeveralFramesInOneReadComeOnePerPass)
{
    const std::string a = R"({"n":1})", b = R"({"n":2})", c = R"({"n":3})";
    struct Row {
        const char *what;
        std::string bytes;
    } rows[] = {
        {"back to back", frame_of(a) + frame_of(b) + frame_of(c)},
        {"a line end after each", frame_of(a) + "\n" + frame_of(b) + "\n" + frame_of(c) + "\n"},
        {"junk between frames", frame_of(a) + "\n\r xyz" + frame_of(b) + "\n" + frame_of(c)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Stream st;
        ASSERT_TRUE(st.feed(r.bytes));
        EXPECT_EQ(st.pass(), a);
        EXPECT_EQ(st.pass(), b);
        EXPECT_EQ(st.pass(), c);
        EXPECT_EQ(st.pass(), "");
        EXPECT_EQ(st.s.len, 0);
    }
}

TEST_F(OppleMessage, InvalidBuffersAreDiscardedWhole)
{
    const std::string good = frame_of(R"({"n":1})");
    std::string bad_check = good;
    // Flipping the lowest bit makes the check byte wrong by exactly one bit.
    bad_check.back() = static_cast<char>(bad_check.back() ^ 1);
    // The explicit length keeps the NUL inside the 7-byte text.
    std::string with_nul = frame_of(std::string("{\"n\":\0}", 7));
    struct Row {
        const char *what;
        std::string bytes;
        int dst;
        const char *line;
    } rows[] = {
        {"first byte not 0xAA", "x" + good, 5120, "data illegal!"},
        {"wrong check byte", bad_check + good, 5120, "checksum faiiled"},
        {"destination too small", good, 7, "dst buffer size [7] is less than source length [7]"},
        {"a NUL inside the text", with_nul + good, 5120, "frame text holds a NUL byte"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture log;
        Stream st;
        ASSERT_TRUE(st.feed(r.bytes));
        // Each failure returns -1 and drops everything buffered, including the good frame that
        // follows.
        EXPECT_EQ(st.pass(r.dst), "<invalid>");
        EXPECT_TRUE(log.contains(r.line)) << log.text();
        EXPECT_TRUE(log.contains("frame illegal after extracted"));
        EXPECT_EQ(st.s.len, 0) << "the following frame goes too";
    }
    // Fewer than five bytes wait, whatever they are.
    Stream st;
    st.feed("xyz");
    EXPECT_EQ(st.pass(), "");
    EXPECT_EQ(st.s.len, 3);
}

TEST_F(OppleMessage, StreamBufferNeverReachesItsCapacity)
{
    Stream st;
    // The capacity is 5120: 5000 + 200 would exceed it, so the append is refused and the buffer
    // emptied; 5119 fits, but one more byte would reach 5120 and is refused.
    ASSERT_TRUE(st.feed(std::string(5000, '\xAA')));
    EXPECT_FALSE(st.feed(std::string(200, 'x'))) << "5000 + 200 would pass 5120";
    EXPECT_EQ(st.s.len, 0) << "everything buffered is dropped";
    ASSERT_TRUE(st.feed(std::string(5119, 'x')));
    EXPECT_FALSE(st.feed("y"));
    // A frame announcing more than the buffer holds waits, then goes with the overflow.
    Stream big;
    // 0xFF 0xFF announces a 65535-byte text, so the frame waits until 4000 + 2000 bytes pass the
    // capacity and the buffer is dropped.
    std::string head = "\xAA\xFF\xFF";
    ASSERT_TRUE(big.feed(head + std::string(4000, 'a')));
    EXPECT_EQ(big.pass(), "");
    EXPECT_FALSE(big.feed(std::string(2000, 'a')));
    EXPECT_EQ(big.s.len, 0);
    // The largest frame that fits is delivered.
    const std::string largest(5119 - 4, 'q');
    Stream full;
    ASSERT_TRUE(full.feed(frame_of(largest)));
    EXPECT_EQ(full.pass(), largest);
}

} // namespace
