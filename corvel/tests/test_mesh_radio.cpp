// The mesh component as the host runs it: its threads, its 100 ms timer on the host's tick, the
// local bus on a real broker and the radio port on a pty whose far end is the simulated mesh
// radio with its lights. Requests go in as bus messages; what the radio receives and what the
// bus carries back are checked from outside.
#include "mesh_radio_testkit.h"

#include "mesh/fastcon_at.h"
#include "mesh/fastcon_db.h"
#include "mesh/fastcon_handle.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_recv.h"
#include "mesh/fastcon_scene.h"
#include "mesh/fastcon_status.h"

#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_mesh_payload.h"
#include "zarn_product.h"
#include "zarn_sim_radio.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using corvel_test::eventually;
using zarn_sim::MeshDevice;
using zarn_sim::MeshFrame;
using zarn_sim::MeshRadio;

namespace {

constexpr char kHostId[] = "02005e1020305678";
constexpr char kRandomKey[] = "MeshRadioKey.001";
constexpr char kMqttUser[] = "02005e1020305678";
constexpr char kMqttPsw[] = "ABCDEF0123456789ABCDEF0123456789";
constexpr char kLight[] = "a4c1380a0b05";
constexpr char kSilent[] = "a4c1380a0b06";
constexpr char kQuiet[] = "a4c1380a0b07"; // a light of a model that confirms scenes, but silent

using mesh_test::BusMessage;

class MeshRadioTest : public mesh_test::MeshRadioFixture {
protected:
    static void SetUpTestSuite()
    {
        start_box({kHostId,
                   kRandomKey,
                   kMqttUser,
                   kMqttPsw,
                   {{ZARN_MESH_LIGHT_PLUGIN, "70314"}, {ZARN_MESH_LIGHT_PLUGIN, "70723"}}});
    }
    static void TearDownTestSuite() { stop_box(); }

    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        reset_component_state();
        radio_.add_device(device(5, "70314", kLight));
        MeshDevice silent = device(6, "70314", kSilent);
        silent.silent = true;
        radio_.add_device(silent);
        MeshDevice quiet = device(7, "70723", kQuiet);
        quiet.silent = true;
        radio_.add_device(quiet);
        start_radio();
        for (const MeshDevice &d : {device(5, "70314", kLight), device(6, "70314", kSilent), device(7, "70723", kQuiet)})
            mesh_subdev(d.mac.c_str(), d.mid.c_str(), d.addr);
        connect_peer("mesh-peer", {"/jsonStatus/#", "/online", "scene/resp", "/fastcon/pair"});
    }
};

} // namespace

TEST_F(MeshRadioTest, TheRadioIsSetUpAndALightIsControlledAndReportsItsStatus)
{
    start_component();
    // The module type first; its acknowledgement brings the monitor command; the radio tells
    // its MAC.
    ASSERT_TRUE(eventually([&] { return !radio_.received("AT+MONITOR").empty(); }, 5s));
    std::vector<MeshFrame> all = radio_.received();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(mesh_test::hex(all[0].bytes), "41 54 2b 54 59 50 45 2f ad 2f ad");
    EXPECT_TRUE(eventually([] { return std::string(fastcon_get_fastcon_mac()) == "a0b1c2d3e4f5"; }, 5s));
    // The table mirrors the registry's mesh devices.
    std::vector<host_fastcon_devcie_info_t> rows = devices();
    ASSERT_EQ(rows.size(), 3u);

    radio_.clear_frames();
    // One message with two requests back to back (the second for another light): each is handled.
    auto request = [](const char *id, const char *opt_p) {
        return corvel_test::envelope(
            kHostId, "", 0,
            corvel_test::seal(kRandomKey, std::string(R"({"t":"cmd","sub":")") + id + R"(",)" + opt_p + "}"));
    };
    ASSERT_TRUE(peer_->publish(std::string("/jsonRequest/") + kHostId + "/" + kLight,
                               request(kLight, R"("opt":["Pow","Lum"],"p":[1,50])") +
                                   request(kQuiet, R"("opt":["Pow"],"p":[1])")));
    std::optional<BusMessage> status = wait_message(std::string("/jsonStatus/") + kHostId + "/" + kLight);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->cid, kLight);
    EXPECT_NE(status->inner.find(R"("opt":["Pow","Lum","ColorTemp"],"p":[1,50,0])"), std::string::npos)
        << status->inner;
    EXPECT_NE(status->inner.find(R"("mid":"70314","mac":"a4c1380a0b05","r":200)"), std::string::npos)
        << status->inner;
    // Each control frame went out twice, paced by the 200 ms pause.
    ASSERT_TRUE(eventually([&] { return ihg_with_tag(zarn_mesh::TAG_DEVICE_CONTROL).size() == 4; }, 3s));
    std::vector<MeshFrame> controls;
    for (const MeshFrame &f : ihg_with_tag(zarn_mesh::TAG_DEVICE_CONTROL))
        if (f.bytes[8] == 5)
            controls.push_back(f);
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(mesh_test::hex(controls[0].bytes), "41 54 2b 49 48 47 08 01 05 00 00 01 01 02 32");
    // Two ticks of pause: 100 to 200 ms, as the tick runs on its own (a late tick followed by a
    // punctual one shortens it a little); without the pause they would be 10 ms apart.
    EXPECT_GE((controls[1].at - controls[0].at).count(), 60);
    bool on = false;
    radio_.with_device(5, [&on](MeshDevice &d) { on = d.on && d.level == 50; });
    EXPECT_TRUE(on);
}

