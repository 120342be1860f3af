// The send rings, their pump and the frame writers, with the radio port as a packet socket (one
// packet per frame) and the component's tick stepped by hand.
#include "mesh_testkit.h"

#include "mesh/fastcon_at.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_recv.h"
#include "mesh/fastcon_scene.h"

#include <cstring>
#include <functional>

using namespace mesh_test;

namespace {

// A frame and the tick of the pass that wrote it.
struct Written {
    // The index of run()'s tick loop when the frame came out, so a difference of ticks measures a
    // pause in 100 ms steps; the tests read ten ticks as one second.
    int tick;
    std::vector<uint8_t> frame;
    // AT+IHG frames are named through the switch below by the byte at index 7, the one after the
    // six command bytes and the byte at index 6. Any other frame is named by its leading run of
    // capitals and '+'. An unlisted IHG code gives "ihg".
    std::string label() const
    {
        // The size test comes first, so frame[7] exists before the switch reads it.
        if (frame.size() > 7 && memcmp(frame.data(), "AT+IHG", 6) == 0) {
            switch (frame[7]) {
            case 0x07: return "scene action";
            case 0x08: return "scene removal";
            case 0x09: return "panel bind";
            case 0x0A: return "panel unbind";
            case 0xFF: return "scene lock";
            default: return "ihg";
            }
        }
        // Scanning stops at the first byte that is neither a capital nor '+'. For example,
        // "AT+PAIRSTART 7" stops at the space and gives "AT+PAIRSTART", and "AT+CTRL" followed by
        // binary bytes gives "AT+CTRL". An empty frame gives "".
        std::string cmd;
        for (uint8_t b : frame) {
            if (!(b >= 'A' && b <= 'Z') && b != '+')
                break;
            cmd += static_cast<char>(b);
        }
        return cmd;
    }
};

// A fixture that drives the pump and the 100 ms tick by hand, so frame timing is counted in passes
// and ticks rather than wall time.
class MeshQueue : public MeshTest {
protected:
    // Clears the timer words between cases. Each case expects its frame from a single pump, and
    // the previous case's write has just armed a pause, as the control test shows, which would
    // otherwise hold that pump back.
    void idle_words() { fastcon_timer_words_reset(); }
    // Passes of the pump as the handle thread makes them, ten per tick, until every ring is
    // empty or max_ticks have passed.
    std::vector<Written> run(int max_ticks = 200)
    {
        std::vector<Written> out;
        for (int t = 0; t < max_ticks; ++t) {
            // Each pass's frames are moved into out with the current tick. The test at the control
            // case shows that frames() returns only what was written since its last call.
            for (int pass = 0; pass < 10; ++pass) {
                pump();
                for (std::vector<uint8_t> &f : frames())
                    out.push_back({t, std::move(f)});
            }
            // The rings are checked after the ten passes and before the tick advances, so a run
            // that empties the rings during tick t ends there. The sum covers all four rings, so a
            // record left on any ring keeps the loop going.
            if (fastcon_ring_count(FA_QUEUE) + fastcon_ring_count(FA_SCENE_BIND_QUEUE) +
                    fastcon_ring_count(FA_SCENE_QUEUE) + fastcon_ring_count(FA_RETRY_QUEUE) ==
                0)
                break;
            // Advances the component's timer by one 100 ms tick, which is what lets armed pauses
            // expire.
            tick(1);
        }
        return out;
    }
};

// For example, with_text("AT+TYPE", {0x2F, 0xAD, 0x2F, 0xAD}) gives the 7 text bytes followed by
// the 4 tail bytes, which is 11 bytes.
std::vector<uint8_t> with_text(const char *text, std::initializer_list<uint8_t> tail)
{
    std::vector<uint8_t> f = bytes_of(text);
    f.insert(f.end(), tail);
    return f;
}

// Builds a record straight for the queue functions, bypassing the builders. The tests use this to
// set fields the builders would refuse, such as an oversized atlen.
fastcon_msg_t record(const char *atcmd, uint16_t addr, uint8_t repeat, std::initializer_list<uint8_t> payload = {})
{
    fastcon_msg_t m;
    // Zeroing first leaves every field not set below, and the unused tail of atdata, at 0.
    memset(&m, 0, sizeof m);
    strcpy(m.atcmd, atcmd);
    m.addr = addr;
    m.repeat_times = repeat;
    std::copy(payload.begin(), payload.end(), m.atdata);
    // atlen follows the payload length, cast to one byte.
    m.atlen = static_cast<uint8_t>(payload.size());
    return m;
}

} // namespace

