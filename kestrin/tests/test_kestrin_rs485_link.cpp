// The Modbus RTU link: the CRC and the request frames of the five modes byte for byte, and the
// link on the simulated lines over pseudo-terminals (the bridge opens its ttys through the box
// paths): the exchange through the worker, the receiver's silence rule and its 256-byte bound,
// the outputs of both lines around every frame, and the line speed the devices hear.
#include "test_kestrin_rs485_util.h"

#include "airmonitor_property_update.h"
#include "kestrin_log_capture.h"
#include "zarn_testkit.h"
#include "zarn_uart.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace rs485_test;
using kestrin_test::GLogCapture;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<uint8_t> bytes_of(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(static_cast<uint8_t>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

const DeviceProperty *row(const char *name)
{
    for (const DeviceProperty &p : device_mid6400_properties)
        if (strcmp(p.name, name) == 0)
            return &p;
    return nullptr;
}

TEST(Rs485Frames, CrcOfKnownRequests)
{
    const struct {
        const char *body;
        uint16_t crc; // as a number: its low byte goes first on the wire
    } rows[] = {
        {"01 03 00 00 00 0A", 0xCDC5},
        {"11 03 00 6B 00 03", 0x8776},
        {"01 10 00 01 00 02 04 00 0A 01 02", 0x3092},
        {"05 03 00 02 00 01", 0x4E24},
    };
    for (const auto &r : rows) {
        const auto b = bytes_of(r.body);
        EXPECT_EQ(crc16(b.data(), b.size()), r.crc) << r.body;
        EXPECT_EQ(zarn_sim::rtu_crc(b.data(), b.size()), r.crc) << "the simulator's own CRC agrees";
    }
}

TEST(Rs485Frames, EachModeBuildsItsFrame)
{
    DeviceProperty gateway = property_row("Pow", 0x03, 0x06, 262, 2, 2, 0, {{0, 0}, {1, 1}, {2, 2}});
    DeviceProperty sensor = property_row("temp", 0x03, 0x10, 10, 1, 1, 0, {{25, 25}});
    const struct {
        const char *name;
        int mode;
        uint16_t address;
        const DeviceProperty *row;
        const char *value; // JSON, or null
        const char *frame; // "" for a refusal
    } rows[] = {
        {"read one", MODBUS_READ_ONE, 5, row("Pow"), nullptr, "05 03 00 02 00 01 24 4E"},
        {"write multiple, 2-byte value high first", MODBUS_WRITE_MULTIPLE, 5, row("Pow"), "1", "05 10 00 02 00 01 02 00 AA 15 0D"},
        {"write multiple, 1-byte value", MODBUS_WRITE_MULTIPLE, 5, row("HalfTemEn"), "1", "05 0F 00 0F 00 01 01 01 BA A5"},
        {"write multiple of two coils", MODBUS_WRITE_MULTIPLE, 5, row("SvSt"), "1", "05 0F 00 20 00 02 01 01 9F 63"},
        {"the maker's code goes out as it is", MODBUS_WRITE_MULTIPLE, 5, row("SetDeciTem"), "265", "05 47 00 2A 00 01 02 01 09 16 16"},
        {"a 1-byte row keeps the value's low byte", MODBUS_WRITE_MULTIPLE, 9, &sensor, "25", "09 10 00 0A 00 01 01 19 98 3B"},
        {"registers 0 to 96", MODBUS_READ_REGISTERS, 5, row("Pow"), nullptr, "05 03 00 00 00 61 85 A6"},
        {"coils 0 to 127", MODBUS_READ_COILS, 5, row("HalfTemEn"), nullptr, "05 01 00 00 00 80 3C 2E"},
        {"write single", MODBUS_WRITE_SINGLE, 3, &gateway, "1", "03 06 01 06 00 01 A8 15"},
        {"an unlisted 0 is written as 0", MODBUS_WRITE_MULTIPLE, 5, row("MasSub"), "0", "05 0F 00 50 00 01 01 00 EF 68"},
        {"a value the row does not list", MODBUS_WRITE_MULTIPLE, 5, row("Pow"), "7", ""},
        {"a value that is no number", MODBUS_WRITE_SINGLE, 3, &gateway, "\"1\"", ""},
        {"no row", MODBUS_READ_ONE, 5, nullptr, nullptr, ""},
        {"no such mode", 6, 5, row("Pow"), nullptr, ""},
    };
    GLogCapture log;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        zarn_json_ptr item(r.value != nullptr ? cJSON_Parse(r.value) : nullptr);
        uint8_t out[MODBUS_FRAME_MAX];
        const int n = modbus_frame_build(r.mode, r.address, r.row, item.get(), out);
        if (r.frame[0] == '\0') {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_GT(n, 0);
        EXPECT_EQ(zarn_sim::rtu_hex(out, static_cast<size_t>(n)), r.frame);
        if (r.mode == MODBUS_WRITE_MULTIPLE)
            EXPECT_EQ(n, r.row->byte_count + 9);
        else
            EXPECT_EQ(n, 8);
    }
    EXPECT_TRUE(log.contains("Pow: 7 is not a value of this property, nothing written"));
}

// ---- on the lines ----

// The silence that ends a frame on the simulated lines (µs).
constexpr int kSilenceUs = 400000;

class Rs485Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int line = 1; line <= 2; line++)
            for (const char *f : {"inv", "en"})
                root.write(std::string("/sys/class/leds/rs485_") + std::to_string(line) + "_" + f + "/brightness", "0");
        unit = &bus.add(zarn_sim::rtu_parse_device("6400:5@9600", 1).value());
        bus.add(zarn_sim::rtu_parse_device("6400:6@38400", 1).value());
        bus.add(zarn_sim::rtu_parse_device("70901:9", 2).value());
        std::string err;
        ASSERT_TRUE(bus.start(&err)) << err;
        modbus_wire_set(nullptr, nullptr);
        get_sys_serial_port_fd(9600, 9600);
        ASSERT_GE(fd_1.load(), 0);
        ASSERT_GE(fd_2.load(), 0);
        fd1_inv = 0;
        fd2_inv = 0;
        // The simulated lines echo and answer from a thread of this process, which a loaded
        // machine can hold off past the real line's 100 ms of silence: the exchange would then
        // end with nothing read. These tests check the framing and who answers, not that margin,
        // so the silence that ends a frame is generous here.
        modbus_timing_t slow = modbus_timing_profile(false);
        slow.read_timeout = kSilenceUs;
        modbus_timing_profiles_set(&slow, nullptr);
        modbus_line_timing_set(1, false);
        modbus_line_timing_set(2, false);
        modbus_init();
    }
    void TearDown() override
    {
        modbus_timing_profiles_set(nullptr, nullptr);
        close(fd_1.exchange(-1));
        close(fd_2.exchange(-1));
        bus.stop();
    }

    struct Exchanged {
        int rc = -2;
        std::vector<uint8_t> resp;
        int sent = 0;
        std::chrono::milliseconds took{0};
    };
    Exchanged exchange(int fd, int mode, uint16_t address, const DeviceProperty *p, const char *value = nullptr)
    {
        zarn_json_ptr item(value != nullptr ? cJSON_Parse(value) : nullptr);
        Exchanged e;
        uint8_t resp[MODBUS_RESPONSE_MAX];
        int len = -1;
        const auto start = Clock::now();
        e.rc = send_and_receive_modbus(fd, mode, address, p, item.get(), resp, &len, &e.sent);
        e.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (len > 0)
            e.resp.assign(resp, resp + len);
        return e;
    }

    zarn_test::TempRoot root;
    zarn_sim::RtuBus bus{root.path()};
    zarn_sim::RtuDevice *unit = nullptr;
};

