// The bus side of the mesh component: the topic table, packages and their opening, the device
// requests (control, removal, pairing, rooms, checks, bindings) with the conversion of plug-in
// answers into radio commands, the publishers, the table rebuild and the paced status publisher.
#include "mesh_testkit.h"

#include "mesh/fastcon_ctrl.h"
#include "mesh/fastcon_event.h"
#include "mesh/fastcon_handle.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_status.h"

#include "zarn_json.h"
#include "zarn_msg_list.h"
#include "zarn_product.h"

#include <cstring>

using namespace mesh_test;

namespace {

class MeshEvent : public MeshTest {
protected:
    // Light plug-ins are installed for five models. Models used below that are not in this list,
    // such as 70726 and 80601, get none from this set-up.
    void SetUp() override
    {
        MeshTest::SetUp();
        for (const char *mid : {"70314", "70710", "70725", "80401", "80205"})
            install_light_plugin(mid);
    }
    // The envelope comes from the host's MAC with model 70501. Its plaintext carries a single
    // column name and a single value, which is the shape the key and host-status handlers read.
    static std::string cols_dat(const char *col, const char *dat)
    {
        return std::string(R"({"mac":")") + kHost + R"(","sub":"","mid":"70501","plaintext":{"cols":[")" + col +
               R"("],"dat":[")" + dat + R"("]}})";
    }
    // Null key and value select every row. The returned count is ignored, so a failed select shows
    // up as an empty vector.
    static std::vector<host_fastcon_devcie_info_t> devices()
    {
        std::vector<host_fastcon_devcie_info_t> rows;
        fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows);
        return rows;
    }
};

} // namespace

// ---- the topic table and packages ----

TEST_F(MeshEvent, EveryRowWhoseTopicBeginsTheMessageTopicRuns)
{
    zarn_test::LogCapture log;
    // The topic "scene/set/..." begins with both the scene-delete and the scene-set entries of the
    // table, so both handlers run. The delete handler logs first because of the table order.
    EXPECT_EQ(fastcon_event_dispatch_handle("scene/set/a4c1380a0b05", "{}"), 0);
    const std::string text = log.text();
    const size_t del = text.find("[FASTCON]recive scene delete event: {}");
    const size_t set = text.find("[FASTCON]recive scene set event: {}");
    ASSERT_NE(del, std::string::npos) << text;
    ASSERT_NE(set, std::string::npos) << text;
    EXPECT_LT(del, set);
    log.clear();
    EXPECT_EQ(fastcon_event_dispatch_handle((std::string("deletedev8app/") + kHost + "/x").c_str(), "{}"), 0);
    EXPECT_TRUE(log.contains("[FASTCON]recive device delete event: {}"));
    log.clear();
    // A topic that no row begins returns -1 and logs that it could not be paired; a null topic is
    // refused before any matching.
    EXPECT_EQ(fastcon_event_dispatch_handle("/jsonResponse/x", "{}"), -1);
    EXPECT_TRUE(log.contains("[FASTCON]fastcon topic can't paired"));
    EXPECT_EQ(fastcon_event_dispatch_handle(nullptr, "{}"), -1);
    EXPECT_TRUE(log.contains("[FASTCON]fastcon topic is null!"));
}

TEST_F(MeshEvent, APackageOpensOnlyWithTheHostRandomKey)
{
    // Each case gives the text as it arrives, whether an inner object must come out, and the line
    // that must be logged, if any.
    struct {
        const char *what;
        std::string package;
        bool opens;
        const char *line; // null: no line of this step
    } cases[] = {
        {"sealed with the random key", package(R"({"t":"cmd"})"), true, nullptr},
        {"\"i\" 1 is still opened with the random key", package(R"({"t":"cmd"})", 1, "Tq5vN9wP!m2Zr6Lc"), false,
         nullptr},
        {"a numeric \"r\"", R"({"r":200,"pack":"x"})", false, nullptr},
        {"not JSON", "{\"pack\":", false, "[FA_CJSON][fastcon_event_pack_get]cJSON_Parse error!"},
        {"no pack", R"({"t":"pack"})", false, "[FA_CJSON][fastcon_event_pack_get]get [pack] string error!"},
        {"a pack of 16384 characters", R"({"pack":")" + std::string(16384, 'A') + R"("})", false,
         "[FA_CJSON][fastcon_event_pack_get]get [pack] string error!"},
        {"a pack that holds no JSON", package("not json"), false,
         "[FA_CJSON][fastcon_event_pack_get]cjson parse [pack] error!"},
    };
    // A refused case with no line must log nothing under the FA_CJSON prefix, as the numeric "r"
    // and the foreign-key cases show.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zarn_test::LogCapture log;
        zarn_json_ptr inner(fastcon_event_pack_get(c.package.c_str()));
        EXPECT_EQ(inner != nullptr, c.opens);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        } else if (!c.opens) {
            EXPECT_FALSE(log.contains("[FA_CJSON]")) << log.text();
        }
    }
}