// Each case starts from empty rings and reset timer words, queues through one builder, and expects
// exactly one frame from one pump. The frames are compared as hex so a mismatch prints both sides.
TEST_F(MeshQueue, EachCommandIsWrittenAsOneFrameOfItsFormat)
{
    struct {
        const char *what;
        std::function<void()> build;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"module type", at_type_msg_add_queue, with_text("AT+TYPE", {0x2F, 0xAD, 0x2F, 0xAD})},
        {"mesh key", [] { fastcon_msg_t m = record("AT+SETINFO", 0, 1); fastcon_msg_queue_add(&m); },
         with_text("AT+SETINFO", {0x06, 0x0A, 0x1B, 0x2C, 0x3D, 0x01, 0x00})},
        {"pairing start", at_pairstart_msg_add_queue, bytes_of("AT+PAIRSTART 7")},
        {"pairing save", at_pairsave_msg_add_queue, bytes_of("AT+PAIRSAVE")},
        {"pairing stop", at_pairstop_msg_add_queue, bytes_of("AT+PAIRSTOP")},
        {"monitor", at_monitor_msg_add_queue, bytes_of("AT+MONITOR 3")},
        {"device reset", [] { at_ctrl_reset_msg_add_queue(0x105); }, with_text("AT+CTRL", {0x04, 0x02, 0x05, 0x90})},
        {"room and key", [] { at_roomset_msg_add_queue(3, 2, 7); },
         with_text("AT+CTRL", {0x05, 0x02, 0x07, 0x80, 0x02, 0x03})},
        {"scene test", [] { at_scene_test_ctrl_msg_add_queue(0x010203); },
         with_text("AT+CTRL", {0x04, 0x0B, 0x01, 0x02, 0x03})},
        // The stand-in library's control payload: tag 01, address low/high, flag (address > 255), bytes.
        {"device control", [] { const uint8_t d[2] = {0x01, 0x01}; at_ctrl_msg_add_queue(300, d, 2); },
         with_text("AT+IHG", {0x06, 0x01, 0x2C, 0x01, 0x01, 0x01, 0x01})},
        {"backlight", [] { at_backlight_ctrl_msg_add_queue(9, 50); },
         with_text("AT+IHG", {0x04, 0x02, 0x09, 0x00, 0x32})},
        {"group control", [] { const uint8_t d[1] = {0x80}; at_fastcon_all_ctrl_msg_add_queue(4, d, 1); },
         with_text("AT+IHG", {0x05, 0x03, 0x04, 0xA8, 0x2A, 0x80})},
        {"status query", [] { at_bypass_msg_add_queue(5); },
         with_text("AT+IHG", {0x05, 0x06, 0x4F, 0x01, 0x05, 0x00})},
        {"scene lock", [] { at_bigscene_msg_add_queue(255); }, with_text("AT+IHG", {0x01, 0xFF})},
        {"scene activation", [] { at_scene_ctrl_msg_add_queue(0x000901); },
         with_text("AT+IHG", {0x04, 0x0C, 0x00, 0x09, 0x01})},
        {"poll list", [] { const uint16_t a[3] = {5, 6, 14}; at_bypass_list_msg_add_queue(a, 3); },
         with_text("AT+BYPASS", {0x00, 0x40, 0x07, 0x00, 0x05, 0x03, 0x02})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this reset, a builder that queues several copies would leave records that the
        // next case's pump could write instead of its own.
        fastcon_rings_reset();
        idle_words();
        c.build();
        pump();
        std::vector<std::vector<uint8_t>> f = frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(hex(f[0]), hex(c.frame));
    }
}

