// One request's road across the whole simulated box: the app's command on the cloud broker,
// corvel's checks and its device request on the local bus, kestrin's frame to the CAN unit (or
// its Modbus write to the RS-485 unit), and the unit's new status back on the cloud broker under
// the host random key; a whole-home scene on the scene broadcast; a LAN sub-device's command
// over UDP with its resends; a mesh light's command as the control frame on the mesh radio and
// its report back on the cloud broker; and commands that must change nothing.
#include "zarn_road.h"

#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_mesh_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zarn_test::RoadBox;
using zarn_test::TestMqtt;

RoadBox *g_box = nullptr;
std::string g_start_error;
// Asked once: the box moves eth0's veth peer out of sight, which the namespace check looks at.
bool g_in_ns = false;

template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// The value a cols/dat status gives the name, or "" when it has none.
std::string status_value(const std::string &inner, const char *name)
{
    zarn_json_ptr doc(cJSON_Parse(inner.c_str()));
    const cJSON *cols = cJSON_GetObjectItemCaseSensitive(doc.get(), "cols");
    const cJSON *dat = cJSON_GetObjectItemCaseSensitive(doc.get(), "dat");
    for (int i = 0; i < cJSON_GetArraySize(cols); ++i) {
        const cJSON *c = cJSON_GetArrayItem(cols, i);
        if (cJSON_IsString(c) && strcmp(c->valuestring, name) == 0) {
            char *v = cJSON_PrintUnformatted(cJSON_GetArrayItem(dat, i));
            std::string out = v != nullptr ? v : "";
            cJSON_free(v);
            return out;
        }
    }
    return "";
}

// The AT+IHG frames the radio received whose payload has this tag.
std::vector<zarn_sim::MeshFrame> ihg_frames(zarn_test::RoadBox &box, uint8_t tag)
{
    std::vector<zarn_sim::MeshFrame> out;
    for (const zarn_sim::MeshFrame &f : box.radio().received("AT+IHG"))
        if (f.bytes.size() > 7 && f.bytes[7] == tag)
            out.push_back(f);
    return out;
}

// The mesh addresses a status query frame (tag, kind, count, addresses low byte first) names.
std::vector<int> queried(const zarn_sim::MeshFrame &f)
{
    std::vector<int> out;
    for (size_t i = 10; f.bytes.size() > 9 && i + 1 < f.bytes.size() && out.size() < f.bytes[9]; i += 2)
        out.push_back(f.bytes[i] | f.bytes[i + 1] << 8);
    return out;
}

// Whether a status on the topic, opened with key, gives every name its value within 20 s.
bool cloud_status_seen(TestMqtt &cloud, const std::string &topic, const std::string &key,
                       const std::vector<std::pair<const char *, const char *>> &values)
{
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        auto m = cloud.wait_topic(topic, 5s);
        if (!m)
            continue;
        const std::string inner = zarn_test::road_open(m->payload, key);
        bool all = !inner.empty();
        for (const auto &[name, value] : values)
            all = all && status_value(inner, name) == value;
        if (all)
            return true;
    }
    return false;
}

class Road : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_in_ns = zarn_test::in_test_namespace();
        if (!g_in_ns)
            return;
        zarn_test::RoadOptions opt;
        opt.units = {"0:12:a4c1380a0b01", "0:13:a4c1380a0b02"};
        g_box = new RoadBox(opt);
        if (!g_box->start(&g_start_error)) {
            delete g_box;
            g_box = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete g_box;
        g_box = nullptr;
    }
    void SetUp() override
    {
        if (!g_in_ns)
            GTEST_SKIP() << "needs the test namespaces: run it through sim/nsrun (ctest does)";
        ASSERT_NE(g_box, nullptr) << g_start_error;
    }
    RoadBox &box() { return *g_box; }
};

} // namespace

