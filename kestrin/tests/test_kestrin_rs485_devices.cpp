// The RS-485 devices against the simulated lines in memory, behind the real Modbus worker (so
// every request is built by the bridge's frame code and answered from the protocol by the
// simulated devices): probes and polls of the three kinds, the online/offline rule under an
// injected clock, the control executor with its completions, what is published, the sweep
// windows of the maintenance thread, and the four request handlers called as the bus client
// would.
#include "test_kestrin_rs485_util.h"

#include "airmonitor_property_update.h"
#include "kestrin_log_capture.h"
#include "qxgateway_property_update.h"
#include "rs485_request.h"
#include "zarn_485.h"
#include "zarn_aes.h"
#include "zarn_local_mqtt.h"
#include "zarn_product.h"
#include "zarn_testkit.h"

#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <numeric>
#include <thread>
#include <unistd.h>

using namespace rs485_test;
using kestrin_test::GLogCapture;

namespace {

// JSON numbers a command may carry that have no int: past either end of the 64-bit range, the
// infinities an overlong exponent parses to, one past either end of int, and 2^32 + 1, which a
// 32-bit wrap would turn into 1.
const char *const kNoInts[] = {"1e19", "-1e19", "1e999", "-1e999", "2147483648", "-2147483649", "4294967297"};

// The names come from the "cols" array of a status. A non-string entry becomes "?" so that a wrong
// type shows up in a failed comparison instead of being skipped; text that does not parse gives an
// empty list.
std::vector<std::string> names_of(const std::string &inner)
{
    std::vector<std::string> out;
    zarn_json_ptr j(cJSON_Parse(inner.c_str()));
    const cJSON *cols = cJSON_GetObjectItemCaseSensitive(j.get(), "cols");
    const cJSON *c;
    cJSON_ArrayForEach(c, cols) out.push_back(cJSON_IsString(c) ? c->valuestring : "?");
    return out;
}

// The value a status gives a name, printed ("" when it has none).
std::string value_in(const std::string &inner, const char *name)
{
    // A name's value is the entry of "dat" at the index the name has in "cols"; "" covers both a
    // missing name and text that does not parse.
    zarn_json_ptr j(cJSON_Parse(inner.c_str()));
    const cJSON *cols = cJSON_GetObjectItemCaseSensitive(j.get(), "cols");
    const cJSON *dat = cJSON_GetObjectItemCaseSensitive(j.get(), "dat");
    for (int i = 0; i < cJSON_GetArraySize(cols); i++) {
        const cJSON *c = cJSON_GetArrayItem(cols, i);
        if (cJSON_IsString(c) && strcmp(c->valuestring, name) == 0)
            return zarn_json_print(cJSON_GetArrayItem(dat, i));
    }
    return "";
}

// Every test gets a new temporary root and a new set of lines in memory, and the globals the
// bridge keeps are reset, so devices and queued publications never carry over between tests.
class Rs485Devices : public ::testing::Test {
protected:
    void SetUp() override
    {
        identity_setup(root);
        fd_1 = kFakeFd1;
        fd_2 = kFakeFd2;
        fd1_inv = 0;
        fd2_inv = 0;
        // The worker is set up first, then its wire is pointed at the lines in memory, so every
        // frame the bridge builds is answered by the simulated devices.
        modbus_init();
        modbus_wire_set(MemoryLines::wire, &lines);
        devlist_clear(&my_devlist);
        temp_lock = 0;
        HalfTemEn_read_value = 0;
        // The injected clock starts at a fixed value; tests move g_now forward to cross the time
        // limits the devices keep.
        g_now = 1000000;
        rs485_set_clock(fake_clock);
        // Publications go into a captured list instead of to a broker, and queued_on reads that
        // list by topic.
        zarn_can_set_queue(capture);
        queued_clear();
    }
    void TearDown() override
    {
        // Every hook is undone because lines and root are destroyed with the fixture; a wire left
        // pointing at them would reach freed memory in the next test.
        modbus_wire_set(nullptr, nullptr);
        devlist_clear(&my_devlist);
        rs485_set_clock(nullptr);
        zarn_can_set_queue(nullptr);
        fd_1 = -1;
        fd_2 = -1;
    }

    // The line's descriptor is part of the match because the same address on the two lines names
    // two different devices.
    device_ref find(uint16_t address, int fd = kFakeFd1)
    {
        for (const device_ref &d : devlist_snapshot(&my_devlist))
            if (d->dev_address == address && d->fd_to_use == fd)
                return d;
        return nullptr;
    }

    // A 6400 unit at an address on line 1, found and polled once.
    device_ref unit_found(uint16_t address = 5)
    {
        // A range of one address probes just that address.
        EXPECT_EQ(check_device_list(address, 1), 1);
        device_ref d = find(address);
        EXPECT_TRUE(d);
        if (d)
            check_6400_device_status_multiple_at_once(d.get());
        // The queue is cleared after the discovery and first poll, so a test sees only what its
        // own steps publish.
        queued_clear();
        return d;
    }

    std::string status_of(Device *d)
    {
        queued_clear();
        // Querying with 1 publishes the device's status; the last message on its status topic is
        // returned, or "" when none came.
        dev_status_query(d, 1);
        auto q = queued_on(status_topic(d->sub_mac_485));
        return q.empty() ? "" : q.back().inner;
    }

    // root is declared before lines because members are built in declaration order and lines takes
    // root.path().
    zarn_test::TempRoot root;
    MemoryLines lines{root.path()};
};

using Kind = zarn_sim::RtuKind;
zarn_sim::RtuDeviceConfig dev(Kind kind, int line, uint8_t address, int baud = 0)
{
    zarn_sim::RtuDeviceConfig c;
    c.kind = kind;
    c.line = line;
    c.address = address;
    // The baud stays 0 unless a test gives one.
    c.baud = baud;
    return c;
}

// ---- mid 6400 ----

TEST_F(Rs485Devices, ProbeFindsUnitsByTheirPowerRegisterOnEitherLine)
{
    lines.bus.add(dev(Kind::Unit6400, 1, 5));
    lines.bus.add(dev(Kind::Unit6400, 2, 5));
    // 0x33 is not among the values the probe accepts in register 2, so address 7 is not listed.
    lines.bus.add(dev(Kind::Unit6400, 1, 7)).set_reg(2, 0x33); // not a power value: no unit
    // 0xAA is accepted: the tests read it back as Pow 1.
    lines.bus.add(dev(Kind::Unit6400, 1, 8)).set_reg(2, 0xAA);

    EXPECT_EQ(check_device_list(1, 10), 1);
    EXPECT_EQ(temp_lock.load(), 1);
    EXPECT_EQ(check_device_list2(1, 10), 1);
    ASSERT_EQ(my_devlist.count, 3u);
    ASSERT_TRUE(find(5) && find(8) && find(5, kFakeFd2));
    EXPECT_FALSE(find(7));
    EXPECT_STREQ(find(5)->sub_mac_485, kId5);
    EXPECT_STREQ(find(5, kFakeFd2)->sub_mac_485, kId5Line2);
    EXPECT_EQ(find(5)->mid, RS485_MID_6400);
    EXPECT_EQ(find(5)->property_count, DEVICE_MID6400_ROWS);
    // Every address of the range was asked for register 2, once.
    const auto asked = request_texts(lines.bus, 0);
    // Ten addresses on each of the two lines make 20 probes.
    EXPECT_EQ(asked.size(), 20u);
    EXPECT_EQ(lines.bus.requests()[4].bytes, (std::vector<uint8_t>{0x05, 0x03, 0x00, 0x02, 0x00, 0x01, 0x24, 0x4E}));

    // Each probe that added something published the list once.
    auto lists = queued_on("/online");
    // Each of the two scans published a list once; the second list holds all three ids.
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[1].inner, std::string(R"({"mac":")") + kHost +
                                  R"(","sub":"","mid":"6400","plaintext":{"t":"connect","onlineSub":[")" + kId5 +
                                  R"(","c3d4e5f6091708",")" + kId5Line2 + R"("],"offlineSub":[]}})");

    // A known address still counts as found, but adds and publishes nothing.
    queued_clear();
    // temp_lock is cleared so that the next line shows a known device setting it again.
    temp_lock = 0;
    EXPECT_EQ(check_device_list(5, 1), 1);
    EXPECT_EQ(temp_lock.load(), 1);
    EXPECT_EQ(my_devlist.count, 3u);
    EXPECT_TRUE(queued().empty());
    // No unit answers at addresses 9 to 13, so the probe gives 0.
    EXPECT_EQ(check_device_list(9, 5), 0);
}