// No pump runs here. Each case inspects what the builder queued: which ring it went on, how many
// copies, and each copy's repeat count.
TEST_F(MeshQueue, BuildersPutTheirRecordsOnTheirRingAsOftenAsListed)
{
    struct {
        const char *what;
        std::function<void()> build;
        fastcon_ring_t ring;
        size_t copies;
        uint8_t repeat;
    } cases[] = {
        {"control", [] { const uint8_t d[2] = {1, 1}; at_ctrl_msg_add_queue(5, d, 2); }, FA_QUEUE, 2, 1},
        {"backlight", [] { at_backlight_ctrl_msg_add_queue(5, 1); }, FA_QUEUE, 2, 1},
        {"group control", [] { const uint8_t d[1] = {0}; at_fastcon_all_ctrl_msg_add_queue(1, d, 1); },
         FA_SCENE_QUEUE, 1, 3},
        {"reset", [] { at_ctrl_reset_msg_add_queue(5); }, FA_RETRY_QUEUE, 2, 1},
        {"colour mode", [] { at_led_color_ctrl_msg_add_queue(5, 1, 3); }, FA_SCENE_QUEUE, 1, 1},
        {"room", [] { at_other_roomset_msg_add_queue(2, 5); }, FA_RETRY_QUEUE, 1, 1},
        {"scene action", [] { at_scene_msg_add_queue(9, 5, nullptr, 0, "r1"); }, FA_SCENE_QUEUE, 1, 3},
        {"scene removal", [] { at_scene_msg_delete_queue(9, 5); }, FA_SCENE_QUEUE, 1, 1},
        {"panel bind", [] { at_scene_msg_bind_queue(9, 1, 5, "r2"); }, FA_SCENE_BIND_QUEUE, 1, 3},
        {"switch bind", [] { at_blswitch_scene_msg_bind_queue(9, 1, 5, "r3"); }, FA_SCENE_BIND_QUEUE, 1, 3},
        {"panel unbind", [] { at_scene_msg_unbind_queue(9, 1, 5, "r4"); }, FA_SCENE_BIND_QUEUE, 1, 3},
        {"cube reset", [] { at_cube_reset_msg_queue(12345, 15, 5); }, FA_QUEUE, 2, 1},
        {"scene switch reset", [] { at_scene_switch_reset_msg_queue(12345, 15, 5); }, FA_RETRY_QUEUE, 2, 1},
        {"device bind", [] { at_device_msg_bind_queue(1, 5, 7, 1); }, FA_QUEUE, 1, 1},
        {"scene activation", [] { at_scene_ctrl_msg_add_queue(9); }, FA_QUEUE, 3, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fastcon_rings_reset();
        c.build();
        std::vector<Queued> q = queued(c.ring);
        ASSERT_EQ(q.size(), c.copies);
        for (const Queued &r : q)
            EXPECT_EQ(r.repeat, c.repeat);
        // Every other ring must stay empty, so no builder also spills onto a second ring.
        for (int ring = 0; ring < FA_RING_COUNT; ++ring)
            if (ring != c.ring) {
                EXPECT_EQ(fastcon_ring_count(static_cast<fastcon_ring_t>(ring)), 0);
            }
    }
    // The unbind is queued before the bind and stays first, showing that the ring keeps queueing
    // order. Each record carries its own scene_bind flag and reqId.
    fastcon_rings_reset();
    at_scene_msg_unbind_queue(9, 1, 5, "r4");
    at_scene_msg_bind_queue(9, 1, 5, "r2");
    std::vector<Queued> q = queued(FA_SCENE_BIND_QUEUE);
    EXPECT_EQ(q[0].scene_bind, 0);
    EXPECT_EQ(q[0].reqId, "r4");
    EXPECT_EQ(q[1].scene_bind, 1);
    // The device-bind key number: the key's low four bits and the kind in the high four.
    fastcon_rings_reset();
    // Worked example: address 300 is 0x012C and shows up low byte first as "2c 01", while the key
    // number 0x12 shows up unchanged as "12".
    at_device_msg_bind_queue(0x12, 300, 7, 1);
    q = queued(FA_QUEUE);
    EXPECT_EQ(hex(q[0].payload), "09 00 00 07 2c 01 12 01");
}

// Oversized input is refused when the record is built, so nothing reaches a ring. The last block
// shows that the sender also checks the length.
TEST_F(MeshQueue, PayloadsThatCannotBeFramedMakeNoRecord)
{
    zarn_test::LogCapture log;
    const uint8_t twenty[20] = {0};
    at_ctrl_msg_add_queue(5, twenty, 20); // 24 bytes: more than an AT+IHG frame carries
    EXPECT_EQ(fastcon_ring_count(FA_QUEUE), 0);
    EXPECT_TRUE(log.contains("[at_ctrl_msg_add_queue]payload length error -1")) << log.text();
    // A 128-character reqId on a scene record and a 200-character reqId on a bind record are both
    // refused. The 127-character reqId below is accepted, so 127 is the longest that passes.
    at_scene_msg_add_queue(9, 5, nullptr, 0, std::string(128, 'r').c_str());
    at_scene_msg_bind_queue(9, 1, 5, std::string(200, 'r').c_str());
    EXPECT_EQ(fastcon_ring_count(FA_SCENE_QUEUE) + fastcon_ring_count(FA_SCENE_BIND_QUEUE), 0);
    EXPECT_TRUE(log.contains("reqId is too long")) << log.text();
    at_scene_msg_add_queue(9, 5, nullptr, 0, std::string(127, 'r').c_str());
    EXPECT_EQ(fastcon_ring_count(FA_SCENE_QUEUE), 1);
    // A record whose payload outgrew its frame is counted down but never written.
    fastcon_rings_reset();
    // atlen is raised after the record is built, so only the send step sees the oversized length.
    fastcon_msg_t big = record("AT+CTRL", 5, 1);
    big.atlen = 24;
    fastcon_msg_queue_add(&big);
    // A single pump reaches the sender, which logs the length and writes nothing.
    pump();
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(log.contains("[at_ctrl_msg_send]payload of 24 bytes does not fit the frame")) << log.text();
}

// Each colour or temperature builder puts one record on the scene ring. Its payload grows by the
// steps taken from the builder's table for the given mode. The mode values 17 and 0 give only the
// five-byte head ending in 00.
TEST_F(MeshQueue, ColourModesTakeTheirStepsFromTheTables)
{
    struct {
        std::function<void()> build;
        const char *payload;
    } cases[] = {
        {[] { at_led_color_ctrl_msg_add_queue(5, 1, 3); }, "04 05 00 03 05 02 01 04 05 06"},
        {[] { at_led_color_ctrl_msg_add_queue(5, 9, 3); }, "04 05 00 03 02 86 04"},
        {[] { at_led_color_ctrl_msg_add_queue(5, 17, 3); }, "04 05 00 03 00"},
        {[] { at_led_temp_ctrl_msg_add_queue(5, 2, 4); }, "04 05 00 04 02 88 10"},
        {[] { at_led_temp_ctrl_msg_add_queue(5, 8, 4); }, "04 05 00 04 02 87 00"},
        {[] { at_led_temp_ctrl_msg_add_queue(5, 0, 4); }, "04 05 00 04 00"},
    };
    for (const auto &c : cases) {
        fastcon_rings_reset();
        c.build();
        std::vector<Queued> q = queued(FA_SCENE_QUEUE);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(hex(q[0].payload), c.payload);
    }
}

// Besides the payloads, the builder sets Query_Wait_Time. Worked example for the third case: 255 *
// 15 / 100 = 3825 / 100 = 38 in integer division, so the wait is 0x4000 + 5 + 38 = 0x402B. A
// single address gets 0x401E, which is 30 ticks.
TEST_F(MeshQueue, PollListsBecomeBitmapsWithTheirAnswerTime)
{
    struct {
        std::vector<uint16_t> addrs;
        std::vector<std::string> payloads; // one per record on fa_queue
        uint16_t wait;
    } cases[] = {
        {{5, 6, 14}, {"00 40 07 00 05 03 02"}, 0x4006},
        {{5, 6, 12}, {"00 40 07 00 05 83"}, 0x4006},
        {{13, 5, 6, 7, 8, 9, 10, 11}, {"00 40 ff 00 05 7f 01"}, 0x4000 + 5 + 255 * 15 / 100},
        {{9}, {"06 4f 01 09 00"}, 0x401E}, // one address: the single query, 3 s
        // Addresses too far apart for one bitmap go into a record of their own.
        {{5, 6, 400}, {"00 40 03 00 05 03", "06 4f 01 90 01"}, 0x401E},
    };
    for (const auto &c : cases) {
        fastcon_rings_reset();
        // Reset here so the wait read below is this case's own and not one left by an earlier
        // case.
        fastcon_timer_words_reset();
        at_bypass_list_msg_add_queue(c.addrs.data(), static_cast<uint8_t>(c.addrs.size()));
        std::vector<Queued> q = queued(FA_QUEUE);
        ASSERT_EQ(q.size(), c.payloads.size());
        for (size_t i = 0; i < q.size(); ++i)
            EXPECT_EQ(hex(q[i].payload), c.payloads[i]);
        EXPECT_EQ(fastcon_tm_100ms().Query_Wait_Time.load(), c.wait);
    }
}

// A control record puts two copies on fa_queue. The first copy is written on the first pump, and
// the second must wait out a two-tick pause.
TEST_F(MeshQueue, AControlIsWrittenTwiceTwoTicksApartAndAnAcknowledgementEndsAWaitEarly)
{
    const uint8_t d[2] = {0x01, 0x01};
    at_ctrl_msg_add_queue(5, d, 2);
    pump();
    EXPECT_EQ(frames().size(), 1u);
    // A pump in the same tick and one after a single tick both write nothing. The check after 269
    // covers both because frames() accumulates until read.
    pump();
    tick(1);
    pump();
    EXPECT_TRUE(frames().empty()); // 100 ms: still the pause
    tick(1);
    pump();
    EXPECT_EQ(frames().size(), 1u); // 200 ms
    // Once the pause after the second copy has passed, the ring is empty and further pumps write
    // nothing.
    tick(2);
    pump();
    pump();
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(fastcon_ring_count(FA_QUEUE), 0);

    // The module type acknowledged at once: the next record goes out in the next pass.
    at_type_msg_add_queue();
    at_pairstart_msg_add_queue();
    pump();
    EXPECT_EQ(frames().size(), 1u);
    const std::vector<uint8_t> ack = bytes_of("AT+ACKTYPE");
    // The bytes are handed in as if they came from the radio, ending fa_queue's wait.
    fastcon_recv_data_handle(ack.data(), static_cast<uint16_t>(ack.size()));
    pump();
    std::vector<std::vector<uint8_t>> f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], bytes_of("AT+PAIRSTART 7"));
}