TEST_F(Rs485Link, AnAnswerFollowsTheEchoAndASilentAddressEndsAfterOneTimeout)
{
    Exchanged e = exchange(fd_1, MODBUS_READ_ONE, 5, row("Pow"));
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.sent, 8);
    EXPECT_EQ(zarn_sim::rtu_hex(e.resp), "05 03 00 02 00 01 24 4E 05 03 02 00 55 89 BB");
    EXPECT_GE(e.took, std::chrono::microseconds(kSilenceUs)) << "the frame ends at the line's silence";

    // A silent address: the echo, then one time-out.
    GLogCapture log;
    e = exchange(fd_1, MODBUS_READ_ONE, 7, row("Pow"));
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(zarn_sim::rtu_hex(e.resp), "07 03 00 02 00 01 25 AC");
    EXPECT_GE(e.took, std::chrono::microseconds(kSilenceUs));
    EXPECT_LT(e.took, std::chrono::milliseconds(3000));
    // A line that does not even echo: nothing at all after one time-out, and still 0.
    bus.set_echo(false);
    e = exchange(fd_1, MODBUS_READ_ONE, 7, row("Pow"));
    EXPECT_EQ(e.rc, 0);
    EXPECT_TRUE(e.resp.empty());
    EXPECT_GE(e.took, std::chrono::microseconds(kSilenceUs));
    EXPECT_LT(e.took, std::chrono::milliseconds(3000));
    EXPECT_TRUE(log.contains("read fail"));
}