TEST_F(Rs485Devices, AKnownDeviceIsNeitherBuiltNorNamedAgain)
{
    // Each adder on an address and line it already lists: 0, and no device is made (making one
    // is what prints its id).
    struct Row {
        const char *kind;
        int (*adder)(int, uint16_t);
        uint16_t address;
    } rows[] = {
        {"6400", add_6400_dev_to_my_devlist, 5},
        {"70801", add_qxgateway_dev_70801_to_my_devlist, 3},
        {"70802", add_qxgateway_dev_70802_to_my_devlist, 4},
        {"70901", add_airmonitor_dev_70901_to_my_devlist, 9},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.kind);
        // Standard output is flushed before capturing, so text buffered earlier is not counted as
        // printed by the adders.
        fflush(stdout);
        testing::internal::CaptureStdout();
        const int first = r.adder(kFakeFd1, r.address);
        const int again = r.adder(kFakeFd1, r.address);
        const int other_line = r.adder(kFakeFd2, r.address);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(first, 1);
        EXPECT_EQ(again, 0);
        EXPECT_EQ(other_line, 1) << "the same address on the other line is another device";
        size_t named = 0;
        // Every printed id is counted; two are expected, from the first add and from the add on
        // the other line.
        for (size_t at = out.find("485_dev mac: "); at != std::string::npos; at = out.find("485_dev mac: ", at + 1))
            named++;
        EXPECT_EQ(named, 2u) << out;
    }
    // Four kinds, each added on both lines, make eight devices.
    EXPECT_EQ(my_devlist.count, 8u);

    // A sweep that finds a listed unit again builds nothing either.
    lines.bus.add(dev(Kind::Unit6400, 1, 5));
    fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_device_list(5, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("485_dev mac:"), std::string::npos);
    EXPECT_EQ(my_devlist.count, 8u);
}