// One record set is queued on each ring. The write order in the labels shows fa_queue first, then
// the bind ring, then the scene ring, and the retry ring last, even though they were queued in the
// opposite order.
TEST_F(MeshQueue, EarlierRingsHoldTheLaterOnesBackEvenDuringTheirPause)
{
    at_ctrl_reset_msg_add_queue(7);        // retry ring, two records
    at_scene_msg_delete_queue(9, 6);       // scene ring
    at_scene_msg_bind_queue(9, 1, 5, "r"); // bind ring, written three times
    at_type_msg_add_queue();               // fa_queue
    std::vector<Written> w = run();
    std::vector<std::string> labels;
    for (const Written &x : w)
        labels.push_back(x.label());
    EXPECT_EQ(labels, (std::vector<std::string>{"AT+TYPE", "panel bind", "panel bind", "panel bind", "scene removal",
                                                 "AT+CTRL", "AT+CTRL"}));
    // Asserted after the labels so that a wrong order is reported in full before the index checks
    // below can fail.
    ASSERT_EQ(w.size(), 7u);
    EXPECT_EQ(w[2].tick - w[1].tick, 10); // the bind ring's 1 s pause
    EXPECT_EQ(w[3].tick - w[2].tick, 10);
    EXPECT_GE(w[4].tick - w[3].tick, 10); // its pause holds the scene ring back too
    // The bind ring's first write comes at least two ticks after the AT+TYPE frame.
    EXPECT_GE(w[1].tick - w[0].tick, 2);  // nothing during the 200 ms after an fa_queue frame
}

