// The simulated RS-485 lines with wire time: what a line returns comes back no sooner than its
// bytes take at the line's speed, whole and unchanged, and without a silence that would end the
// bridge's frame early; a late device's answer comes after its delay, among what the requests
// after it brought back. Only lower bounds on time are checked: a busy machine makes things late,
// never early.
#include "zarn_sim_rs485.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Received {
    std::vector<uint8_t> bytes;
    Clock::duration first{}, last{}; // from the write to the first and to the last byte
    size_t first_read = 0;           // bytes the first read brought
};

class Rs485Wire : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int line = 1; line <= 2; line++)
            for (const char *f : {"inv", "en"})
                root.write(std::string("/sys/class/leds/rs485_") + std::to_string(line) + "_" + f + "/brightness", "0");
        unit = &bus.add(zarn_sim::rtu_parse_device("6400:5", 1).value());
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        bus.stop();
    }
    void start(bool wire_time)
    {
        bus.set_wire_time(wire_time);
        std::string err;
        ASSERT_TRUE(bus.start(&err)) << err;
        fd = open(bus.tty_path(1).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    void speed(speed_t s)
    {
        struct termios t {};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        cfmakeraw(&t);
        cfsetispeed(&t, s);
        cfsetospeed(&t, s);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    }
    // Writes a request and reads until `want` bytes came back (or 5 s went by).
    Received exchange(const std::vector<uint8_t> &request, size_t want)
    {
        Received r;
        const auto sent = Clock::now();
        EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        while (r.bytes.size() < want && Clock::now() - sent < std::chrono::seconds(5)) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            uint8_t buf[512];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                continue;
            if (r.bytes.empty()) {
                r.first = Clock::now() - sent;
                r.first_read = static_cast<size_t>(n);
            }
            r.bytes.insert(r.bytes.end(), buf, buf + n);
            r.last = Clock::now() - sent;
        }
        return r;
    }

    zarn_test::TempRoot root;
    zarn_sim::RtuBus bus{root.path()};
    zarn_sim::RtuDevice *unit = nullptr;
    int fd = -1;
};

// 8N1: 10 bits a byte.
Clock::duration wire(double bytes, int baud)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes * 10.0 / baud));
}

TEST_F(Rs485Wire, TheEchoAndTheAnswerTakeTheirBytesTimeAtTheLineSpeed)
{
    start(true);
    const std::vector<uint8_t> request = zarn_sim::rtu_frame({0x05, 0x03, 0x00, 0x02, 0x00, 0x01});
    const struct {
        speed_t speed;
        int baud;
    } rows[] = {{B9600, 9600}, {B38400, 38400}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.baud);
        speed(row.speed);
        const Received r = exchange(request, 15);
        EXPECT_EQ(zarn_sim::rtu_hex(r.bytes), "05 03 00 02 00 01 24 4E 05 03 02 00 55 89 BB");
        EXPECT_GE(r.first, wire(8, row.baud)) << "the echo is through when the request is";
        EXPECT_GE(r.last, wire(8 + 3.5 + 7, row.baud)) << "the answer follows 3.5 characters later";
    }
}

TEST_F(Rs485Wire, ALongAnswerComesInPiecesWithoutASilenceOfTheBridgesInterval)
{
    start(true);
    speed(B9600);
    // 97 registers from 0: 3 + 194 + 2 bytes of answer, about 207 ms at 9600 baud, longer than
    // the bridge's silent interval of 100 ms: they must not come back in one piece at the end.
    // Whether they did is seen by the reader: its first read must not bring them all. A reader
    // that a busy machine kept from reading until the whole answer was through sees one piece
    // whatever the line did; such an exchange proves nothing of the pieces and is made again.
    const auto end = wire(8 + 3.5 + 199, 9600);
    Received r;
    for (int attempt = 0; attempt < 5; attempt++) {
        r = exchange(zarn_sim::rtu_frame({0x05, 0x03, 0x00, 0x00, 0x00, 0x61}), 8 + 199);
        ASSERT_EQ(r.bytes.size(), 8u + 199u);
        EXPECT_EQ(r.bytes[8 + 2], 194) << "byte count of 97 registers";
        EXPECT_GE(r.last, end);
        if (r.first_read < r.bytes.size() || r.first < end)
            break;
    }
    EXPECT_LT(r.first_read, r.bytes.size()) << "the answer came back in one piece, first read after "
                                           << std::chrono::duration_cast<milliseconds>(r.first).count() << " ms";
}

TEST_F(Rs485Wire, WithoutWireTimeTheSameBytesComeBack)
{
    start(false);
    speed(B9600);
    const Received r = exchange(zarn_sim::rtu_frame({0x05, 0x03, 0x00, 0x02, 0x00, 0x01}), 15);
    EXPECT_EQ(zarn_sim::rtu_hex(r.bytes), "05 03 00 02 00 01 24 4E 05 03 02 00 55 89 BB");
}

TEST_F(Rs485Wire, ALateDevicesAnswerComesAfterTheRequestsThatFollowedIt)
{
    zarn_sim::RtuDeviceConfig slow = zarn_sim::rtu_parse_device("6400:6", 1).value();
    slow.late = milliseconds(300);
    bus.add(slow);
    start(false);
    speed(B9600);
    const std::vector<uint8_t> to6 = zarn_sim::rtu_frame({0x06, 0x03, 0x00, 0x02, 0x00, 0x01});
    const std::vector<uint8_t> to5 = zarn_sim::rtu_frame({0x05, 0x03, 0x00, 0x02, 0x00, 0x01});
    Received r = exchange(to6, 8);
    EXPECT_EQ(r.bytes, to6) << "the echo comes at once";
    r = exchange(to5, 8 + 7 + 7);
    const std::string answer6 = zarn_sim::rtu_hex(zarn_sim::rtu_frame({0x06, 0x03, 0x02, 0x00, 0x55}));
    EXPECT_EQ(zarn_sim::rtu_hex(r.bytes), zarn_sim::rtu_hex(to5) + " 05 03 02 00 55 89 BB " + answer6)
        << "address 6's answer falls into the next request's";
    EXPECT_GE(r.last, milliseconds(200));
}

} // namespace
