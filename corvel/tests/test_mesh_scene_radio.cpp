// Scenes and room-wide control of the mesh component as the host runs it: the component's
// threads and timer, the local bus on a real broker, the radio port on a pty whose far end is the
// simulated mesh radio, and the simulated devices' plug-ins. Requests go in as bus messages (or,
// for room-wide control, as the host core's direct call); what the radio receives and what the
// bus carries back are checked from outside. Devices made silent never report, so what the bus
// shows for them is the host's prediction.
#include "mesh_radio_testkit.h"

#include "mesh/fastcon_db.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_recv.h"
#include "mesh/fastcon_scene.h"
#include "mesh/fastcon_status.h"

#include "zarn_mesh_payload.h"
#include "zarn_product.h"
#include "zarn_sim_radio.h"
#include "zarn_testkit.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using corvel_test::eventually;
using zarn_sim::MeshDevice;
using zarn_sim::MeshFrame;

namespace {

constexpr char kHostId[] = "02005e1020305679";
constexpr char kRandomKey[] = "MeshSceneKey.001";
constexpr char kMqttUser[] = "02005e1020305679";
constexpr char kMqttPsw[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kLight[] = "a4c1380a0b05";   // answers, room 2
constexpr char kSilent[] = "a4c1380a0b06";  // never answers, room 2
constexpr char kCurtain[] = "a4c1380a0b09"; // never answers, room 2
constexpr char kPanel[] = "a4c1380a0b0d";   // two-key switch panel, never answers

class MeshSceneRadio : public mesh_test::MeshRadioFixture {
protected:
    static void SetUpTestSuite()
    {
        start_box({kHostId,
                   kRandomKey,
                   kMqttUser,
                   kMqttPsw,
                   {{ZARN_MESH_LIGHT_PLUGIN, "70314"},
                    {ZARN_MESH_PANEL_PLUGIN, "80401"},
                    {ZARN_MESH_CURTAIN_PLUGIN, "80501"}}});
    }
    static void TearDownTestSuite() { stop_box(); }

    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        reset_component_state();
        // The tables of an earlier test's component stay in their files: start from none.
        fastcon_sql_tables_create();
        fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr);
        fastcon_scene_info_sql_table_delete(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE, nullptr, nullptr);
        add(5, "70314", kLight, false, {""});
        add(6, "70314", kSilent, true, {""});
        add(9, "80501", kCurtain, true, {""});
        add(13, "80401", kPanel, true, {"00", "01"});
        start_radio();
        connect_peer("scene-peer", {"/jsonStatus/#", "/online", "scene/resp", "/vexa2/scenebroadcast"});
        start_component();
        radio_.clear_frames();
    }

    // A device on the simulated radio and in the registry (one registry id per key suffix),
    // all in room 2.
    void add(uint16_t addr, const char *mid, const char *mac, bool silent, std::vector<std::string> keys)
    {
        MeshDevice d = device(addr, mid, mac);
        d.room = 2;
        d.silent = silent;
        if (std::string(mid) == "80401")
            d.payload = {0x40, 0x03, 0x00, 0x17, 0x01};
        radio_.add_device(d);
        for (const std::string &k : keys)
            mesh_subdev((mac + k).c_str(), mid, addr, 2);
    }
    std::string status_of(const std::string &id, std::chrono::milliseconds limit = 8s)
    {
        return wait_inner(std::string("/jsonStatus/") + kHostId + "/" + id, limit);
    }
    // The payloads of the AT+IHG frames the radio received with this tag.
    std::vector<std::string> ihg(uint8_t tag)
    {
        std::vector<std::string> out;
        for (const MeshFrame &f : ihg_with_tag(tag))
            out.push_back(mesh_test::hex(std::vector<uint8_t>(f.bytes.begin() + 7, f.bytes.end())));
        return out;
    }
};

} // namespace

TEST_F(MeshSceneRadio, ASceneRunWithoutRadioReportsPublishesThePredictedStatuses)
{
    // The panels' all-on scene: nothing reports, every device's status is predicted.
    ASSERT_TRUE(publish_request("scene/broadcast", R"({"subSceneID":1})"));
    const std::string id = wait_inner("/vexa2/scenebroadcast");
    EXPECT_NE(id.find(R"("plaintext":{"linksceneid":1})"), std::string::npos) << id;
    std::string s = status_of(kSilent);
    // A prediction tells the light's power alone: the level and the colour are the light's own.
    EXPECT_NE(s.find(R"("cols":["Pow"],"dat":[1])"), std::string::npos) << s;
    s = status_of(kCurtain);
    EXPECT_NE(s.find(R"("cols":["CurPercent"],"dat":[100],"mid":"80501")"), std::string::npos) << s;
    for (const char *key : {"00", "01"}) {
        s = status_of(std::string(kPanel) + key);
        EXPECT_NE(s.find(R"("cols":["Sw1","Sw2","num","currentIndex"],"dat":[1,1,2,)"), std::string::npos) << s;
    }
    // The activation went out three times.
    ASSERT_TRUE(eventually([&] { return ihg(zarn_mesh::TAG_SCENE_CONTROL).size() == 3; }, 5s));
    EXPECT_EQ(ihg(zarn_mesh::TAG_SCENE_CONTROL)[0], "0c 00 00 01");

    // A panel key's kind scene (room 2, switch panels, off): the keys' statuses come from the
    // paced publisher.
    radio_.press_key(0x020302);
    for (const char *key : {"00", "01"}) {
        s = status_of(std::string(kPanel) + key);
        EXPECT_EQ(s, R"({"t":"dat","cols":["num","Sw1","Sw2"],"dat":[2,0,0]})") << key;
    }
}