TEST_F(Rs485Devices, StatusCarriesTheTablesFortyThreeNamesInOrder)
{
    lines.bus.add(dev(Kind::Unit6400, 1, 5));
    device_ref d = unit_found();
    ASSERT_TRUE(d);
    const std::string inner = status_of(d.get());
    const std::vector<std::string> names = names_of(inner);
    ASSERT_EQ(names.size(), 43u);
    EXPECT_EQ(names.front(), "MasSub");
    EXPECT_EQ(names.back(), "InSeries");
    // The status's names must follow device_mid6400_properties row by row.
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(names[i], device_mid6400_properties[i].name) << i;
    // Keys in order, the model as text, the device id; the unit's state after its first poll.
    EXPECT_EQ(inner.find(R"({"cols":["MasSub",)"), 0u);
    EXPECT_NE(inner.find(std::string(R"(],"mid":"6400","mac":")") + kId5 + R"(","t":"dat"})"), std::string::npos) << inner;
    // These are the values the simulated unit holds after its first poll.
    EXPECT_EQ(value_in(inner, "Pow"), "0");
    EXPECT_EQ(value_in(inner, "SetTem"), "26");
    EXPECT_EQ(value_in(inner, "HalfTemEn"), "1");
    EXPECT_EQ(value_in(inner, "Mod"), "1");

    // The envelope: sender the device, target the host.
    auto q = queued_on(status_topic(kId5));
    ASSERT_EQ(q.size(), 1u);
    zarn_json_ptr env(cJSON_Parse(q[0].text.c_str()));
    // The pack field is removed, so the comparison covers only the sender, the target and the
    // envelope's other fixed fields.
    cJSON_DeleteItemFromObjectCaseSensitive(env.get(), "pack");
    EXPECT_EQ(zarn_json_print(env.get()),
              std::string(R"({"cid":")") + kId5 + R"(","tcid":")" + kHost + R"(","uid":0,"t":"pack","i":0})");
}

TEST_F(Rs485Devices, PollReadsRegistersThenCoilsAndReportsAChange)
{
    zarn_sim::RtuDevice &unit = lines.bus.add(dev(Kind::Unit6400, 1, 5));
    device_ref d = unit_found();
    ASSERT_TRUE(d);
    const size_t from = lines.bus.request_count();
    EXPECT_EQ(check_6400_device_status_multiple_at_once(d.get()), 0);
    // A poll is one register read and then one coil read, in that order.
    EXPECT_EQ(request_texts(lines.bus, from), (std::vector<std::string>{"03@0x97", "01@0x128"}));
    // The counts in the frames, 0x61 and 0x80, are the 97 registers and 128 coils the request
    // texts name.
    EXPECT_EQ(lines.bus.requests()[from].bytes, (std::vector<uint8_t>{0x05, 0x03, 0x00, 0x00, 0x00, 0x61, 0x85, 0xA6}));
    EXPECT_EQ(lines.bus.requests()[from + 1].bytes, (std::vector<uint8_t>{0x05, 0x01, 0x00, 0x00, 0x00, 0x80, 0x3C, 0x2E}));

    unit.set_reg(2, 0xAA);
    // A poll returns 1 when a value changed; 0xAA in register 2 now reads as Pow 1.
    EXPECT_EQ(check_6400_device_status_multiple_at_once(d.get()), 1);
    EXPECT_EQ(value_in(status_of(d.get()), "Pow"), "1");
    // A value no pair lists leaves the row as it was.
    unit.set_reg(19, 9);
    EXPECT_EQ(check_6400_device_status_multiple_at_once(d.get()), 1);
    EXPECT_EQ(value_in(status_of(d.get()), "WdSpd"), "1");

    // The tenths of SetDeciTem make Add0.1 at the end of the same poll.
    const struct {
        uint16_t deci;
        const char *add01;
    } tenths[] = {{255, "5"}, {260, "0"}, {275, "5"}};
    for (const auto &t : tenths) {
        SCOPED_TRACE(t.deci);
        unit.set_reg(42, t.deci);
        check_6400_device_status_multiple_at_once(d.get());
        const std::string inner = status_of(d.get());
        EXPECT_EQ(value_in(inner, "SetDeciTem"), std::to_string(t.deci));
        EXPECT_EQ(value_in(inner, "Add0.1"), t.add01);
    }
    // HalfTemEn is remembered for the whole bridge.
    unit.set_coil(15, false);
    check_6400_device_status_multiple_at_once(d.get());
    EXPECT_EQ(HalfTemEn_read_value.load(), 0);
}

// The lines in memory, except that the unit answers both bulk reads with an exception.
int bulk_exception_wire(void *ctx, int fd, const uint8_t *frame, int len, uint8_t *resp, int *resp_len)
{
    // A bulk read is an 8-byte read of coils or registers whose low count byte is at least 0x61;
    // the poll's two reads, with counts 0x61 and 0x80, both qualify.
    const bool bulk = len == 8 && (frame[1] == 0x01 || frame[1] == 0x03) && frame[5] >= 0x61;
    if (!bulk)
        return MemoryLines::wire(ctx, fd, frame, len, resp, resp_len);
    // The reply starts with the echo of the request, as the lines return it, and goes on with an
    // exception frame from the same address with the function's high bit set and code 4.
    std::vector<uint8_t> out(frame, frame + len);
    const std::vector<uint8_t> ex = zarn_sim::rtu_frame({frame[0], static_cast<uint8_t>(frame[1] | 0x80), 0x04});
    out.insert(out.end(), ex.begin(), ex.end());
    memcpy(resp, out.data(), out.size());
    *resp_len = static_cast<int>(out.size());
    // Returning len reports the whole request as sent.
    return len;
}

TEST_F(Rs485Devices, AnExceptionToThePollKeepsTheUnitButGivesNoValue)
{
    zarn_sim::RtuDevice &unit = lines.bus.add(dev(Kind::Unit6400, 1, 5));
    unit.set_reg(19, 3);
    unit.set_reg(2, 0xAA);
    device_ref d = unit_found();
    ASSERT_TRUE(d);
    EXPECT_EQ(value_in(status_of(d.get()), "WdSpd"), "3");
    // The wire is swapped only after the first poll, so the values the unit holds came from normal
    // answers.
    modbus_wire_set(bulk_exception_wire, &lines);
    // Two steps of 100 s make 200 s, past the 120 s of silence after which a unit is dropped; it
    // stays because an exception still counts as an answer.
    g_now += 100;
    EXPECT_EQ(check_6400_device_status_multiple_at_once(d.get()), 0) << "no value changed";
    g_now += 100;
    EXPECT_EQ(check_6400_device_status_multiple_at_once(d.get()), 0) << "the unit answered, so it stays";
    modbus_wire_set(MemoryLines::wire, &lines);
    const std::string status = status_of(d.get());
    EXPECT_EQ(value_in(status, "WdSpd"), "3");
    EXPECT_EQ(value_in(status, "Pow"), "1");
    EXPECT_EQ(my_devlist.count, 1u);
}

TEST_F(Rs485Devices, SetTemWithItsTenthsWritesThreeFramesInOrder)
{
    zarn_sim::RtuDevice &unit = lines.bus.add(dev(Kind::Unit6400, 1, 5));
    // A tenths value ending in 5 makes Add0.1 5, so the command below carries it along.
    unit.set_reg(42, 265); // Add0.1 becomes 5
    unit.set_reg(20, 24);
    device_ref d = unit_found();
    ASSERT_TRUE(d);
    ASSERT_EQ(HalfTemEn_read_value.load(), 1);

    const size_t from = lines.bus.request_count();
    zarn_json_ptr cmd(cJSON_Parse(R"({"SetTem":26})"));
    // The executor prints the command list it built; SetTem has been completed with Add0.1,
    // HalfTemEn and SetDeciTem, and SetDeciTem is 26 × 10 + 5 = 265.
    testing::internal::CaptureStdout();
    EXPECT_EQ(update_device_status(d.get(), cmd.get(), 1), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("cmdlist:SetTem:26  Add0.1:5  HalfTemEn:1  SetDeciTem:265  "), std::string::npos) << out;

    const auto all = lines.bus.requests();
    // Exactly three frames: a register write for SetTem, a coil write for HalfTemEn, then a frame
    // with function 0x47 for SetDeciTem.
    ASSERT_EQ(all.size() - from, 3u);
    EXPECT_EQ(zarn_sim::rtu_hex(all[from].bytes), "05 10 00 14 00 01 02 00 1A 16 4F");
    EXPECT_EQ(zarn_sim::rtu_hex(all[from + 1].bytes), "05 0F 00 0F 00 01 01 01 BA A5");
    EXPECT_EQ(zarn_sim::rtu_hex(all[from + 2].bytes), "05 47 00 2A 00 01 02 01 09 16 16");
    EXPECT_EQ(unit.reg(20), 26);
    EXPECT_TRUE(unit.coil(15));
    EXPECT_EQ(unit.reg(42), 265);

    // The status that follows, once, on the status topic.
    auto q = queued_on(status_topic(kId5));
    ASSERT_EQ(q.size(), 1u);
    for (auto [name, v] : {std::pair{"SetTem", "26"}, {"Add0.1", "5"}, {"HalfTemEn", "1"}, {"SetDeciTem", "265"}})
        EXPECT_EQ(value_in(q[0].inner, name), v) << name;
}

TEST_F(Rs485Devices, CommandsAreCompletedAsTheUnitsNeed)
{
    lines.bus.add(dev(Kind::Unit6400, 1, 5));
    device_ref d = unit_found();
    ASSERT_TRUE(d);
    const struct {
        const char *name;
        const char *cmd;
        // Each write is given as function@register=value.
        std::vector<std::string> writes;
    } rows[] = {
        {"mode 2 is quiet first", R"({"Mod":2})", {"0F@30=0", "10@17=3"}},
        {"mode 3 too, whatever came before", R"({"Pow":1,"Mod":3})", {"0F@30=0", "10@2=170", "10@17=4"}},
        {"a quiet 1 beside mode 2 becomes quiet 0", R"({"Quiet":1,"Mod":2})", {"0F@30=0", "10@17=3"}},
        {"mode 1 leaves quiet alone", R"({"Quiet":1,"Mod":1})", {"0F@30=1", "10@17=1"}},
        {"SvSt writes SvSt2 with the same value", R"({"SvSt":1})", {"0F@32=1", "0F@33=1"}},
        {"a fraction is dropped", R"({"SwUpDn":3.7})", {"10@22=3"}},
        {"an Add0.1 beyond int is no 5, and no value of its row", R"({"Add0.1":4294967301,"SetTem":20})",
         {"10@20=20", "0F@15=1", "47@42=200"}},
        {"a mode beyond int is no mode 2: no quiet first", R"({"Mod":4294967298})", {}},
        {"Add0.1 sends nothing and sets the tenths", R"({"Add0.1":5,"SetTem":20})", {"10@20=20", "0F@15=1", "47@42=205"}},
        {"a value the row does not list is not written", R"({"WdSpd":9,"Pow":0})", {"10@2=85"}},
        {"a name no row has is ignored", R"({"Nothing":1})", {}},
        {"a set temperature at the end of the int range is no value of the unit's", R"({"SetTem":2147483647})",
         {"0F@15=1"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t from = lines.bus.request_count();
        zarn_json_ptr cmd(cJSON_Parse(r.cmd));
        queued_clear();
        // Every command returns 0 and is followed by exactly one status, whether or not it wrote
        // anything.
        EXPECT_EQ(update_device_status(d.get(), cmd.get(), 1), 0);
        EXPECT_EQ(request_texts(lines.bus, from), r.writes);
        EXPECT_EQ(queued_on(status_topic(kId5)).size(), 1u) << "the status follows every command";
    }
    // A number without an int (and one past a register) is no value of a row: no frame for
    // the power register, the mode, SvSt and its twin or the set temperature, whose companion
    // HalfTemEn alone is written, as for any set temperature the unit does not take.
    std::vector<std::string> no_values(std::begin(kNoInts), std::end(kNoInts));
    // 65536 is one past the largest value a 16-bit register holds.
    no_values.push_back("65536");
    for (const std::string &v : no_values) {
        SCOPED_TRACE(v);
        const size_t from = lines.bus.request_count();
        // The same value goes to all four names, so each of their rows has to refuse it on its
        // own.
        zarn_json_ptr cmd(cJSON_Parse(("{\"Pow\":" + v + ",\"Mod\":" + v + ",\"SvSt\":" + v + ",\"SetTem\":" + v + "}").c_str()));
        ASSERT_TRUE(cmd);
        GLogCapture log;
        queued_clear();
        EXPECT_EQ(update_device_status(d.get(), cmd.get(), 1), 0);
        // Only the HalfTemEn coil that goes with a set temperature is written.
        EXPECT_EQ(request_texts(lines.bus, from), std::vector<std::string>{"0F@15=1"});
        // Pow, Mod, SvSt, SetTem, SvSt2, and the SetDeciTem of a set temperature that is an int.
        EXPECT_EQ(log.count("is not a value of this property, nothing written"), v == "65536" ? 6u : 5u) << log.text();
        EXPECT_EQ(queued_on(status_topic(kId5)).size(), 1u);
    }
    // The state follows the command; a refused value left WdSpd as it was.
    const std::string inner = status_of(d.get());
    EXPECT_EQ(value_in(inner, "WdSpd"), "1");
    // 205 comes from the row that set 20 with Add0.1 5, 20 × 10 + 5; the rows after it wrote no
    // SetDeciTem.
    EXPECT_EQ(value_in(inner, "SetDeciTem"), "205");
    EXPECT_EQ(value_in(inner, "Add0.1"), "5");
    EXPECT_EQ(value_in(inner, "SvSt"), "1");
    // A null command gives -1.
    EXPECT_EQ(update_device_status(d.get(), nullptr, 1), -1);
}

// The worker held up inside an exchange until the gate opens.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
};
Gate g_gate;
// The worker counts itself in and wakes the test, then stays inside the exchange until the gate
// opens; the exchange reports the frame sent and nothing received.
int gated_wire(void *, int, const uint8_t *, int len, uint8_t *, int *resp_len)
{
    std::unique_lock<std::mutex> g(g_gate.m);
    g_gate.entered++;
    g_gate.cv.notify_all();
    g_gate.cv.wait(g, [] { return g_gate.open; });
    *resp_len = 0;
    return len;
}

TEST_F(Rs485Devices, AFullQueueStopsTheCommandBeforeItsStatus)
{
    zarn_sim::RtuDevice &unit = lines.bus.add(dev(Kind::Unit6400, 1, 5));
    device_ref d = unit_found();
    ASSERT_TRUE(d);
    {
        std::lock_guard<std::mutex> g(g_gate.m);
        g_gate.open = false;
        g_gate.entered = 0;
    }
    // The wire is swapped only after discovery and the first poll, which need the normal lines.
    modbus_wire_set(gated_wire, nullptr);
    // Requests of the test fill every slot while the worker is stuck in the first of them.
    std::vector<std::unique_ptr<ModbusRequest>> held;
    for (int i = 0; i < MODBUS_QUEUE_SLOTS; i++) {
        // Before the second request the test waits until the worker is inside the first; otherwise
        // the worker could take several requests off the queue and the number held would vary.
        if (i == 1) {
            std::unique_lock<std::mutex> g(g_gate.m);
            g_gate.cv.wait(g, [] { return g_gate.entered > 0; });
        }
        held.push_back(std::make_unique<ModbusRequest>());
        held.back()->fd = kFakeFd1;
        held.back()->property = &device_mid6400_properties[MID6400_ROW_POW];
        held.back()->r_or_w = MODBUS_READ_ONE;
        // A nonzero result means the queue is full; the refused request is dropped so that held
        // contains only queued ones.
        if (enqueue(&global_queue, held.back().get()) != 0) {
            held.pop_back();
            break;
        }
    }
    // One in the worker's hands, 255 waiting: the ring keeps one slot free.
    EXPECT_EQ(held.size(), static_cast<size_t>(MODBUS_QUEUE_SLOTS));
    zarn_json_ptr cmd(cJSON_Parse(R"({"Pow":1})"));
    queued_clear();
    uint8_t resp[MODBUS_RESPONSE_MAX];
    int len = 0;
    // An exchange on the full queue fails at once with -1 instead of waiting for room.
    EXPECT_EQ(send_and_receive_modbus(kFakeFd1, MODBUS_READ_ONE, 5, &device_mid6400_properties[MID6400_ROW_POW],
                                      nullptr, resp, &len, nullptr),
              -1);
    // A command whose write the queue refused returns 1 and publishes no status.
    EXPECT_EQ(update_device_status(d.get(), cmd.get(), 1), 1);
    EXPECT_TRUE(queued().empty()) << "nothing published after a refused frame";
    {
        std::lock_guard<std::mutex> g(g_gate.m);
        g_gate.open = true;
    }
    g_gate.cv.notify_all();
    for (auto &r : held) {
        std::unique_lock<std::mutex> g(r->mutex);
        r->cond.wait(g, [&] { return r->is_response_received != 0; });
    }
    // The normal wire is restored before the unit is read, and 0x55 in its register 2 is the Pow 0
    // it started with.
    modbus_wire_set(MemoryLines::wire, &lines);
    EXPECT_EQ(unit.reg(2), 0x55) << "the refused write never reached the unit";
}

// Records which request each exchange carried (its line and address) and whether two were ever
// on the wire at once.
struct WireLog {
    std::mutex m;
    std::vector<std::pair<int, int>> carried;
    // inside counts the threads on the wire at the moment; overlaps counts each entry made while
    // another thread was already there.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
};
WireLog g_wire_log;
int logging_wire(void *, int fd, const uint8_t *frame, int len, uint8_t *, int *resp_len)
{
    // fetch_add returns the count before this entry, so any nonzero value means two exchanges at
    // once.
    if (g_wire_log.inside.fetch_add(1) != 0)
        g_wire_log.overlaps++;
    std::this_thread::yield(); // room for another thread to step onto the wire, were it free
    {
        std::lock_guard<std::mutex> g(g_wire_log.m);
        // The descriptor names the asker and the first frame byte the address it asked.
        g_wire_log.carried.emplace_back(fd, frame[0]);
    }
    g_wire_log.inside--;
    *resp_len = 0;
    return len;
}

TEST_F(Rs485Devices, ExchangesOfManyThreadsGoOneAtATimeInTheOrderEachAsked)
{
    {
        std::lock_guard<std::mutex> g(g_wire_log.m);
        g_wire_log.carried.clear();
        g_wire_log.overlaps = 0;
    }
    modbus_wire_set(logging_wire, nullptr);
    // Four threads make 60 waiting exchanges each, and 40 more requests go to the worker alone.
    constexpr int kThreads = 4, kEach = 60, kQueued = 40;
    const DeviceProperty *pow = &device_mid6400_properties[MID6400_ROW_POW];
    // Requesters that wait for their exchanges, and requests queued for the worker alone, at once.
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, pow, &refused] {
            for (int a = 1; a <= kEach; a++)
                if (send_and_receive_modbus(2000 + t, MODBUS_READ_ONE, static_cast<uint16_t>(a), pow, nullptr, nullptr,
                                            nullptr, nullptr) != 0)
                    refused++;
        });
    std::vector<std::unique_ptr<ModbusRequest>> queued_alone;
    for (int a = 1; a <= kQueued; a++) {
        queued_alone.push_back(std::make_unique<ModbusRequest>());
        // Requests queued without a waiting thread share descriptor 3000.
        queued_alone.back()->fd = 3000;
        queued_alone.back()->dev_address = static_cast<uint16_t>(a);
        queued_alone.back()->property = pow;
        queued_alone.back()->r_or_w = MODBUS_READ_ONE;
        ASSERT_EQ(enqueue(&global_queue, queued_alone.back().get()), 0);
    }
    for (auto &t : threads)
        t.join();
    // The test waits until every queued request is done before the wire is swapped back and the
    // requests are freed.
    for (auto &r : queued_alone) {
        std::unique_lock<std::mutex> g(r->mutex);
        r->cond.wait(g, [&] { return r->is_response_received != 0; });
    }
    modbus_wire_set(MemoryLines::wire, &lines);

    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(g_wire_log.overlaps.load(), 0) << "never two exchanges on the wire at once";
    std::map<int, std::vector<int>> by_asker;
    {
        std::lock_guard<std::mutex> g(g_wire_log.m);
        for (auto [fd, address] : g_wire_log.carried)
            by_asker[fd].push_back(address);
    }
    // Five askers: the four threads and the queued requests.
    ASSERT_EQ(by_asker.size(), static_cast<size_t>(kThreads + 1));
    for (const auto &[fd, addresses] : by_asker) {
        SCOPED_TRACE(fd);
        // Each asker's addresses must be exactly 1 to N in order: none lost, repeated or swapped.
        std::vector<int> want(fd == 3000 ? kQueued : kEach);
        std::iota(want.begin(), want.end(), 1);
        EXPECT_EQ(addresses, want) << "each asker's exchanges once each, in the order asked";
    }
}

TEST_F(Rs485Devices, SilenceOverTheLimitListsTheUnitOfflineOnceAndDropsIt)
{
    lines.bus.add(dev(Kind::Unit6400, 1, 5, 9600));
    device_ref d = unit_found();
    ASSERT_TRUE(d);
    const std::string list_of = std::string(R"({"mac":")") + kHost + R"(","sub":"","mid":"6400","plaintext":{"t":"connect",)";

    // Answers within a minute of each other publish nothing; one after 60 s or more does.
    g_now += 59;
    EXPECT_EQ(check_6400_device_status_multiple_at_once(d.get()), 0);
    EXPECT_TRUE(queued_on("/online").empty());
    g_now += 60;
    check_6400_device_status_multiple_at_once(d.get());
    auto lists = queued_on("/online");
    ASSERT_EQ(lists.size(), 1u) << "once per poll, by its first pass";
    EXPECT_EQ(lists[0].inner, list_of + R"("onlineSub":[")" + kId5 + R"("],"offlineSub":[]}})");

    // Then the unit falls silent: only the echo comes back.
    queued_clear();
    g_now += 100;
    lines.baud[1] = 1200; // the unit no longer hears the line
    // The last answer came at +119 and the poll runs at +219, only 100 s of silence.
    EXPECT_EQ(check_6400_device_status_multiple_at_once(d.get()), 0) << "120 s have not passed";
    EXPECT_TRUE(queued_on("/online").empty());
    EXPECT_EQ(my_devlist.count, 1u);
    // Twenty-one more seconds make 121 s of silence, past 120: the unit is listed offline once,
    // taken off the list and marked removed, and the poll gives -1.
    g_now += 21;
    EXPECT_EQ(check_6400_device_status_multiple_at_once(d.get()), -1);
    lists = queued_on("/online");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].inner, list_of + R"("onlineSub":[],"offlineSub":[")" + kId5 + R"("]}})");
    EXPECT_EQ(my_devlist.count, 0u);
    EXPECT_TRUE(d->removed.load());

    // Gone for good: its record is left alone and later lists are empty.
    queued_clear();
    const size_t from = lines.bus.request_count();
    // A removed device's poll gives -1 without an exchange, and a command to it returns 0 but
    // sends nothing.
    EXPECT_EQ(check_6400_device_status_multiple_at_once(d.get()), -1);
    zarn_json_ptr cmd(cJSON_Parse(R"({"Pow":1})"));
    EXPECT_EQ(update_device_status(d.get(), cmd.get(), 1), 0);
    EXPECT_EQ(lines.bus.request_count(), from) << "no exchange for a removed device";
    fflush(stdout);
    testing::internal::CaptureStdout();
    // With no device listed the query prints that the list is empty and publishes nothing.
    all_dev_online_and_offline_query(&my_devlist);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("485 device list is empty !!!"), std::string::npos);
    EXPECT_TRUE(queued().empty());
}