TEST_F(MeshEvent, AMessageSplitsIntoBoundedPackages)
{
    // Text before, between and after the objects is skipped. The brace inside the string "}" does
    // not close its object, so exactly two packages come out.
    EXPECT_EQ(fastcon_event_packages(R"(x{"a":1}  {"b":"}"} tail)").size(), 2u);
    std::string many;
    for (int i = 0; i < 300; ++i)
        many += R"({"i":1})";
    zarn_test::LogCapture log;
    // 300 small objects are cut to the first 256, and the cut is logged.
    EXPECT_EQ(fastcon_event_packages(many.c_str()).size(), 256u);
    EXPECT_TRUE(log.contains("more than 256 packages in one message"));
    const std::string big = R"({"p":")" + std::string(16400, 'x') + R"("})";
    // An object of more than 16384 characters is dropped and logged with its length, and the
    // object after it is still split off and kept.
    std::vector<std::string> kept = fastcon_event_packages((big + R"({"ok":1})").c_str());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], R"({"ok":1})");
    EXPECT_TRUE(log.contains("package of " + std::to_string(big.size()) + " characters is too long"));
    // A message of 102400 characters is refused as a whole, with no packages.
    EXPECT_TRUE(fastcon_event_packages(std::string(102400, ' ').c_str()).empty());
    EXPECT_TRUE(log.contains("message of 102400 characters is too long"));
}

