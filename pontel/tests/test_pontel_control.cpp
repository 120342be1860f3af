// Control of lights, groups and scenes, and the request queue that carries every message to the
// gateway: the bridge's link is one end of a socket pair here, so the test reads exactly the
// frames the worker writes, in the order it writes them. Commands go through the test light
// model's plug-in as they do on the box.
#include "opple_device.h"
#include "opple_gateway.h"
#include "opple_message.h"
#include "opple_request.h"
#include "opple_room_map.h"
#include "opple_socket.h"
#include "opple_status.h"
#include "pontel_testkit.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace pontel_test;
using zarn_test::LogCapture;

// The light's 16-character id; the frames sent for it carry the appliance id L0101 from light_info
// instead.
constexpr char kLight[] = "5c0272fffe0a0101";
constexpr char kGatewayId[] = "5c0272a0b0c1";
// The project code in the discovery answer; group ids are built from it and scene calls repeat it.
constexpr char kProject[] = "88001";
// The access token the discovery answer loads; every expected outgoing payload carries it.
constexpr char kToken[] = "Tok-abc-123";

class OppleControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_plugin(root);
        product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey);
        // Frames reach the reader without delay; TearDown sets the pause back to 200.
        opple_tcp_write_pause_ms_set(0);
        ASSERT_EQ(device_handle_create(), 0);
        // sv[0] becomes the bridge's link and sv[1] is read by the FrameReader, so each frame the
        // worker writes can be compared whole.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        opple_link_open(sv[0]);
        reader = std::make_unique<FrameReader>(sv[1]);
        // The gateway in use, as a discovery answer loads it.
        zarn_json_ptr root_msg(cJSON_CreateObject());
        cJSON_AddItemToObject(root_msg.get(), "Payload",
                              cJSON_Parse(discovery_payload(kGatewayId, "-40", kProject, kToken).c_str()));
        // The token check shows the discovery answer was taken; the gateway id, project code and
        // token it carried are what the expected frames below use.
        ASSERT_EQ(udp_discovery_request_handle(root_msg.get(), nullptr, nullptr), 0);
        ASSERT_EQ(proxy_access_token(), kToken);
        // The list is emptied first, so each test starts with the one light L0101.
        dev_op_list_init();
        ASSERT_EQ(dev_opple_item_add(kLight, kLightMid, kGatewayId, light_info("L0101").c_str()), 0);
        // Host room 5 maps to the gateway's room 1005, so group commands for room 5 are expected
        // to go to GP[88001-1005].
        ASSERT_EQ(handle_room_map("m", 1, R"([{"roomName":"Kitchen","zarnRoomId":5,"oppleRoomId":"1005"}])"), 0);
    }
    void TearDown() override
    {
        // The request worker is stopped first, while the link it writes to is still open; the
        // reader's end is closed after the link.
        opple_request_stop();
        opple_link_close();
        close(sv[1]);
        opple_gateway_stop();
        opple_device_stop();
        destory_room_mapping();
        opple_tcp_write_pause_ms_set(200);
    }

    // The control handler with a host command {"opt", "p"} for sub (model of the light).
    int command(const char *sub, const std::string &opt, const std::string &p, const char *mid = kLightMid)
    {
        // opt and p are pasted in as raw JSON text, so ["Pow","Bright"] with [1,80] gives
        // {"t":"cmd","opt":["Pow","Bright"],"p":[1,80]}.
        zarn_json_ptr cmd(cJSON_Parse(("{\"t\":\"cmd\",\"opt\":" + opt + ",\"p\":" + p + "}").c_str()));
        return event_opDevices_ctrl_handler("opGateway/ctrl", nullptr, kHostId, mid, sub, cmd.get());
    }

    // What reached the link: "Name payload" per frame.
    std::vector<std::string> written()
    {
        std::vector<std::string> out;
        // drain takes every frame read so far, so each call sees only the frames written since the
        // previous call.
        for (const Frame &f : reader->drain())
            out.push_back(f.name + " " + f.payload);
        return out;
    }

    // group("1005") gives "GP[88001-1005]": the project code and the gateway's room number.
    static std::string group(const char *number) { return std::string("GP[") + kProject + "-" + number + "]"; }
    // The expected group turn-on carries no ApplianceType, unlike a light's frames.
    static std::string on(const std::string &gid)
    {
        return "TurnOnRequest {\"AccessToken\":\"" + std::string(kToken) + "\",\"ApplianceId\":\"" + gid +
               "\",\"ChannelId\":65535,\"TurnOnState\":{\"Value\":1}}";
    }

    zarn_test::TempRoot root;
    zarn_test::LevelGuard level{ZARN_LOG_INFO};
    int sv[2] = {-1, -1};
    std::unique_ptr<FrameReader> reader;
};