TEST_F(Rs485Devices, AnEchoAloneIsNoAnswer)
{
    lines.bus.add(dev(Kind::Unit6400, 1, 5, 38400)); // never hears the 9600-baud line
    const size_t from = lines.bus.request_count();
    // The only request comes back as its echo and nothing more, so it is unanswered and nothing is
    // listed.
    EXPECT_EQ(check_device_list(5, 1), 0);
    ASSERT_EQ(lines.bus.request_count(), from + 1);
    EXPECT_FALSE(lines.bus.requests()[from].answered);
    EXPECT_EQ(my_devlist.count, 0u);
}

// Where the answer is found in what a line returned, from canned bytes.
TEST(Rs485Answer, TheAnswerFollowsTheEchoAndAnyZeroBytes)
{
    const uint8_t echo[] = {0x05, 0x03, 0x00, 0x02, 0x00, 0x01, 0x24, 0x4E};
    // Every row is the same 8-byte echo followed by its own bytes.
    auto line = [&](std::vector<uint8_t> after) {
        std::vector<uint8_t> b(echo, echo + 8);
        b.insert(b.end(), after.begin(), after.end());
        return b;
    };
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        int j, length, first_register;
        uint8_t function;
    } rows[] = {
        {"answer right after the echo", line({0x05, 0x03, 0x02, 0x00, 0xAA, 0xC9, 0xFB}), 0, 7, 0xAA, 0x03},
        {"zero bytes before it", line({0, 0, 0x05, 0x03, 0x02, 0x00, 0x55, 0x89, 0xBB}), 2, 7, 0x55, 0x03},
        {"nothing after the echo", line({}), 0, 0, 0, 0},
        {"only zero bytes", line({0, 0, 0}), 3, 0, 0, 0},
        {"a cut answer reads zeros past its end", line({0x05, 0x03, 0x02, 0x01}), 0, 4, 0x0100, 0x03},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const modbus_answer_t a = modbus_answer_locate(r.bytes.data(), static_cast<int>(r.bytes.size()), 8);
        EXPECT_EQ(a.j, r.j);
        EXPECT_EQ(modbus_answer_length(&a), r.length);
        EXPECT_EQ(modbus_answer_register(&a, 0), r.first_register);
        EXPECT_EQ(modbus_answer_function(&a), r.function);
        // Reads past the end of an answer give 0, so callers can index beyond it without a length
        // check.
        EXPECT_EQ(modbus_answer_byte(&a, 300), 0);
        EXPECT_EQ(modbus_answer_register(&a, 96), 0);
    }
}

