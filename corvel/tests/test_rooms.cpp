// Rooms, scenes and notices, and the app service's persistence topics, on a small registry as
// the local event layer runs them. What a LAN device is sent is read from the binCmd retry list
// (its thread not running), what is published from the publishers' log lines, what is posted
// from the suite's event loop; calls into modules not built yet show through their stand-ins.
#include "bus/zarn_uds.h"
#include "bus/zarn_uds_appsvc.h"
#include "bus/zarn_uds_room.h"
#include "core/device_handle.h"
#include "core/zarn_bincmd.h"
#include "core/zarn_handlers.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_miniapp.h"
#include "core/zarn_registry.h"
#include "core/zarn_scene.h"
#include "services/zarn_http_service.h"
#include "services/zarn_timer_app.h"

#include "corvel_testkit.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_product.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace corvel_test;
using zarn_test::LevelGuard;
using zarn_test::LogCapture;

namespace {

constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "Rk3vN9wP!m2Zr6Lc";
constexpr char kDevKey[] = "D3v1c3K3y0123456";
// Device ids are 12 characters and the host id is 16. kMulti's first 12 characters also form a
// well-shaped id, which the refused-move cases use.
constexpr char kLan[] = "a1b2c3d4e5f6";
constexpr char kMesh[] = "fa0000000001";
constexpr char kCan[] = "ca0000000001";
constexpr char kCentral[] = "cc0000000001";
constexpr char kMulti[] = "ab0000000001aa"; // a multi-channel record of 14 characters

// The handler for the suite's event loop. It records each posted event so take_recorded_texts can
// return it, passes ctx to zarn_event_ctx_take, and returns 0 for every event.
int record_handler(zarn_event_loop_t event, void *ctx)
{
    record_event(event, ctx);
    zarn_event_ctx_take(ctx);
    return 0;
}

// Adds a device that is already server-registered, carries the suite's device key, is named "lamp"
// and has macId 401 (the deletion test relies on that value). UDP devices also get a binParam. It
// returns whatever the registry add returns, which callers check for truth.
zarn_subdev_ref add(const char *mac, const char *mid, dev_type_t type, unsigned room = 0)
{
    zarn_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    snprintf(d.key, sizeof d.key, "%s", kDevKey);
    snprintf(d.name, sizeof d.name, "%s", "lamp");
    d.dev_type = type;
    d.roomId = room;
    d.macId = 401;
    d.f_register = SERVER_REGISTERED;
    if (type == DEV_TYPE_UDP)
        d.binParam = R"({"base64Param":"AQI="})";
    return product_add_subdev_to_host(&d);
}

// Returns the commands waiting in the binCmd retry list for one device, or an empty vector when
// the device has none, so an expected {} means "nothing sent".
std::vector<std::string> queued(const char *mac)
{
    for (const bincmd_retry_view_t &v : bincmd_retry_list_snapshot())
        if (v.mac == mac)
            return v.cmds;
    return {};
}

// Parses the inner message, fails the test if it is not JSON, and returns the code of
// event_dispatch_handle; the parsed message is freed when the call returns.
int dispatch(const std::string &topic, const std::string &inner)
{
    zarn_json_ptr msg(cJSON_Parse(inner.c_str()));
    EXPECT_TRUE(msg) << inner;
    return event_dispatch_handle(topic.c_str(), msg.get());
}

// Builds the binCmd text a LAN device is expected to receive. Removals (operType 2) carry no opt
// or p, while other settings carry Pow with the given value. For example, scene_setting(5 * 65536
// + 1, 1, 5, 1) gives
// {"t":"binCmd","opt":["Pow"],"p":[1],"sceneId":327681,"operType":1,"roomId":5}.
std::string scene_setting(int scene, int oper, unsigned room, int pow = -1)
{
    const std::string head = oper == 2 ? R"({"t":"binCmd",)" : R"({"t":"binCmd","opt":["Pow"],"p":[)" +
                                                                  std::to_string(pow) + "],";
    return head + R"("sceneId":)" + std::to_string(scene) + R"(,"operType":)" + std::to_string(oper) +
           R"(,"roomId":)" + std::to_string(room) + "}";
}

class Rooms : public EventLoopSuite<record_handler> {
protected:
    // Each test runs at INFO; the guard puts the previous level back when the test ends.
    LevelGuard level_{ZARN_LOG_INFO};

    void SetUp() override
    {
        // Every test starts from an empty registry. The random key is stored because the
        // publications are decrypted with it. The rooms, the retry list, the timers and the scenes
        // are cleared as well.
        fresh_registry(kHostId);
        ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey), 0);
        product_set_rooms(nullptr, 0);
        bincmd_retry_reset_for_test();
        timer_app_reset_for_test();
        zarn_scene_reset_for_test();
        // The LAN plugin is installed for model 30001, and the model table gives each model used
        // here its type value. The refresh must succeed before devices are added, so that their
        // kinds are known.
        install_plugin(zarn_path("/data/taldero/data/lib/"), ZARN_LANSUB_PLUGIN, "30001");
        root_.write("/data/taldero/data/mid_config.json",
                    R"({"30001":{"type_value":3},"6036":{"type_value":1},"8001":{"type_value":4},)"
                    R"("6601":{"type_value":6}})");
        ASSERT_EQ(zarn_mid_config_refresh(), 0);
        // Discards events posted during setup, so that each test's first take returns only its own
        // events.
        take_recorded_texts();
    }
    void TearDown() override
    {
        // The same resets as SetUp, so retry entries, timers and devices do not outlive the test.
        bincmd_retry_reset_for_test();
        timer_app_reset_for_test();
        product_registry_reset_for_test();
    }

    zarn_test::TempRoot root_;
};

} // namespace

// ---- room change ----