TEST_F(Rs485Link, WritesReachTheUnitInTheirModes)
{
    Exchanged e = exchange(fd_1, MODBUS_WRITE_MULTIPLE, 5, row("Pow"), "1");
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.sent, 11);
    EXPECT_EQ(unit->reg(2), 0xAA);
    EXPECT_EQ(zarn_sim::rtu_hex(e.resp), "05 10 00 02 00 01 02 00 AA 15 0D " + zarn_sim::rtu_hex(zarn_sim::rtu_frame({5, 0x10, 0, 2, 0, 1})));
    exchange(fd_1, MODBUS_WRITE_MULTIPLE, 5, row("Quiet"), "1");
    EXPECT_TRUE(unit->coil(30));
    // A refused value sends nothing and still completes (the receiver hears silence).
    const size_t before = bus.request_count();
    e = exchange(fd_1, MODBUS_WRITE_MULTIPLE, 5, row("Pow"), "3");
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.sent, -1);
    EXPECT_EQ(bus.request_count(), before);
}

TEST_F(Rs485Link, AFrameOnLineTwoPreparesAndEnablesBothLines)
{
    // Long enough for the simulator to look at the outputs while the driver is enabled.
    modbus_timing_t slow = modbus_timing_profile(false);
    slow.send_wait_read = 400000;
    modbus_timing_profiles_set(&slow, nullptr);
    modbus_line_timing_set(2, false);
    fd1_inv = 1;
    fd2_inv = 0;
    Exchanged e = exchange(fd_2, MODBUS_READ_ONE, 9, &device_mid6400_properties[MID6400_ROW_POW]);
    EXPECT_EQ(e.rc, 0);
    const auto reqs = bus.requests();
    ASSERT_FALSE(reqs.empty());
    const zarn_sim::RtuRequest &r = reqs.back();
    EXPECT_EQ(r.line, 2);
    EXPECT_EQ(r.inv, 0);
    EXPECT_EQ(r.en1, 1) << "line 1's driver is enabled for line 2's frame too";
    EXPECT_EQ(r.en2, 1);
    EXPECT_EQ(root.read(RS485_LINE1_INV_FILE), "1") << "and its polarity written";
    EXPECT_EQ(root.read(RS485_LINE2_INV_FILE), "0");
    EXPECT_EQ(root.read(RS485_LINE1_EN_FILE), "0") << "lowered again by the receiver";
    EXPECT_EQ(root.read(RS485_LINE2_EN_FILE), "0");
}

TEST_F(Rs485Link, MissingOutputsAreReportedAndTheExchangeStillRuns)
{
    std::filesystem::remove_all(root.at("/sys/class/leds"));
    GLogCapture log;
    fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Exchanged e = exchange(fd_1, MODBUS_READ_ONE, 5, row("Pow"));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.resp.size(), 15u);
    EXPECT_NE(out.find("Failed to open rs485_1/2_inv/brightness for writing!"), std::string::npos);
    EXPECT_NE(out.find("File does not exist."), std::string::npos);
    EXPECT_NE(err.find("Error opening file: No such file or directory"), std::string::npos);
    EXPECT_TRUE(log.contains("Failed to open rs485_1_en/brightness for writing!"));
    EXPECT_TRUE(log.contains("Failed to open rs485_2_en/brightness for writing!"));
}

TEST_F(Rs485Link, TheReceiverStopsAt256BytesAndTheRestIsFlushedBeforeTheNextFrame)
{
    // 300 bytes on the line: the receiver takes 256 of them.
    bus.inject(1, std::vector<uint8_t>(300, 0x5A));
    uint8_t frame[MODBUS_RESPONSE_MAX];
    int len = 0;
    ASSERT_EQ(read_modbus_frame(fd_1, frame, &len, 100000), 0);
    EXPECT_EQ(len, 256);
    // Line 1's requests go to a peer that answers with 300 bytes: no answer of address 5, so the
    // exchange keeps the echo alone.
    GLogCapture log;
    bus.set_forward(1, 9600, [this](const std::vector<uint8_t> &) { bus.inject(1, std::vector<uint8_t>(300, 0x5A)); });
    Exchanged e = exchange(fd_1, MODBUS_READ_ONE, 5, row("Pow"));
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(zarn_sim::rtu_hex(e.resp), "05 03 00 02 00 01 24 4E");
    EXPECT_TRUE(log.contains("answer to address 5, function 0x03 refused: from address 90")) << log.text();
    bus.set_forward(1, 9600, nullptr);
    e = exchange(fd_1, MODBUS_READ_ONE, 5, row("Pow"));
    EXPECT_EQ(zarn_sim::rtu_hex(e.resp), "05 03 00 02 00 01 24 4E 05 03 02 00 55 89 BB")
        << "nothing of the earlier answer is left";
}