TEST_F(MeshRadioTest, ASilentControlledDeviceIsQueriedSomeSixSecondsLater)
{
    start_component();
    radio_.clear_frames();
    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(publish_request(std::string("/jsonRequest/") + kHostId + "/" + kSilent,
                                std::string(R"({"t":"cmd","sub":")") + kSilent + R"(","opt":["Pow"],"p":[1]})"));
    ASSERT_TRUE(eventually([&] { return !ihg_with_tag(zarn_mesh::TAG_QUERY).empty(); }, 15s));
    const auto asked = std::chrono::steady_clock::now() - sent_at;
    // Six passes: the first at once, the others at the next one-second steps: four to six
    // seconds (and the walk's next step).
    EXPECT_GE(asked, 3800ms);
    EXPECT_LE(asked, 11s);
    std::vector<MeshFrame> q = ihg_with_tag(zarn_mesh::TAG_QUERY);
    EXPECT_EQ(mesh_test::hex(q[0].bytes), "41 54 2b 49 48 47 05 06 4f 01 06 00"); // the single query of address 6
    // The light that reports by itself is never asked.
    EXPECT_EQ(fastcon_status_ctrl_delay(5), -1);
}

TEST_F(MeshRadioTest, AnUnconfirmedSceneRecordIsWrittenThreeTimesASecondApartThenReported)
{
    start_component();
    radio_.clear_frames();
    const uint8_t action[2] = {zarn_mesh::CMD_POWER, 1};
    at_scene_msg_add_queue(9, 7, action, 2, "req-silent");
    std::optional<BusMessage> resp = wait_message("scene/resp", 10s);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->cid, kHostId);
    EXPECT_NE(resp->inner.find(R"("sub":"a4c1380a0b07","mid":"70723","plaintext":{"reqId":"req-silent","r":500})"),
              std::string::npos)
        << resp->inner;
    std::vector<MeshFrame> writes = ihg_with_tag(zarn_mesh::TAG_SCENE_BIND);
    ASSERT_EQ(writes.size(), 3u);
    for (size_t i = 1; i < writes.size(); ++i) {
        EXPECT_GE((writes[i].at - writes[i - 1].at).count(), 800); // ten ticks, each on time or late
        EXPECT_LE((writes[i].at - writes[i - 1].at).count(), 2500);
    }

    // A light that confirms ends its record at once and gets 200.
    radio_.clear_frames();
    at_scene_msg_add_queue(10, 5, action, 2, "req-light");
    resp = wait_message("scene/resp", 10s);
    ASSERT_TRUE(resp);
    EXPECT_NE(resp->inner.find(R"("plaintext":{"reqId":"req-light","r":200})"), std::string::npos) << resp->inner;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ihg_with_tag(zarn_mesh::TAG_SCENE_BIND).size(), 1u);
}