TEST_F(OppleControl, DeviceCommandBecomesControlMessagesInOrder)
{
    // Two opt entries become two messages in the order of opt, each a full payload with the same
    // head.
    ASSERT_EQ(command(kLight, R"(["Pow","Bright"])", "[1,80]"), 0);
    const std::string head = std::string("{\"AccessToken\":\"") + kToken +
                             "\",\"ApplianceType\":[\"Light\"],\"ApplianceId\":\"L0101\",\"ChannelId\":65535,";
    EXPECT_EQ(written(), (std::vector<std::string>{
                             "TurnOnRequest " + head + "\"TurnOnState\":{\"Value\":1}}",
                             "SetBrightnessPercentageRequest " + head + "\"Brightness\":{\"Value\":80}}",
                         }));
    EXPECT_EQ(reader->strays(), 0) << "every frame is followed by one line end only";

    // The converted form directly, as the model's plug-in hands it over.
    ASSERT_EQ(dev_op_control(kLight, R"({"t":["TurnOffRequest"],"opt":["TurnOnState"],"p":[0]})", ""), 0);
    EXPECT_EQ(written(), (std::vector<std::string>{"TurnOffRequest " + head + "\"TurnOnState\":{\"Value\":0}}"}));
}

TEST_F(OppleControl, GroupCommandsGoToTheMappedRoom)
{
    const std::string gid = group("1005");
    const std::string bright = "SetBrightnessPercentageRequest {\"AccessToken\":\"" + std::string(kToken) +
                               "\",\"ApplianceId\":\"" + gid + "\",\"ChannelId\":65535,\"Brightness\":{\"Value\":80}}";
    // Brightness: a group turn-on once, then the brightness message three times.
    ASSERT_EQ(command(kGatewayId, R"(["RoomID","GroupBright"])", R"(["5",80])"), 0);
    EXPECT_EQ(written(), (std::vector<std::string>{on(gid), bright, bright, bright}));
    // Turn-on: three times, no extra turn-on.
    ASSERT_EQ(command(kGatewayId, R"(["RoomID","GroupPow"])", R"(["5",1])"), 0);
    EXPECT_EQ(written(), (std::vector<std::string>{on(gid), on(gid), on(gid)}));
    // "RoomID" twice: the later one counts.
    handle_room_map("m", 1,
                    R"([{"roomName":"Kitchen","zarnRoomId":5,"oppleRoomId":"1005"},{"roomName":"Hall","zarnRoomId":6,"oppleRoomId":"1006"}])");
    // The map now also has host room 6 as 1006; with RoomID given as 5 and then 6, all three
    // turn-ons go to GP[88001-1006].
    ASSERT_EQ(command(kGatewayId, R"(["RoomID","RoomID","GroupPow"])", R"(["5","6",1])"), 0);
    EXPECT_EQ(written(), (std::vector<std::string>{on(group("1006")), on(group("1006")), on(group("1006"))}));
    // A room without a mapping sends nothing.
    LogCapture log;
    EXPECT_EQ(command(kGatewayId, R"(["RoomID","GroupPow"])", R"(["9",1])"), -1);
    EXPECT_TRUE(written().empty());
    EXPECT_TRUE(log.contains("No mapping found for mac:zarnRoomId=9"));
}