// What an exchange keeps of what a line returned, judged against the request, from canned bytes.
TEST(Rs485Answer, OnlyTheAnswerToTheRequestIsKept)
{
    using zarn_sim::rtu_frame;
    const std::vector<uint8_t> read5 = rtu_frame({0x05, 0x03, 0x00, 0x02, 0x00, 0x01});
    const std::vector<uint8_t> write3 = rtu_frame({0x03, 0x06, 0x01, 0x06, 0x00, 0x01});
    const std::vector<uint8_t> answer5 = rtu_frame({0x05, 0x03, 0x02, 0x00, 0xAA});
    const std::vector<uint8_t> answer9 = rtu_frame({0x09, 0x03, 0x02, 0x00, 0xFD});
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> b;
        for (const auto &p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    const struct {
        const char *name;
        const std::vector<uint8_t> *request; // null: nothing was sent
        std::vector<uint8_t> line;
        modbus_reply_verdict_t verdict;
        std::vector<uint8_t> kept;
        const char *why;
    } rows[] = {
        {"nothing", &read5, {}, MODBUS_REPLY_NONE, {}, ""},
        {"the echo alone", &read5, read5, MODBUS_REPLY_NONE, read5, ""},
        {"the echo and zero bytes", &read5, cat({read5, {0, 0}}), MODBUS_REPLY_NONE, cat({read5, {0, 0}}), ""},
        {"the answer", &read5, cat({read5, answer5}), MODBUS_REPLY_DATA, cat({read5, answer5}), ""},
        {"a late answer before the echo goes", &read5, cat({answer9, read5, answer5}), MODBUS_REPLY_DATA,
         cat({read5, answer5}), ""},
        {"a late answer where the answer belongs", &read5, cat({read5, answer9}), MODBUS_REPLY_REFUSED, read5,
         "from address 9"},
        {"bytes after the answer go", &read5, cat({read5, answer5, {0x77, 0x77}}), MODBUS_REPLY_DATA,
         cat({read5, answer5}), ""},
        {"an answer without the echo", &read5, answer5, MODBUS_REPLY_REFUSED, {}, "no echo of the request"},
        {"an exception", &read5, cat({read5, rtu_frame({0x05, 0x83, 0x02})}), MODBUS_REPLY_EXCEPTION,
         cat({read5, rtu_frame({0x05, 0x83, 0x02})}), ""},
        {"a write answered as written", &write3, cat({write3, write3}), MODBUS_REPLY_DATA, cat({write3, write3}), ""},
        {"a write answered with another value", &write3, cat({write3, rtu_frame({0x03, 0x06, 0x01, 0x06, 0x00, 0x02})}),
         MODBUS_REPLY_REFUSED, write3, "not the fields written"},
        {"nothing was sent", nullptr, cat({read5, answer5}), MODBUS_REPLY_NONE, {}, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The buffer is zeroed and as large as any response; the check may shorten n to what it
        // keeps and fills why when it refuses a reply.
        uint8_t b[MODBUS_RESPONSE_MAX] = {};
        std::copy(r.line.begin(), r.line.end(), b);
        int n = static_cast<int>(r.line.size());
        std::string why;
        const uint8_t *req = r.request != nullptr ? r.request->data() : nullptr;
        const int req_len = r.request != nullptr ? static_cast<int>(r.request->size()) : 0;
        EXPECT_EQ(modbus_reply_check(req, req_len, b, &n, &why), r.verdict);
        EXPECT_EQ(zarn_sim::rtu_hex(b, static_cast<size_t>(n)), zarn_sim::rtu_hex(r.kept));
        EXPECT_EQ(why, r.why);
    }
}

// ---- gateways and air monitors ----

TEST_F(Rs485Devices, GatewaysAreKnownByTheirModelTypeAtAddressesUpTo16)
{
    const struct {
        uint16_t type;
        uint32_t mid;
    } rows[] = {{16, RS485_MID_QXGATEWAY_70801}, {14, RS485_MID_QXGATEWAY_70802}, {13, 0}, {0, 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        devlist_clear(&my_devlist);
        // Each row gets its own lines, so the gateway of an earlier row is gone; the wire is
        // pointed back at the fixture's lines before here is destroyed.
        MemoryLines here(root.path());
        here.bus.add(dev(Kind::Gateway70801, 1, 5)).set_reg(131, r.type);
        modbus_wire_set(MemoryLines::wire, &here);
        EXPECT_EQ(check_device_list3(1, QXGATEWAY_ADDRESS_LAST), r.mid != 0 ? 1 : 0);
        device_ref d = find(5);
        EXPECT_EQ(d ? d->mid : 0u, r.mid);
        if (d) {
            // A 70801 has three rows, a 70802 five.
            EXPECT_EQ(d->property_count, r.mid == RS485_MID_QXGATEWAY_70801 ? 3u : 5u);
        }
        modbus_wire_set(MemoryLines::wire, &lines);
    }
    // The probe reads register 131 with a count of 2; a gateway at 17 is never asked.
    devlist_clear(&my_devlist);
    lines.bus.add(dev(Kind::Gateway70801, 1, 17));
    const size_t from = lines.bus.request_count();
    EXPECT_EQ(check_device_list3(1, QXGATEWAY_ADDRESS_LAST), 0);
    const auto all = lines.bus.requests();
    // Addresses 1 to 16 are probed, one request each; the gateway at 17 is never asked, so nothing
    // is found.
    ASSERT_EQ(all.size() - from, 16u);
    // The fifth probe belongs to address 5, whose number opens the frame.
    EXPECT_EQ(zarn_sim::rtu_hex(all[from + 4].bytes), "05 03 00 83 00 02 34 67");
    // A 6400 unit answers the type register with an exception: no gateway.
    lines.bus.add(dev(Kind::Unit6400, 1, 6));
    // The unit answers the type register with an exception, so no gateway is found.
    EXPECT_EQ(check_device_list3(6, 1), 0);
}

TEST_F(Rs485Devices, GatewayPowerGoesOutTwiceAndItsRegisterSharesOutAsItsRowsSay)
{
    zarn_sim::RtuDevice &g1 = lines.bus.add(dev(Kind::Gateway70801, 1, 5));
    zarn_sim::RtuDevice &g2 = lines.bus.add(dev(Kind::Gateway70802, 1, 6));
    ASSERT_EQ(check_device_list3(1, QXGATEWAY_ADDRESS_LAST), 1);
    device_ref d1 = find(5), d2 = find(6);
    ASSERT_TRUE(d1 && d2);
    // The first poll returns 1 because MidType is read for the first time.
    EXPECT_EQ(check_qxgateway_device_status(d1.get()), 1) << "MidType 16 read";

    // Pow 1 to a 70801: two writes single of register 262, first for Pow, then for CnPow.
    size_t from = lines.bus.request_count();
    zarn_json_ptr on(cJSON_Parse(R"({"Pow":1})"));
    queued_clear();
    EXPECT_EQ(update_device_status(d1.get(), on.get(), 1), 0);
    const auto all = lines.bus.requests();
    ASSERT_EQ(all.size() - from, 2u);
    EXPECT_EQ(zarn_sim::rtu_hex(all[from].bytes), "05 06 01 06 00 01 A8 73");
    // The second frame equals the first: one write of register 262 for Pow and one for CnPow.
    EXPECT_EQ(all[from + 1].bytes, all[from].bytes);
    EXPECT_EQ(g1.reg(262), 1);
    // The published status of a switched-on 70801.
    auto q = queued_on(status_topic(kId5));
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].inner, std::string(R"({"cols":["MidType","Pow","CnPow"],"dat":[16,1,1],"mid":"70801","mac":")") + kId5 +
                              R"(","t":"dat"})");
    // CnPow alone brings Pow along.
    from = lines.bus.request_count();
    zarn_json_ptr cn(cJSON_Parse(R"({"CnPow":0})"));
    update_device_status(d1.get(), cn.get(), 1);
    // A lone CnPow makes the same two writes, here with 0.
    EXPECT_EQ(request_texts(lines.bus, from), (std::vector<std::string>{"06@262=0", "06@262=0"}));

    // A 70802's register 781 reads as Pow, XfPow and the fan speed.
    const struct {
        uint16_t value;
        const char *pow, *xfwdspd;
    } rows[] = {{2, "1", "2"}, {3, "1", "3"}, {0, "0", "0"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value);
        g2.set_reg(781, r.value);
        EXPECT_EQ(check_qxgateway_device_status(d2.get()), 1);
        const std::string inner = status_of(d2.get());
        EXPECT_EQ(value_in(inner, "MidType"), "14");
        EXPECT_EQ(value_in(inner, "Pow"), r.pow);
        EXPECT_EQ(value_in(inner, "XfPow"), r.pow);
        EXPECT_EQ(value_in(inner, "XfWdSpd"), r.xfwdspd);
        // A second poll with nothing changed returns 0.
        EXPECT_EQ(check_qxgateway_device_status(d2.get()), 0) << "nothing changed since";
    }
    // Each row is read on its own: MidType, Pow, XfPow, XfWdSpd, XfLoop.
    from = lines.bus.request_count();
    check_qxgateway_device_status(d2.get());
    // Pow, XfPow and XfWdSpd each read register 781 on their own.
    EXPECT_EQ(request_texts(lines.bus, from), (std::vector<std::string>{"03@131", "03@781", "03@781", "03@781", "03@783"}));
}