TEST_F(MeshRadioTest, PairingRunsItsSequenceWithTheRadio)
{
    start_component();
    radio_.set_pairing_ready(true);
    radio_.clear_frames();
    ASSERT_TRUE(publish_request("/key", std::string(R"({"mac":")") + kHostId +
                                            R"(","sub":"","mid":"70501","plaintext":{"cols":["key"],"dat":["matching"]}})"));
    std::optional<BusMessage> first = wait_message("/fastcon/pair");
    ASSERT_TRUE(first);
    EXPECT_NE(first->inner.find(R"("p":["fail"])"), std::string::npos) << first->inner;
    std::optional<BusMessage> paired = wait_message("/fastcon/pair");
    ASSERT_TRUE(paired);
    EXPECT_NE(paired->inner.find(R"("p":["success"])"), std::string::npos) << paired->inner;
    ASSERT_TRUE(eventually([&] { return !radio_.received("AT+MONITOR").empty(); }, 5s));
    std::vector<std::string> order;
    for (const MeshFrame &f : radio_.received())
        order.push_back(f.command());
    EXPECT_EQ(order, (std::vector<std::string>{"AT+PAIRSTART", "AT+PAIRSAVE", "AT+PAIRSTOP", "AT+MONITOR"}));
}

TEST_F(MeshRadioTest, ARemovedDeviceStaysRecordedAcrossARestartAndIsResetWhenItReports)
{
    start_component();
    radio_.clear_frames();
    // The device leaves the registry, and the registry's removal reaches the component.
    ASSERT_EQ(product_delete_subdev_form_host(kLight), 0);
    fastcon_device_applet_delete_handle(kLight);
    ASSERT_TRUE(eventually([&] { return radio_.received("AT+CTRL").size() == 10; }, 8s));
    EXPECT_EQ(mesh_test::hex(radio_.received("AT+CTRL")[0].bytes), "41 54 2b 43 54 52 4c 04 02 05 90");
    EXPECT_EQ(devices().size(), 2u);

    // A restart: the stores are files, the rebuild follows the registry.
    fastcon_component_stop();
    ASSERT_EQ(fastcon_thread_main_init(), 1);
    ASSERT_TRUE(wait_message("/online", 12s));
    std::vector<host_delete_info_t> deleted;
    ASSERT_EQ(fastcon_delete_sql_table_select(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, nullptr, nullptr, &deleted), 1);
    EXPECT_STREQ(deleted[0].mac, kLight);
    std::vector<host_fastcon_devcie_info_t> rows = devices();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(std::string(rows[0].mac), kLight);
    EXPECT_NE(std::string(rows[1].mac), kLight);

    // The removed light is still on the mesh and reports: it gets its resets again.
    radio_.clear_frames();
    radio_.report_status(5);
    ASSERT_TRUE(eventually([&] { return radio_.received("AT+CTRL").size() == 10; }, 8s));
    EXPECT_FALSE(peer_->wait_topic(std::string("/jsonStatus/") + kHostId + "/" + kLight, 500ms));
}

namespace {

// The ids one side ("onlineSub" or "offlineSub") of an online list names.
std::vector<std::string> online_side(const std::string &inner, const char *side)
{
    std::vector<std::string> ids;
    zarn_json_ptr doc(cJSON_Parse(inner.c_str()));
    const cJSON *plain = cJSON_GetObjectItem(doc.get(), "plaintext");
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(plain, side))
        if (cJSON_IsString(e))
            ids.push_back(e->valuestring);
    return ids;
}