TEST_F(OppleControl, StepCommandsTurnTheGroupOnFirstExceptDimming)
{
    const std::string gid = group("1005");
    struct Row {
        const char *host, *step;
        bool turn_on;
    } rows[] = {
        {"GroupBrightUp", "IncrementBrightnessRequest", true},
        {"GroupBrightDown", "DecrementBrightnessRequest", false},
        {"GroupCCTUp", "IncrementCCTRequest", true},
        {"GroupCCTDown", "DecrementCCTRequest", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.host);
        // p is ["5",1] for every row, so each step goes to room 1005; only the brightness decrease
        // has no turn-on before it.
        ASSERT_EQ(command(kGatewayId, std::string("[\"RoomID\",\"") + r.host + "\"]", R"(["5",1])"), 0);
        std::vector<std::string> want;
        if (r.turn_on)
            want.push_back(on(gid));
        // Step frames carry only token, group id and channel, with no value.
        want.push_back(std::string(r.step) + " {\"AccessToken\":\"" + kToken + "\",\"ApplianceId\":\"" + gid +
                       "\",\"ChannelId\":65535}");
        EXPECT_EQ(written(), want);
    }
    // A light does not take steps.
    LogCapture log;
    // The light refuses a step command yet returns 0, with a log line and no frame.
    EXPECT_EQ(command(kLight, R"(["GroupBrightUp"])", "[1]"), 0);
    EXPECT_TRUE(written().empty());
    EXPECT_TRUE(log.contains("we do not set subdev delta brightness or CCT function"));
}

TEST_F(OppleControl, SceneLinkSendsTheWholeHouseFrameThreeTimes)
{
    // Scene links go to this one fixed group; scene 1 is a turn-on and scene 2 a turn-off, each
    // sent three times.
    const std::string gid = group("68719280127");
    auto link = [](int scene) {
        zarn_json_ptr cmd(cJSON_Parse(("{\"linksceneid\":" + std::to_string(scene) + "}").c_str()));
        // Scene links come on their own topic with empty mid and sub, carrying only linksceneid.
        return event_opDevices_ctrl_handler("/vexa2/scenebroadcast", nullptr, kHostId, "", "", cmd.get());
    };
    EXPECT_EQ(link(1), 0);
    EXPECT_EQ(written(), (std::vector<std::string>{on(gid), on(gid), on(gid)}));
    EXPECT_EQ(link(2), 0);
    const std::string off = "TurnOffRequest {\"AccessToken\":\"" + std::string(kToken) + "\",\"ApplianceId\":\"" + gid +
                            "\",\"ChannelId\":65535,\"TurnOnState\":{\"Value\":0}}";
    EXPECT_EQ(written(), (std::vector<std::string>{off, off, off}));
    LogCapture log;
    // An unknown scene is logged but still returns 0, and nothing is sent.
    EXPECT_EQ(link(5), 0);
    EXPECT_TRUE(log.contains("Unknown sceneId: 5"));
    // A number past any integer is just as unknown.
    zarn_json_ptr far(cJSON_Parse(R"({"linksceneid":1e19})"));
    EXPECT_EQ(event_opDevices_ctrl_handler("/vexa2/scenebroadcast", nullptr, kHostId, "", "", far.get()), 0);
    // 1e19 is beyond the signed 64-bit range; the log shows it as the largest signed 64-bit value,
    // and it too sends nothing.
    EXPECT_TRUE(log.contains("Unknown sceneId: 9223372036854775807")) << log.text();
    EXPECT_TRUE(written().empty());
}

TEST_F(OppleControl, SceneCallCarriesTheProjectCode)
{
    // A scene call carries no ApplianceId: only the token, the project code from discovery and the
    // scene id, sent three times.
    ASSERT_EQ(command(kGatewayId, R"(["Scene"])", R"(["12"])"), 0);
    const std::string scene = "ActivateSceneRequest {\"AccessToken\":\"" + std::string(kToken) +
                              "\",\"SceneActivation\":{\"ProjectCode\":\"" + kProject + "\",\"SceneId\":\"12\"}}";
    EXPECT_EQ(written(), (std::vector<std::string>{scene, scene, scene}));
}