TEST_F(Rooms, ALanDeviceSwapsItsDefaultRoomScenesInOrder)
{
    // Each room owns two default scenes, numbered room * 65536 + 1 and + 2 (room 3 gives 196609
    // and 196610). A move removes the old room's two scenes (operType 2) and then sets the new
    // room's two, the first with Pow 1 and the second with Pow 0. Room 0 has no scenes to remove
    // or set, and a move to the current room sends nothing.
    struct Case {
        const char *what;
        unsigned from, to;
        std::vector<std::string> sent;
    } cases[] = {
        {"room 3 to room 5", 3, 5,
         {scene_setting(3 * 65536 + 1, 2, 5), scene_setting(3 * 65536 + 2, 2, 5), scene_setting(5 * 65536 + 1, 1, 5, 1),
          scene_setting(5 * 65536 + 2, 1, 5, 0)}},
        {"room 0 to room 5: sets only", 0, 5, {scene_setting(5 * 65536 + 1, 1, 5, 1), scene_setting(5 * 65536 + 2, 1, 5, 0)}},
        {"room 3 to room 0: removals only", 3, 0, {scene_setting(3 * 65536 + 1, 2, 0), scene_setting(3 * 65536 + 2, 2, 0)}},
        {"the room it is in", 5, 5, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty registry and retry list, so queued() shows only that
        // case's commands.
        product_registry_reset_for_test();
        bincmd_retry_reset_for_test();
        zarn_subdev_ref dev = add(kLan, "30001", DEV_TYPE_UDP, c.from);
        ASSERT_TRUE(dev);
        // A "room/set" on the event layer returns 1 when the move is taken.
        EXPECT_EQ(dispatch("room/set/" + std::string(kLan),
                           R"({"subMac":")" + std::string(kLan) + R"(","roomid":)" + std::to_string(c.to) + "}"),
                  1);
        EXPECT_EQ(product_subdev_fields(dev).roomId, c.to);
        EXPECT_EQ(queued(kLan), c.sent);
        // "room/set" republishes the record, also when nothing moved.
        EXPECT_EQ(take_recorded_texts(), std::vector<std::string>{"4121 dev:" + std::string(kLan)});
    }
}

TEST_F(Rooms, OtherKindsAndRefusedMoves)
{
    // kMulti is registered at its full 14 characters, so its 12-character prefix names a record
    // only in part and that move is refused below.
    add(kMesh, "8001", DEV_TYPE_FASTCON, 1);
    add(kCan, "6036", DEV_TYPE_CAN, 1);
    add(kMulti, "30001", DEV_TYPE_UDP, 1);
    LogCapture log;
    zarn_json_ptr mesh(cJSON_Parse(R"({"subMac":"fa0000000001","roomid":4})"));
    // With a null topic the mesh device is handed to the mesh component and the call returns 0.
    // The later event check shows that no record was republished for it.
    EXPECT_EQ(env_device_room_set_handle(mesh.get(), nullptr), 0);
    // Handed to the mesh component with the device's model and the new room.
    EXPECT_TRUE(log.contains("[FASTCON]fastcon room set submac: fa0000000001 sub_mid: 8001 roomid: 4")) << log.text();
    zarn_json_ptr can(cJSON_Parse(R"({"subMac":"ca0000000001","roomid":4})"));
    // A CAN device has no scenes to move: only its stored room changes, to 4.
    EXPECT_EQ(env_device_room_set_handle(can.get(), "/notice/x"), 0);
    EXPECT_EQ(product_subdev_fields(product_get_subdev_form_host(kCan)).roomId, 4u);
    EXPECT_EQ(take_recorded_texts(), std::vector<std::string>{"4121 dev:" + std::string(kCan)}); // no topic: none for the mesh

    // Each refused move returns -1 with its own warning. Rooms from 65536 up are refused like
    // negative ones, so the room always fits the room * 65536 scene numbering.
    struct Case {
        const char *what;
        std::string payload;
        const char *warning;
    } cases[] = {
        {"no roomid", R"({"subMac":"ca0000000001"})", "json_sub or json_roomid  is null!"},
        {"unknown device", R"({"subMac":"0a0b0c0d0e0f","roomid":2})", "0a0b0c0d0e0f sub device is not exist!"},
        {"12 characters of a 14-character record", R"({"subMac":"ab0000000001","roomid":2})",
         "ab0000000001 isn't pair compelete with ab0000000001aa!"},
        {"a room number no scene can carry", R"({"subMac":"ca0000000001","roomid":65536})",
         "ca0000000001 roomid is not a room number!"},
        {"a negative room", R"({"subMac":"ca0000000001","roomid":-1})", "roomid is not a room number!"},
    };
    for (const Case &c : cases) {
        log.clear();
        zarn_json_ptr p(cJSON_Parse(c.payload.c_str()));
        EXPECT_EQ(env_device_room_set_handle(p.get(), "room/set/x"), -1) << c.what;
        EXPECT_TRUE(log.contains(c.warning)) << c.what << "\n" << log.text();
    }
    // A null payload is refused with -1 before anything is read.
    EXPECT_EQ(env_device_room_set_handle(nullptr, nullptr), -1);
    // Nothing was republished and no command was queued, so the refused moves changed no state
    // that other parts can see.
    EXPECT_TRUE(take_recorded_texts().empty());
    EXPECT_TRUE(bincmd_retry_list_snapshot().empty());
}

// ---- scene setting ----

TEST_F(Rooms, SceneSettingOnALanDevice)
{
    // The LAN device sits in room 2, which the scene command must carry; the CAN device has no
    // room.
    add(kLan, "30001", DEV_TYPE_UDP, 2);
    add(kCan, "6036", DEV_TYPE_CAN);
    const std::string host = kHostId;
    LogCapture log;
    // Without a request id: the setting's result.
    EXPECT_EQ(env_scene_set_handle(zarn_json_ptr(cJSON_Parse((R"({"mac":")" + host +
                                                              R"(","subMac":"a1b2c3d4e5f6","type":1,)"
                                                              R"("cmd":"{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}",)"
                                                              R"("subSceneID":77})")
                                                                 .c_str()))
                                       .get()),
              0);
    // The members of the cmd string come first, followed by sceneId (from subSceneID), operType 1
    // (from type) and roomId 2 (from the device's room).
    EXPECT_EQ(queued(kLan), std::vector<std::string>{R"({"t":"binCmd","opt":["Pow"],"p":[1],"sceneId":77,"operType":1,"roomId":2})"});

    // A setting that fails with a request id is answered "r" 500 on "scene/resp"; the device's
    // command buffer is left alone.
    product_subdev_with(product_get_subdev_form_host(kLan), [](zarn_subdev_list_t &d) { d.binCmd = "in flight"; });
    log.clear();
    EXPECT_EQ(env_scene_set_handle(zarn_json_ptr(cJSON_Parse((R"({"mac":")" + host +
                                                              R"(","subMac":"a1b2c3d4e5f6","type":1,"cmd":"not json",)"
                                                              R"("subSceneID":78,"reqId":"q-1"})")
                                                                 .c_str()))
                                       .get()),
              -1);
    // The answer is found by decrypting the publish log line with the host random key.
    std::optional<Published> rsp = published_on(log.text(), "scene/resp", kRandomKey);
    ASSERT_TRUE(rsp) << log.text();
    EXPECT_NE(rsp->inner.find(R"("plaintext":{"reqId":"q-1","r":500})"), std::string::npos) << rsp->inner;
    EXPECT_EQ(field(product_get_subdev_form_host(kLan), &zarn_subdev_list_t::binCmd), "in flight");

    // A non-LAN target is ignored with 0 rather than refused. No case is answered on "scene/resp",
    // not even -1e19, which carries a reqId. This shows the missing-member check fails before any
    // answer is built.
    struct Case {
        const char *what;
        std::string payload;
        int rc;
        const char *line;
    } cases[] = {
        {"not a LAN device", R"({"mac":")" + host + R"(","subMac":"ca0000000001","type":1,"cmd":"{}","subSceneID":1})",
         0, "the target device isn't UDP,ignore!"},
        {"another host", R"({"mac":"0000000000000000","subMac":"a1b2c3d4e5f6","type":1,"cmd":"{}","subSceneID":1})",
         -1, "mac isn't this host:0000000000000000!"},
        {"unknown device", R"({"mac":")" + host + R"(","subMac":"0a0b0c0d0e0f","type":1,"cmd":"{}","subSceneID":1})",
         -1, "the target device [0a0b0c0d0e0f] isn't exit!"},
        {"no scene", R"({"mac":")" + host + R"(","subMac":"a1b2c3d4e5f6","type":1,"cmd":"{}"})", -1,
         "mac_json or subMac_json or type_json or cmd_json  or sceneId_json is null!"},
        // A scene number no scene id can hold is no scene number (never the nearest id).
        {"a scene past an int",
         R"({"mac":")" + host + R"(","subMac":"a1b2c3d4e5f6","type":1,"cmd":"{}","subSceneID":4294967297})", -1,
         "mac_json or subMac_json or type_json or cmd_json  or sceneId_json is null!"},
        {"a scene of -1e19",
         R"({"mac":")" + host + R"(","subMac":"a1b2c3d4e5f6","type":1,"cmd":"{}","subSceneID":-1e19,"reqId":"q-2"})",
         -1, "mac_json or subMac_json or type_json or cmd_json  or sceneId_json is null!"},
    };
    // Cleared so that the final check shows that none of the cases queued a command.
    bincmd_retry_reset_for_test();
    for (const Case &c : cases) {
        log.clear();
        EXPECT_EQ(env_scene_set_handle(zarn_json_ptr(cJSON_Parse(c.payload.c_str())).get()), c.rc) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
        EXPECT_FALSE(published_on(log.text(), "scene/resp", kRandomKey)) << c.what;
    }
    EXPECT_TRUE(queued(kLan).empty());
}