TEST_F(MeshSceneRadio, APanelKeyRunsTheScenesTheDevicesHoldAndTheirReportsAgreeWithThePrediction)
{
    // The all-on key: the host publishes its prediction (the light's power), then the light runs
    // the scene every device knows by its id, at the level it had, and reports itself.
    radio_.with_device(5, [](MeshDevice &d) { d.level = 40; });
    radio_.press_key(1);
    std::string s = status_of(kLight);
    EXPECT_NE(s.find(R"("cols":["Pow"],"dat":[1])"), std::string::npos) << s;
    s = status_of(kLight);
    EXPECT_NE(s.find(R"("cols":["Pow","Lum","ColorTemp"],"dat":[1,40,0])"), std::string::npos) << s;

    // All off, the same way round.
    radio_.press_key(2);
    s = status_of(kLight);
    EXPECT_NE(s.find(R"("cols":["Pow"],"dat":[0])"), std::string::npos) << s;
    s = status_of(kLight);
    EXPECT_NE(s.find(R"("cols":["Pow","ColorTemp"],"dat":[0,0])"), std::string::npos) << s;

    // A scene the host programmed into the light runs on its key; the host predicts nothing for
    // it, so the light's own report is all the bus carries.
    ASSERT_TRUE(publish_request("scene/set/x", std::string(R"({"subSceneID":9,"cmd":"{\"t\":\"cmd\",\"sub\":\")") + kLight +
                                           R"(\",\"opt\":[\"Pow\",\"Lum\"],\"p\":[1,20]}","reqId":"set-9"})"));
    const std::string resp = wait_inner("scene/resp", 10s);
    EXPECT_NE(resp.find(R"("reqId":"set-9","r":200)"), std::string::npos) << resp;
    radio_.press_key(9);
    s = status_of(kLight);
    EXPECT_NE(s.find(R"("cols":["Pow","Lum","ColorTemp"],"dat":[1,20,0])"), std::string::npos) << s;
    bool silent_ran = false;
    radio_.with_device(6, [&silent_ran](MeshDevice &d) { silent_ran = d.on; });
    EXPECT_FALSE(silent_ran) << "the silent light holds no scene 9 and stays off";
}

TEST_F(MeshSceneRadio, RoomWideControlSendsTheGroupFrameAndPredictsTheRoom)
{
    // Lights on, then brightness 50 %: the group frames of room 2; the answering light reports
    // itself, the silent one is predicted.
    fastcon_device_all_ctrl(2, 1, 8, 0, 0, 0);
    ASSERT_TRUE(eventually([&] { return ihg(zarn_mesh::TAG_GROUP_CONTROL).size() == 1; }, 5s));
    EXPECT_EQ(ihg(zarn_mesh::TAG_GROUP_CONTROL)[0], "03 02 a8 2a 80");
    std::string s = status_of(kSilent);
    EXPECT_NE(s.find(R"("cols":["Pow"],"dat":[1])"), std::string::npos) << s;

    fastcon_device_all_ctrl(2, 2, 8, 50, 0, 0);
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<std::string> g = ihg(zarn_mesh::TAG_GROUP_CONTROL);
            return std::find(g.begin(), g.end(), "03 02 a8 2a 3f") != g.end();
        },
        5s));
    s = status_of(kSilent);
    EXPECT_NE(s.find(R"("cols":["Pow","Lum"],"dat":[1,63])"), std::string::npos) << s;
    ASSERT_TRUE(eventually(
        [&] {
            bool dimmed = false;
            radio_.with_device(5, [&dimmed](MeshDevice &d) { dimmed = d.on && d.level == 63; });
            return dimmed;
        },
        5s));

    // Curtains of the room to 40 %: the curtain scene of that position, the curtain predicted.
    radio_.clear_frames();
    fastcon_device_all_ctrl(2, 2, 7, 0, 0, 40);
    s = status_of(kCurtain);
    EXPECT_NE(s.find(R"("cols":["CurPercent"],"dat":[40])"), std::string::npos) << s;
    ASSERT_TRUE(eventually([&] { return ihg(zarn_mesh::TAG_SCENE_CONTROL).size() == 3; }, 5s));
    EXPECT_EQ(ihg(zarn_mesh::TAG_SCENE_CONTROL)[0], "0c 00 07 28");
}

