// The radio's receive side: the framer over split, joined and noisy reads, and what every reply
// kind does to the rings, the status tables, the stores and the bus.
#include "mesh_testkit.h"

#include "mesh/fastcon_at.h"
#include "mesh/fastcon_framer.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_recv.h"
#include "mesh/fastcon_status.h"

#include <cstring>

using namespace mesh_test;

namespace {

// A fixture in which every test runs with the light plug-in installed, and replies reach the
// receive path through the same framer entry the UART reader uses.
class MeshRecv : public MeshTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first so the plug-in is installed into a freshly reset component.
        MeshTest::SetUp();
        install_light_plugin();
    }
    void reply(const std::vector<uint8_t> &frame)
    {
        // The data check buffers the bytes and the flush then ends the frame, as if the line had
        // gone quiet. Without the flush a frame with no following marker would stay pending and
        // nothing would be handled.
        fastcon_uart_data_check(frame.data(), static_cast<uint16_t>(frame.size()));
        fastcon_uart_data_flush();
    }
    void reply(const char *text) { reply(bytes_of(text)); }
};

// An AT+MDATA frame as the radio sends it: the address form at byte 9, the address's low byte at
// byte 13, the payload from byte 15 on.
std::vector<uint8_t> mdata(uint16_t addr, std::initializer_list<uint8_t> payload)
{
    // Bytes 0 to 7 are the marker and byte 8 is the payload length. For address 261 (0x105), byte
    // 9 becomes 0xC1 and byte 13 becomes 0x05. For address 5, byte 9 is 0x00 and byte 13 is 0x05.
    std::vector<uint8_t> f = bytes_of("AT+MDATA");
    f.push_back(static_cast<uint8_t>(payload.size()));
    f.push_back(addr > 255 ? 0xC1 : 0x00);
    f.insert(f.end(), {0x00, 0x00, 0x00, static_cast<uint8_t>(addr & 0xFF), 0x00});
    f.insert(f.end(), payload);
    return f;
}

// A scene-key report: the type at byte 8, then bytes 9, 10 and 11 after the eight-byte marker.
std::vector<uint8_t> key_frame(uint8_t type, uint8_t b9, uint8_t b10, uint8_t b11)
{
    std::vector<uint8_t> f = bytes_of("AT+SCENE");
    f.insert(f.end(), {type, b9, b10, b11});
    return f;
}

// A zeroed message holding only a command and a repeat count. The command must fit in the atcmd
// field, because strcpy does not check its length.
fastcon_msg_t head(const char *atcmd, uint8_t repeat)
{
    fastcon_msg_t m;
    memset(&m, 0, sizeof m);
    strcpy(m.atcmd, atcmd);
    m.repeat_times = repeat;
    return m;
}

// The commands of a ring's records, in the order the ring holds them.
std::vector<std::string> commands(int ring)
{
    std::vector<std::string> out;
    for (const Queued &q : queued(ring))
        out.push_back(q.atcmd);
    return out;
}

} // namespace