// ---- notices ----

TEST_F(Rooms, NoticesMoveAndDeleteDevices)
{
    // Two room rows: index 0 is room id 700 with short number 3 ("hall"), and index 1 is 701 with
    // short number 5 ("kitchen"). Notices give the long id; the device keeps the short number.
    ASSERT_EQ(product_set_room(0, 700, 3, "hall"), 0);
    ASSERT_EQ(product_set_room(1, 701, 5, "kitchen"), 0);
    add(kLan, "30001", DEV_TYPE_UDP, 3);
    add(kMesh, "8001", DEV_TYPE_FASTCON, 3);
    add(kCentral, "6601", DEV_TYPE_CENTCTRL, 3);
    // A timer on the central controller, so that deleting the controller below is seen to empty
    // the timer list.
    ASSERT_EQ(timer_node_Add(&timer_app_list, timer_node_create(1, EVERYDAY, 7, 0, 1, R"({"opt":["Sw1"],"p":[1]})"),
                             kCentral, 1, 5),
              0);
    // All notices go to one topic. The device acted on is the one named in the detail, so the same
    // topic serves the mesh and central devices too.
    const std::string topic = "/notice/" + std::string(kLan);
    LogCapture log;

    // Moved into the room it is in (the stored room is the short one): refused.
    EXPECT_EQ(dispatch(topic, R"({"type":0,"action":0,"detail":{"detail":{"mac":"a1b2c3d4e5f6","roomId":3}}})"), -1);
    // Refused because 3, the short number the device already stores, is compared directly with the
    // notice's roomId.
    EXPECT_TRUE(log.contains("a1b2c3d4e5f6 dev roomid is equal -->3")) << log.text();
    // Moved to room id 701: its short number 5 is stored and the scenes follow.
    EXPECT_EQ(dispatch(topic, R"({"type":0,"action":0,"detail":{"detail":{"mac":"a1b2c3d4e5f6","roomId":701}}})"), 1);
    EXPECT_EQ(product_subdev_fields(product_get_subdev_form_host(kLan)).roomId, 5u);
    // Four commands: room 3's two scenes are removed and room 5's two are set, the same order as a
    // "room/set" move.
    EXPECT_EQ(queued(kLan).size(), 4u);
    EXPECT_EQ(take_recorded_texts(), std::vector<std::string>{"4121 dev:" + std::string(kLan)});

    // Deleted: a mesh device leaves the registry and the mesh component, its record is cleared.
    log.clear();
    EXPECT_EQ(dispatch(topic, R"({"type":0,"action":1,"detail":{"mac":"fa0000000001"}})"), 1);
    EXPECT_FALSE(product_get_subdev_form_host(kMesh));
    EXPECT_TRUE(log.contains("[FASTCON]recive device applet delete event: fa0000000001")) << log.text();
    // Its timers are emptied first: the timer list (the controller's timer) is posted again.
    std::vector<std::string> ev = take_recorded_texts();
    ASSERT_EQ(ev.size(), 2u);
    // The first event is the timer list, posted as text (4115); the second is the cleared record
    // of the deleted mesh device (4122).
    EXPECT_EQ(ev[0].rfind("4115 text:", 0), 0u) << ev[0];
    EXPECT_EQ(ev[1], "4122 text:" + std::string(kMesh));

    // A LAN device and a central controller stay, released, and are told to reset; their
    // timers go, and the timer list is posted.
    bincmd_retry_reset_for_test();
    for (const char *id : {kLan, kCentral}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(dispatch(topic, std::string(R"({"type":0,"action":1,"detail":{"mac":")") + id + "\"}}"), 1);
        zarn_subdev_ref dev = product_get_subdev_form_host(id);
        ASSERT_TRUE(dev);
        EXPECT_EQ(product_subdev_fields(dev).f_register, SERVER_RELEASE);
        std::string name = "?";
        product_subdev_with(dev, [&name](zarn_subdev_list_t &d) { name = d.name; });
        EXPECT_EQ(name, "");
        // The LAN device's macId becomes 65535, while the central controller keeps the 401 that
        // add() gave it.
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::macId), id == kLan ? 65535 : 401);
        ev = take_recorded_texts();
        EXPECT_NE(std::find(ev.begin(), ev.end(), "4121 dev:" + std::string(id)), ev.end());
    }
    // Only the LAN device has a command in the retry list, and that command is the reset.
    EXPECT_EQ(queued(kLan).size(), 1u);
    EXPECT_NE(queued(kLan)[0].find("reset"), std::string::npos);
    // With the controller's timer gone, the stored list has no entries left.
    EXPECT_EQ(timer_app_list_get_Timedat(&timer_app_list).value_or(""), R"({"t":"Timedat","list":[]})");
}