// Each case gives one device's scene record, which is written three times a second apart and then
// reported once on the bus. Per the table, devices with mid 70723 and 80601 get r 500, while
// 70711, 70314 and 70718 get r 200.
TEST_F(MeshQueue, AnUnconfirmedSceneRecordIsWrittenThreeTimesThenReported)
{
    add_rows({row(5, "a4c1380a0b05", "70723"), row(6, "a4c1380a0b06", "70711"), row(7, "a4c1380a0b07", "70314"),
              row(8, "a4c1380a0b08", "80601"), row(10, "a4c1380a0b0a", "70718")});
    struct {
        const char *what;
        std::function<void()> build;
        const char *topic;
        const char *plaintext;
        const char *sub;
        const char *mid;
    } cases[] = {
        {"a device that confirms scenes", [] { at_scene_msg_add_queue(9, 5, nullptr, 0, "q1"); }, "scene/resp",
         R"({"reqId":"q1","r":500})", "a4c1380a0b05", "70723"},
        {"a curtain that never confirms", [] { at_scene_msg_add_queue(9, 6, nullptr, 0, "q2"); }, "scene/resp",
         R"({"reqId":"q2","r":200})", "a4c1380a0b06", "70711"},
        {"a light that never confirms", [] { at_scene_msg_add_queue(9, 7, nullptr, 0, "q3"); }, "scene/resp",
         R"({"reqId":"q3","r":200})", "a4c1380a0b07", "70314"},
        {"a scene switch's key bind", [] { at_scene_msg_bind_queue(9, 1, 8, "q4"); }, "scene/bind/resp",
         R"({"reqId":"q4","r":500})", "a4c1380a0b08", "80601"},
        {"a scene switch's key unbind", [] { at_scene_msg_unbind_queue(9, 1, 8, "q5"); }, "scene/unbind/resp",
         R"({"reqId":"q5","r":500})", "a4c1380a0b08", "80601"},
        {"a panel that never confirms", [] { at_scene_msg_bind_queue(9, 1, 10, "q6"); }, "scene/bind/resp",
         R"({"reqId":"q6","r":200})", "a4c1380a0b0a", "70718"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears earlier bus messages and timer words, so the case's sent() count and tick gaps
        // are its own.
        clear_sent();
        fastcon_timer_words_reset();
        c.build();
        std::vector<Written> w = run();
        ASSERT_EQ(w.size(), 3u);
        EXPECT_EQ(w[1].tick - w[0].tick, 10);
        EXPECT_EQ(w[2].tick - w[1].tick, 10);
        std::vector<Sent> s = sent();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].topic, c.topic);
        EXPECT_EQ(s[0].cid(), kHost);
        // The report names the host as mac, and the device's row supplies sub and mid. The
        // plaintext holds the reqId and r.
        EXPECT_EQ(s[0].inner(), std::string(R"({"mac":")") + kHost + R"(","sub":")" + c.sub + R"(","mid":")" + c.mid +
                                    R"(","plaintext":)" + c.plaintext + "}");
    }
}

