// The CAN link's driver and protocol hooks: what the read and write hooks do with frames that
// are not what they should be, the protocol layer between the hooks and the unit table, and the
// whole link on its own thread against the simulated bus.
#include "test_kestrin_can_util.h"

#include "can_zarn.h"
#include "fsm.h"
#include "gio.h"
#include "protocol.h"
#include "uart_can_zarn.h"
#include "zarn_sim_can.h"

#include <cstdlib>
#include <cstring>
#include <thread>

using namespace can_test;

namespace {

// A unit table that keeps CAN1 12 and data types 16 to 19, every row.
can_zarn_raw_t *new_table()
{
    auto *t = static_cast<can_zarn_raw_t *>(calloc(1, sizeof(can_zarn_raw_t)));
    t->filter.unit[0] = 1u << 12;
    for (uint32_t type = 16; type <= 19; type++) {
        t->filter.col[type / 32] |= 1u << (type % 32);
        for (int row = 0; row < CAN_ZARN_ROW_NUM; row++)
            t->filter.row[type / 32][row] |= 1u << (type % 32);
    }
    return t;
}

void free_table(void *p)
{
    can_zarn_deinit(p);
    free(p);
}

// What the change handler was told.
struct Updates {
    std::mutex lk;
    std::vector<std::pair<proto_raw_update_ev_t, uart_can_zarn_frm_t>> seen;
    size_t count()
    {
        std::lock_guard<std::mutex> lock(lk);
        return seen.size();
    }
    bool saw_type(uint8_t type)
    {
        std::lock_guard<std::mutex> lock(lk);
        for (auto &s : seen)
            if (s.second.data_type == type)
                return true;
        return false;
    }
};
Updates s_updates;

void on_update(proto_raw_update_ev_t ev, proto_raw *raw, const void *data)
{
    (void)raw;
    std::lock_guard<std::mutex> lock(s_updates.lk);
    s_updates.seen.emplace_back(ev, *static_cast<const uart_can_zarn_frm_t *>(data));
}

class Record {
public:
    Record()
    {
        arg_t dat{};
        arg_init_ptr(&dat, new_table(), free_table);
        EXPECT_EQ(proto_raw_init(&rec, &dat, PROTO_TYPE_CAN_ZARN, on_update, nullptr), G_OK);
        EXPECT_EQ(dat.data.p, nullptr) << "moved into the record";
    }
    ~Record() { arg_deinit(&rec.dat); }
    can_zarn_raw_t *table() { return static_cast<can_zarn_raw_t *>(rec.dat.data.p); }
    proto_raw_t rec;
};

uint16_t table_value(can_zarn_raw_t *t, uint8_t can2, uint8_t can1, uint8_t col, uint8_t row)
{
    uint16_t v = 0xFFFF;
    can_zarn_idx_t idx{can2, can1, col, row};
    if (can_zarn_read_raw(t, idx, &v) != G_OK)
        return 0xFFFF;
    return v;
}

// The read's wait on a quiet bus in the tests of the wake-up: far longer than the box's 12 s, so
// "well inside the wait" stays true on a loaded or emulated machine, where a thread can be late
// by seconds, and still tells a frame that left at once from one that waited for the read.
constexpr uint32_t kQuietWaitUs = 60000000;
constexpr auto kWellInsideTheWait = std::chrono::seconds(20);

// Waits for what the link's thread does; the limit only ends a test whose link never does it.
template <typename Pred> bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

} // namespace

class CanHooks : public LinkFixture {
protected:
    void SetUp() override
    {
        LinkFixture::SetUp();
        {
            std::lock_guard<std::mutex> lock(s_updates.lk);
            s_updates.seen.clear();
        }
        sBuf_init(&gio.read_buf, 170);
        sBuf_init(&gio.write_buf, 170);
        rArg_init(&gio.data_ring, 5);
        gio.loop_invl = UART_CAN_ZARN_LOOP_INVL_MS;
    }
    void TearDown() override
    {
        sBuf_deinit(&gio.read_buf);
        sBuf_deinit(&gio.write_buf);
        rArg_deinit(&gio.data_ring);
        LinkFixture::TearDown();
    }
    size_t unread(const sBuf_t &b) const { return b.tail - b.head; }