TEST_F(OppleControl, CommandsForOtherDevicesAreConvertedThenRefused)
{
    struct Row {
        const char *what, *sub, *mid;
        int rc;
        const char *line;
    } rows[] = {
        {"a 16-character id not listed", "5c0272fffe0a0199", kLightMid, -1, "dev is not existed"},
        {"a bus unit's 14-character id", "a4c1380a0b0100", kLightMid, -1, "dev is not existed"},
        {"no model id", kLight, "", -1, "j_mid is NULL"},
        {"a model id that is no number", kLight, "../../x", -1, "json_to_rawjson failed; mid: ../../x"},
        {"a model without a plug-in", kLight, "70331", -1, "json_to_rawjson failed; mid: 70331"},
        {"no sub", "", kLightMid, -1, "command without sub is dropped"},
    };
    // Each row is refused at a different check before any frame is written: an unlisted
    // 16-character id, a 14-character id, an empty model id, a model id holding path characters, a
    // model with no plug-in, and an empty sub.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture log;
        EXPECT_EQ(command(r.sub, R"(["Pow"])", "[1]", r.mid), r.rc);
        EXPECT_TRUE(log.contains(r.line)) << log.text();
        EXPECT_TRUE(written().empty());
    }
    // Neither "opt"/"p" nor "linksceneid": nothing, 0.
    LogCapture log;
    zarn_json_ptr empty(cJSON_Parse("{\"t\":\"cmd\"}"));
    EXPECT_EQ(event_opDevices_ctrl_handler("opGateway/ctrl", nullptr, kHostId, kLightMid, kLight, empty.get()), 0);
    EXPECT_TRUE(log.contains("j_opt or j_p  is NULL"));
}

// ---- status ----