TEST_F(Rooms, NoticesThatChangeNothing)
{
    add(kCan, "6036", DEV_TYPE_CAN, 1);
    // The return code separates a notice taken without effect (1) from one refused (-1). An empty
    // warning means only the code is checked.
    struct Case {
        const char *what;
        std::string inner;
        int rc;
        const char *warning; // "" none
    } cases[] = {
        {"the host's own deletion notice", R"({"mac":"02fc000000011234","sub":"","mid":"","plaintext":{}})", -1,
         "type_json or action_json or detail_json is null"},
        {"type not a number", R"({"type":"0","action":1,"detail":{"mac":"ca0000000001"}})", 1, ""},
        {"other action", R"({"type":0,"action":7,"detail":{}})", 1, ""},
        {"unknown device moved", R"({"type":0,"action":0,"detail":{"detail":{"mac":"0a0b0c0d0e0f","roomId":1}}})",
         -1, ""},
        {"moved without detail", R"({"type":0,"action":0,"detail":{}})", -1, "jdetail is null"},
        {"moved without room", R"({"type":0,"action":0,"detail":{"detail":{"mac":"ca0000000001"}}})", -1,
         "json_submac or json_roomid is null"},
        {"deleted without id", R"({"type":0,"action":1,"detail":{"mac":5}})", -1, "json_mac is null or type is error"},
        {"unknown device deleted", R"({"type":0,"action":1,"detail":{"mac":"0a0b0c0d0e0f"}})", 1, ""},
        {"rooms from an unreachable store", R"({"type":1,"action":0,"detail":{}})", 1, "redis_handle is null"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(dispatch("/notice/x", c.inner), c.rc) << c.what;
        if (c.warning[0] != '\0') {
            EXPECT_TRUE(log.contains(c.warning)) << c.what << "\n" << log.text();
        }
    }
    // After every case, the CAN device is still registered, in room 1, and no event was posted.
    EXPECT_TRUE(product_get_subdev_form_host(kCan));
    EXPECT_EQ(product_subdev_fields(product_get_subdev_form_host(kCan)).roomId, 1u);
    EXPECT_TRUE(take_recorded_texts().empty());
}

TEST_F(Rooms, DefaultSceneAndBroadcasts)
{
    // No default scene is set before the first call.
    EXPECT_EQ(scene_id_default_get(), -1);
    LogCapture log;
    // Earlier frames are discarded, so the count below covers only this activation.
    corvel_test::take_mesh_scene_frames();
    // 0x050001 equals 5 * 65536 + 1, a scene id in the room * 65536 + n form; it becomes the
    // default scene.
    EXPECT_EQ(host_default_scene_ctrl(0x050001), 0);
    EXPECT_EQ(scene_id_default_get(), 0x050001);
    // The mesh radio gets the scene activation three times.
    EXPECT_EQ(corvel_test::take_mesh_scene_frames(), 3u);
    // The default is cleared so that the broadcasts below run without one.
    scene_id_default_set(-1);
    // The two broadcast topics return different codes when taken, 1 and 0. The second one needs
    // its scene id inside "plaintext", or it returns -1.
    EXPECT_EQ(dispatch("scene/broadcast", R"({"subSceneID":5})"), 1);
    EXPECT_EQ(dispatch("/vexa2/scenebroadcast", R"({"plaintext":{"linksceneid":5}})"), 0);
    // Both reach the predicted-status push, which needs the store's reader (absent here).
    EXPECT_EQ(count_of(log.text(), "Couldn't open file -->/data/taldero/host.lua"), 2u);
    EXPECT_EQ(dispatch("/vexa2/scenebroadcast", R"({"linksceneid":5})"), -1);
    EXPECT_TRUE(log.contains("plaintext_json is null"));
}

// ---- switch-binding answers ----

TEST_F(Rooms, SwitchBindAnswersAreGatheredUntilTheLastElement)
{
    // The request (three elements, waiting for the answers) comes from the bridges' side.
    zarn_subdev_ref sender = add(kCan, "6036", DEV_TYPE_CAN);
    // Default request data carries neither the UDP link nor key level NONE, so the envelope
    // refusal checked in the next test does not apply here.
    request_data_t data;
    zarn_json_ptr req(cJSON_Parse(R"({"t":"switchBindPush","type":1,"requestId":"B1","isWaitReq":1,"config":[)"
                                  R"({"type":"bind","reqId":"e1","subMac":"ca0000000001"},)"
                                  R"({"type":"bind","reqId":"e2","subMac":"ca0000000001"},)"
                                  R"({"type":"unbind","reqId":"e3","subMac":"ca0000000001"}]})"));
    LogCapture log;
    // Each element is published on "scene/<type>/<subMac>": two binds and one unbind. isWaitReq 1
    // holds back the result until the answers come in.
    ASSERT_EQ(request_handle_switchBindPush(req.get(), &data, sender), 0);
    EXPECT_EQ(all_published_on(log.text(), "scene/bind/ca0000000001", kRandomKey).size(), 2u);
    EXPECT_EQ(all_published_on(log.text(), "scene/unbind/ca0000000001", kRandomKey).size(), 1u);
    EXPECT_FALSE(published_on(log.text(), "switchBindRes", kRandomKey)) << "waits for the answers";

    log.clear();
    // A malformed answer still returns 0. It is only logged and is not gathered.
    EXPECT_EQ(dispatch("scene/bind/resp", R"({"plaintext":{"reqId":"e2","r":200}})"), 0);
    EXPECT_EQ(dispatch("scene/bind/resp", R"({"plaintext":{"r":200}})"), 0);
    EXPECT_TRUE(log.contains("bindresp reqid_json is NULL"));
    EXPECT_EQ(dispatch("scene/unbind/resp", R"({"no":"plaintext"})"), 0);
    EXPECT_TRUE(log.contains("unbindresp plaintext_json is null"));
    // After e2 and e1 the result is still held back, because the last element, e3, has not
    // answered.
    EXPECT_EQ(dispatch("scene/bind/resp", R"({"plaintext":{"reqId":"e1","r":200}})"), 0);
    EXPECT_FALSE(published_on(log.text(), "switchBindRes", kRandomKey));
    // The answer of the last element, e3, completes the result. bindRes lists the answers in the
    // order they arrived, and e3's 500 is kept as it was sent.
    EXPECT_EQ(dispatch("scene/unbind/resp", R"({"plaintext":{"reqId":"e3","r":500}})"), 0);
    std::optional<Published> res = published_on(log.text(), "switchBindRes", kRandomKey);
    ASSERT_TRUE(res) << log.text();
    EXPECT_NE(res->inner.find(R"({"t":"switchBindRes","requestId":"B1","bindRes":[{"reqId":"e2","r":200},)"
                              R"({"reqId":"e1","r":200},{"reqId":"e3","r":500}]})"),
              std::string::npos)
        << res->inner;

    // A late answer starts a new array; the last element's answer first publishes it alone.
    log.clear();
    // Since e3 is the last element, its late answer publishes the new one-entry array at once.
    EXPECT_EQ(dispatch("scene/bind/resp", R"({"plaintext":{"reqId":"e3","r":200}})"), 0);
    res = published_on(log.text(), "switchBindRes", kRandomKey);
    ASSERT_TRUE(res);
    EXPECT_NE(res->inner.find(R"("bindRes":[{"reqId":"e3","r":200}])"), std::string::npos) << res->inner;
}

TEST_F(Rooms, SwitchBindRequestsWithoutWaiting)
{
    zarn_subdev_ref sender = add(kCan, "6036", DEV_TYPE_CAN);
    const std::string req = R"({"t":"switchBindPush","type":1,"requestId":"B2","isWaitReq":0,"config":[)"
                            R"({"type":"bind","reqId":"e1","subMac":"ca0000000001"},)"
                            R"({"type":"bind","reqId":"e2","subMac":"ca0000000002"}]})";
    // Without waiting, each element is answered 200 at once in the result. The second round reuses
    // B2 and is still accepted, because a repeated id is refused only for a waiting request (see
    // the first case below).
    for (int round = 0; round < 2; ++round) {
        LogCapture log;
        request_data_t data;
        ASSERT_EQ(request_handle_switchBindPush(zarn_json_ptr(cJSON_Parse(req.c_str())).get(), &data, sender), 0);
        EXPECT_TRUE(published_on(log.text(), "scene/bind/ca0000000001", kRandomKey));
        std::optional<Published> element = published_on(log.text(), "scene/bind/ca0000000002", kRandomKey);
        ASSERT_TRUE(element);
        // Each element is published alone, as its own object followed by a newline, with the host
        // as target.
        EXPECT_EQ(element->inner, R"({"type":"bind","reqId":"e2","subMac":"ca0000000002"})"
                                  "\n");
        EXPECT_EQ(element->tcid, kHostId);
        std::optional<Published> res = published_on(log.text(), "switchBindRes", kRandomKey);
        ASSERT_TRUE(res) << round;
        EXPECT_NE(res->inner.find(R"({"t":"switchBindRes","requestId":"B2","bindRes":[{"reqId":"e1","r":200},)"
                                  R"({"reqId":"e2","r":200}]})"),
                  std::string::npos)
            << res->inner;
    }
    // The same id while waiting is a repeat; malformed requests publish nothing.
    struct Case {
        const char *what;
        std::string req;
        const char *warning;
    } cases[] = {
        {"repeat", R"({"type":1,"requestId":"B2","isWaitReq":1,"config":[{"type":"bind","subMac":"x"}]})",
         "json_reqId is same"},
        {"no config", R"({"type":1,"requestId":"B3","isWaitReq":0})",
         "type  or config or json_reqId or  json_reqflag of switchbindpush is null"},
        {"empty config", R"({"type":1,"requestId":"B3","isWaitReq":0,"config":[]})", "json_config format is error"},
        {"element without type", R"({"type":1,"requestId":"B4","isWaitReq":1,"config":[{"subMac":"x"}]})",
         "type valuestring of switchbindpush is failed format"},
        {"a type that would change the topic",
         R"({"type":1,"requestId":"B5","isWaitReq":1,"config":[{"type":"bind/#","subMac":"x"}]})",
         "type valuestring of switchbindpush is failed format"},
        {"a device id that would change the topic",
         R"({"type":1,"requestId":"B6","isWaitReq":1,"config":[{"type":"bind","subMac":"a/b"}]})",
         "subMac of switchbindpush is failed format"},
    };
    // Without an envelope from the LAN nothing is bound.
    {
        LogCapture log;
        request_data_t data;
        // A UDP link with key level NONE marks a request that came from the LAN without an
        // envelope, so it is refused before any element is published.
        data.link = SOCKET_CONNECT_TYPE_UDP;
        data.key_level = AES_KEY_TYPE_NONE;
        EXPECT_EQ(request_handle_switchBindPush(zarn_json_ptr(cJSON_Parse(req.c_str())).get(), &data, sender), -1);
        EXPECT_TRUE(log.contains("switchBindPush without envelope from the LAN, refused"));
        EXPECT_FALSE(log.contains("publish package"));
    }
    // Each malformed request returns -1 before publishing anything. A type or subMac containing
    // '/' or '#' is refused, because it would change the topic it is published on.
    for (const Case &c : cases) {
        LogCapture log;
        request_data_t data;
        EXPECT_EQ(request_handle_switchBindPush(zarn_json_ptr(cJSON_Parse(c.req.c_str())).get(), &data, sender), -1)
            << c.what;
        EXPECT_TRUE(log.contains(c.warning)) << c.what << "\n" << log.text();
        EXPECT_FALSE(log.contains("publish package")) << c.what;
    }
}

TEST_F(Rooms, TheBindSubscriberPairUnwrapsItsOwnEnvelopes)
{
    zarn_subdev_ref sender = add(kCan, "6036", DEV_TYPE_CAN);
    request_data_t data;
    ASSERT_EQ(request_handle_switchBindPush(
                  zarn_json_ptr(cJSON_Parse(R"({"type":1,"requestId":"B9","isWaitReq":1,)"
                                            R"("config":[{"type":"bind","reqId":"e1","subMac":"ca0000000001"}]})"))
                      .get(),
                  &data, sender),
              0);
    // The same answer is sealed twice: once under the default key with the envelope's third
    // argument 1, and once under the host random key with 0. Both are meant to open.
    const std::string answer = R"({"mac":"x","plaintext":{"reqId":"e1","r":200}})";
    const std::string under_default = envelope("bridge", "", 1, seal(product_get_copy(product_get_default_key), answer));
    const std::string under_host = envelope("bridge", "", 0, seal(kRandomKey, answer));
    LogCapture log;
    // While the request waits, only bind answers are gathered.
    magic_unbind_resp(nullptr, const_cast<char *>(under_default.c_str()));
    EXPECT_FALSE(published_on(log.text(), "switchBindRes", kRandomKey));
    // Through the bind subscriber, the answer under the host key completes the one-element request
    // B9.
    magic_bind_resp(nullptr, const_cast<char *>(under_host.c_str()));
    std::optional<Published> res = published_on(log.text(), "switchBindRes", kRandomKey);
    ASSERT_TRUE(res) << log.text();
    EXPECT_NE(res->inner.find(R"("requestId":"B9","bindRes":[{"reqId":"e1","r":200}])"), std::string::npos);

    struct Case {
        const char *what;
        std::string message;
        const char *warning;
    } cases[] = {
        {"not JSON", "{", "evt_json is null"},
        {"no pack", R"({"i":0})", "pack_json is null"},
        {"no i", R"({"pack":"AAAA"})", "i_json is null"},
        {"a pack that does not open", envelope("b", "", 0, "AAAA"), "payload_json is null"},
        {"no plaintext", envelope("b", "", 0, seal(kRandomKey, R"({"mac":"x"})")), "plaintext_json is null"},
        {"no reqId", envelope("b", "", 0, seal(kRandomKey, R"({"plaintext":{"r":1}})")), "magic bind  reqid_json is NULL"},
    };
    // Each malformed message stops at the first step it fails: parsing, pack, i, decryption,
    // plaintext, then reqId. It logs that step and publishes nothing.
    for (const Case &c : cases) {
        log.clear();
        magic_bind_resp(nullptr, const_cast<char *>(c.message.c_str()));
        EXPECT_TRUE(log.contains(c.warning)) << c.what << "\n" << log.text();
        EXPECT_FALSE(log.contains("publish package")) << c.what;
    }
}

TEST_F(Rooms, ASceneResultQueuedForAnEntryBySendByName)
{
    // The mini program is a registered device with the id "miniApp".
    zarn_subdev_ref miniapp = add("miniApp", "1", DEV_TYPE_MINIPRO);
    ASSERT_TRUE(miniapp);
    // Requests queued so far are drained, so the next drain shows only this call's request.
    drain_requests();
    // The arguments 1001, 0, 200 and 7 become sceneid, oper, res and fastconId in the text stored
    // on the device; requestId stays empty.
    EXPECT_EQ(host_publish_scene_set_rsp(miniapp, 1001, 0, 200, 7), 0);
    EXPECT_EQ(product_subdev_get_data(miniapp),
              R"({"t":"sceneSingleSetRes","oper":0,"sceneid":1001,"res":200,"fastconId":7,"requestId":""})");
    // The full JSON text stays on the device record. The queued request carries only its name,
    // over UDP, with the mini program's id as context.
    const std::vector<request_type_t> queued_requests = drain_requests();
    ASSERT_EQ(queued_requests.size(), 1u);
    EXPECT_EQ(queued_requests[0].data, "sceneSingleSetRes");
    EXPECT_EQ(queued_requests[0].sockinfo.type, SOCKET_CONNECT_TYPE_UDP);
    EXPECT_EQ(ctx_id(queued_requests[0]), "miniApp");
    // A null device returns -1 and queues nothing.
    EXPECT_EQ(host_publish_scene_set_rsp(nullptr, 1, 0, 200, 7), -1);
}

TEST_F(Rooms, ActivationPushGoesToTheMiniProgram)
{
    EXPECT_EQ(miniApp_activation_res_push(1), -1); // no mini program yet
    zarn_subdev_ref miniapp = add("miniApp", "1", DEV_TYPE_MINIPRO);
    ASSERT_TRUE(miniapp);
    // 0 is pushed as r 500 and 1 as r 200; each push replaces the text stored on the mini program.
    EXPECT_EQ(miniApp_activation_res_push(0), 0);
    EXPECT_EQ(product_subdev_get_data(miniapp), R"({"t":"activationPush","r":500})");
    EXPECT_EQ(miniApp_activation_res_push(1), 0);
    EXPECT_EQ(product_subdev_get_data(miniapp), R"({"t":"activationPush","r":200})");
    // These calls run at the end so that state left by the pushes does not reach later tests.
    checkRes_send_retry_cansle();
    zarn_miniapp_reset_for_test();
}

// ---- the app service's persistence topics ----

TEST_F(Rooms, RoomListsReplaceTheTable)
{
    // Ids that no room id can be count as missing too.
    std::string list = R"({"t":"roomList","roomList":[{"id":1,"name":"no sId"},{"id":-1,"sId":1,"name":"neg"},)"
                       R"({"id":2,"sId":4294967296,"name":"wide"},{"id":1e999,"sId":1,"name":"inf"})";
    // Four bad elements are followed by 205 good ones, ids 100 to 304 with short numbers 1 to 205.
    for (int i = 0; i < 205; ++i)
        list += R"(,{"id":)" + std::to_string(100 + i) + R"(,"sId":)" + std::to_string(i + 1) + R"(,"name":"room)" +
                std::to_string(i) + "\"}";
    list += "]}";
    const std::string topic = "roomInfoHttp/" + std::string(kHostId);
    LogCapture log;
    EXPECT_EQ(env_type_0_handle(zarn_json_ptr(cJSON_Parse(list.c_str())).get(), "", topic.c_str()), 0);
    // Four elements are skipped with a warning: one has no sId, one has a negative id, one has an
    // sId past 32 bits, and one has an id that parses to infinity.
    EXPECT_EQ(count_of(log.text(), "jid or jsId or jname is NULL "), 4u);
    dev_roomlist_t room{};
    ASSERT_EQ(product_get_room(0, &room), 0);
    // Index 0 holds the first good element, because the bad ones take no row.
    EXPECT_EQ(room.id, 100u); // the element without sId was skipped
    ASSERT_EQ(product_get_room(199, &room), 0);
    EXPECT_STREQ(room.name, "room199");
    // Index 199 holds room199 (id 299), while 304, the 205th good element, has no short number and
    // gives UINT_MAX.
    EXPECT_EQ(roomId_to_sId(304), UINT_MAX); // the 205th never stored
    EXPECT_TRUE(log.contains("id:100,sId:1,name:room0\n \n"));

    // A long name keeps 127 characters.
    const std::string long_name(200, 'n');
    EXPECT_EQ(env_type_0_handle(zarn_json_ptr(cJSON_Parse((R"({"t":"roomList","roomList":[{"id":1,"sId":2,"name":")" +
                                                            long_name + "\"}]}")
                                                               .c_str()))
                                    .get(),
                                "", topic.c_str()),
              0);
    ASSERT_EQ(product_get_room(0, &room), 0);
    // The name is cut to 127 characters, and the list replaced the table, so index 0 now holds
    // this room.
    EXPECT_EQ(std::string(room.name), long_name.substr(0, 127));

    // "roomList" not an array: the table is left empty.
    log.clear();
    // A roomList that is not an array returns -1 and still leaves the table empty, as index 0's
    // empty name shows.
    EXPECT_EQ(env_type_0_handle(zarn_json_ptr(cJSON_Parse(R"({"t":"roomList","roomList":{}})")).get(), "",
                                topic.c_str()),
              -1);
    EXPECT_TRUE(log.contains("jinfolist is null "));
    ASSERT_EQ(product_get_room(0, &room), 0);
    EXPECT_STREQ(room.name, "");
    // A wrong t and a null message are each refused with -1 and their own warning.
    EXPECT_EQ(env_type_0_handle(zarn_json_ptr(cJSON_Parse(R"({"t":"other"})")).get(), "", topic.c_str()), -1);
    EXPECT_TRUE(log.contains("t isn't roomList!"));
    EXPECT_EQ(env_type_0_handle(nullptr, "", topic.c_str()), -1);
    EXPECT_TRUE(log.contains("parameters illegal!"));

    // The app service's requests go to their modules and are accepted.
    for (const char *t : {"checkDevHttp", "syncPersistentHttp", "activationHttp"})
        EXPECT_EQ(env_type_0_handle(zarn_json_ptr(cJSON_Parse("{}")).get(), "", t), 0) << t;
    // Each of the three topics returns 0 even for an empty request; the warning shows which module
    // read it.
    EXPECT_TRUE(log.contains("devChk_json is null!")) << "the device check reads its request";
    EXPECT_TRUE(log.contains("t_json is NULL!")) << "the activation reads its request";
    EXPECT_TRUE(log.contains("t_json or oper_json is NULL!")) << "the persistent sync reads its request";
}