TEST_F(MeshSceneRadio, APanelKeyBoundToASceneIsStoredAndRebindingUpdatesIt)
{
    radio_.with_device(13, [](MeshDevice &d) { d.silent = false; });
    auto bind = [&](int scene, const char *reqId) {
        return publish_request(std::string("scene/bind/") + kHostId,
                       R"({"subSceneID":)" + std::to_string(scene) + R"(,"subMac":")" + kPanel +
                           R"(","keyid":2,"type":"bind","reqId":")" + reqId + "\"}");
    };
    ASSERT_TRUE(bind(9, "bind-9"));
    // A switch panel's confirmation is answered as a scene setting.
    const std::string resp = wait_inner("scene/resp", 10s);
    EXPECT_NE(resp.find(R"("plaintext":{"reqId":"bind-9","r":200})"), std::string::npos) << resp;
    EXPECT_EQ(ihg(zarn_mesh::TAG_PANEL_BIND).at(0), "09 00 00 09 0d 00 01 00"); // scene 9, address 13, key 1
    std::vector<host_fastcon_scene_devcie_info_t> rows;
    ASSERT_EQ(fastcon_scene_info_sql_table_select(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE, nullptr, nullptr, &rows), 1);
    EXPECT_EQ(rows[0].addrkeynum, 131);
    EXPECT_EQ(rows[0].keynum, 1);
    EXPECT_EQ(rows[0].sceneid, 9);

    ASSERT_TRUE(bind(11, "bind-11"));
    ASSERT_TRUE(eventually(
        [&] {
            rows.clear();
            return fastcon_scene_info_sql_table_select(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE, nullptr, nullptr,
                                                       &rows) == 1 &&
                   rows[0].sceneid == 11;
        },
        5s));
    EXPECT_EQ(rows[0].addrkeynum, 131);
}

TEST_F(MeshSceneRadio, AProgrammedSceneRunsOnTheDeviceAndHeldDeletionsLeaveWithTheClosingPackage)
{
    // Programming: the light stores its action and confirms; the scene then runs on it.
    ASSERT_TRUE(publish_request("scene/set/x", std::string(R"({"subSceneID":9,"cmd":"{\"t\":\"cmd\",\"sub\":\")") + kLight +
                                           R"(\",\"opt\":[\"Pow\",\"Lum\"],\"p\":[1,20]}","reqId":"set-9"})"));
    const std::string resp = wait_inner("scene/resp", 10s);
    EXPECT_NE(resp.find(R"("sub":"a4c1380a0b05","mid":"70314","plaintext":{"reqId":"set-9","r":200})"),
              std::string::npos)
        << resp;
    ASSERT_TRUE(publish_request("scene/broadcast", R"({"subSceneID":9})"));
    const std::string s = status_of(kLight);
    EXPECT_NE(s.find(R"("cols":["Pow","Lum","ColorTemp"],"dat":[1,20,0])"), std::string::npos) << s;

    // Deleting scene 9 from the light and the panel: the light's deletion goes at once, the
    // panel's only with the closing package.
    radio_.clear_frames();
    ASSERT_TRUE(publish_request("scene/set/x", std::string(R"({"subSceneID":9,"type":"delete","subMac":[")") + kLight +
                                           R"(",")" + kPanel + R"("]})"));
    ASSERT_TRUE(eventually([&] { return ihg(zarn_mesh::TAG_SCENE_REMOVE).size() == 1; }, 5s));
    EXPECT_EQ(ihg(zarn_mesh::TAG_SCENE_REMOVE)[0], "08 00 00 09 05 00 00");
    ASSERT_TRUE(publish_request("scene/set/x", R"({"subSceneID":255,"cmd":"{}","reqId":"close"})"));
    ASSERT_TRUE(eventually([&] { return ihg(zarn_mesh::TAG_SCENE_REMOVE).size() == 2; }, 5s));
    EXPECT_EQ(ihg(zarn_mesh::TAG_SCENE_REMOVE)[1], "08 00 00 09 0d 00 00");
    EXPECT_TRUE(eventually(
        [&] {
            for (const MeshFrame &f : radio_.received("AT+IHG"))
                if (f.bytes.size() > 7 && f.bytes[7] == 0xFF)
                    return true;
            return false;
        },
        5s))
        << "no big-scene frame";
    bool kept = true;
    radio_.with_device(5, [&kept](MeshDevice &d) { kept = d.scenes.count(9) != 0; });
    EXPECT_FALSE(kept);
}