TEST_F(OppleControl, ShadowCountsNumberChangesOnly)
{
    // One device's shadow runs through all rows, so each row's expectation rests on what the rows
    // before left.
    op_device_t d;
    struct Row {
        const char *what;
        const char *status;
        int rc;
        const char *shadow_after; // host form
    } rows[] = {
        {"the first status is all new", R"({"opt":["Pow","Mode"],"p":[1,"auto"]})", 0,
         R"({"opt":["Pow","Mode"],"p":[1,"auto"]})"},
        {"the same again", R"({"opt":["Pow","Mode"],"p":[1,"auto"]})", -1, R"({"opt":["Pow","Mode"],"p":[1,"auto"]})"},
        {"a text alone changes without counting", R"({"opt":["Mode"],"p":["eco"]})", -1,
         R"({"opt":["Pow","Mode"],"p":[1,"eco"]})"},
        {"a number counts", R"({"opt":["Pow"],"p":[0]})", 0, R"({"opt":["Pow","Mode"],"p":[0,"eco"]})"},
        {"a number where a text was", R"({"opt":["Mode"],"p":[3]})", 0, R"({"opt":["Pow","Mode"],"p":[0,3]})"},
        {"numbers are kept whole", R"({"opt":["Bright"],"p":[42.7]})", 0,
         R"({"opt":["Pow","Mode","Bright"],"p":[0,3,42]})"},
        {"lists of different sizes", R"({"opt":["Pow"],"p":[1,2]})", -1, R"({"opt":["Pow","Mode","Bright"],"p":[0,3,42]})"},
        {"no JSON", "{\"opt\"", -1, R"({"opt":["Pow","Mode","Bright"],"p":[0,3,42]})"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The return is 0 only when a number appeared or changed; text-only changes are stored but
        // give -1, 42.7 is stored as 42, and unequal list lengths or broken JSON leave the shadow
        // as it was.
        EXPECT_EQ(opple_shadow_status_update(d, r.status), r.rc);
        EXPECT_EQ(opple_shadow_status_zarn_transport(d, 1024), r.shadow_after);
    }
    // The host form is 44 characters by now, more than 20 can hold, so the transport gives an
    // empty text.
    EXPECT_EQ(opple_shadow_status_zarn_transport(d, 20), "") << "a destination too small for it";
    op_device_t none;
    // A device that never had a status has no shadow and also gives an empty text.
    EXPECT_EQ(opple_shadow_status_zarn_transport(none, 1024), "");
}

TEST_F(OppleControl, ShadowLeavesOutNumbersPastInt)
{
    op_device_t d;
    // The starting shadow is Pow 0, Bright 42; names already in it keep their place whatever order
    // a status lists them in.
    ASSERT_EQ(opple_shadow_status_update(d, R"({"opt":["Pow","Bright"],"p":[0,42]})"), 0);
    struct Row {
        const char *what;
        const char *status;
        int rc;
        const char *shadow_after; // host form
        const char *warned;       // "" for none
    } rows[] = {
        {"past int beside a change: the change counts, the number is left out",
         R"({"opt":["Bright","Pow"],"p":[3000000000,1]})", 0, R"({"opt":["Pow","Bright"],"p":[1,42]})",
         "Bright: 3000000000 is no integer, left out"},
        {"past int alone changes nothing", R"({"opt":["Bright"],"p":[-1e19]})", -1,
         R"({"opt":["Pow","Bright"],"p":[1,42]})", "Bright: -1e+19 is no integer, left out"},
        {"far past int", R"({"opt":["Bright"],"p":[1e300]})", -1, R"({"opt":["Pow","Bright"],"p":[1,42]})",
         "Bright: 1e+300 is no integer, left out"},
        {"one past the top of int", R"({"opt":["CCT"],"p":[2147483648]})", -1,
         R"({"opt":["Pow","Bright"],"p":[1,42]})", "CCT: 2147483648 is no integer, left out"},
        {"the ends of int are values", R"({"opt":["Bright","CCT"],"p":[2147483647,-2147483648]})", 0,
         R"({"opt":["Pow","Bright","CCT"],"p":[1,2147483647,-2147483648]})", ""},
        {"a fraction at the top of int is dropped: no change", R"({"opt":["Bright"],"p":[2147483647.9]})", -1,
         R"({"opt":["Pow","Bright","CCT"],"p":[1,2147483647,-2147483648]})", ""},
        {"and a number past int is no new name", R"({"opt":["Mode"],"p":[4294967296]})", -1,
         R"({"opt":["Pow","Bright","CCT"],"p":[1,2147483647,-2147483648]})", "Mode: 4294967296 is no integer, left out"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture log;
        // A value outside int is skipped with a warning, so a row changes the shadow only through
        // its other values: 3000000000 is left out while Pow 0 to 1 counts; 2147483647.9 is cut to
        // 2147483647, equal to the stored value, so nothing changes and nothing is warned.
        EXPECT_EQ(opple_shadow_status_update(d, r.status), r.rc);
        EXPECT_EQ(opple_shadow_status_zarn_transport(d, 1024), r.shadow_after);
        if (r.warned[0] != '\0')
            EXPECT_TRUE(log.contains(r.warned)) << log.text();
        else
            EXPECT_FALSE(log.contains("is no integer")) << log.text();
    }
}

TEST_F(OppleControl, BatchesWalkTheListSixteenAtATime)
{
    // The list is emptied and refilled with L01 to L20, so the fixture's L0101 is no longer in it.
    dev_op_list_init();
    for (int i = 1; i <= 20; ++i) {
        char id[17], app[8];
        snprintf(id, sizeof id, "5c0272fffe0a01%02d", i);
        snprintf(app, sizeof app, "L%02d", i);
        ASSERT_EQ(dev_opple_item_add(id, kLightMid, kGatewayId, light_info(app).c_str()), 0);
    }
    // A link that is still connecting is enough for the batch poll to send.
    proxy_connect_status_change(GATEWAY_CONNECTING);
    auto ids = [](int from, int to) {
        std::string s;
        for (int i = from; i <= to; ++i)
            s += (s.empty() ? "" : ",") + std::string("\"L") + (i < 10 ? "0" : "") + std::to_string(i) + "\"";
        return s;
    };
    const std::string batches[] = {"[" + ids(1, 16) + "]", "[" + ids(17, 20) + "," + ids(1, 12) + "]",
                                   "[" + ids(13, 20) + "," + ids(1, 8) + "]"};
    int k = 0;
    for (const std::string &want : batches) {
        // Each call sends up to 16 ids from index k, wrapping at the end, and returns where the
        // next batch starts: 0 gives L01 to L16 and 16; 16 gives L17 to L20, L01 to L12 and 12; 12
        // gives L13 to L20, L01 to L08 and 8.
        k = opple_devices_status_check_batch(k);
        auto f = reader->next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->name, "GetDevicesApplianceAttributesRequest");
        EXPECT_NE(f->payload.find("\"ApplianceId\":" + want), std::string::npos) << f->payload;
    }
    EXPECT_EQ(k, 8);
    // Without a link nothing goes out and the poll starts again at 0.
    proxy_connect_status_change(GATEWAY_UNCONNECT);
    LogCapture log;
    EXPECT_EQ(opple_devices_status_check_batch(8), -1);
    EXPECT_TRUE(log.contains("proxy is unconnnect"));
    dev_op_list_init();
    EXPECT_EQ(opple_devices_status_check_batch(0), -1);
    EXPECT_TRUE(log.contains("devlist is empty or devlist->subdev == NULL"));
    EXPECT_TRUE(written().empty());
}

TEST_F(OppleControl, OnlyAConnectivityOfOneKeepsALightOnline)
{
    struct Row {
        const char *value; // the "Connectivity" value as it comes
        int online;
    } rows[] = {
        {"1", 1},          {"0", 0},           {"\"1\"", 1},     {"\"0\"", 0},   {"1.9", 1},
        {"2", 0},          {"4294967297", 0},  {"\"4294967297\"", 0}, {"1e300", 0}, {"-1e300", 0},
        {"\"99999999999999999999\"", 0},     {"true", 0},         {"null", 0},
    };
    // Only the value 1, as a number or as text, keeps the light online; 1.9 counts as 1, while 2,
    // larger numbers, long digit texts, true and null all take it offline.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value);
        // online is first set to the opposite of the expected value, so each row has to change it.
        dev_op_with(kLight, [&r](op_device_t &d) { d.online = 1 - r.online; });
        const std::string text = std::string(R"({"Header":{"Name":"GetApplianceAttributesResponse"},"Payload":)") +
                                 R"({"ApplianceId":"L0101","Values":[{"Attributes":[{"Name":"Connectivity","Value":)" +
                                 r.value + "}]}]}}";
        request_data_t req;
        req.req_data = text.c_str();
        req.req_size = text.size();
        req.data_type = DATA_TYPE_NEED_PARSE;
        // The message goes straight into the dispatcher with AES_KEY_TYPE_NONE, as if it had been
        // read from the link.
        EXPECT_EQ(request_handle(&req, AES_KEY_TYPE_NONE, nullptr), 0);
        int online = -1;
        dev_op_with(kLight, [&online](op_device_t &d) { online = d.online; });
        EXPECT_EQ(online, r.online);
    }
}