TEST_F(MeshEvent, GettersTakeTextsShorterThanTheirBufferAndNumbers)
{
    zarn_json_ptr o(cJSON_Parse(R"({"s":"abcd","n":7,"f":2.9,"t":true,"big":2147483648,"inf":-1e999})"));
    char buf[5];
    int v = 0;
    zarn_test::LogCapture log;
    // "abcd" needs 5 bytes with its terminator: it fits a 5-byte buffer, but with a length of 4 it
    // is refused and the buffer is left empty.
    EXPECT_EQ(zarn_cJSON_Get_String(o.get(), "s", buf, 5), 1);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(zarn_cJSON_Get_String(o.get(), "s", buf, 4), 0); // a text as long as the buffer counts as missing
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(log.contains("[FA_CJSON][zarn_cJSON_Get_String]max_len is too small!"));
    EXPECT_EQ(zarn_cJSON_Get_String(o.get(), "n", buf, 5), 0);
    EXPECT_TRUE(log.contains("type is not String!"));
    EXPECT_EQ(zarn_cJSON_Get_String(o.get(), "x", buf, 5), 0);
    // Numbers are read as int: 7 stays 7, 2.9 becomes 2, and true is not a number.
    EXPECT_EQ(zarn_cJSON_Get_Int(o.get(), "n", &v), 1);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(zarn_cJSON_Get_Int(o.get(), "f", &v), 1);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(zarn_cJSON_Get_Int(o.get(), "t", &v), 0);
    EXPECT_TRUE(log.contains("type is not Number!"));
    // A number an int cannot hold counts as none, rather than as INT_MAX cut to a frame's byte.
    log.clear();
    // 2147483648 is one more than INT_MAX, and -1e999 parses as negative infinity. Both are
    // refused, and v keeps the 2 from the earlier read.
    EXPECT_EQ(zarn_cJSON_Get_Int(o.get(), "big", &v), 0);
    EXPECT_EQ(zarn_cJSON_Get_Int(o.get(), "inf", &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(zarn_test::count_of(log.text(), "type is not Number!"), 2u);
}

// ---- device requests ----

TEST_F(MeshEvent, AControlBecomesTheConvertedCommandAndAControlQuery)
{
    add_rows({row(5, "a4c1380a0b05", "70314")});
    // The request topic ends with the device's MAC, which the table knows at address 5.
    const std::string topic = std::string("/jsonRequest/") + kHost + "/a4c1380a0b05";
    fastcon_event_dispatch_handle(topic.c_str(),
                                  package(R"({"t":"jsonCmd","sub":"a4c1380a0b05","opt":["Pow","Lum"],"p":[1,50]})").c_str());
    // The plug-in's "bin" 05 01 01 02 32: four command bytes, written twice.
    EXPECT_EQ(payloads(FA_QUEUE), (std::vector<std::string>{"AT+IHG 01 05 00 00 01 01 02 32",
                                                           "AT+IHG 01 05 00 00 01 01 02 32"}));
    // After a control, the status delay for address 5 reads 6 and the control-query timer is
    // expired.
    EXPECT_EQ(fastcon_status_ctrl_delay(5), 6);
    EXPECT_TRUE(utimer_expired(fastcon_tm_1s().Ctrl_Query_Time));

    // A gradient before the converted command; the scene ring gets it.
    fastcon_rings_reset();
    fastcon_event_dispatch_handle(topic.c_str(),
                                  package(R"({"t":"cmd","sub":"a4c1380a0b05","opt":["Speed","ColorGradient"],"p":[3,120]})").c_str());
    // Speed 3 shows up in the scene-ring frame for address 05.
    EXPECT_EQ(payloads(FA_SCENE_QUEUE), std::vector<std::string>{"AT+IHG 04 05 00 03 00"}); // colour 120: no list
    EXPECT_TRUE(queued(FA_QUEUE).empty()); // the plug-in has no command for those names

    // Requests for devices of other buses end at the table without a line.
    fastcon_rings_reset();
    zarn_test::LogCapture log;
    // The MAC a4c1380a0b99 is not in the table.
    fastcon_event_dispatch_handle("/jsonRequest/x/a4c1380a0b99",
                                  package(R"({"t":"cmd","sub":"a4c1380a0b99","opt":["Pow"],"p":[1]})").c_str());
    EXPECT_TRUE(queued(FA_QUEUE).empty());
    EXPECT_FALSE(log.contains("sublist do not have"));
}

TEST_F(MeshEvent, ARollerShutterReportsItsLimitsAndPosition)
{
    add_rows({row(8, "a4c1380a0b08", "70710")});
    // The control reaches fastcon_ctrl_handle directly, with the curtain's MAC as "sub".
    auto control = [](const char *opt_p) {
        fastcon_ctrl_handle("/jsonRequest", package(std::string(R"({"t":"cmd","sub":"a4c1380a0b08",)") + opt_p + "}").c_str());
    };
    // Eighteen hex characters, nine bytes, are taken from the last status published for the
    // curtain, starting right after the opening quote of its "p" array.
    auto last_raw = [] {
        std::vector<Sent> s = sent_on(std::string("/jsonStatus/") + kHost + "/a4c1380a0b08");
        return s.empty() ? std::string() : s.back().inner().substr(s.back().inner().find(R"("p":[")") + 6, 18);
    };
    control(R"("opt":["Limit"],"p":[2])");
    // Limit 2 stores up 0 and low 1, and the raw bytes end in 00 01 to match.
    EXPECT_EQ(last_raw(), "900000000000000001");
    std::vector<host_limit_set_info_t> lim;
    ASSERT_EQ(fastcon_limit_set_sql_table_select(FASTCON_LIMIT_DB, FASTCON_LIMIT_TABLE, nullptr, nullptr, &lim), 1);
    EXPECT_EQ(lim[0].uplimitsetting, 0);
    EXPECT_EQ(lim[0].lowlimitsetting, 1);
    control(R"("opt":["Limit"],"p":[1])");
    EXPECT_EQ(last_raw(), "900000000000000101");
    control(R"("opt":["CurPercent"],"p":[40])");
    // CurPercent 40 is placed as byte 28 (0x28 is 40) right after 90 00, and the two limit bytes
    // stay 01 01.
    EXPECT_EQ(last_raw(), "900028000000000101");
    control(R"("opt":["Limit"],"p":[5])");
    // Limit 5 clears both limit bytes and the position.
    EXPECT_EQ(last_raw(), "900000000000000000");
}

TEST_F(MeshEvent, ConverterAnswersBecomeRadioCommandsByTheFirstRuleThatFits)
{
    // The light is address 5, the switch model 70726 is address 6, and the panel is at 300, whose
    // low byte 0x2c is the one that appears in its frames.
    const host_fastcon_devcie_info_t light = row(5, "a4c1380a0b05", "70314");
    const host_fastcon_devcie_info_t super_switch = row(6, "a4c1380a0b06", "70726");
    const host_fastcon_devcie_info_t panel = row(300, "a4c1380a0b2c", "80401");
    struct {
        const char *what;
        const host_fastcon_devcie_info_t *dev;
        const char *answer;
        fastcon_ring_t ring;
        std::vector<std::string> queued;
    } cases[] = {
        {"control bytes", &light, R"({"bin":"05A1b2C3d4","atcmd":"AT+CTRL"})", FA_QUEUE,
         {"AT+IHG 01 05 00 00 a1 b2 c3 d4", "AT+IHG 01 05 00 00 a1 b2 c3 d4"}},
        {"a character that is no digit", &light, R"({"bin":"05a1b2c3dz","atcmd":"AT+CTRL"})", FA_QUEUE, {}},
        {"a count byte of 0", &light, R"({"bin":"00a1","atcmd":"AT+CTRL"})", FA_QUEUE, {}},
        {"a count beyond the bytes", &light, R"({"bin":"09a1","atcmd":"AT+CTRL"})", FA_QUEUE, {}},
        {"a scene action", &light, R"({"bin":"0201","atcmd":"AT+SCENE","fasceneid":9,"reqId":"r1"})", FA_SCENE_QUEUE,
         {"AT+IHG 07 00 00 09 05 00 00 01"}},
        {"scene 255", &light, R"({"bin":"0201","atcmd":"AT+SCENE","fasceneid":255,"reqId":"r1"})", FA_SCENE_QUEUE, {}},
        {"scene 0", &light, R"({"bin":"0201","atcmd":"AT+SCENE","fasceneid":0,"reqId":"r1"})", FA_SCENE_QUEUE, {}},
        {"room and key win over a binding", &light,
         R"({"roomid":3,"keyid":2,"type":"bind","fasceneid":9,"reqId":"r"})", FA_RETRY_QUEUE,
         {"AT+CTRL 05 02 05 80 02 03"}},
        {"room alone", &light, R"({"roomid":3})", FA_RETRY_QUEUE, {"AT+IHG 05 05 00 03"}},
        {"a key bound to a scene", &light, R"({"keyid":257,"type":"bind","fasceneid":9,"reqId":"r"})",
         FA_SCENE_BIND_QUEUE, {"AT+IHG 09 00 00 09 05 00 01 00"}},
        {"a switch key bound to a scene", &super_switch, R"({"keyid":1,"type":"bind","fasceneid":9,"reqId":"r"})",
         FA_SCENE_BIND_QUEUE, {"AT+IHG 0b 00 00 09 06 00 01 00"}},
        {"a key unbound", &light, R"({"keyid":1,"type":"unbind","fasceneid":9,"reqId":"r"})", FA_SCENE_BIND_QUEUE,
         {"AT+IHG 0a 00 00 09 05 00 01 00"}},
        {"a key bound to a device", &panel, R"({"keyid":0,"type":"bind","addr":7,"devicetype":1})", FA_QUEUE,
         {"AT+IHG 09 00 00 07 2c 01 10 01"}},
        {"a scene removed", &light, R"({"type":"delete","fasceneid":9})", FA_SCENE_QUEUE,
         {"AT+IHG 08 00 00 09 05 00 00"}},
        {"another type", &light, R"({"type":"other","fasceneid":9})", FA_SCENE_QUEUE, {}},
        {"not JSON", &light, "bin=05", FA_QUEUE, {}},
    };
    // The rings are reset before each case. The total over every ring must equal the expected
    // list, so nothing lands on a ring the case does not name.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fastcon_rings_reset();
        // Key id 257 (0x101) gives the same key byte 01 as key 1. The switch model uses 0b where
        // the light uses 09, and an unbind uses 0a.
        fastcon_cmd_to_at(c.answer, c.dev);
        EXPECT_EQ(payloads(c.ring), c.queued);
        size_t total = 0;
        for (int r = 0; r < FA_RING_COUNT; ++r)
            total += queued(r).size();
        EXPECT_EQ(total, c.queued.size());
    }
}

TEST_F(MeshEvent, ARemovedDeviceIsRecordedAsDeletedAndReset)
{
    // Three devices: a light, a model-80205 device and a model-80601 device, each removed by a
    // different path below.
    add_rows({row(5, "a4c1380a0b05", "70314"), row(9, "a4c1380a0b09", "80205"), row(10, "a4c1380a0b0a", "80601")});
    // The applet path queues ten frames on the retry ring: five control resets, two copies each.
    fastcon_device_applet_delete_handle("a4c1380a0b05"); // a registry id: its 12 characters are the MAC
    EXPECT_EQ(queued(FA_RETRY_QUEUE).size(), 10u);       // five control resets of two copies
    // The 14-character id ends in a key suffix; the row is still found by its first 12 characters.
    // It queues twelve frames on the main ring, which was not reset after the step before.
    fastcon_event_dispatch_handle((std::string("deletedev8app/") + kHost).c_str(),
                                  package(R"({"mac":"a4c1380a0b0900"})").c_str());
    EXPECT_EQ(queued(FA_QUEUE).size(), 12u); // six cube resets of two copies
    fastcon_rings_reset();
    fastcon_device_delete_handle("deletedev8app/", package(R"({"mac":"a4c1380a0b0a"})").c_str());
    EXPECT_EQ(queued(FA_RETRY_QUEUE).size(), 12u); // six scene-switch resets
    EXPECT_TRUE(devices().empty());
    std::vector<host_delete_info_t> deleted;
    // Each removal adds one row to the deleted-device table in order, so the second row is the
    // model-80205 device.
    ASSERT_EQ(fastcon_delete_sql_table_select(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, nullptr, nullptr, &deleted), 3);
    EXPECT_STREQ(deleted[1].mac, "a4c1380a0b09");
    EXPECT_STREQ(deleted[1].mid, "80205");

    zarn_test::LogCapture log;
    // The light was already removed, so removing it again finds no row and logs it. A package with
    // "sub" in place of "mac" is refused with its own line.
    fastcon_device_applet_delete_handle("a4c1380a0b05");
    EXPECT_TRUE(log.contains("[fastcon_device_applet_delete_handle]sublist do not have this mac!"));
    fastcon_device_delete_handle("deletedev8app/", package(R"({"sub":"a4c1380a0b05"})").c_str());
    EXPECT_TRUE(log.contains("[fastcon_device_delete_handle]subSceneID or type or subMac error!"));
}

TEST_F(MeshEvent, TheKeyStartsPairingOrEmptiesTheStoresAndTheHostEndsPairing)
{
    // The key column with value "matching" queues a pairing start and publishes one pairing
    // message, whose plaintext carries "fail".
    fastcon_key_handle("/key", package(cols_dat("key", "matching")).c_str());
    EXPECT_EQ(payloads(FA_QUEUE), std::vector<std::string>{"AT+PAIRSTART "});
    std::vector<Sent> pair = sent_on("/fastcon/pair");
    ASSERT_EQ(pair.size(), 1u);
    EXPECT_NE(pair[0].inner().find(R"("plaintext":{"opt":["pair"],"p":["fail"]})"), std::string::npos);

    fastcon_rings_reset();
    // The host status "matching" with "success" queues the pairing stop.
    fastcon_status_handle("/host", package(cols_dat("matching", "success")).c_str());
    EXPECT_EQ(payloads(FA_QUEUE), std::vector<std::string>{"AT+PAIRSTOP "});

    zarn_test::LogCapture log;
    fastcon_key_handle("/key", package(cols_dat("net", "matching")).c_str());
    fastcon_key_handle("/key", package(cols_dat("key", "other")).c_str());
    fastcon_status_handle("/host", package(cols_dat("matching", "maybe")).c_str());
    // A "cols" that is a string and not an array gives the cols-or-dat error.
    fastcon_key_handle("/key", package(R"({"plaintext":{"cols":"key"}})").c_str());
    for (const char *line : {"[fastcon_key_handle]not a key event", "[fastcon_key_handle]not a success value",
                             "[fastcon_status_handle]not a success status value", "get cols or dat error!"})
        EXPECT_TRUE(log.contains(line)) << line;

    // A row is added before the reset so there is something to remove. The reset then leaves none
    // of the four database files.
    add_rows({row(5, "a4c1380a0b05", "70314")});
    fastcon_key_handle("/key", package(cols_dat("key", "reset")).c_str());
    for (const char *db : {FASTCON_INFO_DB, FASTCON_SCENE_DB, FASTCON_LIMIT_DB, FASTCON_DELETE_DB})
        EXPECT_FALSE(box_.root.exists(db)) << db;
}

TEST_F(MeshEvent, ARoomChangeIsSentThreeTimesWithThePanelsKey)
{
    add_rows({row(13, "a4c1380a0b0d", "80401"), row(5, "a4c1380a0b05", "70314")});
    // The panel id ends in key 03 and the panel is at address 13 (0x0d). The frame carries 0d, key
    // 03 and room 07, and is sent three times on the retry ring.
    fastcon_room_set_handle("a4c1380a0b0d03", "80401", 7);
    EXPECT_EQ(payloads(FA_RETRY_QUEUE), (std::vector<std::string>(3, "AT+CTRL 05 02 0d 80 03 07")));
    fastcon_rings_reset();
    fastcon_room_set_handle("a4c1380a0b05", "70314", 7);
    EXPECT_EQ(payloads(FA_RETRY_QUEUE), (std::vector<std::string>(3, "AT+IHG 05 05 00 07")));
    fastcon_rings_reset();
    zarn_test::LogCapture log;
    // A model with a character that is not a digit, and a MAC missing from the table, are both
    // refused, and nothing is queued.
    fastcon_room_set_handle("a4c1380a0b05", "703_14", 7);
    fastcon_room_set_handle("a4c1380a0b77", "70314", 7);
    EXPECT_TRUE(log.contains("[FASTCON]703_14 mid illegal"));
    EXPECT_TRUE(log.contains("sublist do not have this mac!"));
    EXPECT_EQ(fastcon_ring_count(FA_RETRY_QUEUE), 0);
}

TEST_F(MeshEvent, AStatusCheckOfAllDevicesRunsOncePerFiveMinutes)
{
    // The sublist refresh timer is cleared first, so the check is not held back by the table
    // rebuild.
    utimer_clear(fastcon_tm_1s().Sublist_Refresh_Time);
    add_rows({row(4, "a4c1380a0b04", "70314", 0), row(5, "a4c1380a0b05", "70314", 1)});
    fastcon_query_device_handle("fastcon/check", package(R"({"sub":"0"})").c_str());
    EXPECT_EQ(fastcon_status_cycle_entry(4).enable, 1);
    // The check of every device enables the cycle query of address 4, which is offline, and sets
    // the cycle query timer.
    EXPECT_EQ(fastcon_tm_1s().Cycle_Query_Time.load(), 0x412C);
    // Even after the status state is reset, a second full check within the same period leaves
    // address 4 off.
    fastcon_status_reset();
    fastcon_query_device_handle("fastcon/check", package(R"({"sub":"0"})").c_str());
    EXPECT_EQ(fastcon_status_cycle_entry(4).enable, 0);
    // A single registry id checks just that device: address 5 is enabled with the single flag set.
    fastcon_query_device_handle("fastcon/check", package(R"({"sub":"a4c1380a0b0500"})").c_str());
    cycle_query_addr_t e = fastcon_status_cycle_entry(5);
    EXPECT_EQ(e.enable, 1);
    EXPECT_EQ(e.single, 1);
}

TEST_F(MeshEvent, ASwitchKeyIsBoundToADeviceThreeTimes)
{
    add_rows({row(300, "a4c1380a0b2c", "80401")});
    fastcon_device_bind_handle("device/bind",
                               package(R"({"addr":7,"subMac":"a4c1380a0b2c","keyid":1,"type":"bind"})").c_str());
    // The plug-in carries "devicetype" only for lights and curtains: this answer has none, so
    // it is not a device binding and nothing is queued.
    EXPECT_EQ(fastcon_ring_count(FA_QUEUE), 0);
    // A light at 301 (0x12d) has "devicetype", so the binding gives three copies of a frame that
    // carries 2d, its low byte.
    add_rows({row(301, "a4c1380a0b2d", "70314")});
    fastcon_device_bind_handle("device/bind",
                               package(R"({"addr":7,"subMac":"a4c1380a0b2d","keyid":1,"type":"bind"})").c_str());
    EXPECT_EQ(payloads(FA_QUEUE), (std::vector<std::string>(3, "AT+IHG 09 00 00 07 2d 01 10 01")));
    zarn_test::LogCapture log;
    // A request without "type" is refused with a line.
    fastcon_device_bind_handle("device/bind", package(R"({"addr":7,"subMac":"a4c1380a0b2d","keyid":1})").c_str());
    EXPECT_TRUE(log.contains("[fastcon_device_bind_handle]subSceneID or subMac or keyid error!"));
}

// ---- publishers and new devices ----

TEST_F(MeshEvent, OnlineListsNameEveryRegistryIdOfADevice)
{
    // The panel at address 13 is registered under three ids, one per key suffix, and all three are
    // listed as online. The CAN device of model 6036 is not listed.
    mesh_subdev("a4c1380a0b0d00", "80401", 13, 0);
    mesh_subdev("a4c1380a0b0d01", "80401", 13, 0);
    mesh_subdev("a4c1380a0b0d02", "80401", 13, 0);
    mesh_subdev("a4c1380a0b05", "70314", 5, 0);
    corvel_test::add_subdev("a4c1380a0b0d99", "6036", DEV_TYPE_CAN);
    fastcon_online_event_send({row(13, "a4c1380a0b0d", "80401", 1), row(5, "a4c1380a0b05", "70314", 0)});
    std::vector<Sent> s = sent_on("/online");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_NE(s[0].inner().find(R"({"t":"connect","onlineSub":["a4c1380a0b0d00","a4c1380a0b0d01","a4c1380a0b0d02"],)"
                                R"("offlineSub":["a4c1380a0b05"]})"),
              std::string::npos)
        << s[0].inner();
    // An empty list publishes nothing and returns 0, so the count of online messages stays at one.
    EXPECT_EQ(fastcon_online_event_send({}), 0);
    EXPECT_EQ(sent_on("/online").size(), 1u);
}

TEST_F(MeshEvent, APanelsStatusIsPublishedPerKey)
{
    // The panel plug-in replaces the light plug-in that the set-up installed for model 80401.
    corvel_test::install_plugin(box_.root.at("/data/taldero/data/lib"), ZARN_TEST_PLUGIN_PANEL, "80401");
    const host_fastcon_devcie_info_t panel = row(13, "a4c1380a0b0d", "80401");
    const uint8_t report[15] = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', 13, 0, 0x40, 0x03, 0x01, 0x17, 0x01};
    // The report starts with "AT+MDATA" and the address 13. It becomes one status per key, with
    // the key's registry id as topic and cid, and with currentIndex counting from 1.
    fastcon_host_status_event_send(&panel, report, sizeof report, 0);
    std::vector<Sent> s = sent();
    ASSERT_EQ(s.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        const std::string keyed = std::string("a4c1380a0b0d0") + std::to_string(k);
        EXPECT_EQ(s[k].topic, std::string("/jsonStatus/") + kHost + "/" + keyed);
        EXPECT_EQ(s[k].cid(), keyed);
        EXPECT_EQ(s[k].inner(), std::string(R"({"t":"dat","cols":["Sw1","Sw2","Pow","num","currentIndex"],)") +
                                    R"("dat":[1,0,1,2,)" + std::to_string(k + 1) + R"(],"mid":"80401","mac":")" +
                                    keyed + R"(","r":200})");
    }
}

