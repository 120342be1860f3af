// The two transports of the CAN link: the kernel's SocketCAN (absent on this kernel, so it must
// fail the way the box would show it) and the user-space bus, through the hub to a simulated
// unit and back, with the link commands the box runs.
#include "test_kestrin_can_util.h"

#include "zarn_path.h"
#include "zarn_sim_can.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace can_test;

class CanTransportTest : public LinkFixture {};

TEST_F(CanTransportTest, SocketCanIsTheDefaultAndFailsWithTheSystemError)
{
    EXPECT_STREQ(can_transport_get().name(), "socketcan");
    testing::internal::CaptureStderr();
    errno = 0;
    int fd = can_init(CAN_DEV_NAME);
    int err = errno;
    std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_LT(fd, 0) << "this kernel has no SocketCAN";
    EXPECT_EQ(err, EAFNOSUPPORT);
    EXPECT_NE(printed.find("socket: Address family not supported by protocol"), std::string::npos)
        << printed;
}

TEST_F(CanTransportTest, SettingChoosesTheUserBusInItsDirectory)
{
    use_user_bus();
    EXPECT_STREQ(can_transport_get().name(), "user");
    // Without a hub there is nothing to bind beside or connect to: a negative result, the
    // reason printed, nothing left behind.
    testing::internal::CaptureStderr();
    EXPECT_LT(can_init(CAN_DEV_NAME), 0);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("bind can bus socket: No such file or directory"), std::string::npos)
        << printed;
    zarn_sim::CanHub hub(root.at("/run/zarn/can"), std::chrono::milliseconds(0));
    ASSERT_TRUE(hub.start());
    hub.stop(); // the directory stays, the bus socket is gone
    testing::internal::CaptureStderr();
    EXPECT_LT(can_init(CAN_DEV_NAME), 0);
    printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("connect can bus: "), std::string::npos) << printed;
    EXPECT_FALSE(root.exists("/run/zarn/can/kestrin.sock"));
}