TEST_F(Rooms, RetainedTimerListFillsAnEmptyStoreOnce)
{
    // Only the CAN device and the central controller exist; timers naming 0a0b0c0d0e0f cannot be
    // added.
    add(kCan, "6036", DEV_TYPE_CAN);
    add(kCentral, "6601", DEV_TYPE_CENTCTRL);
    const std::string list = std::string(R"({"mac":")") + kHostId + R"(","sub":"","plaintext":{"t":"Timedat","list":[)"
                             R"({"mac":"ca0000000001","timeid":1,"action":{"opt":["Pow"],"p":[1]},"mday":127,"hour":7,"min":0,"enable":1},)"
                             R"({"mac":"0a0b0c0d0e0f","timeid":2,"action":{},"mday":1,"hour":7,"min":0,"enable":1},)"
                             R"({"mac":"ca0000000001","timeid":3,"action":{},"mday":1,"hour":7},)"
                             R"({"mac":"cc0000000001","timeid":4,"action":{"opt":["Sw2"],"p":[0]},"mday":0,"hour":8,"min":30,"enable":0},)"
                             // Members outside their range count as missing.
                             R"({"mac":"ca0000000001","timeid":5,"action":{},"mday":1,"hour":24,"min":0,"enable":1},)"
                             R"({"mac":"ca0000000001","timeid":6,"action":{},"mday":1,"hour":7,"min":60,"enable":1},)"
                             R"({"mac":"ca0000000001","timeid":7,"action":{},"mday":1,"hour":7,"min":0,"enable":2},)"
                             R"({"mac":"ca0000000001","timeid":1e10,"action":{},"mday":1,"hour":7,"min":0,"enable":1}]}})";
    const std::string topic = "TimerInfo/" + std::string(kHostId);
    LogCapture log;
    // The dispatch returns 0 although six of the eight entries are skipped. One names an unknown
    // device. Five lack a member or hold one outside its range: no min or enable, hour 24, min 60,
    // enable 2, and timeid 1e10.
    EXPECT_EQ(dispatch(topic, list), 0);
    EXPECT_TRUE(log.contains("the target devicer isn't exist,can not add the timer"));
    EXPECT_EQ(corvel_test::count_of(log.text(), "mac or timeid or action or mday or hour or min or enable is NULL "), 5u);
    const std::string stored = timer_app_list_get_Timedat(&timer_app_list).value_or("");
    // Only timers 1 and 4 are stored, in list order, with their members as they arrived.
    EXPECT_EQ(stored, R"({"t":"Timedat","list":[{"mac":"ca0000000001","timeid":1,"action":{"opt":["Pow"],"p":[1]},)"
                      R"("mday":127,"hour":7,"min":0,"enable":1},{"mac":"cc0000000001","timeid":4,)"
                      R"("action":{"opt":["Sw2"],"p":[0]},"mday":0,"hour":8,"min":30,"enable":0}]})");
    // The host's own republication is not added twice.
    log.clear();
    // The store already holds timers, so a second delivery of the same list is ignored as a whole.
    EXPECT_EQ(dispatch(topic, list), 0);
    EXPECT_TRUE(log.contains("timer_app_list node size is not equal to 0,ignore"));
    EXPECT_EQ(timer_app_list_get_Timedat(&timer_app_list).value_or(""), stored);

    timer_app_reset_for_test();
    // After the reset, a list that is not an array, a different t, or no t is refused with -1,
    // while an empty array is accepted.
    EXPECT_EQ(env_timeinfo_handle(zarn_json_ptr(cJSON_Parse(R"({"t":"Timedat","list":{}})")).get(), "", ""), -1);
    EXPECT_EQ(env_timeinfo_handle(zarn_json_ptr(cJSON_Parse(R"({"t":"other"})")).get(), "", ""), -1);
    EXPECT_EQ(env_timeinfo_handle(zarn_json_ptr(cJSON_Parse(R"({"list":[]})")).get(), "", ""), -1);
    EXPECT_EQ(env_timeinfo_handle(zarn_json_ptr(cJSON_Parse(R"({"t":"Timedat","list":[]})")).get(), "", ""), 0);
    // Without a mac member the message is refused before its plaintext is read.
    EXPECT_EQ(dispatch(topic, R"({"plaintext":{},"sub":""})"), -1);
    EXPECT_TRUE(log.contains("plaintext_json or mac_json or sub_json is null"));
}

TEST_F(Rooms, InstallerSettings)
{
    const std::string full = R"({"plaintext":{"t":"appInfo","cloudBackup":{"cloud_backup_sw":1,"cloud_backup_time":"x"},)"
                             R"("restart":{"restart_timer_sw":1,"restart_timer_info":{"restart_month":3,"restart_day":9,)"
                             R"("restart_hour":4,"restart_min":30,"restart_interval":7}}}})";
    // A complete message sets both switches and all five schedule values.
    EXPECT_EQ(dispatch("/appInsInfo", full), 0);
    EXPECT_EQ(product_get_cloud_backup_sw(), 1);
    EXPECT_EQ(product_get_restart_sw(), 1);
    EXPECT_EQ(product_get_restart_time_info("month"), 3);
    EXPECT_EQ(product_get_restart_time_info("day"), 9);
    EXPECT_EQ(product_get_restart_time_info("hour"), 4);
    EXPECT_EQ(product_get_restart_time_info("minutes"), 30);
    EXPECT_EQ(product_get_restart_interval(), 7);
    {
        // Switches that are neither 0 nor 1 are left as they are.
        LogCapture log;
        // Values other than 0 or 1 are logged and left out. The message returns -1, and both
        // switches keep their earlier value 1.
        EXPECT_EQ(dispatch("/appInsInfo", R"({"plaintext":{"t":"appInfo","cloudBackup":{"cloud_backup_sw":2},)"
                                          R"("restart":{"restart_timer_sw":1e10}}})"),
                  -1);
        EXPECT_TRUE(log.contains("cloud_backup_sw: 2 is no switch, left out")) << log.text();
        EXPECT_TRUE(log.contains("restart_timer_sw: 10000000000 is no switch, left out")) << log.text();
        EXPECT_EQ(product_get_cloud_backup_sw(), 1);
        EXPECT_EQ(product_get_restart_sw(), 1);
    }

    const char *restart_missing =
        "json_restart_month or json_restart_day or json_restart_hour or json_restart_min or json_restart_interval is null";
    // Builds a message with a schedule only: no backup switch and no restart switch, so just the
    // five values are tested.
    auto schedule = [](const char *month, const char *day, const char *hour, const char *min, const char *interval) {
        return std::string(R"({"plaintext":{"t":"appInfo","cloudBackup":{},"restart":{"restart_timer_info":{)") +
               R"("restart_month":)" + month + R"(,"restart_day":)" + day + R"(,"restart_hour":)" + hour +
               R"(,"restart_min":)" + min + R"(,"restart_interval":)" + interval + "}}}}";
    };
    struct Case {
        const char *what;
        std::string inner;
        const char *warning;
    } cases[] = {
        {"no restart: the backup switch is still set", R"({"plaintext":{"t":"appInfo","cloudBackup":{"cloud_backup_sw":0}}})",
         "jrestart is null "},
        {"no restart time", R"({"plaintext":{"t":"appInfo","cloudBackup":{},"restart":{"restart_timer_sw":0}}})",
         "json_restart_timer_info is null"},
        {"a restart member missing",
         R"({"plaintext":{"t":"appInfo","cloudBackup":{},"restart":{"restart_timer_info":{"restart_month":1}}}})",
         restart_missing},
        // A schedule value outside its range counts as missing.
        {"month 13", schedule("13", "9", "4", "30", "7"), restart_missing},
        {"hour 24", schedule("1", "9", "24", "30", "7"), restart_missing},
        {"every 0 days", schedule("1", "9", "4", "30", "0"), restart_missing},
        {"a minute past an int", schedule("1", "9", "4", "4294967326", "7"), restart_missing},
        {"no backup", R"({"plaintext":{"t":"appInfo"}})", "jcloudBackup is null "},
        {"another type", R"({"plaintext":{"t":"x"}})", "t isn't appInfo!"},
        {"no type", R"({"plaintext":{}})", "jt is null!"},
        {"no plaintext", R"({})", "plaintext_json is null!"},
    };
    // Every case returns -1. Switches that come before the failing part are still applied: the
    // first case sets the backup switch to 0 and the second sets the restart switch to 0, as the
    // checks after the loop show.
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(dispatch("/appInsInfo", c.inner), -1) << c.what;
        EXPECT_TRUE(log.contains(c.warning)) << c.what << "\n" << log.text();
    }
    EXPECT_EQ(product_get_cloud_backup_sw(), 0);
    EXPECT_EQ(product_get_restart_sw(), 0);
    // Kept by the refused messages, every part of the schedule.
    EXPECT_EQ(product_get_restart_time_info("month"), 3);
    EXPECT_EQ(product_get_restart_time_info("day"), 9);
    EXPECT_EQ(product_get_restart_time_info("hour"), 4);
    EXPECT_EQ(product_get_restart_time_info("minutes"), 30);
    EXPECT_EQ(product_get_restart_interval(), 7);
}