    gio_t gio;
    GLogCapture log;
};

// Whatever arrives from the bus, the read hook never stops the link: datagrams that are not one
// frame, and frames that claim more than 8 bytes, are logged and dropped.
TEST_F(CanHooks, ReadHookDropsWhatIsNotAFrame)
{
    BusPair bus;
    bus.attach();
    gio.io.fd = can_init(CAN_DEV_NAME);
    testing::internal::CaptureStdout(); // the search's prints

    const uint8_t twenty[20] = {1, 2, 3};
    bus.send_bytes(twenty, sizeof twenty);
    EXPECT_EQ(uart_can_zarn_gio_read(&gio, &gio.read_buf), G_OK);
    EXPECT_TRUE(log.contains("drop 20 bytes read: not a CAN frame")) << log.text();
    EXPECT_EQ(unread(gio.read_buf), 0u);

    const uint8_t eight[8] = {};
    bus.send_bytes(eight, sizeof eight);
    EXPECT_EQ(uart_can_zarn_gio_read(&gio, &gio.read_buf), G_OK);
    EXPECT_TRUE(log.contains("drop 8 bytes read: not a CAN frame"));

    can_frame wide = raw_frame(can_id_of(0xF7, 127, 12, 17), {0, 26});
    wide.can_dlc = 12;
    bus.send_frame(wide);
    EXPECT_EQ(uart_can_zarn_gio_read(&gio, &gio.read_buf), G_OK);
    EXPECT_TRUE(log.contains("length 12 above 8")) << log.text();
    EXPECT_EQ(unread(gio.read_buf), 0u);

    EXPECT_EQ(uart_can_zarn_gio_read(&gio, &gio.read_buf), G_OK);
    EXPECT_TRUE(log.contains("no can data!"));

    can_frame good = raw_frame(can_id_of(0xF7, 127, 12, 17), {0, 26});
    bus.send_frame(good);
    EXPECT_EQ(uart_can_zarn_gio_read(&gio, &gio.read_buf), G_GIO_NEXT_AFTER_READ);
    ASSERT_EQ(unread(gio.read_buf), sizeof(uart_can_zarn_frm_t));
    uart_can_zarn_frm_t expect;
    can_raw2zarn(&good, &expect);
    EXPECT_EQ(0, memcmp(gio.read_buf.buf, &expect, sizeof expect));

    gio.io.fd = -1;
    EXPECT_EQ(uart_can_zarn_gio_read(&gio, &gio.read_buf), G_OK);
    EXPECT_TRUE(log.contains("read fail[9]: Bad file descriptor")) << log.text();
    testing::internal::GetCapturedStdout();
}

// Frames from the converter plug-in: a frame that claims more than 8 data bytes, or a piece
// that is not a whole frame, is dropped; the rest go out with the bytes past their length zeroed.
TEST_F(CanHooks, WriteHookDropsBadFramesAndSendsTheRest)
{
    BusPair bus;
    bus.attach();
    gio.io.fd = can_init(CAN_DEV_NAME);

    uart_can_zarn_frm_t a = unit_frame(0xE5, 2, 12, 17, {0, 1, 22});
    memset(a.dat + 3, 0xEE, 5); // stale bytes past dat_len
    uart_can_zarn_frm_t wide = unit_frame(0xE5, 2, 12, 17, {0, 1, 22});
    wide.dat_len = 12;
    uart_can_zarn_frm_t c = unit_frame(0xE7, 2, 12, 19, {0, 1});
    sBuf_write(&gio.write_buf, &a, sizeof a);
    sBuf_write(&gio.write_buf, &wide, sizeof wide);
    sBuf_write(&gio.write_buf, &c, sizeof c);
    sBuf_write(&gio.write_buf, "\xAA\xAA\x83\xE5\x00", 5);

    std::vector<g_err_t> results;
    for (int i = 0; i < 10; i++) {
        results.push_back(uart_can_zarn_gio_write(&gio, &gio.write_buf));
        if (results.back() == G_OK)
            break;
    }
    EXPECT_EQ(results, (std::vector<g_err_t>{G_GIO_NEXT_WRITE, G_GIO_NEXT_WRITE, G_GIO_NEXT_WRITE, G_OK}));
    EXPECT_TRUE(log.contains("drop frame: dat_len 12 above 8")) << log.text();
    EXPECT_TRUE(log.contains("drop 5 bytes: not a whole frame")) << log.text();
    EXPECT_EQ(unread(gio.write_buf), 0u);

    can_frame got;
    ASSERT_TRUE(bus.recv_frame(&got));
    EXPECT_EQ(got.can_id, can_id_of(0xE5, 2, 12, 17));
    EXPECT_EQ(got.can_dlc, 3);
    const uint8_t want_a[8] = {0, 1, 22, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(got.data, want_a, 8));
    ASSERT_TRUE(bus.recv_frame(&got));
    EXPECT_EQ(got.can_id, can_id_of(0xE7, 2, 12, 19));
    EXPECT_FALSE(bus.recv_frame(&got, std::chrono::milliseconds(100)));

    // An empty buffer is nothing to do.
    EXPECT_EQ(uart_can_zarn_gio_write(&gio, &gio.write_buf), G_OK);
}