TEST_F(CanTransportTest, LinkCommandsRunAndReachTheHub)
{
    use_user_bus();
    zarn_sim::CanHub hub(root.at("/run/zarn/can"), std::chrono::milliseconds(0));
    ASSERT_TRUE(hub.start());

    const std::string text20 = "ip link set main_mcan0 down;  ip link set main_mcan0 type can tq 3125 "
                               "prop-seg 6 phase-seg1 7 phase-seg2 2 sjw 1; ip link set main_mcan0 up";
    const std::string text50 = "ip link set main_mcan0 down; ip link set main_mcan0 type can tq 1250 "
                               "prop-seg 6 phase-seg1 7 phase-seg2 2 sjw 1; ip link set main_mcan0 up";
    struct Case {
        int rate, on;
        std::string text;
        bool can2_bitrate;
        int hub_rate;
    } cases[] = {
        {20000, 1, text20, false, 20000},
        {50000, 1, text50, true, 50000},
        {50000, 0, "ip link set main_mcan0 down", true, 0},
        {20000, 0, "ip link set main_mcan0 down", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStdout();
        EXPECT_EQ(can_setting(CAN_DEV_NAME, c.rate, c.on), 0);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("执行的cmdline：\n" + c.text + "\n"), std::string::npos) << printed;
        EXPECT_EQ(can_get_can2_bitrate(), c.can2_bitrate);
        for (int i = 0; i < 200 && hub.last_link_command() != c.text; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(hub.last_link_command(), c.text);
        EXPECT_EQ(hub.bitrate(), c.hub_rate);
    }
    // The shell ran each text: the stub recorded every ip call.
    EXPECT_EQ(commands(),
              "ip link set main_mcan0 down\n"
              "ip link set main_mcan0 type can tq 3125 prop-seg 6 phase-seg1 7 phase-seg2 2 sjw 1\n"
              "ip link set main_mcan0 up\n"
              "ip link set main_mcan0 down\n"
              "ip link set main_mcan0 type can tq 1250 prop-seg 6 phase-seg1 7 phase-seg2 2 sjw 1\n"
              "ip link set main_mcan0 up\n"
              "ip link set main_mcan0 down\n"
              "ip link set main_mcan0 down\n");

    // Another rate: no command at all.
    testing::internal::CaptureStdout();
    EXPECT_EQ(can_setting(CAN_DEV_NAME, 125000, 1), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(can_get_can2_bitrate());

    // A name that is not a plain interface name never reaches the shell text.
    const std::string before = commands();
    for (const char *name : {"main_mcan0; reboot", "$(reboot)", "", "main_mcan0_too_long", (const char *)nullptr}) {
        SCOPED_TRACE(name ? name : "(null)");
        testing::internal::CaptureStdout();
        EXPECT_EQ(can_setting(name, 50000, 1), -1);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("can interface name refused"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("ip link"), std::string::npos) << printed;
        EXPECT_FALSE(can_get_can2_bitrate()) << "nothing changed";
    }
    EXPECT_EQ(commands(), before);
}

namespace {

// Reads frames until one matches, or the time is up.
bool read_until(int fd, const std::function<bool(const uart_can_zarn_frm_t &)> &match,
                uart_can_zarn_frm_t *out, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        can_frame raw;
        if (can_read(fd, &raw) != (int)sizeof raw)
            continue;
        can_raw2zarn(&raw, out);
        if (match(*out))
            return true;
    }
    return false;
}

// Reads until the bus stays quiet for one wait.
void drain(int fd)
{
    can_frame raw;
    while (can_read(fd, &raw) > 0) {
    }
}

} // namespace

TEST_F(CanTransportTest, UserBusRoundTripThroughTheHubToAUnit)
{
    use_user_bus();
    zarn_sim::CanHub hub(root.at("/run/zarn/can"), std::chrono::milliseconds(0));
    zarn_sim::CanUnitConfig cfg = *zarn_sim::can_sim_parse_unit("0:12:a0b1c2d3e4f5");
    zarn_sim::CanUnit &unit = hub.add_unit(cfg);
    ASSERT_TRUE(hub.start());

    testing::internal::CaptureStdout();
    can_setting(CAN_DEV_NAME, CAN_BAUDRATE, 1);
    testing::internal::GetCapturedStdout();
    int fd = can_init(CAN_DEV_NAME);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(can_init(CAN_DEV_NAME), fd) << "opened once";
    for (int i = 0; i < 200 && hub.peers() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(hub.peers(), 1u);

    // The unit's status: identification with model and MAC, from a unit without CAN2 address.
    hub.send_status_now();
    uart_can_zarn_frm_t z;
    ASSERT_TRUE(read_until(fd, [](const uart_can_zarn_frm_t &f) { return f.data_type == 16 && f.dat[0] == 4; }, &z));
    EXPECT_EQ(z.fun_code, 0xF7);
    EXPECT_EQ(z.can1_ip, 12);
    EXPECT_EQ(z.can2_ip, 0);
    EXPECT_FALSE(can_get_CAN2_FLG());
    EXPECT_EQ(z.dat_len, 8);
    const uint8_t id_rows[] = {4, 0x01, 0x01, 0, 0xa0, 0xb1, 0xc2, 0xd3};
    EXPECT_EQ(0, memcmp(z.dat, id_rows, 8));
    ASSERT_TRUE(read_until(fd, [](const uart_can_zarn_frm_t &f) { return f.data_type == 16 && f.dat[0] == 11; }, &z));
    EXPECT_EQ(z.dat_len, 3);
    EXPECT_EQ(z.dat[1], 0xe4);
    EXPECT_EQ(z.dat[2], 0xf5);

    drain(fd);
    // A masked set of SetTem (BYTE type 17 row 0) to CAN2 0: out as 127, applied, answered.
    uart_can_zarn_frm_t set = unit_frame(0xE5, 0, 12, 17, {0, 0x01, 22});
    can_frame raw;
    can_zarn2raw(&set, &raw);
    ASSERT_EQ(can_write(fd, &raw, sizeof raw), (int)sizeof raw);
    ASSERT_TRUE(read_until(fd, [](const uart_can_zarn_frm_t &f) { return f.data_type == 17; }, &z));
    EXPECT_EQ(z.fun_code, 0xF7);
    EXPECT_EQ(z.dat[0], 0);
    EXPECT_EQ(z.dat[1], 22);
    EXPECT_EQ(unit.value(17, 0), 22);
    EXPECT_EQ(unit.controls(), 1);

    char line[64];
    snprintf(line, sizeof line, "RX id=0x%08X len=3 data=00 01 16", can_id_of(0xE5, 127, 12, 17));
    std::vector<std::string> rx = hub.rx_log();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0], line);

    drain(fd);
    // A switch set by value (E7, BIT type 19): Pow on, Quiet off.
    set = unit_frame(0xE7, 0, 12, 19, {0, 0x01});
    can_zarn2raw(&set, &raw);
    can_write(fd, &raw, sizeof raw);
    ASSERT_TRUE(read_until(fd, [](const uart_can_zarn_frm_t &f) { return f.data_type == 19; }, &z));
    EXPECT_EQ(z.dat[1], 0x01);
    EXPECT_EQ(unit.value(19, 0), 1);
    EXPECT_EQ(unit.value(19, 1), 0);

    drain(fd);
    // A frame to another unit is not answered.
    set = unit_frame(0xE5, 0, 13, 17, {0, 0x01, 30});
    can_zarn2raw(&set, &raw);
    can_write(fd, &raw, sizeof raw);
    EXPECT_FALSE(read_until(fd, [](const uart_can_zarn_frm_t &f) { return f.data_type == 17; }, &z,
                            std::chrono::milliseconds(300)));
    EXPECT_EQ(unit.value(17, 0), 22);
}