// A log sink that runs the single-check cycle once, on the logging thread, when a line with
// `at` is written: it puts the cycle's offline decision in the middle of a status item's handling.
struct CheckAtLine {
    // lk guards at, text and armed, since the sink runs on whatever thread writes the log line.
    static inline std::mutex lk;
    static inline std::string at, text;
    static inline bool armed = false;
    static void sink(const char *line, size_t len)
    {
        bool run = false;
        {
            std::lock_guard<std::mutex> g(lk);
            text.append(line, len);
            if (armed && std::string(line, len).find(at) != std::string::npos) {
                armed = false;
                run = true;
            }
        }
        // armed is cleared under the lock so the cycle runs only once, and the cycle runs after lk
        // is released, so any line it logs can come back into sink without blocking.
        if (run)
            opple_devices_status_delay_checker();
    }
};

TEST_F(OppleControl, AnOfflineDecisionDuringAStatusNeverLeavesAConnectedLightOffline)
{
    const std::string item =
        R"({"ApplianceId":"L0101","Values":[{"Attributes":[{"Name":"TurnOnState","Value":1},{"Name":"Connectivity","Value":1}]}]})";
    struct Row {
        const char *what, *message;
    } rows[] = {
        {"a report", R"({"Header":{"Name":"DeviceStatusReport"},"Payload":{"DeviceStatus":[ITEM]}})"},
        {"an answer", R"({"Header":{"Name":"GetApplianceAttributesResponse"},"Payload":ITEM})"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Online, nine requests unanswered: the next second of the cycle takes it offline.
        dev_op_with(kLight, [](op_device_t &d) {
            d.online = 1;
            d.ifCheck = 1;
            d.counterCheck = OPPLE_CHECK_TRIES - 1;
            d.delayCheckTimer = 0;
            // The shadow is cleared so the item's values arrive as new ones.
            d.jshadow_status.reset();
        });
        std::string text = r.message;
        text.replace(text.find("ITEM"), 4, item);
        {
            std::lock_guard<std::mutex> g(CheckAtLine::lk);
            CheckAtLine::text.clear();
            CheckAtLine::at = "[opple] transport to [zarn] out put";
            CheckAtLine::armed = true;
        }
        // The sink is installed only around this one request and removed right after it.
        zarn_log_set_sink(CheckAtLine::sink);
        request_data_t req;
        req.req_data = text.c_str();
        req.req_size = text.size();
        req.data_type = DATA_TYPE_NEED_PARSE;
        request_handle(&req, AES_KEY_TYPE_NONE, nullptr);
        zarn_log_set_sink(nullptr);

        int online = -1, pending = -1;
        dev_op_with(kLight, [&](op_device_t &d) {
            online = d.online;
            pending = d.ifCheck;
        });
        EXPECT_EQ(online, 1) << "it said it is connected";
        EXPECT_EQ(pending, 0);
        std::lock_guard<std::mutex> g(CheckAtLine::lk);
        EXPECT_FALSE(CheckAtLine::armed) << "the cycle ran in the middle";
        const std::string change = std::string("device ") + kLight + " change to ";
        const size_t last = CheckAtLine::text.rfind(change);
        // No change line at all is accepted; when there are some, the last one must name state 1.
        if (last != std::string::npos) {
            EXPECT_EQ(CheckAtLine::text[last + change.size()], '1') << "the last word on the bus is online";
        }
    }
}

// ---- the request queue ----

TEST_F(OppleControl, ReceivedMessagesAreDispatchedByNameWhateverTheCase)
{
    auto handle = [](const std::string &text) {
        request_data_t req;
        req.req_data = text.c_str();
        req.req_size = text.size();
        req.data_type = DATA_TYPE_NEED_PARSE;
        return request_handle(&req, AES_KEY_TYPE_NONE, nullptr);
    };
    LogCapture log;
    // The name matches in any case; the payload "CxE=" is the cipher's vector for "{}".
    EXPECT_EQ(handle(R"({"Header":{"Name":"hEaRtBeAtReSpOnSe","PayloadVersion":"3"},"Payload":"CxE="})"), 0);
    EXPECT_EQ(handle(R"({"Header":{"Name":"NoSuchResponse"},"Payload":{}})"), -1);
    EXPECT_EQ(handle(R"({"Header":{"PayloadVersion":"3"},"Payload":"CxE="})"), -1);
    EXPECT_TRUE(log.contains("packet have not 'Name' key!"));
    EXPECT_EQ(handle(R"({"Payload":"CxE="})"), -1);
    EXPECT_TRUE(log.contains("packet have not 'Header' key!"));
    EXPECT_EQ(handle("not json"), -1);
    EXPECT_TRUE(log.contains("packet is err!"));
    // A payload that does not decipher to JSON stays a text: the handler finds no fields.
    EXPECT_EQ(handle(R"({"Header":{"Name":"GetApplianceAttributesResponse","PayloadVersion":"3"},"Payload":"@@@@"})"),
              -1);
    EXPECT_TRUE(log.contains("j_appId is NULL"));
    // A bare array is a status list.
    EXPECT_EQ(handle(R"([{"ApplianceId":"L9999","Values":[]}])"), -1);
    EXPECT_TRUE(log.contains("ApplianceId : L9999 device isn't exist"));
    EXPECT_TRUE(written().empty());

    request_data_t none;
    // A request_data_t left as constructed gives -2, apart from the -1 of the failures above.
    EXPECT_EQ(request_handle(&none, AES_KEY_TYPE_NONE, nullptr), -2);
    request_data_t unknown;
    unknown.req_data = "NoSuchRequest";
    unknown.data_type = DATA_TYPE_ONLY_SEND;
    // An ONLY_SEND request whose name matches no known request is refused with -1.
    EXPECT_EQ(request_handle(&unknown, AES_KEY_TYPE_NONE, nullptr), -1);
}

TEST_F(OppleControl, RecordsFromSeveralThreadsAreWrittenInQueueOrder)
{
    std::mutex order_lock;
    std::vector<std::string> queued;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string name = "M" + std::to_string(t) + "-" + std::to_string(i);
                const std::string text = "{\"Header\":{\"Name\":\"" + name + "\"}}";
                auto frame = zarn_gateway_message_pack_opple(text.c_str(), static_cast<int>(text.size()));
                // The lock covers both the send and the record, so queued holds exactly the order
                // in which the three threads' frames entered the queue.
                std::lock_guard<std::mutex> lk(order_lock);
                ASSERT_EQ(zarn_send_packet("opMsgPassThrough", SOCKET_CONNECT_TYPE_TCP, frame->data), 0);
                // A pass-through frame is expected back under its Header name with an empty
                // payload, hence the trailing space.
                queued.push_back(name + " ");
            }
        });
    for (auto &t : threads)
        t.join();
    std::vector<std::string> got;
    while (got.size() < queued.size()) {
        // Up to 5 s per frame for the worker to write all 60.
        auto f = reader->next(5s);
        ASSERT_TRUE(f);
        got.push_back(f->name + " " + f->payload);
    }
    EXPECT_EQ(got, queued);
}