TEST_F(CanHooks, FramesWrittenTogetherAreSpacedByTheLoopInterval)
{
    BusPair bus;
    bus.attach();
    gio.io.fd = can_init(CAN_DEV_NAME);
    uart_can_zarn_frm_t f = unit_frame(0xE5, 0, 12, 17, {0, 1, 22});
    for (int i = 0; i < 3; i++)
        sBuf_write(&gio.write_buf, &f, sizeof f);
    auto start = std::chrono::steady_clock::now();
    while (uart_can_zarn_gio_write(&gio, &gio.write_buf) != G_OK) {
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2 * UART_CAN_ZARN_LOOP_INVL_MS));
    can_frame got;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(bus.recv_frame(&got));
}

TEST_F(CanHooks, ProtocolLayerFeedsTheTableAndTheWriteBuffer)
{
    Record r;
    gio.arg.data.p = &r.rec;

    struct Case {
        const char *name;
        uart_can_zarn_frm_t frm;
        size_t updates_after;
    } cases[] = {
        {"control for an unknown unit", unit_frame(0xE7, 0, 12, 17, {0, 20}), 0},
        {"first status creates the unit", unit_frame(0xF7, 0, 12, 17, {0, 26}), 1},
        {"same status again changes nothing", unit_frame(0xF7, 0, 12, 17, {0, 26}), 1},
        {"control changes a value", unit_frame(0xE5, 0, 12, 17, {0, 1, 22}), 2},
        {"unit outside the filter", unit_frame(0xF7, 0, 13, 17, {0, 26}), 2},
        {"function code the table refuses", unit_frame(0xE4, 0, 12, 17, {0, 1, 23}), 2},
        {"not a unit frame", [] {
             uart_can_zarn_frm_t f = unit_frame(0xF7, 0, 12, 17, {0, 30});
             f.preamble[0] = 0x55;
             return f;
         }(), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sBuf_write(&gio.read_buf, &c.frm, sizeof c.frm);
        EXPECT_EQ(proto_gio_after_read(&gio, &gio.read_buf, &gio.data_ring), G_GIO_NEXT_LOOP);
        EXPECT_EQ(unread(gio.read_buf), 0u);
        EXPECT_EQ(s_updates.count(), c.updates_after);
    }
    EXPECT_EQ(table_value(r.table(), 0, 12, 17, 0), 22);
    EXPECT_EQ(s_updates.seen[0].first, PROTO_RAW_UPDATE_EV_UPDATE);

    // Queued frames move into the write buffer, all at once.
    EXPECT_EQ(proto_gio_before_write(&gio, &gio.write_buf, &gio.data_ring), G_OK);
    for (uint8_t v : {20, 21}) {
        auto *copy = static_cast<uart_can_zarn_frm_t *>(malloc(sizeof(uart_can_zarn_frm_t)));
        *copy = unit_frame(0xE5, 0, 12, 17, {0, 1, v});
        arg_t a{};
        arg_init_ptr(&a, copy, free);
        ASSERT_EQ(rArg_write(&gio.data_ring, &a), G_OK);
    }
    EXPECT_EQ(proto_gio_before_write(&gio, &gio.write_buf, &gio.data_ring), G_GIO_NEXT_WRITE);
    ASSERT_EQ(unread(gio.write_buf), 2 * sizeof(uart_can_zarn_frm_t));
    EXPECT_EQ(gio.write_buf.buf[7 + 2], 20);
    EXPECT_EQ(gio.write_buf.buf[17 + 7 + 2], 21);
    EXPECT_TRUE(rArg_isEmpty(&gio.data_ring));

    // An object without its record is refused, not dereferenced.
    gio.arg.data.p = nullptr;
    sBuf_write(&gio.read_buf, &cases[1].frm, sizeof cases[1].frm);
    EXPECT_EQ(proto_gio_after_read(&gio, &gio.read_buf, &gio.data_ring), G_FAIL);
    EXPECT_EQ(proto_gio_before_write(&gio, &gio.write_buf, &gio.data_ring), G_FAIL);
    EXPECT_TRUE(log.contains("NULL != raw_p"));
}

TEST(CanProtocol, InitNeedsRecordAndData)
{
    proto_raw_t rec;
    arg_t dat{};
    EXPECT_EQ(proto_raw_init(nullptr, &dat, PROTO_TYPE_CAN_ZARN, nullptr, nullptr), G_ERR_INVALID_ARG);
    EXPECT_EQ(proto_raw_init(&rec, nullptr, PROTO_TYPE_CAN_ZARN, nullptr, nullptr), G_ERR_INVALID_ARG);
    int x = 7;
    arg_t extra{};
    extra.data.p = &x;
    EXPECT_EQ(proto_raw_init(&rec, &dat, PROTO_TYPE_CAN_ZARN, on_update, &extra), G_OK);
    EXPECT_EQ(rec.arg.data.p, &x);
    EXPECT_EQ(extra.data.p, nullptr);
    EXPECT_EQ(rec.ev_hdl, on_update);
    EXPECT_EQ(rec.type, PROTO_TYPE_CAN_ZARN);
}

// The whole link on its own state-machine thread: the simulated unit's status fills the table,
// a queued control frame reaches the unit, and its answer updates the table.
TEST_F(CanHooks, LinkThreadTalksToASimulatedUnit)
{
    use_user_bus();
    zarn_sim::CanHub hub(root.at("/run/zarn/can"), std::chrono::milliseconds(50));
    zarn_sim::CanUnit &unit = hub.add_unit(*zarn_sim::can_sim_parse_unit("0:12:a0b1c2d3e4f5"));
    ASSERT_TRUE(hub.start());
    set_polarity("0");

    Record r;
    gio_cfg_t cfg = uart_can_zarn_gio_cfg(&r.rec);

    testing::internal::CaptureStdout();
    gio_p_t link = nullptr;
    ASSERT_EQ(gio_create(&link, &cfg), G_OK);

    EXPECT_TRUE(wait_for([&] { return table_value(r.table(), 0, 12, 17, 0) == 26; }));
    uint8_t mac[6] = {};
    EXPECT_EQ(can_zarn_get_units_mac_by_can2ip_and_can1ip(r.table(), 0, 12, mac), G_OK);
    const uint8_t want_mac[6] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};
    EXPECT_EQ(0, memcmp(mac, want_mac, 6));
    EXPECT_EQ(can_zarn_get_units_mid(r.table(), 0, 12), 0x0101);

    uart_can_zarn_frm_t set = unit_frame(0xE5, 0, 12, 17, {0, 0x01, 22});
    set.xor_check = 0x77; // made by the link
    EXPECT_EQ(uart_can_zarn_gio_write_request_noblock(link, &set), G_OK);
    EXPECT_TRUE(wait_for([&] { return unit.value(17, 0) == 22; }));
    EXPECT_TRUE(wait_for([&] { return table_value(r.table(), 0, 12, 17, 0) == 22; }));
    EXPECT_TRUE(s_updates.saw_type(17));
    EXPECT_EQ(uart_can_zarn_gio_write_request_noblock(nullptr, &set), G_ERR_INVALID_ARG);
    EXPECT_EQ(uart_can_zarn_gio_write_request_noblock(link, nullptr), G_ERR_INVALID_ARG);

    EXPECT_EQ(gio_destroy(&link), G_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("socket can deinit!"));
}