namespace {

// A datagram socket of the test's own in the bus directory: a peer of the hub, or the hub
// itself when it is bound at the bus's address.
class BusSocket {
public:
    explicit BusSocket(const std::string &path, const std::string &peer = "")
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address(path);
        unlink(path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
        if (!peer.empty()) {
            sockaddr_un p = address(peer);
            EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&p), sizeof p), 0) << strerror(errno);
        }
    }
    ~BusSocket() { close(fd_); }
    BusSocket(const BusSocket &) = delete;
    BusSocket &operator=(const BusSocket &) = delete;

    // The next datagram, waiting up to the timeout; nullopt when none came.
    std::optional<std::string> take(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                    sockaddr_un *from = nullptr) const
    {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        char buf[512];
        sockaddr_un any{};
        socklen_t len = sizeof any;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&any), &len);
        if (n < 0)
            return std::nullopt;
        if (from)
            *from = any;
        return std::string(buf, static_cast<size_t>(n));
    }
    void send_text(const std::string &text) const { EXPECT_EQ(send(fd_, text.data(), text.size(), 0), (ssize_t)text.size()); }
    void send_to(const sockaddr_un &to, const void *data, size_t len) const
    {
        EXPECT_EQ(sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to), (ssize_t)len)
            << strerror(errno);
    }

private:
    static sockaddr_un address(const std::string &path)
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        return a;
    }
    int fd_ = -1;
};

} // namespace

// A change of rate on the user-space bus is complete only when the hub has taken it in: what
// the hub sent before (at the old rate) is thrown away, what it sends after is kept. A hub that
// never answers holds the link for a bounded time only, and says so.
TEST_F(CanTransportTest, RateChangeDiscardsWhatTheHubSentBeforeTakingItIn)
{
    use_user_bus();
    BusSocket hub(root.at("/run/zarn/can/bus.sock"));
    const can_frame old_rate = raw_frame(can_id_of(0xF7, 127, 12, 16), {4, 1});
    const can_frame new_rate = raw_frame(can_id_of(0xF7, 127, 13, 16), {4, 1});

    testing::internal::CaptureStdout();
    std::thread link([] { EXPECT_EQ(can_setting(CAN_DEV_NAME, 50000, 1), 0); });
    sockaddr_un from{};
    auto command = hub.take(std::chrono::seconds(10), &from);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->rfind("ip link set main_mcan0 down; ", 0), 0u) << *command;
    // The hub is slow: frames of the old rate leave before and after the link's sync text.
    for (int i = 0; i < 3; i++)
        hub.send_to(from, &old_rate, sizeof old_rate);
    auto sync = hub.take();
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->rfind("sync ", 0), 0u) << *sync;
    for (int i = 0; i < 3; i++)
        hub.send_to(from, &old_rate, sizeof old_rate);
    hub.send_to(from, sync->data(), sync->size());
    hub.send_to(from, &new_rate, sizeof new_rate);
    link.join();
    testing::internal::GetCapturedStdout();

    int fd = can_init(CAN_DEV_NAME);
    ASSERT_GE(fd, 0);
    can_frame f;
    EXPECT_EQ(can_read(fd, &f), (int)sizeof f);
    EXPECT_EQ(f.can_id, new_rate.can_id) << "a frame of the old rate was kept";
    char rest[64];
    EXPECT_LT(recv(fd, rest, sizeof rest, MSG_DONTWAIT), 0) << "more than the new frame stood in the socket";

    // No echo ever comes: the change still ends, after a bounded wait, with a line.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(can_setting(CAN_DEV_NAME, 20000, 1), 0);
    auto took = std::chrono::steady_clock::now() - start;
    testing::internal::GetCapturedStdout();
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_NE(printed.find("can bus: no answer to sync "), std::string::npos) << printed;
}