TEST_F(MeshQueue, ASceneRecordOfADeviceWithoutRowIsDroppedSilently)
{
    at_scene_msg_add_queue(9, 40, nullptr, 0, "q");
    // Address 40 has no row, yet its record is still written three times. Only the bus report is
    // skipped.
    EXPECT_EQ(run().size(), 3u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(MeshQueue, AFullRingDropsTheNewRecordAndItsIndexesWrap)
{
    zarn_test::LogCapture log;
    // FASTCON_RING_SIZE + 1 records are queued, so the last one is refused. Each payload carries
    // its own index i low byte first, so the frames reveal their order.
    for (int i = 0; i < FASTCON_RING_SIZE + 1; ++i) {
        fastcon_msg_t m = record("AT+CTRL", static_cast<uint16_t>(i), 1,
                                 {static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)});
        fastcon_retry_msg_queue_add(&m);
    }
    EXPECT_EQ(fastcon_ring_count(FA_RETRY_QUEUE), FASTCON_RING_SIZE);
    // One "full" log line for the single refused record.
    EXPECT_EQ(corvel_test::count_of(log.text(), "[fastcon_ring_add]fa_retry_queue is full"), 1u);
    EXPECT_TRUE(log.contains("[FASTCON]fa_retry_queue.save_count num is 1024"));
    log.clear();
    // Half of them out, 500 more in (past the end of the slots), then all out in order.
    int next = 0;
    // drain clears the retry ring's send timer before each pump, so the pump can write without
    // ticks. It loops until n frames are seen. Each frame is 9 bytes: 7 for "AT+CTRL" and 2 for
    // the index.
    auto drain = [this, &next](int n) {
        for (int sent = 0; sent < n;) {
            utimer_clear(fastcon_tm_100ms().Fa_Retry_Send_Time);
            pump();
            for (const std::vector<uint8_t> &f : frames()) {
                ASSERT_EQ(f.size(), 9u);
                // Rebuilds i from its two payload bytes, so a lost, doubled or reordered record
                // fails the comparison.
                EXPECT_EQ(f[7] | f[8] << 8, next) << "frame " << sent;
                ++next;
                ++sent;
            }
        }
    };
    drain(512);
    // These 500 records go in after half the ring has been drained, so their slots lie past the
    // end of the slot array and the indexes must wrap to the start.
    for (int i = FASTCON_RING_SIZE; i < FASTCON_RING_SIZE + 500; ++i) {
        fastcon_msg_t m = record("AT+CTRL", static_cast<uint16_t>(i), 1,
                                 {static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)});
        fastcon_retry_msg_queue_add(&m);
    }
    // The last record written stays until the next pass drops it.
    EXPECT_EQ(fastcon_ring_count(FA_RETRY_QUEUE), FASTCON_RING_SIZE - 511 + 500);
    // The record kept from the last pass is dropped, not written again, so numbering resumes at
    // 512.
    next = 512;
    drain(FASTCON_RING_SIZE - 512);
    next = FASTCON_RING_SIZE; // the 1025th record was dropped: the new ones follow
    drain(500);
    // Because the log was cleared after filling, this shows that the wrapped adds never hit the
    // full check.
    EXPECT_FALSE(log.contains("is full"));
}