TEST_F(Road, AppCommandSwitchesTheUnitOnAndItsStatusReachesTheCloud)
{
    const std::string unit = box().unit_id(0);
    const std::string host = box().host_id();
    auto cloud = box().cloud_client("road-app");
    ASSERT_TRUE(cloud);
    ASSERT_TRUE(cloud->subscribe("jsonStatus/" + host + "/" + unit));
    auto bus = box().local_client("road-bus-watch");
    ASSERT_TRUE(bus);
    ASSERT_TRUE(bus->subscribe("/jsonRequest/" + host + "/" + unit));
    const int controls = box().unit(0).controls();
    ASSERT_EQ(box().unit(0).value(19, 0), 0) << "the unit starts switched off";

    const std::string request =
        box().app_request(unit, R"({"t":"cmd","sub":")" + unit + R"(","opt":["Pow"],"p":[1]})", box().random_key());
    ASSERT_FALSE(request.empty());
    ASSERT_TRUE(cloud->publish(box().request_topic(unit), request, 2, false));

    // corvel's device request on the local bus, under the unit's own key.
    auto forwarded = bus->wait_topic("/jsonRequest/" + host + "/" + unit, 15s);
    ASSERT_TRUE(forwarded) << box().corvel_log().substr(box().corvel_log().size() > 3000 ? box().corvel_log().size() - 3000 : 0);
    EXPECT_NE(zarn_test::road_open(forwarded->payload, box().random_key()).find("\"Pow\""), std::string::npos);

    // kestrin's control frame reached the unit, which is on now.
    ASSERT_TRUE(eventually([&] { return box().unit(0).value(19, 0) == 1; }, 15s)) << box().kestrin_log();
    EXPECT_GT(box().unit(0).controls(), controls);

    // The new status on the cloud broker: re-keyed with the host random key, "cols"/"dat".
    bool seen = false;
    auto end = std::chrono::steady_clock::now() + 40s;
    while (!seen && std::chrono::steady_clock::now() < end) {
        auto m = cloud->wait_topic("jsonStatus/" + host + "/" + unit, 5s);
        if (!m)
            continue;
        EXPECT_TRUE(m->retained || m->qos >= 1);
        const std::string inner = zarn_test::road_open(m->payload, box().random_key());
        ASSERT_FALSE(inner.empty()) << "the cloud status opens with the host random key: " << m->payload;
        EXPECT_EQ(inner.find("\"mid\""), std::string::npos) << inner;
        seen = status_value(inner, "Pow") == "1";
    }
    EXPECT_TRUE(seen) << "no cloud status with Pow 1";
}

TEST_F(Road, LanCommandIsSentUpToThreeTimesTwoSecondsApartUntilAnswered)
{
    auto &lan = box().lan();
    auto cloud = box().cloud_client("road-app-lan");
    ASSERT_TRUE(cloud);
    const int seen0 = lan.commands_seen();
    const int answered0 = lan.commands_answered();
    lan.silence_next(2);

    const std::string id = box().options().lan_id;
    const std::string request =
        box().app_request(id, R"({"t":"cmd","opt":["Pow"],"p":[1]})", box().options().lan_key);
    ASSERT_FALSE(request.empty());
    ASSERT_TRUE(cloud->publish(box().request_topic(id), request, 2, false));

    std::vector<std::chrono::steady_clock::time_point> at;
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(lan.wait_for([&] { return lan.commands_seen() >= seen0 + k; }, 10s))
            << "send " << k << " did not come\n"
            << box().corvel_log().substr(box().corvel_log().size() > 3000 ? box().corvel_log().size() - 3000 : 0);
        at.push_back(std::chrono::steady_clock::now());
    }
    for (int k = 1; k < 3; ++k) {
        const double gap = std::chrono::duration<double>(at[k] - at[k - 1]).count();
        EXPECT_GT(gap, 1.2) << "send " << k + 1;
        EXPECT_LT(gap, 4.0) << "send " << k + 1;
    }
    EXPECT_TRUE(lan.wait_for([&] { return lan.commands_answered() > answered0; }, 5s));
    // Answered: no fourth send.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(lan.commands_seen(), seen0 + 3);
}