bool names(const std::vector<std::string> &ids, const char *id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

// The host's status check of a light on the bus: the silent light is asked alone ten times, an
// answer time apart, then reported offline on the bus once; the offline re-poll asks it again,
// and once it answers it is reported online.
TEST_F(MeshRadioTest, ASilentOnlineDeviceIsReportedOfflineOnTheBusAndAskedAgain)
{
    start_component();
    radio_.clear_frames();
    ASSERT_TRUE(publish_request("fastcon/check", std::string(R"({"mac":")") + kHostId + R"(","sub":")" + kSilent +
                                                     R"(","mid":"70501","plaintext":{"cols":["online"],"dat":[1]}})"));
    std::optional<BusMessage> offline;
    for (auto end = std::chrono::steady_clock::now() + 90s; !offline && std::chrono::steady_clock::now() < end;) {
        std::optional<BusMessage> m = wait_message("/online", 5s);
        if (m && names(online_side(m->inner, "offlineSub"), kSilent))
            offline = m;
    }
    ASSERT_TRUE(offline) << "no online list with the silent light offline";
    EXPECT_TRUE(names(online_side(offline->inner, "onlineSub"), kLight)) << offline->inner;
    std::vector<MeshFrame> asked;
    for (const MeshFrame &f : ihg_with_tag(zarn_mesh::TAG_QUERY))
        if (mesh_test::hex(f.bytes) == "41 54 2b 49 48 47 05 06 4f 01 06 00")
            asked.push_back(f);
    ASSERT_EQ(asked.size(), 10u) << "asked alone, its ten repeats";
    for (size_t i = 1; i < asked.size(); ++i)
        EXPECT_GE((asked[i].at - asked[i - 1].at).count(), 2500) << "three seconds of answer time each";
    for (const host_fastcon_devcie_info_t &r : devices())
        EXPECT_TRUE(r.addr != 6 || r.online == 0);
    EXPECT_EQ(fastcon_status_offline_entry(6).enable, 1);
    // Reported once: no second offline list for it while nothing changes.
    EXPECT_FALSE(peer_->wait_topic("/online", 2s));

    // The minute's re-poll asks it again; it answers now and is back online.
    radio_.with_device(6, [](MeshDevice &d) { d.silent = false; });
    radio_.clear_frames();
    fastcon_offline_device_query();
    std::optional<BusMessage> back = wait_message("/online", 15s);
    ASSERT_TRUE(back) << "no online list after the re-poll";
    EXPECT_TRUE(names(online_side(back->inner, "onlineSub"), kSilent)) << back->inner;
    EXPECT_FALSE(radio_.received().empty());
    EXPECT_EQ(fastcon_status_offline_entry(6).enable, 0);
    ASSERT_TRUE(wait_message(std::string("/jsonStatus/") + kHostId + "/" + kSilent));
}

TEST_F(MeshRadioTest, AtRestTheRadioThreadsSleepAndARequestWakesThem)
{
    start_component();
    // The start-up exchange done, the handle thread and the timeout check have nothing to do.
    ASSERT_TRUE(eventually([] { return fastcon_handle_asleep() && fastcon_check_thread_asleep(); }, 10s));
    radio_.clear_frames();
    ASSERT_TRUE(publish_request(std::string("/jsonRequest/") + kHostId + "/" + kLight,
                                std::string(R"({"t":"cmd","sub":")") + kLight + R"(","opt":["Pow"],"p":[1]})"));
    ASSERT_TRUE(wait_message(std::string("/jsonStatus/") + kHostId + "/" + kLight));
    // Both copies of the control went out, paced as ever, and the threads sleep again (the
    // control-query pass keeps waking the check once a second).
    ASSERT_TRUE(eventually([&] { return ihg_with_tag(zarn_mesh::TAG_DEVICE_CONTROL).size() == 2; }, 3s));
    std::vector<MeshFrame> controls = ihg_with_tag(zarn_mesh::TAG_DEVICE_CONTROL);
    EXPECT_GE((controls[1].at - controls[0].at).count(), 60);
    EXPECT_TRUE(eventually([] { return fastcon_handle_asleep() && fastcon_check_thread_asleep(); }, 10s));
    // A status query started on a thread that is none of the component's still reaches the radio.
    radio_.clear_frames();
    const host_fastcon_devcie_info_t row = mesh_test::row(6, kSilent, "70314");
    fastcon_part_device_query(&row, 1);
    EXPECT_TRUE(eventually([&] { return !ihg_with_tag(zarn_mesh::TAG_QUERY).empty(); }, 5s));
}

// A control that comes while the mesh tick sleeps between seconds, the host's timer already past
// the ticks it slept through: both copies still go out, the second only once the two-tick pause
// has passed, wherever in a tick the control comes. The pause is measured from the moment the
// control was sent, before the pause was armed, so a radio that reads late under load never
// makes it look shorter; had the pause counted the ticks slept through before its arming, the
// second copy would follow within the tick.
TEST_F(MeshRadioTest, AControlThatComesWhileTheTickSleepsKeepsTheTwoTickPause)
{
    start_component();
    const std::string topic = std::string("/jsonRequest/") + kHostId + "/" + kLight;
    int level = 20;
    for (const auto phase : {15ms, 35ms, 55ms}) {
        SCOPED_TRACE(testing::Message() << phase.count() << " ms into a tick");
        ASSERT_TRUE(eventually([] { return fastcon_timer_ticks_since_call() >= 3; }, 10s));
        // The next tick of the host's timer, then the phase: places the control, waits for nothing.
        const unsigned long tick = zarn_timer_ticks();
        for (const auto limit = std::chrono::steady_clock::now() + 1s;
             zarn_timer_ticks() == tick && std::chrono::steady_clock::now() < limit;)
            std::this_thread::sleep_for(1ms);
        ASSERT_NE(zarn_timer_ticks(), tick);
        std::this_thread::sleep_for(phase);
        radio_.clear_frames();
        const auto sent = radio_.elapsed();
        level += 10;
        ASSERT_TRUE(publish_request(topic, std::string(R"({"t":"cmd","sub":")") + kLight +
                                               R"(","opt":["Pow","Lum"],"p":[1,)" + std::to_string(level) + "]}"));
        ASSERT_TRUE(eventually([&] { return ihg_with_tag(zarn_mesh::TAG_DEVICE_CONTROL).size() >= 2; }, 5s));
        const std::vector<MeshFrame> controls = ihg_with_tag(zarn_mesh::TAG_DEVICE_CONTROL);
        ASSERT_EQ(controls.size(), 2u);
        EXPECT_EQ(controls[0].bytes, controls[1].bytes);
        EXPECT_GE(controls[1].at - sent, 100ms)
            << "copies " << (controls[0].at - sent).count() << " and " << (controls[1].at - sent).count()
            << " ms after the control";
        EXPECT_LT(controls[1].at - controls[0].at, 1000ms);
        ASSERT_TRUE(wait_message(std::string("/jsonStatus/") + kHostId + "/" + kLight));
    }
}

// The radio program's control lines, which drive the box's radio from outside.
TEST(MeshRadioControl, LinesPressKeysMakeDevicesReportAndSilenceThem)
{
    MeshRadio radio;
    MeshDevice light;
    light.addr = 5;
    radio.add_device(light);
    ASSERT_TRUE(radio.start());
    const struct {
        const char *line;
        bool taken;
        const char *sent; // the frame the radio sends, "" for none
    } cases[] = {
        {"press 131329", true, "41 54 2b 53 43 45 4e 45 02 02 01 01"},
        {"report 5", true, "41 54 2b 4d 44 41 54 41 07 00 00 00 00 05 00 60 00 00 00 00 ff 00"},
        {"silent 5 1", true, ""},
        {"report 9", false, ""},
        {"silent 5 2", false, ""},
        {"press 16777216", false, ""},
        {"press", false, ""},
        {"reset 5", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        radio.clear_frames();
        std::string why;
        EXPECT_EQ(radio.control(c.line, &why), c.taken);
        EXPECT_EQ(why.empty(), c.taken);
        std::vector<MeshFrame> sent = radio.frames();
        if (*c.sent == '\0') {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(mesh_test::hex(sent[0].bytes), c.sent);
        }
    }
    bool silent = false;
    radio.with_device(5, [&silent](MeshDevice &d) { silent = d.silent; });
    EXPECT_TRUE(silent);
    radio.stop();
}

// The radio program's devices: address, model, room, and how the device answers.
TEST(MeshRadioControl, DevicesAreParsedWithTheirOptionsAndBadOnesRefused)
{
    const struct {
        const char *text;
        bool ok;
        uint16_t addr;
        const char *mid;
        uint8_t room;
        bool silent;
        int delay_ms;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"5:70314", true, 5, "70314", 0, false, 0, {}},
        {"6:70314:2:silent", true, 6, "70314", 2, true, 0, {}},
        {"7:70314:delay=300", true, 7, "70314", 0, false, 300, {}},
        {"8:80401:payload=4007001701", true, 8, "80401", 0, false, 0, {0x40, 0x07, 0x00, 0x17, 0x01}},
        {"0:70314", false, 0, "", 0, false, 0, {}},
        {"65535:70314", false, 0, "", 0, false, 0, {}},
        {"5", false, 0, "", 0, false, 0, {}},
        {"5:", false, 0, "", 0, false, 0, {}},
        {"8:80401:payload=400", false, 0, "", 0, false, 0, {}},
        {"8:80401:payload=zz", false, 0, "", 0, false, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<MeshDevice> d = zarn_sim::mesh_parse_device(c.text);
        ASSERT_EQ(d.has_value(), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(d->addr, c.addr);
        EXPECT_EQ(d->mid, c.mid);
        EXPECT_EQ(d->room, c.room);
        EXPECT_EQ(d->silent, c.silent);
        EXPECT_EQ(d->delay_ms, c.delay_ms);
        EXPECT_EQ(d->payload, c.payload);
    }
}