TEST_F(Rooms, StoredEventsGoBackToTheirChildOnce)
{
    // The child, a lock, is stored under the CAN parent; stored events are restored into the
    // child's own event list.
    zarn_subdev_ref parent = add(kCan, "6036", DEV_TYPE_CAN);
    zarn_subdev_list_t child;
    snprintf(child.mac, sizeof child.mac, "%s", "lock00000001");
    snprintf(child.mid, sizeof child.mid, "%s", "2002");
    zarn_subdev_ref stored = product_add_subsubdev_to_host(parent.get(), &child);
    ASSERT_TRUE(stored);
    // Reads the child's event count while holding the record through product_subdev_with.
    auto count = [&stored] {
        int n = 0;
        product_subdev_with(stored, [&n](zarn_subdev_list_t &r) { n = getTheQueMsgNodeNumInList(r.event_list.get()); });
        return n;
    };
    const std::string topic = "store4massage/event/lock00000001";
    const std::string events_msg =
        R"({"mac":"ca0000000001","sub":"lock00000001","plaintext":["{\"e\":1}","{\"e\":2}"]})";
    LogCapture log;
    // The two events are added to the child's list and nothing is published.
    EXPECT_EQ(dispatch(topic, events_msg), 0);
    EXPECT_EQ(count(), 2);
    EXPECT_FALSE(log.contains("publish package")) << "restored, not published again";
    // A second delivery of the same message is ignored as a duplicate, so the count stays at 2.
    EXPECT_EQ(dispatch(topic, events_msg), 0);
    EXPECT_TRUE(log.contains("ignore [store4massage] duplicate subscriptions"));
    EXPECT_EQ(count(), 2);

    struct Case {
        const char *what;
        const char *mac, *sub, *plaintext;
        const char *warning;
    } cases[] = {
        {"unknown parent", "0a0b0c0d0e0f", "lock00000001", "[]", "the parent device [0a0b0c0d0e0f] isn't exist"},
        {"not a list", "ca0000000001", "lock00000001", "{}", "the event json package type is not cjson_array!"},
        {"unknown child", "ca0000000001", "lock00000009", "[]", "Under ca0000000001, lock00000009 is not exist"},
    };
    // These cases call the handler directly with the parsed plaintext, the parent and the child.
    // Each is refused with -1 and its warning.
    for (const Case &c : cases) {
        log.clear();
        EXPECT_EQ(env_store4massage_handle(zarn_json_ptr(cJSON_Parse(c.plaintext)).get(), c.mac, c.sub), -1) << c.what;
        EXPECT_TRUE(log.contains(c.warning)) << c.what << "\n" << log.text();
    }
}