TEST_F(MeshQueue, TheRetryRingEmptyingPublishesTheSceneUnlockOnce)
{
    // Once the retry ring empties, one unlock with scenelock 0 is published on /parameter.
    fastcon_scene_lock_send(1, 0); // a scene lock was set
    at_ctrl_reset_msg_add_queue(5);
    run();
    std::vector<Sent> unlocks = sent_on("/parameter");
    ASSERT_EQ(unlocks.size(), 1u);
    EXPECT_EQ(unlocks[0].inner(), std::string(R"({"mac":")") + kHost +
                                      R"(","sub":"","mid":"","plaintext":{"cols":["scenelock"],"dat":[0]}})");
    clear_sent();
    zarn_test::LogCapture log;
    // The lock was not set again, so this emptying publishes nothing and only logs.
    at_ctrl_reset_msg_add_queue(5);
    run();
    EXPECT_TRUE(sent_on("/parameter").empty());
    EXPECT_TRUE(log.contains("[FASTCON]SCENE_LOCK is lock!"));
}

TEST_F(MeshQueue, EveryWriteOfTheSceneLockFramePublishesTheThirdLock)
{
    // A repeat count of 2 gives two writes of the FF frame. Each write publishes scenelock3 with
    // value 1, so two messages appear.
    fastcon_msg_t m = record("AT+IHG", 0, 2, {0xFF});
    fastcon_retry_msg_queue_add(&m);
    std::vector<Written> w = run();
    ASSERT_EQ(w.size(), 2u);
    std::vector<Sent> locks = sent_on("/scene/lock3");
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks[0].inner(), std::string(R"({"mac":")") + kHost +
                                    R"(","sub":"","mid":"","plaintext":{"cols":["scenelock3"],"dat":[1]}})");
}