TEST_F(Rs485Link, AFrameOfManyPiecesIsTakenWholeAndAPieceAfterTheSilenceIsNot)
{
    // The simulated unit's 97 registers, in pieces at the line's speed: the answer's header tells
    // its length.
    bus.set_wire_time(true);
    Exchanged e = exchange(fd_1, MODBUS_READ_REGISTERS, 5, row("Pow"));
    bus.set_wire_time(false);
    ASSERT_EQ(e.resp.size(), 8u + 3u + 194u + 2u);
    EXPECT_EQ(zarn_sim::rtu_hex(std::vector<uint8_t>(e.resp.begin(), e.resp.begin() + 11)),
              zarn_sim::rtu_hex(zarn_sim::rtu_frame({0x05, 0x03, 0x00, 0x00, 0x00, 0x61})) + " 05 03 C2")
        << "the request's echo, then the answer's head: 194 bytes of registers";
    const std::vector<uint8_t> answer(e.resp.begin() + 8, e.resp.end() - 2);
    const uint16_t crc = zarn_sim::rtu_crc(answer.data(), answer.size());
    EXPECT_EQ(e.resp[e.resp.size() - 2], crc & 0xFF);
    EXPECT_EQ(e.resp.back(), crc >> 8);

    // The maker's function 0x44, whose answer's header tells no length: a peer answers it in
    // twelve short pieces, then once more well after the silence, which alone ends the frame. The
    // silence is generous here, so a loaded machine never stretches a gap inside the frame to it.
    modbus_timing_t slow = modbus_timing_profile(false);
    slow.read_timeout = 300000;
    modbus_timing_profiles_set(&slow, nullptr);
    modbus_line_timing_set(1, false);
    std::vector<uint8_t> body = {0x05, 0x44};
    for (int i = 0; i < 12 * 4 - 4; i++)
        body.push_back(static_cast<uint8_t>(0x10 + i / 4));
    const std::vector<uint8_t> answer44 = zarn_sim::rtu_frame(body);
    ASSERT_EQ(answer44.size(), 48u);
    std::mutex m;
    std::condition_variable cv;
    bool asked = false;
    bus.set_forward(1, 9600, [&](const std::vector<uint8_t> &) {
        std::lock_guard<std::mutex> g(m);
        asked = true;
        cv.notify_all();
    });
    std::thread peer([&] {
        {
            std::unique_lock<std::mutex> g(m);
            if (!cv.wait_for(g, std::chrono::seconds(30), [&] { return asked; }))
                return;
        }
        for (size_t at = 0; at < answer44.size(); at += 4) {
            bus.inject(1, std::vector<uint8_t>(answer44.begin() + static_cast<long>(at),
                                               answer44.begin() + static_cast<long>(at + 4)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        bus.inject(1, {0xEE, 0xEE});
    });
    e = exchange(fd_1, MODBUS_READ_ONE, 5, row("GetEr"));
    peer.join();
    EXPECT_EQ(e.rc, 0);
    ASSERT_EQ(e.resp.size(), 8u + 48u);
    EXPECT_EQ(std::vector<uint8_t>(e.resp.begin() + 8, e.resp.end()), answer44);
    EXPECT_GE(e.took, std::chrono::milliseconds(300)) << "the frame ends at the silence after its last piece";
    bus.set_forward(1, 9600, nullptr);
    e = exchange(fd_1, MODBUS_READ_ONE, 5, row("Pow"));
    EXPECT_EQ(zarn_sim::rtu_hex(e.resp), "05 03 00 02 00 01 24 4E 05 03 02 00 55 89 BB")
        << "the late piece went with the flush before the next frame";
}

TEST_F(Rs485Link, AnAnswerIsTakenOnlyFromTheAddressWithTheFunctionAndCrcAsked)
{
    // Line 1's peer answers a read of the unit's power register at address 5 as each row says.
    const std::vector<uint8_t> good = zarn_sim::rtu_frame({0x05, 0x03, 0x02, 0x00, 0xAA});
    std::vector<uint8_t> bad_crc = good;
    bad_crc.back() ^= 0x01;
    const struct {
        const char *name;
        std::vector<uint8_t> answer;
        std::string kept;    // after the echo
        const char *refusal; // the log's reason, or null
    } rows[] = {
        {"the answer asked for", good, " 05 03 02 00 AA C9 FB", nullptr},
        {"zero bytes before it", [&] { auto b = good; b.insert(b.begin(), {0, 0}); return b; }(),
         " 00 00 05 03 02 00 AA C9 FB", nullptr},
        {"an exception is an answer", zarn_sim::rtu_frame({0x05, 0x83, 0x02}), " 05 83 02 81 30", nullptr},
        {"another address", zarn_sim::rtu_frame({0x06, 0x03, 0x02, 0x00, 0xAA}), "", "from address 6"},
        {"another function", zarn_sim::rtu_frame({0x05, 0x04, 0x02, 0x00, 0xAA}), "", "function 0x04"},
        {"a bad CRC", bad_crc, "", "bad CRC"},
        {"more registers than asked", zarn_sim::rtu_frame({0x05, 0x03, 0x04, 0x00, 0xAA, 0x00, 0x01}), "",
         "4 data bytes, 2 asked"},
        {"cut short", {0x05, 0x03, 0x02, 0x00}, "", "cut short, 4 of 7 bytes"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        bus.set_forward(1, 9600, [&](const std::vector<uint8_t> &) { bus.inject(1, r.answer); });
        GLogCapture log;
        Exchanged e = exchange(fd_1, MODBUS_READ_ONE, 5, row("Pow"));
        EXPECT_EQ(e.rc, 0);
        EXPECT_EQ(zarn_sim::rtu_hex(e.resp), "05 03 00 02 00 01 24 4E" + r.kept);
        if (r.refusal != nullptr)
            EXPECT_TRUE(log.contains(std::string("answer to address 5, function 0x03 refused: ") + r.refusal))
                << log.text();
        else
            EXPECT_FALSE(log.contains("refused")) << log.text();
    }
    bus.set_forward(1, 9600, nullptr);
}

TEST_F(Rs485Link, AProbeOverEveryAddressFindsExactlyTheDevicesThatAnswerInTime)
{
    // Line 2 at 38400 baud as the box's air monitors are, with the wire time of the bytes: one
    // monitor that answers promptly and one whose answers come 40 ms late, after the bridge has
    // ended the exchange, so they land in the next address's.
    modbus_polarity_pause_us_set(200);
    const modbus_timing_t fast = {38400, 500, 500, 25000};
    modbus_timing_profiles_set(nullptr, &fast);
    modbus_line_timing_set(2, true);
    ASSERT_EQ(uart_speed_set(fd_2, 38400), 1);
    zarn_sim::RtuDeviceConfig late = zarn_sim::rtu_parse_device("70901:20", 2).value();
    late.late = std::chrono::milliseconds(40);
    bus.add(late);
    bus.set_wire_time(true);
    devlist_clear(&my_devlist);
    GLogCapture log;
    EXPECT_EQ(check_device_list6(1, 127), 1);
    std::vector<int> found;
    for (const device_ref &d : devlist_snapshot(&my_devlist))
        found.push_back(d->dev_address);
    devlist_clear(&my_devlist);
    modbus_polarity_pause_us_set(10000);
    EXPECT_EQ(found, std::vector<int>{9}) << log.text();
}

TEST_F(Rs485Link, DevicesHearOnlyTheirSpeed)
{
    EXPECT_EQ(exchange(fd_1, MODBUS_READ_ONE, 6, row("Pow")).resp.size(), 8u) << "at 9600 the 38400 unit is silent";
    // The line's speed alone changes; its silent interval stays generous for a loaded machine.
    ASSERT_EQ(uart_speed_set(fd_1, 38400), 1);
    Exchanged e = exchange(fd_1, MODBUS_READ_ONE, 6, row("Pow"));
    EXPECT_EQ(e.resp.size(), 15u);
    EXPECT_EQ(exchange(fd_1, MODBUS_READ_ONE, 5, row("Pow")).resp.size(), 8u);
    EXPECT_EQ(bus.requests().back().baud, 38400);
}

} // namespace