TEST_F(Rooms, OtherAppServiceRows)
{
    LogCapture log;
    // Any soUpdate body is taken with 1 and answered r 200, under the default key rather than the
    // host key.
    EXPECT_EQ(dispatch("soUpdate", R"({"anything":1})"), 1);
    std::optional<Published> res = published_on(log.text(), "soUpdateRes", product_get_copy(product_get_default_key));
    ASSERT_TRUE(res) << log.text();
    EXPECT_NE(res->inner.find(R"("plaintext":{"r":200})"), std::string::npos) << res->inner;
    // A restore order is recorded and started on "/key"; one that lacks members is refused.
    log.clear();
    // The fileId is recorded, and a key request for "webRestore" is published under the host key.
    EXPECT_EQ(dispatch("restore/cloud/touch", R"({"plaintext":{"fileId":9,"hostMac":"02fc000000015678","env":"pro"}})"), 0);
    EXPECT_EQ(get_restore_file_id(), 9);
    std::optional<Published> key = published_on(log.text(), "/key", kRandomKey);
    ASSERT_TRUE(key) << log.text();
    EXPECT_NE(key->inner.find(R"({"cols":["key"],"dat":["webRestore"]})"), std::string::npos) << key->inner;
    log.clear();
    // A restore order without fileId, hostMac and env is refused, and no key request is published;
    // an empty message is refused too.
    EXPECT_EQ(dispatch("restore/cloud/touch", R"({"plaintext":{"id":1}})"), -1);
    EXPECT_TRUE(log.contains("json_id or json_mac or json_env is null"));
    EXPECT_FALSE(published_on(log.text(), "/key", kRandomKey));
    EXPECT_EQ(dispatch("restore/cloud/touch", R"({})"), -1);
    // The host run information is answered on "host/info/resp".
    log.clear();
    // The answer lists the run-information columns, starting with devMap.
    EXPECT_EQ(dispatch("host/info/request", R"({})"), 0);
    std::optional<Published> info = published_on(log.text(), "host/info/resp", kRandomKey);
    ASSERT_TRUE(info) << log.text();
    EXPECT_NE(info->inner.find(R"("cols":["devMap","devModel","ipv4","ver","soVer","sdCap","can","485","net",)"),
              std::string::npos)
        << info->inner;
}
