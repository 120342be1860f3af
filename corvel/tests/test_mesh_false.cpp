// Synthesised mesh status: what a panel's all-on/all-off scene, a kind scene and a room-wide
// control predict for each device, seen where the host publishes it. Device reports go through
// the simulated devices' plug-ins (the light's plug-in shows a payload it does not know as
// "raw" hex, which makes every model's predicted payload visible); the keys of switch panels
// come out of the paced status publisher.
#include "mesh_testkit.h"

#include "mesh/fastcon_false.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_queue.h"

#include "zarn_json.h"
#include "zarn_product.h"

#include <map>

using namespace mesh_test;

namespace {

class MeshFalse : public MeshTest {
protected:
    void SetUp() override
    {
        MeshTest::SetUp();
        // Models 70723 and 99999, which the first test puts in its table, are not in these lists.
        for (const char *mid : {"70314", "70710", "80601", "80802", "70704", "70720", "80205", "70724"})
            install_light_plugin(mid);
        for (const char *mid : {"80401", "70721"})
            install_panel_plugin(mid);
        install_curtain_plugin("80501");
    }
    // Each status published since the last call: device id -> "name=value,..." of its cols/dat.
    static std::map<std::string, std::string> statuses()
    {
        // Keyed by device id, so a second status for the same id replaces the first; the check
        // inside the loop turns that case into a failure rather than a silent overwrite.
        std::map<std::string, std::string> out;
        for (const Sent &s : sent()) {
            // rfind from position 0 can only match at the start, so this keeps just topics
            // beginning with the host's jsonStatus prefix and skips every other message sent.
            if (s.topic.rfind(std::string("/jsonStatus/") + kHost + "/", 0) != 0)
                continue;
            zarn_json_ptr in(cJSON_Parse(s.inner().c_str()));
            const cJSON *cols = cJSON_GetObjectItem(in.get(), "cols");
            const cJSON *dat = cJSON_GetObjectItem(in.get(), "dat");
            std::string text;
            for (int i = 0; i < cJSON_GetArraySize(cols); ++i) {
                const cJSON *v = cJSON_GetArrayItem(dat, i);
                // Pairs each column name with the dat entry at the same index: cols ["Pow","Lum"]
                // with dat [1,63] gives "Pow=1,Lum=63". A missing dat entry shows as "-", strings
                // appear as they are, and anything else is read as an integer.
                text += std::string(text.empty() ? "" : ",") + cJSON_GetArrayItem(cols, i)->valuestring + "=" +
                        (v == nullptr                ? "-"
                         : cJSON_IsString(v)          ? std::string(v->valuestring)
                                                      : std::to_string(v->valueint));
            }
            EXPECT_EQ(out.count(s.cid()), 0u) << "twice: " << s.cid();
            out[s.cid()] = text;
        }
        // Emptying the record means the next call sees only what was published after this one.
        clear_sent();
        return out;
    }
    // Runs the paced publisher until the synthesised key messages are out.
    void drain_key_messages() { tick(40); }
};

typedef std::map<std::string, std::string> Statuses;

} // namespace