TEST_F(Rs485Devices, AirMonitorsPublishScaledReadingsOnTheirOwnClock)
{
    zarn_sim::RtuDevice &m = lines.bus.add(dev(Kind::AirMonitor70901, 2, 9));
    // A temperature of 0 in register 10 means no monitor, so address 10 is not listed.
    lines.bus.add(dev(Kind::AirMonitor70901, 2, 10)).set_reg(10, 0); // temperature 0: not found
    EXPECT_EQ(check_device_list6(1, 20), 1);
    ASSERT_EQ(my_devlist.count, 1u);
    device_ref d = find(9, kFakeFd2);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mid, RS485_MID_AIRMONITOR_70901);
    EXPECT_STREQ(d->sub_mac_485, "c3d4e5f6091789");

    // The first poll takes the readings but publishes only when 300 s have passed.
    EXPECT_EQ(check_airmonitor_device_status(d.get()), 0);
    queued_clear();
    // Queries 1 and 5 produce one message on the status topic and one on the airStatus topic, with
    // the same text.
    dev_status_query(d.get(), 1);
    dev_status_query(d.get(), 5);
    // The temperature is published as 25.3, with one decimal.
    const std::string want = R"({"cols":["temp","humid","PM1","PM25","PM10","CO2","Methanal","VOC"],)"
                             R"("dat":[25.3,45,12,20,30,600,3,5],"mid":"70901","mac":"c3d4e5f6091789","t":"dat"})";
    auto st = queued_on(status_topic("c3d4e5f6091789"));
    auto air = queued_on(std::string("/airStatus/") + kHost + "/c3d4e5f6091789");
    ASSERT_EQ(st.size(), 1u);
    ASSERT_EQ(air.size(), 1u);
    EXPECT_EQ(st[0].inner, want);
    EXPECT_EQ(air[0].inner, want);

    // Readings of 0, 305 or above 9999 are dropped; the others wait for the clock.
    const struct {
        uint16_t reading;
        const char *kept;
    } rows[] = {{0, "600"}, {305, "600"}, {10000, "600"}, {9999, "9999"}, {700, "700"}};
    // Each step adds 10 s, 50 s in all, below the 300 s the monitor waits before publishing, so
    // every poll returns 0.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reading);
        m.set_reg(15, r.reading);
        g_now += 10;
        EXPECT_EQ(check_airmonitor_device_status(d.get()), 0);
        EXPECT_EQ(value_in(status_of(d.get()), "CO2"), r.kept);
    }
    // After 300 more seconds the poll publishes and returns 1; a poll straight after returns 0.
    g_now += 300;
    EXPECT_EQ(check_airmonitor_device_status(d.get()), 1);
    EXPECT_EQ(check_airmonitor_device_status(d.get()), 0);
}

