// The read's search for the bus's line polarity and bit rate: the four settings it cycles
// through on a silent bus, how readable waits end or continue it, and finding a simulated unit
// that hears only one rate and polarity.
#include "test_kestrin_can_util.h"

#include "uart_can_zarn.h"
#include "zarn_sim_can.h"

using namespace can_test;

namespace {

const std::string TEXT_20K = "ip link set main_mcan0 down;  ip link set main_mcan0 type can tq 3125 "
                             "prop-seg 6 phase-seg1 7 phase-seg2 2 sjw 1; ip link set main_mcan0 up";
const std::string TEXT_50K = "ip link set main_mcan0 down; ip link set main_mcan0 type can tq 1250 "
                             "prop-seg 6 phase-seg1 7 phase-seg2 2 sjw 1; ip link set main_mcan0 up";
const std::string ARGV_20K = "ip link set main_mcan0 down\n"
                             "ip link set main_mcan0 type can tq 3125 prop-seg 6 phase-seg1 7 "
                             "phase-seg2 2 sjw 1\nip link set main_mcan0 up\n";
const std::string ARGV_50K = "ip link set main_mcan0 down\n"
                             "ip link set main_mcan0 type can tq 1250 prop-seg 6 phase-seg1 7 "
                             "phase-seg2 2 sjw 1\nip link set main_mcan0 up\n";

} // namespace

class CanSearch : public LinkFixture {
protected:
    void SetUp() override
    {
        LinkFixture::SetUp();
        can_read_wait_set(20000);
    }
    // One read on the pair; the prints of the search are swallowed.
    int read_once(int fd)
    {
        can_frame f;
        testing::internal::CaptureStdout();
        int ret = can_read(fd, &f);
        testing::internal::GetCapturedStdout();
        return ret;
    }
};

// Start polarity at 20 kbit/s, inverted at 20, inverted at 50, start polarity at 50, and back.
TEST_F(CanSearch, SilentBusCyclesThroughFourSettings)
{
    set_polarity("0");
    BusPair bus;
    bus.attach();
    int fd = can_init(CAN_DEV_NAME);
    can_setting_pause_set(0);
    testing::internal::CaptureStdout();
    can_setting(CAN_DEV_NAME, 20000, 1);
    testing::internal::GetCapturedStdout();
    struct Step {
        const char *polarity;
        bool can2_bitrate;
        uint8_t change_count;
    } steps[] = {{"1", false, 0}, {"1", true, 1}, {"0", true, 0}, {"0", false, 1}, {"1", false, 0}};
    for (const Step &s : steps) {
        EXPECT_EQ(read_once(fd), 0);
        EXPECT_EQ(polarity(), s.polarity);
        EXPECT_EQ(can_get_can2_bitrate(), s.can2_bitrate);
        can_link_state_t st = can_link_state_get();
        EXPECT_EQ(st.CanBus_change_count, s.change_count);
        EXPECT_TRUE(st.invert_flag);
    }
    EXPECT_EQ(commands(), ARGV_20K + ARGV_50K + ARGV_20K);
}