// The table gives address 13 three rows of a three-key panel and address 14 one row of a four-key
// panel. Addresses 0, 8 and 17 never appear in the expected statuses; address 8 is queried
// instead.
TEST_F(MeshFalse, AllOnAndAllOffPredictEveryDeviceOfTheTable)
{
    add_rows({row(13, "a4c1380a0b0d", "80401"), row(13, "a4c1380a0b0d", "80401"), row(13, "a4c1380a0b0d", "80401"),
              row(5, "a4c1380a0b05", "70314"), row(7, "a4c1380a0b07", "70710"), row(8, "a4c1380a0b08", "70723"),
              row(9, "a4c1380a0b09", "80501"), row(10, "a4c1380a0b0a", "70720"), row(11, "a4c1380a0b0b", "80601"),
              row(12, "a4c1380a0b0c", "80802"), row(14, "a4c1380a0b0e", "70721"), row(16, "a4c1380a0b10", "70724"),
              row(0, "a4c1380a0b00", "80401"), row(17, "a4c1380a0b11", "99999")});
    struct {
        uint8_t on_off;
        Statuses expected;
    } cases[] = {
        {1,
         {{"a4c1380a0b0d00", "Sw1=1,Sw2=1,Sw3=1,num=3,currentIndex=1"},
          {"a4c1380a0b0d01", "Sw1=1,Sw2=1,Sw3=1,num=3,currentIndex=2"},
          {"a4c1380a0b0d02", "Sw1=1,Sw2=1,Sw3=1,num=3,currentIndex=3"},
          {"a4c1380a0b05", "Pow=1"},
          {"a4c1380a0b07", "raw=900064000000000000"},
          {"a4c1380a0b09", "CurPercent=100"},
          {"a4c1380a0b0a", "raw=200101"},
          {"a4c1380a0b0b", "raw=4008060122"},
          {"a4c1380a0b0c", "raw=a00000000000a100000000"},
          {"a4c1380a0b0e00", "Sw1=1,Sw2=1,Sw3=1,Sw4=1,num=4,currentIndex=1"},
          {"a4c1380a0b0e01", "Sw1=1,Sw2=1,Sw3=1,Sw4=1,num=4,currentIndex=2"},
          {"a4c1380a0b0e02", "Sw1=1,Sw2=1,Sw3=1,Sw4=1,num=4,currentIndex=3"},
          {"a4c1380a0b0e03", "Sw1=1,Sw2=1,Sw3=1,Sw4=1,num=4,currentIndex=4"},
          {"a4c1380a0b10", "raw=500707241001"}}},
        {0,
         {{"a4c1380a0b0d00", "Sw1=0,Sw2=0,Sw3=0,num=3,currentIndex=1"},
          {"a4c1380a0b0d01", "Sw1=0,Sw2=0,Sw3=0,num=3,currentIndex=2"},
          {"a4c1380a0b0d02", "Sw1=0,Sw2=0,Sw3=0,num=3,currentIndex=3"},
          {"a4c1380a0b05", "Pow=0"},
          {"a4c1380a0b07", "raw=900000000000000000"},
          {"a4c1380a0b09", "CurPercent=0"},
          {"a4c1380a0b0a", "raw=200100"},
          {"a4c1380a0b0b", "raw=4008060122"},
          {"a4c1380a0b0c", "raw=a00000000000a000000000"},
          {"a4c1380a0b0e00", "Sw1=0,Sw2=0,Sw3=0,Sw4=0,num=4,currentIndex=1"},
          {"a4c1380a0b0e01", "Sw1=0,Sw2=0,Sw3=0,Sw4=0,num=4,currentIndex=2"},
          {"a4c1380a0b0e02", "Sw1=0,Sw2=0,Sw3=0,Sw4=0,num=4,currentIndex=3"},
          {"a4c1380a0b0e03", "Sw1=0,Sw2=0,Sw3=0,Sw4=0,num=4,currentIndex=4"},
          {"a4c1380a0b10", "raw=500707241001"}}},
        {2, {}},
    };
    for (const auto &c : cases) {
        // Cases run in order, so the trace value tells which on_off value a failure came from.
        SCOPED_TRACE(static_cast<int>(c.on_off));
        // Resetting the rings before each query keeps the queue check below to this case's frames
        // alone.
        fastcon_rings_reset();
        fastcon_false_whole_device_query(c.on_off);
        // Value 1 predicts on and 0 predicts off for every listed device, while 2 predicts
        // nothing. Some raw payloads, such as address 11's and address 16's, are the same for both
        // values.
        EXPECT_EQ(statuses(), c.expected);
        // The model that reports its real state is asked instead.
        std::vector<Queued> q = queued(FA_QUEUE);
        // Only on_off 0 and 1 queue the query; on_off 2 publishes nothing and queues nothing.
        if (c.on_off <= 1) {
            ASSERT_EQ(q.size(), 1u);
            EXPECT_EQ(q[0].atcmd + " " + hex(q[0].payload), "AT+IHG 06 4f 01 08 00"); // the query of address 8
        } else {
            EXPECT_TRUE(q.empty());
        }
    }

    // A roller shutter reports its stored limits; a table without rows gives nothing.
    const host_limit_set_info_t limits{7, 1, 0};
    // Storing limits whose first field is 7 changes exactly one byte of address 7's predicted
    // payload, the eighth, from 00 to 01.
    ASSERT_TRUE(fastcon_limit_set_sql_table_insert(FASTCON_LIMIT_DB, FASTCON_LIMIT_TABLE, &limits));
    fastcon_false_whole_device_query(1);
    EXPECT_EQ(statuses()["a4c1380a0b07"], "raw=900064000000000100");
    // Null filters delete every row, so the query that follows has no devices to predict or query.
    fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr);
    fastcon_rings_reset();
    fastcon_false_whole_device_query(1);
    EXPECT_TRUE(statuses().empty());
    EXPECT_TRUE(queued(FA_QUEUE).empty());
}