TEST_F(MeshEvent, PanelSceneIdsAndPairingResults)
{
    zarn_test::LogCapture log;
    // 67585 is 0x010801. It is published once with no predicted query.
    fastcon_vexa2_sceneid_send(67585); // room 1, kind 8, action 1: nothing to predict
    EXPECT_EQ(sent_on("/vexa2/scenebroadcast").size(), 1u);
    EXPECT_FALSE(log.contains("[FASTCON]fastcon_false"));
    // These two ids each log a predicted whole-device query, one of them by kind.
    fastcon_vexa2_sceneid_send(0x01000001);
    EXPECT_TRUE(log.contains("[FASTCON]fastcon_false_whole_device_query"));
    fastcon_vexa2_sceneid_send(0x020305);
    EXPECT_TRUE(log.contains("[FASTCON]fastcon_false_kind_whole_device_query"));
    // 0x030201 is published as the decimal linksceneid 197121.
    fastcon_vexa_sceneid_send(0x030201);
    std::vector<Sent> v = sent_on("/vexa/scenebroadcast");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].inner().find(R"("plaintext":{"linksceneid":197121})"), std::string::npos);
    // Pairing number 2 publishes empty opt and p arrays and logs an error.
    fastcon_pair_send(2);
    std::vector<Sent> p = sent_on("/fastcon/pair");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_NE(p[0].inner().find(R"("plaintext":{"opt":[],"p":[]})"), std::string::npos);
    EXPECT_TRUE(log.contains("[FASTCON]Pair number is error!"));
}