TEST_F(OppleControl, FullQueueRefusesAtOnceAndLosesNothingQueued)
{
    // The worker sits in one slow write while the queue fills.
    opple_tcp_write_pause_ms_set(1500);
    const std::string text = R"({"Header":{"Name":"Hold"}})";
    auto frame = zarn_gateway_message_pack_opple(text.c_str(), static_cast<int>(text.size()));
    ASSERT_EQ(zarn_send_packet("opMsgPassThrough", SOCKET_CONNECT_TYPE_TCP, frame->data), 0);
    // An empty queue means the worker has taken the first frame and sits in its 1.5 s write, so
    // the sends that follow only fill the queue.
    ASSERT_TRUE(eventually([] { return opple_request_queue_size() == 0; }));
    for (size_t i = 0; i < OPPLE_QUEUE_CAPACITY; ++i)
        ASSERT_EQ(zarn_send_packet("HeartbeatRequest", SOCKET_CONNECT_TYPE_TCP, frame->data), 0) << i;
    LogCapture log;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(zarn_send_packet("HeartbeatRequest", SOCKET_CONNECT_TYPE_TCP, frame->data), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms) << "a full queue never blocks the sender";
    EXPECT_TRUE(log.contains("queue send is fail! The possible cause is that the queue is full"));
    EXPECT_TRUE(log.contains("zarn_send_packet queue send is fail!"));
    // With the pause lifted the worker drains the queue; reading stops after 2 s without a frame,
    // and the count is the held frame plus each queued one, not the refused one.
    opple_tcp_write_pause_ms_set(0);
    size_t n = 0;
    while (reader->next(2s))
        ++n;
    EXPECT_EQ(n, OPPLE_QUEUE_CAPACITY + 1);
}

TEST_F(OppleControl, NoLinkNoWrite)
{
    opple_link_close();
    LogCapture log;
    // The command still returns 0 with the link closed; the failure shows later in the worker's
    // log, hence the wait.
    ASSERT_EQ(command(kLight, R"(["Pow"])", "[1]"), 0);
    EXPECT_TRUE(eventually([&] { return log.contains("tcp send error!"); }));
    EXPECT_TRUE(written().empty());
}

} // namespace