// The simulated hub answers a sync text to its sender alone, after what came before it.
TEST_F(CanTransportTest, HubEchoesASyncToItsSenderAlone)
{
    zarn_sim::CanHub hub(root.at("/run/zarn/can"), std::chrono::milliseconds(0));
    ASSERT_TRUE(hub.start());
    BusSocket asker(root.at("/run/zarn/can/a.sock"), hub.bus_path());
    BusSocket other(root.at("/run/zarn/can/b.sock"), hub.bus_path());
    other.send_text(""); // known to the hub from now on
    asker.send_text("ip link set main_mcan0 down");
    asker.send_text("sync 7");
    EXPECT_EQ(asker.take(), "sync 7");
    EXPECT_EQ(hub.last_link_command(), "ip link set main_mcan0 down") << "taken in before the echo";
    // The first thing the other peer receives is the frame sent after the sync.
    const can_frame f = raw_frame(can_id_of(0xF7, 127, 12, 16), {4, 1});
    asker.send_text(std::string(reinterpret_cast<const char *>(&f), sizeof f));
    auto got = other.take();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), sizeof f);
    for (const std::string &line : hub.log_lines())
        EXPECT_EQ(line.find("sync"), std::string::npos) << line;
}

TEST(CanSimUnits, UnitTextsOnTheSimulatorsCommandLine)
{
    auto cfg = zarn_sim::can_sim_parse_unit("15:127:A0b1C2d3E4f5");
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->can2, 15);
    EXPECT_EQ(cfg->can1, 127);
    EXPECT_EQ(cfg->mac, (std::array<uint8_t, 6>{0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}));
    for (const char *bad : {"", "0:12", "16:12:a0b1c2d3e4f5", "0:128:a0b1c2d3e4f5", "0:12:a0b1c2d3e4f",
                            "0:12:a0b1c2d3e4fg", "x:12:a0b1c2d3e4f5", "0::a0b1c2d3e4f5"})
        EXPECT_FALSE(zarn_sim::can_sim_parse_unit(bad).has_value()) << bad;
}

// A full send queue (the bus peer reads too slowly) is waited out: the frame goes once the peer
// has read, and a queue that stays full drops the frame with a line, never silently.
TEST(CanWrite, FullSendQueueIsWaitedOutThenDroppedWithALine)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    struct can_frame f {};
    f.can_id = 0x9CBFC613 | CAN_EFF_FLAG;
    f.can_dlc = 3;
    int queued = 0;
    while (write(sv[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f))
        ++queued;
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_GT(queued, 0);

    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        struct can_frame in {};
        ASSERT_EQ(read(sv[1], &in, sizeof in), static_cast<ssize_t>(sizeof in));
    });
    EXPECT_EQ(can_write(sv[0], &f, sizeof f), static_cast<int>(sizeof f));
    reader.join();

    // Nobody reads now: after the bounded wait the frame is dropped and said so.
    EXPECT_EQ(can_write(sv[0], &f, sizeof f), -1);
    close(sv[0]);
    close(sv[1]);
}