// Each case starts from an empty registry and an empty info table. Every key or device is
// registered with its room, and a table row is added under the first 12 characters of its id, so
// keys of one panel share one row address.
TEST_F(MeshFalse, AKindScenePredictsTheSwitchPanelKeysAndCurtainsOfItsRoom)
{
    struct Dev {
        const char *mac, *mid;
        uint16_t addr;
        unsigned room;
    };
    struct {
        const char *what;
        std::vector<Dev> devices;
        uint8_t on_off, room, kind;
        Statuses expected;
    } cases[] = {
        {"both keys of a panel in the room",
         {{"a4c1380a0b0d00", "80401", 13, 3}, {"a4c1380a0b0d01", "80401", 13, 3}},
         1, 3, 3,
         {{"a4c1380a0b0d00", "num=2,Sw1=1,Sw2=1"}, {"a4c1380a0b0d01", "num=2,Sw1=1,Sw2=1"}}},
        {"only the first key in the room",
         {{"a4c1380a0b0d00", "80401", 13, 3}, {"a4c1380a0b0d01", "80401", 13, 5}},
         1, 3, 3,
         {{"a4c1380a0b0d00", "num=2,Sw1=1"}}},
        {"names follow the registry order",
         {{"a4c1380a0b0d01", "80401", 13, 3}, {"a4c1380a0b0d00", "80401", 13, 3}},
         2, 3, 3,
         {{"a4c1380a0b0d00", "num=2,Sw2=0,Sw1=0"}, {"a4c1380a0b0d01", "num=2,Sw2=0,Sw1=0"}}},
        {"a single key",
         {{"a4c1380a0b0d00", "80401", 13, 3}},
         1, 3, 3,
         {{"a4c1380a0b0d00", "num=1,Sw1=1"}}},
        {"the whole house: every key, and the room-0 key a second time",
         {{"a4c1380a0b0d00", "80401", 13, 2},
          {"a4c1380a0b0d01", "80401", 13, 2},
          {"a4c1380a0b0d02", "80401", 13, 0},
          {"a4c1380a0b0d03", "80401", 13, 2}},
         2, 0, 3,
         {{"a4c1380a0b0d00", "num=4,currentIndex=1,Sw1=0,Sw2=0,Sw3=0,Sw4=0"},
          {"a4c1380a0b0d01", "num=4,currentIndex=2,Sw1=0,Sw2=0,Sw3=0,Sw4=0"},
          {"a4c1380a0b0d02", "num=4,currentIndex=3,Sw1=0,Sw2=0,Sw3=0,Sw4=0|num=4,Sw3=0"},
          {"a4c1380a0b0d03", "num=4,currentIndex=4,Sw1=0,Sw2=0,Sw3=0,Sw4=0"}}},
        {"curtains of the room",
         {{"a4c1380a0b09", "80501", 9, 3}, {"a4c1380a0b0a", "80501", 10, 4}, {"a4c1380a0b0d00", "80401", 13, 3}},
         1, 3, 7,
         {{"a4c1380a0b09", "CurPercent=100"}}},
        {"an on/off value other than 1 and 2 gives curtains nothing",
         {{"a4c1380a0b09", "80501", 9, 3}},
         3, 3, 7,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without both resets, devices registered by an earlier case would take part in this
        // case's scene.
        product_registry_reset_for_test();
        corvel_test::fresh_registry(kHost);
        fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr);
        for (const Dev &d : c.devices) {
            // The order of these calls sets the key order: registering key 01 before key 00 puts
            // Sw2 before Sw1 in both messages.
            mesh_subdev(d.mac, d.mid, d.addr, d.room);
            add_rows({row(d.addr, std::string(d.mac).substr(0, 12).c_str(), d.mid)});
        }
        fastcon_false_kind_device_query(c.on_off, c.room, c.kind);
        // Key messages leave through the paced publisher, so nothing reaches the sent record until
        // it has ticked.
        drain_key_messages();
        // A device that got two messages shows both, joined by "|".
        Statuses got;
        // Unlike statuses(), this loop keeps messages on every topic and reads each dat entry as
        // an integer. A device reached twice, like the room-0 key in the whole-house case, ends up
        // with two texts joined by "|".
        for (const Sent &s : sent()) {
            zarn_json_ptr in(cJSON_Parse(s.inner().c_str()));
            const cJSON *cols = cJSON_GetObjectItem(in.get(), "cols");
            const cJSON *dat = cJSON_GetObjectItem(in.get(), "dat");
            std::string text;
            for (int i = 0; i < cJSON_GetArraySize(cols); ++i)
                text += std::string(text.empty() ? "" : ",") + cJSON_GetArrayItem(cols, i)->valuestring + "=" +
                        std::to_string(cJSON_GetArrayItem(dat, i)->valueint);
            std::string &slot = got[s.cid()];
            slot += (slot.empty() ? "" : "|") + text;
            // A 14-character id is a 12-character device id plus a two-character key index, e.g.
            // "a4c1380a0b0d00". Only such key messages must carry the "t":"dat" object with its
            // cols.
            if (s.cid().size() == 14) {
                EXPECT_NE(s.inner().find(R"({"t":"dat","cols":)"), std::string::npos) << s.inner();
            }
        }
        clear_sent();
        EXPECT_EQ(got, c.expected);
    }
}