TEST_F(CanSearch, PolarityFileProblemsArePrinted)
{
    struct Case {
        const char *content; // null: no file
        const char *printed;
        const char *after;
    } cases[] = {
        {nullptr, "Failed to open main_mcan0_inv/brightness for reading!", nullptr},
        {"", "Failed to read main_mcan0_inv/brightness!", ""},
        {"x", "invert error!", "x"},
        {"1\n", "the value of main_mcan0_inv/brightness is high, invert to low success!", "0"},
        {"0", "the value of main_mcan0_inv/brightness is low, invert to 1 success!", "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printed);
        if (c.content)
            set_polarity(c.content);
        testing::internal::CaptureStdout();
        gpio_set_invert();
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        if (c.after) {
            EXPECT_EQ(polarity(), c.after);
        }
    }
}

// Six readable waits: without a frame from a plausible unit address they make a change; with
// one among them the search ends at the sixth.
TEST_F(CanSearch, SixReadableWaitsDecide)
{
    struct Case {
        const char *name;
        int plausible_at; // index of the frame from CAN1 12, -1 none
        bool searching_after;
        const char *polarity_after;
    } cases[] = {
        {"all from CAN1 0", -1, true, "1"},
        {"one from CAN1 12", 2, false, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        can_link_state_reset();
        set_polarity("0");
        BusPair bus;
        bus.attach();
        int fd = can_init(CAN_DEV_NAME);
        for (int i = 0; i < 6; i++) {
            uint8_t can1 = i == c.plausible_at ? 12 : 0;
            bus.send_frame(raw_frame(can_id_of(0xF7, 127, can1, 16), {4, 1}));
            EXPECT_EQ(read_once(fd), 16);
            if (i < 5) {
                EXPECT_EQ(can_link_state_get().rcv_count, i + 1);
            }
        }
        can_link_state_t st = can_link_state_get();
        EXPECT_EQ(st.invert_flag, c.searching_after);
        EXPECT_EQ(st.rcv_count, 0);
        EXPECT_EQ(polarity(), c.polarity_after);
    }
}

// What the link heard before a change of setting is no evidence for the new one: frames still
// queued from the old setting are thrown away, a plausible frame seen before is forgotten, and
// the frame read in the turn that made the change is handed on without being judged.
TEST_F(CanSearch, FramesHeardBeforeAChangeAreNoEvidenceForTheNewSetting)
{
    auto plausible = [] { return raw_frame(can_id_of(0xF7, 127, 12, 16), {4, 1}); };
    auto other = [] { return raw_frame(can_id_of(0xF7, 127, 0, 16), {4, 1}); };
    set_polarity("0");
    BusPair bus;
    bus.attach();
    int fd = can_init(CAN_DEV_NAME);
    testing::internal::CaptureStdout();
    can_setting(CAN_DEV_NAME, 20000, 1);
    testing::internal::GetCapturedStdout();

    // Six readable waits without a plausible frame make a change while plausible frames of the
    // old setting still stand in the socket: they are gone, the next wait is empty.
    for (int i = 0; i < 6; i++)
        bus.send_frame(other());
    for (int i = 0; i < 6; i++)
        bus.send_frame(plausible());
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(read_once(fd), 16);
    EXPECT_EQ(polarity(), "1");
    EXPECT_EQ(read_once(fd), 0) << "frames of the old setting were read after the change";
    EXPECT_TRUE(can_get_can2_bitrate()) << "the empty wait made the next change";
    EXPECT_TRUE(can_link_state_get().invert_flag);

    // A plausible frame, then an empty wait: the change forgets the frame, so six readable
    // waits without one at the new setting change again instead of ending the search.
    can_link_state_reset();
    bus.send_frame(plausible());
    EXPECT_EQ(read_once(fd), 16);
    EXPECT_TRUE(can_link_state_get().rcv_effect_frame);
    EXPECT_EQ(read_once(fd), 0);
    EXPECT_EQ(polarity(), "0");
    EXPECT_FALSE(can_link_state_get().rcv_effect_frame);
    for (int i = 0; i < 6; i++) {
        bus.send_frame(other());
        EXPECT_EQ(read_once(fd), 16);
    }
    EXPECT_TRUE(can_link_state_get().invert_flag);
    EXPECT_FALSE(can_get_can2_bitrate()) << "the sixth wait switched the rate";

    // The sixth readable wait brings the first plausible frame: the change is made before it is
    // judged; the frame still reaches the caller but counts for nothing at the new setting.
    can_link_state_reset();
    for (int i = 0; i < 5; i++)
        bus.send_frame(other());
    bus.send_frame(plausible());
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(read_once(fd), 16);
    can_frame f;
    testing::internal::CaptureStdout();
    EXPECT_EQ(can_read(fd, &f), 16);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.can_id, plausible().can_id);
    EXPECT_EQ(polarity(), "1");
    can_link_state_t st = can_link_state_get();
    EXPECT_TRUE(st.invert_flag);
    EXPECT_FALSE(st.rcv_effect_frame);
}

// After the search ended, six empty waits start it again.
TEST_F(CanSearch, SixEmptyWaitsRestartTheSearch)
{
    set_polarity("0");
    BusPair bus;
    bus.attach();
    int fd = can_init(CAN_DEV_NAME);
    for (int i = 0; i < 6; i++) {
        bus.send_frame(raw_frame(can_id_of(0xF7, 127, 8, 16), {4, 1}));
        read_once(fd);
    }
    ASSERT_FALSE(can_link_state_get().invert_flag);
    for (int i = 1; i <= 5; i++) {
        EXPECT_EQ(read_once(fd), 0);
        EXPECT_EQ(can_link_state_get().can_timeout, i);
        EXPECT_FALSE(can_link_state_get().invert_flag);
    }
    EXPECT_EQ(read_once(fd), 0);
    can_link_state_t st = can_link_state_get();
    EXPECT_TRUE(st.invert_flag);
    EXPECT_FALSE(st.rcv_effect_frame);
    EXPECT_EQ(st.can_timeout, 0);
    EXPECT_EQ(polarity(), "0") << "restarting changes nothing by itself";
}

// The whole search against the simulated bus: the unit hears only one rate and polarity; the
// link's start command and every rate switch reach the hub and the command log as the box
// would run them.
TEST_F(CanSearch, FindsAUnitThatHearsOnlyItsOwnRateAndPolarity)
{
    struct Case {
        const char *name;
        int rate;
        char unit_polarity;
        std::vector<std::string> texts; // link commands, in order
        std::string argv;
        bool can2_bitrate;
    } cases[] = {
        {"20 kbit/s, inverted", 20000, '1', {TEXT_20K}, ARGV_20K, false},
        {"50 kbit/s, start polarity", 50000, '0', {TEXT_20K, TEXT_50K}, ARGV_20K + ARGV_50K, true},
    };
    // An empty wait makes a change, so it must outlast any delay of the hub's reports (every
    // 10 ms) however loaded the machine: only a unit that does not hear leaves it empty.
    can_read_wait_set(1000000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zarn_test::TempRoot box; // fresh command log and polarity file per case
        can_transport_set(nullptr);
        can_link_state_reset();
        box.write("/etc/zarn/settings.json", "{\"can_transport\":\"user\"}");
        zarn_settings_reload();
        box.write(CAN_POLARITY_FILE, "0");

        zarn_sim::CanHub hub(box.at("/run/zarn/can"), std::chrono::milliseconds(10));
        zarn_sim::CanUnitConfig cfg = *zarn_sim::can_sim_parse_unit("0:12:a0b1c2d3e4f5");
        cfg.bitrate = c.rate;
        cfg.polarity = c.unit_polarity;
        hub.add_unit(cfg);
        ASSERT_TRUE(hub.start());

        GLogCapture log;
        gio_t gio;
        sBuf_init(&gio.read_buf, 170);
        testing::internal::CaptureStdout();
        ASSERT_EQ(uart_can_zarn_gio_init(&gio), G_OK);
        ASSERT_GE(gio.io.fd, 0);
        int frames = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (can_link_state_get().invert_flag && std::chrono::steady_clock::now() < end) {
            if (uart_can_zarn_gio_read(&gio, &gio.read_buf) == G_GIO_NEXT_AFTER_READ)
                frames++;
            sBuf_rewind(&gio.read_buf);
        }
        std::string printed = testing::internal::GetCapturedStdout();
        sBuf_deinit(&gio.read_buf);

        EXPECT_FALSE(can_link_state_get().invert_flag) << printed;
        EXPECT_GT(frames, 0);
        EXPECT_EQ(box.read(CAN_POLARITY_FILE), std::string(1, c.unit_polarity));
        EXPECT_EQ(can_get_can2_bitrate(), c.can2_bitrate);
        EXPECT_TRUE(hub.hears(hub.unit(0)));

        std::vector<std::string> texts;
        for (const std::string &line : hub.log_lines())
            if (line.rfind("CMD ", 0) == 0)
                texts.push_back(line.substr(4));
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(box.read("/var/commands.log"), c.argv);
        for (const std::string &t : c.texts)
            EXPECT_NE(printed.find("执行的cmdline：\n" + t + "\n"), std::string::npos);
        can_transport_set(nullptr);
    }
}