// A frame to send ends the read's wait: on a quiet bus the link would otherwise wait up to 12 s
// for some unrelated frame before it writes. The wake-up is no empty wait for the search.
TEST_F(CanHooks, AWakeUpEndsTheWaitWithoutMovingTheSearch)
{
    BusPair bus;
    bus.attach();
    const int fd = can_init(CAN_DEV_NAME);
    can_read_wait_set(kQuietWaitUs);
    const can_link_state_t before = can_link_state_get();
    can_frame f{};

    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        can_read_wake();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(can_read(fd, &f), CAN_READ_WOKEN);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellInsideTheWait);
    waker.join();
    const can_link_state_t after = can_link_state_get();
    EXPECT_EQ(after.invert_flag, before.invert_flag);
    EXPECT_EQ(after.CanBus_change_count, before.CanBus_change_count);
    EXPECT_EQ(after.rcv_count, before.rcv_count);
    EXPECT_EQ(after.can_timeout, before.can_timeout);
    EXPECT_FALSE(root.exists(CAN_POLARITY_FILE)) << "the polarity was never inverted";

    // A wake-up that came before the wait ends it at once; one that comes with a frame lets the
    // frame be read as usual.
    can_read_wake();
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(can_read(fd, &f), CAN_READ_WOKEN);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellInsideTheWait);
    bus.send_frame(raw_frame(can_id_of(0xF7, 1, 12, 17), {0, 26}));
    can_read_wake();
    EXPECT_EQ(can_read(fd, &f), static_cast<int>(sizeof f));
    EXPECT_EQ(can_link_state_get().rcv_count, before.rcv_count + 1);
}