// Lights at addresses 5, 6 and 7 are in rooms 2, 3 and 0, and the curtain at address 9 is in room
// 2. Room-wide control of room 2 therefore predicts only address 5 for the light kind 8 and only
// address 9 for the curtain kind 7.
TEST_F(MeshFalse, RoomWideControlPredictsTheLightsAndCurtainsOfTheRoom)
{
    mesh_subdev("a4c1380a0b05", "70314", 5, 2);
    mesh_subdev("a4c1380a0b06", "70314", 6, 3);
    mesh_subdev("a4c1380a0b07", "70314", 7, 0);
    mesh_subdev("a4c1380a0b09", "80501", 9, 2);
    add_rows({row(5, "a4c1380a0b05", "70314"), row(6, "a4c1380a0b06", "70314"), row(7, "a4c1380a0b07", "70314"),
              row(9, "a4c1380a0b09", "80501")});
    struct {
        const char *what;
        uint8_t pow, lum, temp, curtain, kind;
        std::vector<std::string> frame; // the group frame the room-wide control queues
        Statuses expected;
    } cases[] = {
        {"off", 0, 0, 0, 0, 8, {"AT+IHG 03 02 a8 2a 00"}, {{"a4c1380a0b05", "Pow=0"}}},
        {"on", 1, 0, 0, 0, 8, {"AT+IHG 03 02 a8 2a 80"}, {{"a4c1380a0b05", "Pow=1"}}},
        {"brightness 50", 2, 50, 0, 0, 8, {"AT+IHG 03 02 a8 2a 3f"}, {{"a4c1380a0b05", "Pow=1,Lum=63"}}},
        {"colour temperature 3850 K", 3, 0, 0, 0, 8, {"AT+IHG 03 02 a8 2a 80 00 00 00 80 7f"},
         {{"a4c1380a0b05", "Pow=1,ColorTemp=127"}}},
        {"curtains to 40", 2, 0, 0, 40, 7, {}, {{"a4c1380a0b09", "CurPercent=40"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fastcon_rings_reset();
        // The colour-temperature argument is 3850 only for the pow 3 case and 0 otherwise.
        fastcon_device_all_ctrl(2, c.pow, c.kind, c.lum, c.pow == 3 ? 3850 : 0, c.curtain);
        // Light control sends one group frame on the scene queue. Its last byte matches the
        // predicted value: 0x3f is the Lum of 63 and 0x7f is the ColorTemp of 127.
        if (c.kind == 8)
            EXPECT_EQ(payloads(FA_SCENE_QUEUE), c.frame);
        else
            EXPECT_EQ(payloads(FA_QUEUE), (std::vector<std::string>(3, "AT+IHG 0c 00 07 28")));
        EXPECT_EQ(statuses(), c.expected);
    }

    // The whole house (room 0): every light, those without a room twice.
    fastcon_led_false_kind_device_query(0, 0, 8, 1, 0, 0);
    std::vector<std::string> reported;
    for (const Sent &s : sent())
        reported.push_back(s.cid());
    // The expected order follows the addresses, 5, 6 and 7, with the roomless light's second
    // report last.
    EXPECT_EQ(reported, (std::vector<std::string>{"a4c1380a0b05", "a4c1380a0b06", "a4c1380a0b07", "a4c1380a0b07"}));
    clear_sent();
    // Power states and kinds the rules do not name give nothing.
    fastcon_led_false_kind_device_query(0, 2, 8, 4, 0, 0);
    fastcon_led_false_kind_device_query(0, 2, 9, 1, 0, 0);
    // The sent record was emptied after the room-0 check, so an empty record here means neither
    // call published.
    EXPECT_TRUE(sent().empty());
}