TEST_F(MeshEvent, RoomWideControlSendsTheGroupCommandOfItsKind)
{
    // Room 4 is the room in every case. A type of 8 goes to the scene ring once, a type of 7 goes
    // to the main ring three times, and a type of 9 sends nothing.
    struct {
        uint8_t pow, type, lum;
        uint16_t temp;
        uint8_t curtain;
        fastcon_ring_t ring;
        std::vector<std::string> queued;
    } cases[] = {
        {0, 8, 0, 0, 0, FA_SCENE_QUEUE, {"AT+IHG 03 04 a8 2a 00"}},
        {1, 8, 0, 0, 0, FA_SCENE_QUEUE, {"AT+IHG 03 04 a8 2a 80"}},
        {2, 8, 100, 0, 0, FA_SCENE_QUEUE, {"AT+IHG 03 04 a8 2a 7f"}},
        {3, 8, 0, 2000, 0, FA_SCENE_QUEUE, {"AT+IHG 03 04 a8 2a 80 00 00 00 ff 00"}},
        {3, 8, 0, 6000, 0, FA_SCENE_QUEUE, {"AT+IHG 03 04 a8 2a 80 00 00 00 00 ff"}},
        {2, 7, 0, 0, 40, FA_QUEUE, std::vector<std::string>(3, "AT+IHG 0c 00 07 28")},
        {1, 9, 0, 0, 0, FA_QUEUE, {}},
    };
    for (const auto &c : cases) {
        fastcon_rings_reset();
        fastcon_device_all_ctrl(4, c.pow, c.type, c.lum, c.temp, c.curtain);
        EXPECT_EQ(payloads(c.ring), c.queued);
    }
}