TEST_F(CanHooks, QueuedFramesLeaveAtOnceOnAQuietBus)
{
    BusPair bus;
    bus.attach();
    can_read_wait_set(kQuietWaitUs);
    Record r;
    gio_cfg_t cfg = uart_can_zarn_gio_cfg(&r.rec);
    testing::internal::CaptureStdout();
    gio_p_t link = nullptr;
    ASSERT_EQ(gio_create(&link, &cfg), G_OK);
    // The link is inside its wait on the silent bus by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    for (uint8_t v : {20, 21, 22}) {
        uart_can_zarn_frm_t set = unit_frame(0xE5, 1, 12, 17, {0, 0x01, v});
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(uart_can_zarn_gio_write_request_noblock(link, &set), G_OK);
        can_frame got{};
        ASSERT_TRUE(bus.recv_frame(&got, kWellInsideTheWait)) << "frame " << int(v);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kWellInsideTheWait) << "not after the read's wait";
        EXPECT_EQ(got.data[2], v) << "in order";
    }
    // Several queued together: each leaves, in order, spaced by the loop interval only.
    const auto start = std::chrono::steady_clock::now();
    for (uint8_t v : {30, 31, 32}) {
        uart_can_zarn_frm_t set = unit_frame(0xE5, 1, 12, 17, {0, 0x01, v});
        ASSERT_EQ(uart_can_zarn_gio_write_request_noblock(link, &set), G_OK);
    }
    for (uint8_t v : {30, 31, 32}) {
        can_frame got{};
        ASSERT_TRUE(bus.recv_frame(&got, kWellInsideTheWait)) << "frame " << int(v);
        EXPECT_EQ(got.data[2], v);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellInsideTheWait);
    can_read_wake(); // so the link's machine takes its exit now, not after its wait
    EXPECT_EQ(gio_destroy(&link), G_OK);
    testing::internal::GetCapturedStdout();
}