// ---- the maintenance thread's sweep ----

TEST_F(Rs485Devices, SweepWindowsWalkTheAddressesAndTryBothPolaritiesOnEmptyLines)
{
    lines.bus.add(dev(Kind::Unit6400, 1, 5));
    ASSERT_EQ(check_device_list(5, 1), 1);
    // s is the window's first address and n its size; the sweep updates both.
    int s = 1, n = 20;
    std::vector<int> starts;
    for (int w = 0; w < 9; w++) {
        starts.push_back(s);
        const int inv1 = fd1_inv, inv2 = fd2_inv;
        const size_t from = lines.bus.request_count();
        address_poll_with_status_checks(&s, &n);
        // Windows hold 20 addresses, except the one starting at 121, which holds 7, up to 127;
        // after it the sweep starts again at 1.
        EXPECT_EQ(n, starts.back() == 121 ? 7 : 20);
        EXPECT_EQ(fd1_inv.load(), inv1) << "line 1 has a device: its polarity stays";
        EXPECT_EQ(fd2_inv.load(), inv2) << "line 2 tried both and ended where it began";
        // Line 1: 6400 then air monitors over the window, gateways 1..16; line 2 twice each.
        size_t l1 = 0, l2 = 0, l2_inv_flipped = 0;
        const auto all = lines.bus.requests();
        for (size_t i = from; i < all.size(); i++) {
            (all[i].line == 1 ? l1 : l2)++;
            if (all[i].line == 2 && all[i].inv != inv2)
                l2_inv_flipped++;
        }
        EXPECT_EQ(l1, static_cast<size_t>(2 * n + 16));
        EXPECT_EQ(l2, static_cast<size_t>(2 * (2 * n + 16)));
        EXPECT_EQ(l2_inv_flipped, static_cast<size_t>(2 * n + 16));
    }
    EXPECT_EQ(starts, (std::vector<int>{1, 21, 41, 61, 81, 101, 121, 1, 21}));
}

// ---- discovery ----