TEST_F(MeshEvent, ANewDeviceGetsItsRoomAndIsQueriedAfterTheNextRebuild)
{
    // The panel is in room 6 under key suffix 02, and the light is in room 0.
    mesh_subdev("a4c1380a0b0d02", "80401", 13, 6);
    mesh_subdev("a4c1380a0b05", "70314", 5, 0);
    new_online_device_list("a4c1380a0b0d02");
    new_online_device_list("a4c1380a0b05"); // room 0: no room command
    EXPECT_EQ(payloads(FA_RETRY_QUEUE), (std::vector<std::string>(3, "AT+CTRL 05 02 0d 80 02 06")));
    // The new-device list keeps each device's 12-character MAC, in arrival order.
    EXPECT_EQ(fastcon_new_device_macs(), (std::vector<std::string>{"a4c1380a0b0d", "a4c1380a0b05"}));

    // The rebuild empties the new-device list and enables the cycle query for both addresses.
    fastcon_refresh_sublist();
    EXPECT_TRUE(fastcon_new_device_macs().empty());
    EXPECT_EQ(fastcon_status_cycle_entry(13).enable, 1);
    EXPECT_EQ(fastcon_status_cycle_entry(5).enable, 1);
}

// ---- the table rebuild and the paced status publisher ----

TEST_F(MeshEvent, TheTableFollowsTheRegistryFiveSecondsAfterStart)
{
    // Address 5 is in room 3 and online, address 6 is offline, the CAN device must not reach the
    // table, and row 9 must disappear.
    mesh_subdev("a4c1380a0b05", "70314", 5, 3, 1);
    mesh_subdev("a4c1380a0b06", "70314", 6, 0, 0);
    corvel_test::add_subdev("a4c1380a0b0700", "6036", DEV_TYPE_CAN);
    add_rows({row(9, "a4c1380a0b09", "70314")}); // a device the registry no longer has
    sapp_new_device_list();
    // After 49 ticks the rebuild has not run; after the 50th it has.
    tick(49);
    fastcon_handle_pass();
    EXPECT_EQ(devices().size(), 1u);
    tick(1);
    fastcon_handle_pass();
    std::vector<host_fastcon_devcie_info_t> rows = devices();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].addr, 5);
    EXPECT_EQ(rows[0].gid, 3);
    EXPECT_EQ(rows[0].online, 1);
    EXPECT_STREQ(rows[0].status, "0");
    EXPECT_EQ(rows[1].online, 0);
    // The rebuild clears the new-device flag, publishes one online list and clears the sublist
    // refresh timer.
    EXPECT_EQ(sapp_new_device_add_get(), 0);
    EXPECT_EQ(sent_on("/online").size(), 1u);
    EXPECT_EQ(fastcon_tm_1s().Sublist_Refresh_Time.load(), 0);

    // The incremental update keeps a known device's row and only moves its address.
    ASSERT_TRUE(fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, "STATUS", fa_text("on")));
    // The registry moves the light to address 15. The single refresh changes only that address,
    // and the "on" status stays.
    product_subdev_with(product_get_subdev_form_host("a4c1380a0b05"), [](zarn_subdev_list_t &d) { d.macId = 15; });
    fastcon_single_refresh_sublist();
    rows = devices();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].addr, 15);
    EXPECT_STREQ(rows[0].status, "on");

    // A registry without devices leaves the table as it is.
    product_registry_reset_for_test();
    fastcon_refresh_sublist();
    EXPECT_EQ(devices().size(), 2u);
}

TEST_F(MeshEvent, SynthesisedStatusesArePublishedOnePerTickInOrder)
{
    // Twenty envelopes cycle over four key ids, and one entry that is not JSON is added after
    // them.
    struct queue_msg_list *list = status_send_get_msg_list();
    for (int i = 0; i < 20; ++i) {
        const std::string id = "a4c1380a0b0d0" + std::to_string(i % 4);
        insertQueMsgNodeToList(list, corvel_test::envelope(id, "", 0, "p" + std::to_string(i)).c_str());
    }
    insertQueMsgNodeToList(list, "not json");
    // Each timer callback publishes exactly one queued status.
    for (int t = 1; t <= 21; ++t) {
        fastcon_timer_cb(nullptr);
        ASSERT_EQ(sent().size(), static_cast<size_t>(t));
    }
    std::vector<Sent> s = sent();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(s[i].topic, std::string("/jsonStatus/") + kHost + "/a4c1380a0b0d0" + std::to_string(i % 4));
        EXPECT_NE(s[i].envelope.find("\"p" + std::to_string(i) + "\""), std::string::npos);
    }
    // The entry that is not JSON is still published, with an empty id after the host.
    EXPECT_EQ(s[20].topic, std::string("/jsonStatus/") + kHost + "/");
}