TEST(MeshFramer, FramesAreCutAtMarkersWhateverTheReadsAre)
{
    // Each case feeds its reads in order. The test expects exactly these frames and this many
    // calls to the drop callback, and the framer must hold nothing afterwards.
    struct {
        const char *what;
        std::vector<std::string> reads; // "|" flushes: the line went quiet
        std::vector<std::string> frames;
        size_t dropped;
    } cases[] = {
        {"one frame", {"AT+ACKTYPE", "|"}, {"AT+ACKTYPE"}, 0},
        {"a frame over two reads", {"AT+ACK", "TYPE", "|"}, {"AT+ACKTYPE"}, 0},
        {"a marker over two reads", {"AT+ACKSETA", "T+ACKMON", "|"}, {"AT+ACKSET", "AT+ACKMON"}, 0},
        {"two frames in one read", {"AT+ACKSETAT+ACKBYP", "|"}, {"AT+ACKSET", "AT+ACKBYP"}, 0},
        {"noise before a frame", {std::string("\x00\xff" "xy", 4) + "AT+ACKMON", "|"}, {"AT+ACKMON"}, 1},
        {"noise alone on a quiet line", {"zz", "|", "AT+ACKMON", "|"}, {"AT+ACKMON"}, 1},
        {"a long report after another frame", {"AT+ACKSET" + std::string("AT+MDATA") + std::string(22, 'x'), "|"},
         {"AT+ACKSET", "AT+MDATA" + std::string(22, 'x')}, 0},
        {"a frame longer than the buffer", {"AT+MDATA" + std::string(120, 'x'), "AT+ACKBYP", "|"}, {"AT+ACKBYP"}, 1},
        {"no marker at all", {"hello", "|"}, {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> frames;
        size_t dropped = 0;
        // The first callback receives each complete frame. The second counts every drop, whatever
        // its length or flag.
        fastcon_framer framer([&frames](const uint8_t *f, size_t n) { frames.emplace_back(reinterpret_cast<const char *>(f), n); },
                              [&dropped](const uint8_t *, size_t, bool) { ++dropped; });
        for (const std::string &r : c.reads) {
            if (r == "|")
                framer.flush();
            else
                framer.feed(reinterpret_cast<const uint8_t *>(r.data()), r.size());
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(dropped, c.dropped);
        // Every case ends on a flush, so nothing may remain buffered between cases.
        EXPECT_FALSE(framer.pending());
    }
}

TEST_F(MeshRecv, AcknowledgementsOfTheRightLengthEndTheWaitingCommand)
{
    // The head is queued with three repeats and the send pause is armed. An acknowledgement that
    // ends the head sets its repeats to 0; one that does not leaves them at 3.
    struct {
        const char *what;
        std::vector<uint8_t> reply;
        const char *head;
        bool ends;
        bool pause_idle;
        std::vector<std::string> then; // commands added to fa_queue behind the head
    } cases[] = {
        {"module type", bytes_of("AT+ACKTYPE"), "AT+TYPE", true, true, {"AT+MONITOR "}},
        {"module type with another head", bytes_of("AT+ACKTYPE"), "AT+PAIRSTART", false, false, {"AT+MONITOR "}},
        {"mesh key", bytes_of("AT+ACKSET"), "AT+SETINFO", true, true, {}},
        {"pairing start", bytes_of("AT+ACKSTART"), "AT+PAIRSTART", true, true, {}},
        {"pairing save", bytes_of("AT+ACKSAVE"), "AT+PAIRSAVE", true, true, {"AT+PAIRSTOP", "AT+MONITOR "}},
        {"pairing stop of ten bytes", bytes_of("AT+ACKSTOP"), "AT+PAIRSTOP", false, false, {}},
        {"pairing stop", [] { std::vector<uint8_t> f = bytes_of("AT+ACKSTOP"); f.push_back(0); return f; }(),
         "AT+PAIRSTOP", true, true, {}},
        {"control keeps the pause", bytes_of("AT+ACKCTRL"), "AT+CTRL", true, false, {}},
        {"monitor", bytes_of("AT+ACKMON"), "AT+MONITOR ", true, true, {}},
        {"poll list", bytes_of("AT+ACKBYP"), "AT+BYPASS", true, true, {}},
        {"poll list by the frame acknowledgement", bytes_of("AT+ACKIHG"), "AT+BYPASS", true, false, {}},
        {"a frame acknowledgement ends no frame", bytes_of("AT+ACKIHG"), "AT+IHG", false, false, {}},
        {"a monitor acknowledgement too long", bytes_of("AT+ACKMONX"), "AT+MONITOR ", false, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Rings are reset per case so that each case's head is the first record of fa_queue.
        fastcon_rings_reset();
        fastcon_msg_t m = head(c.head, 3);
        fastcon_msg_queue_add(&m);
        // The pause is armed with 2, so the test can tell whether the reply cleared it (idle) or
        // left it running.
        utimer_arm(fastcon_tm_100ms().Msg_Send_Time, 2);
        reply(c.reply);
        std::vector<Queued> q = queued(FA_QUEUE);
        ASSERT_GE(q.size(), 1u);
        // Only an acknowledgement matched to its own head command, and of the exact length, ends
        // the head. For example, ACKSTOP ends PAIRSTOP only at eleven bytes, and ACKTYPE does not
        // end PAIRSTART.
        EXPECT_EQ(q[0].repeat, c.ends ? 0 : 3);
        EXPECT_EQ(utimer_idle(fastcon_tm_100ms().Msg_Send_Time), c.pause_idle);
        std::vector<std::string> then;
        for (size_t i = 1; i < q.size(); ++i)
            then.push_back(q[i].atcmd);
        EXPECT_EQ(then, c.then);
    }
}

TEST_F(MeshRecv, PairingSuccessIsPublishedAndSaved)
{
    // Success frames of 11 and 19 bytes are handled, while one of 12 bytes publishes and queues
    // nothing. The frame is handed straight to the data handler, without the framer.
    for (size_t len : {11u, 19u, 12u}) {
        SCOPED_TRACE(len);
        clear_sent();
        fastcon_rings_reset();
        std::vector<uint8_t> f = bytes_of("AT+PAIRSUCC");
        f.resize(len, 0x01);
        fastcon_recv_data_handle(f.data(), static_cast<uint16_t>(f.size()));
        if (len == 12) {
            EXPECT_TRUE(sent().empty());
            EXPECT_EQ(fastcon_ring_count(FA_QUEUE), 0);
            continue;
        }
        // A handled success publishes exactly one pair message and queues exactly one AT+PAIRSAVE.
        std::vector<Sent> pair = sent_on("/fastcon/pair");
        ASSERT_EQ(pair.size(), 1u);
        EXPECT_EQ(pair[0].inner(), std::string(R"({"mac":")") + kHost +
                                       R"(","sub":"","mid":"","plaintext":{"opt":["pair"],"p":["success"]}})");
        EXPECT_EQ(commands(FA_QUEUE), std::vector<std::string>{"AT+PAIRSAVE"});
    }
}

TEST_F(MeshRecv, TheRadioTellsItsOwnMac)
{
    // Seven marker bytes and three zero bytes, then six MAC bytes at bytes 10 to 15. These are
    // expected back as lowercase hex with no separators.
    std::vector<uint8_t> f = bytes_of("AT+RSPC");
    f.insert(f.end(), {0x00, 0x00, 0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5});
    reply(f);
    EXPECT_STREQ(fastcon_get_fastcon_mac(), "a0b1c2d3e4f5");
}

TEST_F(MeshRecv, AStatusReportOfAKnownDeviceIsPublishedMarksItOnlineAndEndsItsQueries)
{
    // The device needs both a subdevice entry and a table row at address 5 (online 0) for its
    // report to be published and stored.
    zarn_subdev_ref dev = corvel_test::add_subdev("a4c1380a0b05", "70314", DEV_TYPE_FASTCON);
    ASSERT_TRUE(dev);
    add_rows({row(5, "a4c1380a0b05", "70314", 0)});
    // The device is waiting for a control query, a poll and a re-poll.
    fastcon_status_ctrl_mark(5, "70314");
    host_fastcon_devcie_info_t r = row(5, "a4c1380a0b05", "70314", 0);
    // A poll entry is opened for address 5; the report must close it, along with the control mark
    // set above.
    fastcon_part_device_query(&r, 1);
    ASSERT_EQ(fastcon_status_cycle_entry(5).enable, 1);

    reply(mdata(5, {0x60, 0x85, 0x00, 0x00, 0x00, 0xF0, 0x0F}));
    std::vector<Sent> status = sent_on(std::string("/jsonStatus/") + kHost + "/a4c1380a0b05");
    // The test expects exactly one status message on the device's own topic, and the same fields
    // without the row extras stored as the subdevice data.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].cid(), "a4c1380a0b05");
    EXPECT_EQ(status[0].inner(),
              R"({"opt":["Pow","Lum","ColorTemp"],"p":[1,5,15],"t":"dat","cols":["Pow","Lum","ColorTemp"],)"
              R"("dat":[1,5,15],"mid":"70314","mac":"a4c1380a0b05","r":200})");
    EXPECT_EQ(product_subdev_get_data(dev), R"({"opt":["Pow","Lum","ColorTemp"],"p":[1,5,15],"t":"dat"})");
    // Online now, and the online list goes out after the status.
    std::vector<host_fastcon_devcie_info_t> rows;
    ASSERT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows), 1);
    EXPECT_EQ(rows[0].online, 1);
    std::vector<Sent> all = sent();
    // Only two messages go out, and the online list comes second, so it is sent after the status.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].topic, "/online");
    EXPECT_EQ(all[1].inner(), std::string(R"({"mac":")") + kHost +
                                  R"(","sub":"","mid":"","plaintext":{"t":"connect","onlineSub":["a4c1380a0b05"],)"
                                  R"("offlineSub":[]}})");
    // A control delay of -1 and a cycle enable of 0 mean neither query is still waiting for this
    // address.
    EXPECT_EQ(fastcon_status_ctrl_delay(5), -1);
    EXPECT_EQ(fastcon_status_cycle_entry(5).enable, 0);
    // An online device's next report changes nothing but its status.
    clear_sent();
    reply(mdata(5, {0x60, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x0F}));
    // A device already online only republishes its status, with no second online list.
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(MeshRecv, AnExtendedAddressReportsTheDeviceAbove255)
{
    add_rows({row(261, "a4c1380a0b06", "70314")});
    // Address 261 is sent with the 0xC1 form, and the row at 261 must be found rather than the one
    // at the low byte 5.
    std::vector<uint8_t> f = mdata(261, {0x60, 0x81, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xEE});
    reply(f);
    std::vector<Sent> status = sent_on(std::string("/jsonStatus/") + kHost + "/a4c1380a0b06");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_NE(status[0].inner().find(R"("p":[1,1,0])"), std::string::npos) << status[0].inner();
}

TEST_F(MeshRecv, ADeletedDeviceThatReportsAgainIsResetByItsKind)
{
    // A delete-table row at address 12, under each model, decides which ring the resets go to, how
    // many records there are and which command they use.
    struct {
        const char *mid;
        fastcon_ring_t ring;
        size_t records;
        const char *atcmd;
    } cases[] = {
        {"80205", FA_QUEUE, 12, "AT+IHG"},       // cube: six cube resets of two copies
        {"80601", FA_RETRY_QUEUE, 12, "AT+IHG"}, // scene switch: six scene-switch resets
        {"70314", FA_RETRY_QUEUE, 10, "AT+CTRL"} // anything else: five control resets
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mid);
        fastcon_rings_reset();
        // The MAC is fixed and the model is copied in per case, so only the kind changes between
        // cases.
        const host_delete_info_t d{12, "a4c1380a0b0c", {}};
        host_delete_info_t del = d;
        strcpy(del.mid, c.mid);
        ASSERT_TRUE(fastcon_delete_sql_table_replace(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, &del));
        reply(mdata(12, {0x60, 0x80, 0, 0, 0, 0, 0}));
        std::vector<Queued> q = queued(c.ring);
        // Every record is expected to address 12, and none of these resets publishes anything.
        ASSERT_EQ(q.size(), c.records);
        for (const Queued &r : q) {
            EXPECT_EQ(r.atcmd, c.atcmd);
            EXPECT_EQ(r.addr, 12);
        }
        EXPECT_TRUE(sent().empty());
        // While a device is being added, a re-paired deleted device is left alone.
        fastcon_rings_reset();
        // With a new-device list open, the same report queues nothing. The add flag is set back to
        // 0 so the next case starts without it.
        sapp_new_device_list();
        reply(mdata(12, {0x60, 0x80, 0, 0, 0, 0, 0}));
        EXPECT_EQ(fastcon_ring_count(c.ring), 0);
        sapp_new_device_add_set(0);
    }
    // A device in neither table is ignored.
    fastcon_rings_reset();
    // Address 13 has no row in either table, so the test expects every ring to stay empty.
    reply(mdata(13, {0x60, 0x80, 0, 0, 0, 0, 0}));
    for (int ring = 0; ring < FA_RING_COUNT; ++ring)
        EXPECT_EQ(fastcon_ring_count(static_cast<fastcon_ring_t>(ring)), 0);
}

TEST_F(MeshRecv, AShortReportPublishesNothingAndClearsAddressZero)
{
    host_fastcon_devcie_info_t r = row(0, "a4c1380a0b00", "70314");
    // A poll entry is opened for address 0, and a bare marker with no address or payload is
    // expected to close it without publishing.
    fastcon_part_device_query(&r, 1);
    ASSERT_EQ(fastcon_status_cycle_entry(0).enable, 1);
    reply("AT+MDATA");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(fastcon_status_cycle_entry(0).enable, 0);
}

TEST_F(MeshRecv, SceneConfirmationsEndTheWaitingSceneRecordAndAnswerTheRequest)
{
    add_rows({row(5, "a4c1380a0b05", "70314"), row(8, "a4c1380a0b08", "80601"), row(9, "a4c1380a0b09", "80205")});
    // Each case queues a waiting record, or none, then sends the sender's confirmation. The test
    // checks the single answer's topic and body.
    struct {
        const char *what;
        std::function<void()> queue;
        uint16_t from;
        std::initializer_list<uint8_t> payload;
        fastcon_ring_t ring;
        const char *topic;
        const char *plaintext;
    } cases[] = {
        {"a light's scene action waiting on the bind ring", [] { at_scene_msg_bind_queue(9, 1, 5, "rb"); }, 5,
         {0x22, 0, 0, 0, 0, 0, 0}, FA_SCENE_BIND_QUEUE, "scene/resp", R"({"reqId":"rb","r":200})"},
        {"a scene switch's key bind", [] { at_scene_msg_bind_queue(9, 1, 8, "rk"); }, 8, {0x22, 0, 0, 0, 0},
         FA_SCENE_BIND_QUEUE, "scene/bind/resp", R"({"reqId":"rk","r":200})"},
        {"a scene switch's key unbind", [] { at_scene_msg_unbind_queue(9, 1, 8, "ru"); }, 8, {0x22, 0, 0, 0, 0},
         FA_SCENE_BIND_QUEUE, "scene/unbind/resp", R"({"reqId":"ru","r":200})"},
        {"a light's scene action", [] { at_scene_msg_add_queue(9, 5, nullptr, 0, "rs"); }, 5,
         {0x30, 0x22, 0, 0, 0, 0, 0}, FA_SCENE_QUEUE, "scene/resp", R"({"reqId":"rs","r":200})"},
        {"a cube's own binding", [] {}, 9, {0x13, 0, 0, 0, 0, 0}, FA_SCENE_QUEUE, "scene/bind/resp", R"({"r":300})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fastcon_rings_reset();
        clear_sent();
        c.queue();
        std::vector<uint8_t> f = bytes_of("AT+MDATA");
        // The frame is built by hand with byte 8 left zero; the sender's address sits at byte 13
        // with the short form, as mdata would place it.
        f.insert(f.end(), {0x00, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(c.from), 0x00});
        f.insert(f.end(), c.payload);
        reply(f);
        std::vector<Sent> s = sent();
        ASSERT_EQ(s.size(), 1u); // the answer, and no device status
        EXPECT_EQ(s[0].topic, c.topic);
        EXPECT_NE(s[0].inner().find(std::string(R"("plaintext":)") + c.plaintext), std::string::npos) << s[0].inner();
        std::vector<fastcon_msg_t> heads = fastcon_ring_snapshot(c.ring);
        // A confirmed head has its repeats set to 0 and its scene_set_flag set to 1. When no
        // record was queued, as for the cube's own binding, the ring is empty and there is nothing
        // to check.
        if (!heads.empty()) {
            EXPECT_EQ(heads[0].repeat_times, 0);
            EXPECT_EQ(heads[0].scene_set_flag, 1);
        }
    }
    // A confirmed record leaves the ring without a failure report.
    clear_sent();
    fastcon_rings_reset();
    at_scene_msg_add_queue(9, 5, nullptr, 0, "rs");
    reply(mdata(5, {0x22, 0, 0, 0, 0, 0, 0}));
    clear_sent();
    // After confirmation, pumping removes the record, and no failure report is sent for it.
    pump();
    EXPECT_EQ(fastcon_ring_count(FA_SCENE_QUEUE), 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(MeshRecv, ThePayloadOfAnUnknownModelIsNotPublished)
{
    // Model 99999 has no plug-in, so the report is not published, but the row is still marked
    // online.
    add_rows({row(5, "a4c1380a0b05", "99999", 0)});
    reply(mdata(5, {0x60, 0x80, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(sent_on(std::string("/jsonStatus/") + kHost + "/a4c1380a0b05").empty());
    std::vector<host_fastcon_devcie_info_t> rows;
    ASSERT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows), 1);
    EXPECT_EQ(rows[0].online, 1); // it answered: it is online
}

TEST_F(MeshRecv, PanelKeysArePublishedOncePerSecondAndNeverAsTheHostsOwnEcho)
{
    const std::string vexa2 = "/vexa2/scenebroadcast", vexa = "/vexa/scenebroadcast";
    // The second identical key inside the window is not published again. The linksceneid is bytes
    // 9, 10 and 11 joined: 0x02<<16 | 0x01<<8 | 0x01 = 131329.
    reply(key_frame(2, 0x02, 0x01, 0x01));
    reply(key_frame(2, 0x02, 0x01, 0x01));
    std::vector<Sent> s = sent_on(vexa2);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_NE(s[0].inner().find(R"("plaintext":{"linksceneid":131329})"), std::string::npos) << s[0].inner();
    EXPECT_TRUE(sent_on(vexa).empty()); // byte 10 is 1: a factory-test key, not for the panels' topic
    // After tick(10), the same key is published a second time.
    tick(10);
    reply(key_frame(2, 0x02, 0x01, 0x01));
    EXPECT_EQ(sent_on(vexa2).size(), 2u);

    struct {
        const char *what;
        std::vector<uint8_t> frame;
        size_t vexa;
    } cases[] = {
        {"a key below 14 of class 0", key_frame(2, 0x03, 0x00, 13), 0},
        {"key 14 of class 0", key_frame(2, 0x03, 0x00, 14), 1},
        {"another key type", key_frame(3, 0x03, 0x05, 0x01), 0},
        {"the test keys 00 09 01", key_frame(2, 0x00, 0x09, 0x01), 0},
        {"too short", bytes_of("AT+SCENE\x02\x03\x05"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_sent();
        // Each case ticks first, so the once-per-window rule from the previous case does not hide
        // it.
        tick(10);
        reply(c.frame);
        EXPECT_EQ(sent_on(vexa).size(), c.vexa);
    }
    // A scene the host activated itself comes back as its echo within a second: not published.
    clear_sent();
    // Activating scene 0x000F20 puts it on the echo list, so the matching report (bytes 00 0F 20)
    // is not published until the list forgets it after tick(10).
    at_scene_ctrl_msg_add_queue(0x000F20);
    reply(key_frame(2, 0x00, 0x0F, 0x20));
    EXPECT_TRUE(sent_on(vexa).empty());
    tick(10);
    reply(key_frame(2, 0x00, 0x0F, 0x20));
    EXPECT_EQ(sent_on(vexa).size(), 1u);
}

TEST_F(MeshRecv, FactoryTestKeysQueueTheTestScene)
{
    zarn_test::LogCapture log;
    // Key 00 01 02 queues one AT+CTRL record and nothing on the panels' topic. Key 00 01 03 only
    // logs one CAN and one 485 factory command and queues nothing.
    reply(key_frame(2, 0x00, 0x01, 0x02));
    std::vector<Queued> q = queued(FA_QUEUE);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].atcmd, "AT+CTRL");
    EXPECT_EQ(hex(q[0].payload), "04 0b 00 00 02");
    EXPECT_TRUE(sent_on("/vexa/scenebroadcast").empty());
    fastcon_rings_reset();
    log.clear();
    reply(key_frame(2, 0x00, 0x01, 0x03));
    EXPECT_EQ(corvel_test::count_of(log.text(), "--> Factory/cmd/can"), 1u);
    EXPECT_EQ(corvel_test::count_of(log.text(), "--> Factory/cmd/485"), 1u);
    EXPECT_EQ(fastcon_ring_count(FA_QUEUE), 0);
}

TEST_F(MeshRecv, TheEchoListForgetsAnIdAfterOneSecond)
{
    // A free slot holds 0, so id 0 always compares as present, while an id never added compares as
    // absent.
    EXPECT_EQ(send_scene_id_compare(0), 1); // a free slot reads as scene 0
    EXPECT_EQ(send_scene_id_compare(77), 0);
    send_scene_id_add(77);
    // Nine 100 ms ticks keep the id, and the tenth frees its slot.
    for (int i = 0; i < 9; ++i)
        timer_100ms_handle();
    EXPECT_EQ(send_scene_id_compare(77), 1);
    timer_100ms_handle();
    EXPECT_EQ(send_scene_id_compare(77), 0);
}

TEST_F(MeshRecv, TheStatusReportEntryPublishesReportsOfTenToTwentyNineBytes)
{
    add_rows({row(5, "a4c1380a0b05", "70314")});
    // A 17-byte report with payload length 5 at byte 8 is published. The same report padded to 30
    // bytes publishes nothing more, so the count stays at 1.
    std::vector<uint8_t> report = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', 5, 0, 0x60, 0x80, 0, 0, 0, 0, 0};
    at_mdata_default_status_msg_recv(report.data(), static_cast<uint16_t>(report.size()));
    EXPECT_EQ(sent().size(), 1u);
    report.resize(30, 0);
    at_mdata_default_status_msg_recv(report.data(), static_cast<uint16_t>(report.size()));
    EXPECT_EQ(sent().size(), 1u);
}