// A pseudo-terminal's slave end: a real tty whose speed the discovery sets.
struct Tty {
    int master = -1, slave = -1;
    Tty()
    {
        // The descriptors are opened close-on-exec and without becoming the controlling terminal;
        // if any step fails, slave stays -1 and the test stops at its assertion.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {0};
        // grantpt and unlockpt must succeed before the slave can be opened; ptsname_r writes its
        // name into the given buffer.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof name) == 0)
            slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Tty()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
};

TEST_F(Rs485Devices, DiscoveryTriesTheOtherPolarityAndKeepsEachLinesSpeed)
{
    Tty t1, t2;
    ASSERT_GE(t1.slave, 0);
    ASSERT_GE(t2.slave, 0);
    fd_1 = t1.slave;
    fd_2 = t2.slave;
    lines.baud[1] = 0; // the ttys' own speeds
    lines.baud[2] = 0;
    for (auto [line, text] : {std::pair{1, "6400:5@9600/0"}, {1, "70801:3@9600/0"}, {2, "70901:9@38400/1"}})
        lines.bus.add(zarn_sim::rtu_parse_device(text, line).value());

    // A completed discovery returns 0.
    ASSERT_EQ(dev_list_find(), 0);
    EXPECT_EQ(my_devlist.count, 3u);
    EXPECT_TRUE(find(5, t1.slave) && find(3, t1.slave) && find(9, t2.slave));
    // Line 1 answered only after its polarity was flipped back, at 9600 baud with the slow
    // timing; line 2 at 38400 with the fast timing, where its first polarity found the monitor.
    EXPECT_EQ(fd1_inv.load(), 0);
    EXPECT_EQ(fd2_inv.load(), 1);
    EXPECT_EQ(MemoryLines::tty_baud(t1.slave), 9600);
    EXPECT_EQ(MemoryLines::tty_baud(t2.slave), 38400);
    EXPECT_EQ(modbus_read_timeout_fd1.load(), 100000);
    EXPECT_EQ(modbus_send_timeout_fd1_1.load(), 9000);
    EXPECT_EQ(modbus_send_timeout_fd1_2.load(), 11000);
    EXPECT_EQ(modbus_read_timeout_fd2.load(), 4000);
    EXPECT_EQ(modbus_send_timeout_fd2_1.load(), 1700);

    // The order of the search, seen at the unit's address on line 1: 6400 probe at the first
    // polarity and 9600, the gateway probe (which the unit answers with an exception), the
    // air-monitor probe at 38400, then all again at the other polarity ("!": answered).
    std::vector<std::string> seen;
    for (const auto &r : lines.bus.requests())
        if (r.line == 1 && r.bytes[0] == 5 && r.bytes[1] == 0x03)
            seen.push_back(std::to_string(r.bytes[3]) + "@" + std::to_string(r.baud) + "/" + std::to_string(r.inv) +
                           (r.answered ? "!" : ""));
    EXPECT_EQ(seen, (std::vector<std::string>{"2@9600/1", "131@9600/1", "10@38400/1", "2@9600/0!", "131@9600/0!", "10@38400/0"}));
    // The fake descriptors are put back before the ttys close theirs, so the globals never keep a
    // closed descriptor's number.
    fd_1 = kFakeFd1;
    fd_2 = kFakeFd2;
}

// ---- the request handlers, as the bus client calls them ----

class Rs485Handlers : public Rs485Devices {
protected:
    void SetUp() override
    {
        Rs485Devices::SetUp();
        u1 = &lines.bus.add(dev(Kind::Unit6400, 1, 5));
        u2 = &lines.bus.add(dev(Kind::Unit6400, 2, 5));
        lines.bus.add(dev(Kind::AirMonitor70901, 2, 9));
        ASSERT_EQ(check_device_list(1, 10), 1);
        ASSERT_EQ(check_device_list2(1, 10), 1);
        ASSERT_EQ(check_device_list6(9, 1), 1);
        queued_clear();
    }
    // A message on a topic, through the subscriber's dispatch.
    void call(const std::string &topic, const std::string &inner)
    {
        // The payload is wrapped in an envelope, and topic and payload are copied into writable,
        // NUL-terminated buffers, as the callback takes char pointers.
        const std::string env = envelope(inner);
        std::vector<char> t(topic.begin(), topic.end()), p(env.begin(), env.end());
        t.push_back('\0');
        p.push_back('\0');
        env_485_dev_common_callback_function(t.data(), p.data());
    }
    std::string ctrl(const std::string &dev) { return std::string("/jsonRequest/") + kHost + "/" + dev; }
    std::string cmd(const std::string &opt, const std::string &p, const char *sub = kId5)
    {
        return std::string(R"({"mac":")") + kHost + R"(","sub":")" + sub + R"(","t":"cmd","opt":)" + opt + R"(,"p":)" + p + "}";
    }
    zarn_sim::RtuDevice *u1 = nullptr;
    zarn_sim::RtuDevice *u2 = nullptr;
};

TEST_F(Rs485Handlers, ControlReachesTheDeviceTheTopicNames)
{
    const struct {
        const char *name;
        std::string topic_dev, opt, p;
        int address; // the unit that must get the writes (0: none)
        std::vector<std::string> writes;
    } rows[] = {
        {"line 2's unit by its id", kId5Line2, R"(["Pow"])", "[1]", 5, {"10@2=170"}},
        {"WdSpd 6 leaves a later Quiet out", kId5, R"(["WdSpd","Quiet"])", "[6,1]", 5, {"10@19=6"}},
        {"a Quiet before WdSpd 6 stays", kId5, R"(["Quiet","WdSpd"])", "[1,6]", 5, {"0F@30=1", "10@19=6"}},
        {"the host id names the first device", kHost, R"(["Pow"])", "[1]", 5, {"10@2=170"}},
        {"an id that is not listed", "c3d4e5f6091777", R"(["Pow"])", "[1]", 0, {}},
        {"an empty device part", "", R"(["Pow"])", "[1]", 0, {}},
        {"names and values of different counts", kId5, R"(["Pow","Mod"])", "[1]", 0, {}},
        {"a name that is not text", kId5, R"([5])", "[1]", 0, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t from = lines.bus.request_count();
        queued_clear();
        call(ctrl(r.topic_dev), cmd(r.opt, r.p));
        EXPECT_EQ(request_texts(lines.bus, from), r.writes);
        // A command that reaches no device publishes nothing either.
        if (r.address == 0) {
            EXPECT_TRUE(queued().empty());
        }
    }
    // The first row went to line 2's unit only.
    EXPECT_EQ(u2->reg(2), 0xAA);

    // A value without an int is left out of the command; the others are written.
    for (const char *v : kNoInts) {
        SCOPED_TRACE(v);
        GLogCapture log;
        const size_t from = lines.bus.request_count();
        // The value without an int is dropped from the command, the log says why, and the WdSpd of
        // 2 is still written.
        call(ctrl(kId5), cmd(R"(["Pow","WdSpd"])", std::string("[") + v + ",2]"));
        EXPECT_EQ(request_texts(lines.bus, from), std::vector<std::string>{"10@19=2"});
        EXPECT_TRUE(log.contains("Pow: ")) << log.text();
        EXPECT_TRUE(log.contains(" is no integer, left out")) << log.text();
        EXPECT_TRUE(log.contains("cmd_list: {\"WdSpd\":2}")) << log.text();
    }

    GLogCapture log;
    // A topic without a device part is refused before anything is parsed.
    call(std::string("/jsonRequest/") + kHost, cmd(R"(["Pow"])", "[1]"));
    EXPECT_TRUE(log.contains("This topic is not one I am subscribed to"));
    call(ctrl(kId5), R"({"t":"cmd","opt":["Pow"],"p":[1]})");
    EXPECT_TRUE(log.contains("sub_json is null!!!!"));
    call(ctrl(kId5), cmd(R"(["Pow"])", "[1]", ""));
    EXPECT_TRUE(log.contains("no host mac or subdevice mac"));
    call(ctrl(kId5), R"({"sub":"x","t":"status","opt":["Pow"],"p":[1]})");
    EXPECT_TRUE(log.contains("is not a cmd or jsonCmd"));
    call(ctrl(kId5), R"({"sub":"x","t":"cmd","opt":"Pow","p":[1]})");
    EXPECT_TRUE(log.contains("opt or p is not array"));
}

TEST_F(Rs485Handlers, ChecksPublishTheListOrEveryStatusForThisHostOnly)
{
    call("485/check", host_event(R"({"cols":["online","status"],"dat":[0,1]})", kHost, "0"));
    // The pair online 0, status 1 publishes one status for each of the three devices.
    EXPECT_EQ(queued().size(), 3u) << "one status per device";
    EXPECT_EQ(queued_on(status_topic(kId5)).size(), 1u);
    EXPECT_EQ(queued_on(status_topic(kId5Line2)).size(), 1u);

    queued_clear();
    // When both are 1 only the last pair counts, so only the online list is published.
    call("485/check", host_event(R"({"cols":["status","online"],"dat":[1,1]})", kHost, "0"));
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0].topic, "/online");

    // Only the last pair counts; another host's check is dropped.
    GLogCapture log;
    queued_clear();
    // Here the last pair is status 0, so nothing is published; a check for another host is dropped
    // with a log line.
    call("485/check", host_event(R"({"cols":["online","status"],"dat":[1,0]})", kHost, "0"));
    call("485/check", host_event(R"({"cols":["status"],"dat":[1]})", "0000000000000000", "0"));
    // A value without an int is no 1.
    for (const char *v : kNoInts)
        call("485/check", host_event(std::string(R"({"cols":["online"],"dat":[)") + v + "]}", kHost, "0"));
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(log.contains("the target isn't this machine!"));
}

TEST_F(Rs485Handlers, SceneBroadcastSwitchesEveryDeviceAndFactoryPublishesByLine)
{
    GLogCapture log;
    size_t from = lines.bus.request_count();
    call("/vexa2/scenebroadcast", host_event(R"({"linksceneid":1})"));
    // Both units get 170, which is 0xAA, in register 2.
    EXPECT_EQ(request_texts(lines.bus, from, 0, true), (std::vector<std::string>{"10@2=170", "10@2=170"}))
        << "both units on; the air monitor has no Pow";
    EXPECT_EQ(u1->reg(2), 0xAA);
    EXPECT_EQ(u2->reg(2), 0xAA);
    EXPECT_EQ(queued().size(), 3u) << "every device's status";
    EXPECT_TRUE(log.contains("All devices turned on"));

    from = lines.bus.request_count();
    call("/vexa2/scenebroadcast", host_event(R"({"linksceneid":3})"));
    for (const char *v : kNoInts) // no scene 1 or 2, whatever a cast would make of them
        call("/vexa2/scenebroadcast", host_event(std::string(R"({"linksceneid":)") + v + "}"));
    // Scene 3 fails, and so does each value without an int: one failure plus one per value.
    EXPECT_EQ(log.count("Set dev all device fail"), 1u + std::size(kNoInts));
    call("/vexa2/scenebroadcast", host_event(R"({"linksceneid":"1"})"));
    call("/vexa2/scenebroadcast", host_event(R"({"linksceneid":2})", "0000000000000000"));
    // None of the refused scenes sent a frame.
    EXPECT_EQ(lines.bus.request_count(), from);
    EXPECT_TRUE(log.contains("Set dev all device fail"));
    EXPECT_TRUE(log.contains("linksceneid isn't a number"));
    EXPECT_TRUE(log.contains("the target isn't this machine!"));

    queued_clear();
    call("Factory/cmd/485", R"({"plaintext":{"t":"off"}})");
    EXPECT_EQ(u1->reg(2), 0x55);
    EXPECT_EQ(u2->reg(2), 0x55);
    ASSERT_EQ(queued_on("Factory/485-1").size(), 1u);
    ASSERT_EQ(queued_on("Factory/485-2").size(), 2u);
    EXPECT_EQ(value_in(queued_on("Factory/485-1")[0].inner, "Pow"), "0");
    EXPECT_NE(queued_on("Factory/485-1")[0].inner.find(kId5), std::string::npos);
    // reboot is not a factory command the side carries out, so it only logs its failure.
    call("Factory/cmd/485", R"({"plaintext":{"t":"reboot"}})");
    EXPECT_TRUE(log.contains("Set dev all 485 device fail --factory_test"));
}

} // namespace