TEST_F(Road, UnregisteredDeviceOrWrongKeyChangesNothing)
{
    const std::string host = box().host_id();
    const std::string unit = box().unit_id(0);
    auto cloud = box().cloud_client("road-app-bad");
    ASSERT_TRUE(cloud);
    auto bus = box().local_client("road-bus-bad");
    ASSERT_TRUE(bus);
    ASSERT_TRUE(bus->subscribe("/jsonRequest/#"));
    const int controls = box().unit(0).controls();
    const int lan_seen = box().lan().commands_seen();

    const struct {
        const char *name;
        std::string dev;
        std::string key;
    } cases[] = {
        {"unregistered CAN id", "ffeeddccbbaa00", box().random_key()},
        {"registered unit, wrong key", unit, "Wr0ngKeyWr0ngKey"},
        {"LAN device under the host key", box().options().lan_id, box().random_key()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request = box().app_request(c.dev, R"({"t":"cmd","opt":["Pow"],"p":[0]})", c.key);
        ASSERT_FALSE(request.empty());
        ASSERT_TRUE(cloud->publish(box().request_topic(c.dev), request, 2, false));
    }
    // Nothing reaches the bus, the unit or the LAN device.
    EXPECT_FALSE(bus->wait(5s));
    EXPECT_EQ(box().unit(0).controls(), controls);
    EXPECT_EQ(box().lan().commands_seen(), lan_seen);
}

TEST_F(Road, AppCommandSwitchesTheOppleLightOnAndItsStatusReachesTheCloud)
{
    const std::string light = zarn_test::ROAD_OPPLE_LIGHT;
    const std::string host = box().host_id();
    auto cloud = box().cloud_client("road-app-opple");
    ASSERT_TRUE(cloud);
    ASSERT_TRUE(cloud->subscribe("jsonStatus/" + host + "/" + light));
    ASSERT_EQ(box().opple().light(zarn_test::ROAD_OPPLE_APPLIANCE).on, 0) << "the light starts switched off";

    const std::string request =
        box().app_request(light, R"({"t":"cmd","sub":")" + light + R"(","opt":["Pow"],"p":[1]})", box().random_key());
    ASSERT_FALSE(request.empty());
    ASSERT_TRUE(cloud->publish(box().request_topic(light), request, 2, false));

    // pontel turned the host's command into the gateway's control message (through the light
    // model's plug-in), and the gateway switched the light on.
    ASSERT_TRUE(box().opple().wait_for(
        [&] { return box().opple().light(zarn_test::ROAD_OPPLE_APPLIANCE).on == 1; }, 20s))
        << box().pontel_log().substr(box().pontel_log().size() > 4000 ? box().pontel_log().size() - 4000 : 0);
    bool control = false;
    for (const auto &r : box().opple().received())
        control = control || (r.name == "TurnOnRequest" && r.payload.find("\"ApplianceId\":\"L0101\"") != std::string::npos &&
                              r.payload.find("\"TurnOnState\":{\"Value\":1}") != std::string::npos);
    EXPECT_TRUE(control);

    // The light's new status on the cloud broker, under the host random key.
    bool seen = false;
    auto end = std::chrono::steady_clock::now() + 40s;
    while (!seen && std::chrono::steady_clock::now() < end) {
        auto m = cloud->wait_topic("jsonStatus/" + host + "/" + light, 5s);
        if (!m)
            continue;
        const std::string inner = zarn_test::road_open(m->payload, box().random_key());
        ASSERT_FALSE(inner.empty()) << "the cloud status opens with the host random key: " << m->payload;
        seen = status_value(inner, "Pow") == "1";
    }
    EXPECT_TRUE(seen) << "no cloud status with Pow 1";
}

namespace {

TEST_F(Road, AppCommandReachesTheRs485UnitAsAModbusWrite)
{
    const std::string dev = box().rs485_id(0);
    const std::string host = box().host_id();
    auto cloud = box().cloud_client("road-app-485");
    ASSERT_TRUE(cloud);
    ASSERT_TRUE(cloud->subscribe("jsonStatus/" + host + "/" + dev));
    zarn_sim::RtuDevice &unit = box().rtu().device(0);
    ASSERT_EQ(unit.reg(2), 0x55) << "the unit starts switched off";
    ASSERT_TRUE(box().wait_rs485_search_done(180s));

    const std::string request = box().app_request(dev, R"({"t":"cmd","sub":")" + dev + R"(","opt":["Pow"],"p":[1]})",
                                                  box().random_key());
    ASSERT_TRUE(cloud->publish(box().request_topic(dev), request, 2, false));
    ASSERT_TRUE(eventually([&] { return unit.reg(2) == 0xAA; }, 20s)) << box().kestrin_log().substr(
        box().kestrin_log().size() > 4000 ? box().kestrin_log().size() - 4000 : 0);
    bool seen = false;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!seen && std::chrono::steady_clock::now() < end) {
        auto m = cloud->wait_topic("jsonStatus/" + host + "/" + dev, 5s);
        if (m)
            seen = status_value(zarn_test::road_open(m->payload, box().random_key()), "Pow") == "1";
    }
    EXPECT_TRUE(seen) << "no cloud status with Pow 1";
}

// The host's whole-home default scene goes out as the scene broadcast (what corvel publishes
// for scene 1 of room 0): every CAN unit and every RS-485 unit is switched on.
TEST_F(Road, WholeHomeSceneOneTurnsOnEveryCanAndRs485Unit)
{
    const std::string host = box().host_id();
    auto bus = box().local_client("road-scene");
    ASSERT_TRUE(bus);
    // Everything off first, the same way.
    auto broadcast = [&](int scene) {
        const std::string inner = "{\"mac\":\"" + host + "\",\"sub\":\"\",\"mid\":\"70501\",\"plaintext\":{\"linksceneid\":" +
                                  std::to_string(scene) + "}}";
        zarn_envelope_keys_t keys;
        keys.random_key = box().random_key().c_str();
        zarn_json_ptr env(zarn_envelope_build(host.c_str(), 0, "", 0, inner.c_str(), keys));
        return bus->publish("/vexa2/scenebroadcast", zarn_json_print(env.get()), 2, false);
    };
    zarn_sim::RtuDevice &rs485 = box().rtu().device(0);
    ASSERT_TRUE(box().wait_rs485_search_done(180s));
    ASSERT_TRUE(broadcast(2));
    ASSERT_TRUE(eventually([&] { return box().unit(0).value(19, 0) == 0 && box().unit(1).value(19, 0) == 0 && rs485.reg(2) == 0x55; },
                           30s));
    ASSERT_TRUE(broadcast(1));
    EXPECT_TRUE(eventually([&] { return box().unit(0).value(19, 0) == 1 && box().unit(1).value(19, 0) == 1 && rs485.reg(2) == 0xAA; },
                           30s))
        << "CAN " << box().unit(0).value(19, 0) << "/" << box().unit(1).value(19, 0) << ", RS-485 " << rs485.reg(2);
}

// The mesh light's road: corvel hands the app's command to the mesh component as a device
// request on the local bus, the component converts it with the light model's plug-in into the
// control frame on the radio, and the light's report returns to the cloud under the host random
// key. The report ends the light's pending status query.
TEST_F(Road, AppCommandSwitchesAMeshLightAndItsReportReachesTheCloud)
{
    const std::string light = box().mesh_id(0);
    const uint16_t addr = box().mesh_addr(0);
    const std::string host = box().host_id();
    auto cloud = box().cloud_client("road-app-mesh");
    ASSERT_TRUE(cloud);
    ASSERT_TRUE(cloud->subscribe("jsonStatus/" + host + "/" + light));
    auto bus = box().local_client("road-bus-mesh");
    ASSERT_TRUE(bus);
    ASSERT_TRUE(bus->subscribe("/jsonRequest/" + host + "/" + light));
    box().radio().clear_frames();

    const std::string request = box().app_request(
        light, R"({"t":"cmd","sub":")" + light + R"(","opt":["Pow","Lum"],"p":[1,40]})", box().random_key());
    ASSERT_TRUE(cloud->publish(box().request_topic(light), request, 2, false));
    auto forwarded = bus->wait_topic("/jsonRequest/" + host + "/" + light, 15s);
    ASSERT_TRUE(forwarded) << box().corvel_log().substr(box().corvel_log().size() > 3000 ? box().corvel_log().size() - 3000 : 0);
    EXPECT_NE(zarn_test::road_open(forwarded->payload, box().random_key()).find(R"("opt":["Pow","Lum"])"), std::string::npos);

    // The converted command: the device control of the light's address with the plug-in's
    // command bytes (power 1, level 40), written twice.
    ASSERT_TRUE(eventually([&] { return ihg_frames(box(), zarn_mesh::TAG_DEVICE_CONTROL).size() >= 2; }, 10s))
        << box().radio_log();
    const std::vector<zarn_sim::MeshFrame> controls = ihg_frames(box(), zarn_mesh::TAG_DEVICE_CONTROL);
    char expected[64];
    snprintf(expected, sizeof expected, "41 54 2b 49 48 47 08 01 %02x %02x 00 01 01 02 28", addr & 0xFF, addr >> 8);
    EXPECT_EQ(zarn_test::hex_spaced(controls[0].bytes), expected);
    bool on = false;
    box().radio().with_device(addr, [&on](zarn_sim::MeshDevice &d) { on = d.on && d.level == 40; });
    EXPECT_TRUE(on);

    EXPECT_TRUE(cloud_status_seen(*cloud, "jsonStatus/" + host + "/" + light, box().random_key(),
                                  {{"Pow", "1"}, {"Lum", "40"}}))
        << "no cloud status with Pow 1 and Lum 40 under the host random key";

    // Reported: the status query that the control registered is not sent (it would come some
    // six seconds after the control).
    std::this_thread::sleep_for(8s);
    for (const zarn_sim::MeshFrame &q : ihg_frames(box(), zarn_mesh::TAG_QUERY)) {
        const std::vector<int> asked = queried(q);
        EXPECT_EQ(std::count(asked.begin(), asked.end(), addr), 0) << zarn_test::hex_spaced(q.bytes);
    }
}

// A light that takes its command without reporting is asked for its status some six seconds
// after the control, and its answer takes the same road to the cloud.
TEST_F(Road, AMeshLightThatDoesNotReportIsAskedLaterAndItsAnswerReachesTheCloud)
{
    const std::string light = box().mesh_id(1);
    const uint16_t addr = box().mesh_addr(1);
    const std::string host = box().host_id();
    auto cloud = box().cloud_client("road-app-mesh-quiet");
    ASSERT_TRUE(cloud);
    ASSERT_TRUE(cloud->subscribe("jsonStatus/" + host + "/" + light));
    // The light takes the control (written twice) without answering, then answers the query.
    box().radio().with_device(addr, [](zarn_sim::MeshDevice &d) { d.silent_frames = 2; });
    box().radio().clear_frames();

    const auto sent_at = std::chrono::steady_clock::now();
    const std::string request =
        box().app_request(light, R"({"t":"cmd","sub":")" + light + R"(","opt":["Pow"],"p":[1]})", box().random_key());
    ASSERT_TRUE(cloud->publish(box().request_topic(light), request, 2, false));
    ASSERT_TRUE(eventually([&] { return ihg_frames(box(), zarn_mesh::TAG_DEVICE_CONTROL).size() >= 2; }, 10s))
        << box().radio_log();

    auto asked = [&] {
        for (const zarn_sim::MeshFrame &q : ihg_frames(box(), zarn_mesh::TAG_QUERY))
            if (queried(q) == std::vector<int>{addr})
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(asked, 20s)) << box().radio_log();
    const auto after = std::chrono::steady_clock::now() - sent_at;
    // Six one-second passes, the first at once: four to six seconds, and the walk's next step.
    EXPECT_GE(after, 3800ms);
    EXPECT_LE(after, 12s);

    EXPECT_TRUE(cloud_status_seen(*cloud, "jsonStatus/" + host + "/" + light, box().random_key(), {{"Pow", "1"}}))
        << "no cloud status with Pow 1 after the query";
}

} // namespace
