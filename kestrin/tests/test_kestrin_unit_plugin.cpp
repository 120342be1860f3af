// Calls into the CAN converter plug-in: the built-in table, the three wrappers with the test
// plug-in and its misbehaving variants (installed as lib60.so under a temporary box root), the
// frame-buffer reader, and the table lock held while the plug-in reads the table.
#include "can_zarn.h"
#include "json_hex_transfer.h"
#include "kestrin_log_capture.h"
#include "zarn_json.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kestrin_test::GLogCapture;

namespace {

const uint8_t kMac[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

// Builds a status (0xF7) frame for one unit. It has two 0xAA preamble bytes, the listed bytes
// copied into dat with dat_len set to their count, and eof 0xFF. dat holds 8 bytes (bytes 7..14 of
// the 17), so the list must not be longer.
uart_can_zarn_frm_t status(uint8_t can2, uint8_t can1, uint8_t type, std::initializer_list<uint8_t> d)
{
    uart_can_zarn_frm_t f;
    // Zeroing first leaves xor_check and every unused dat byte at 0, so frames built from equal
    // lists compare equal byte for byte.
    memset(&f, 0, sizeof(f));
    f.preamble[0] = f.preamble[1] = 0xAA;
    f.dat_len = (uint8_t)d.size();
    f.flag = 0x8;
    f.fun_code = 0xF7;
    f.can2_ip = can2;
    f.can1_ip = can1;
    f.data_type = type;
    size_t i = 0;
    for (uint8_t b : d)
        f.dat[i++] = b;
    f.eof = 0xFF;
    return f;
}

class PluginCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The converter table must exist before any wrapper looks up the plug-in. table_ is the
        // pointer every wrapper call in these tests receives.
        ASSERT_EQ(zarn_so_config_init(), 0);
        table_ = zarn_so_config_get();
        ASSERT_NE(table_, nullptr);
        raw_ = std::make_unique<can_zarn_raw_t>();
        // Each test gets a fresh unit table on the heap. TearDown deinitializes it, so units
        // created by frames do not outlive the test.
        ASSERT_EQ(can_zarn_init(raw_.get()), G_OK);
        // install() puts lib60.so in this directory under the temporary root, and the wrappers
        // load it from there; the missing-library test finds this full path in the loader's error.
        fs::create_directories(root_.at(ZARN_SO_LIB_DIR));
    }
    void TearDown() override { can_zarn_deinit(raw_.get()); }

    // Installs a built test plug-in as lib60.so (a new file each time, as an update does).
    void install(const char *variant)
    {
        std::string dst = root_.at(std::string(ZARN_SO_LIB_DIR) + "lib60.so");
        // The file is copied under a .new name and renamed over lib60.so, so the old file is
        // replaced by a new one rather than rewritten in place. A replaced plug-in therefore takes
        // effect at the next call.
        std::string tmp = dst + ".new";
        fs::copy_file(std::string(ZARN_CAN_TEST_PLUGIN_DIR) + "/" + variant + ".so", tmp,
                      fs::copy_options::overwrite_existing);
        fs::rename(tmp, dst);
    }

    // The filter from the plug-in, then the sample unit's status frames.
    void sample_unit(uint8_t can2, uint8_t can1)
    {
        // The plug-in's filter must be in raw_->filter before the frames arrive, because frames
        // for units, types or rows the filter does not keep are accepted but not stored.
        ASSERT_EQ(can_filter_get(&raw_->filter, table_), 0);
        // Type 16 at row 4 carries 0x01 0x01 (read back as model 0x0101) and four MAC bytes, and
        // row 11 carries the last two. The type 19 bit at row 0, the type 17 byte and the type 18
        // byte come back as Pow 1, SetTem 24 and WdSpd 3.
        const uart_can_zarn_frm_t frames[] = {
            status(can2, can1, 16, {4, 0x01, 0x01, 0x00, kMac[0], kMac[1], kMac[2], kMac[3]}),
            status(can2, can1, 16, {11, kMac[4], kMac[5]}),
            status(can2, can1, 19, {0, 0x01}),
            status(can2, can1, 17, {0, 24}),
            status(can2, can1, 18, {0, 3}),
        };
        for (const auto &f : frames)
            ASSERT_EQ(can_zarn_write_uart_frm(raw_.get(), &f, nullptr), G_OK);
    }

    zarn_json_ptr unit_json(uint8_t can2, uint8_t can1, int *rc = nullptr)
    {
        char buf[CAN_ZARN_JSON_BUF_LEN];
        // The 0x55 fill makes the terminator check below meaningful: the last byte is '\0' only if
        // the wrapper wrote it.
        memset(buf, 0x55, sizeof(buf));
        int r = hex_to_json(can_device_info_t{0, can2, can1}, raw_.get(), buf, table_);
        if (rc)
            *rc = r;
        EXPECT_EQ(buf[CAN_ZARN_JSON_BUF_LEN - 1], '\0');
        // cJSON_Parse returns null for empty or invalid text, so a failed conversion gives a null
        // pointer here.
        return zarn_json_ptr(cJSON_Parse(buf));
    }

    std::vector<uart_can_zarn_frm_t> convert(const char *cmd_text, can_device_info_t info, int *rc = nullptr)
    {
        zarn_json_ptr cmd(cJSON_Parse(cmd_text));
        EXPECT_NE(cmd, nullptr);
        uint8_t buf[CAN_ZARN_PLUGIN_BUF_LEN];
        memset(buf, 0x55, sizeof(buf));
        int r = json_to_hex(info, cmd.get(), buf, table_);
        if (rc)
            *rc = r;
        std::vector<uart_can_zarn_frm_t> frames;
        // Frames are copied slot by slot from the start of the buffer until the first empty slot,
        // with at most 60 (see FrameBufferReader). The vector's size carries the count.
        json_to_hex_frames_read(buf, frames);
        return frames;
    }

    zarn_test::TempRoot root_;
    const cJSON *table_ = nullptr;
    std::unique_ptr<can_zarn_raw_t> raw_;
};

TEST_F(PluginCalls, BuiltInTable)
{
    // The built-in table has one entry, keyed "60", naming lib60.so. NoEntryInTheTable shows that
    // a table without that key fails.
    EXPECT_EQ(zarn_json_print(table_), R"({"60":{"ver":"1.0","mapping":"60","name":"lib60.so"}})");
    // A second init keeps the table that already exists.
    EXPECT_EQ(zarn_so_config_init(), 0); // once is enough
    EXPECT_EQ(zarn_so_config_get(), table_);
}

TEST_F(PluginCalls, SampleUnitToJson)
{
    install("lib60");
    sample_unit(1, 20);
    EXPECT_EQ(can_zarn_get_units_mid(raw_.get(), 1, 20), 0x0101);
    int rc = -2;
    zarn_json_ptr j = unit_json(1, 20, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_NE(j, nullptr);
    // The values in p follow the order of opt: model "0101", Pow 1, SetTem 24, WdSpd 3, and Quiet
    // 0, since no frame set it.
    EXPECT_EQ(zarn_json_print(j.get()),
              R"({"mac":"021a2b3c4d5e00","t":"dat","opt":["MIdType","Pow","SetTem","WdSpd","Quiet"],)"
              R"("p":["0101",1,24,3,0]})");
    // No unit there: the plug-in fails and writes nothing.
    j = unit_json(1, 21, &rc);
    EXPECT_EQ(rc, -1);
    // On failure hex_to_json returns -1 and leaves empty text, which cJSON cannot parse.
    EXPECT_EQ(j, nullptr);
}

TEST_F(PluginCalls, FilterFromThePlugin)
{
    install("lib60");
    ASSERT_EQ(can_filter_get(&raw_->filter, table_), 0);
    const can_zarn_raw_filter_t &f = raw_->filter;
    // Bit a of unit[] keeps CAN1 address a, and bit t of col[] keeps data type t. lib60 keeps CAN1
    // 8 and 12..112, and types 16..19.
    for (uint32_t a = 0; a < 128; a++)
        EXPECT_EQ(array_bit_isOne(f.unit, sizeof(f.unit), a), a == 8 || (a >= 12 && a <= 112)) << a;
    for (uint32_t t = 0; t < 128; t++)
        EXPECT_EQ(array_bit_isOne(f.col, sizeof(f.col), t), t >= 16 && t <= 19) << t;
    // row[w][r] holds one bit per type, type t being bit t%32 of word w = t/32. 0xF << 16
    // therefore keeps rows 0 and 255 of types 16..19.
    EXPECT_EQ(f.row[0][0], 0xFu << 16);
    EXPECT_EQ(f.row[0][255], 0xFu << 16);
    // A unit at CAN1 9 is not kept.
    uart_can_zarn_frm_t s = status(0, 9, 17, {0, 1});
    // The frame is accepted with G_OK, but no unit is created because CAN1 9 is outside the
    // filter.
    EXPECT_EQ(can_zarn_write_uart_frm(raw_.get(), &s, nullptr), G_OK);
    EXPECT_FALSE(can_zarn_unit_exists(raw_.get(), 0, 9));
}

TEST_F(PluginCalls, CommandsToFramesAndBackIntoTheTable)
{
    install("lib60");
    sample_unit(2, 30);
    int rc = -2;
    auto frames = convert(R"({"Pow":0,"SetTem":26,"Nope":1,"Quiet":1})", can_device_info_t{0x0101, 2, 30}, &rc);
    // rc is the plug-in's own return. Here it is 3, one for each of Pow, SetTem and Quiet; the
    // unknown key Nope yields no frame.
    EXPECT_EQ(rc, 3);
    ASSERT_EQ(frames.size(), 3u);
    // The expected Pow frame with xor_check zeroed: fun code 0xE5 at byte 3, CAN2 2, CAN1 30, type
    // 19, then start row 0, mask 0x01 and value 0x00, which sets row 0 (Pow) to 0.
    const uint8_t pow[17] = {0xAA, 0xAA, 0x83, 0xE5, 2, 30, 19, 0, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0xFF};
    uint8_t bytes[17];
    memcpy(bytes, &frames[0], 17);
    uint8_t x = 0;
    // xor_check (byte 15) is the XOR of bytes 0..14. It is checked, then cleared so the whole
    // frame can be compared with the fixed array.
    for (int i = 0; i < 15; i++)
        x ^= bytes[i];
    EXPECT_EQ(bytes[15], x);
    bytes[15] = 0;
    EXPECT_EQ(memcmp(bytes, pow, 17), 0);
    // Applying the plug-in's control frames to the table updates the unit. The next conversion
    // then reports Pow 0, SetTem 26 and Quiet 1, while WdSpd keeps the 3 from the status frame.
    for (const auto &f : frames)
        ASSERT_EQ(can_zarn_write_uart_frm(raw_.get(), &f, nullptr), G_OK);
    zarn_json_ptr j = unit_json(2, 30);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(zarn_json_print(cJSON_GetObjectItem(j.get(), "p")), R"(["0101",0,26,3,1])");

    // A broadcast goes to no single unit.
    frames = convert(R"({"Pow":1})", can_device_info_t{CAN_ZARN_MID_BROADCAST, 0, 0});
    ASSERT_EQ(frames.size(), 1u);
    // For the broadcast mid with CAN addresses 0, lib60 addresses CAN1 127.
    EXPECT_EQ(frames[0].can1_ip, 127);
}

// The misbehaving plug-ins, through the same wrappers.
TEST_F(PluginCalls, FrameBufferVariants)
{
    struct {
        const char *variant;
        const char *cmd;
        int rc;
        size_t frames;
        const char *logged;
    } cases[] = {
        {"lib60_frames60", R"({"SetTem":20})", 60, 60, nullptr},
        {"lib60_noframe", R"({"SetTem":20,"Pow":1})", 0, 0, nullptr},
        {"lib60_datlen12", R"({"SetTem":20,"Pow":1})", 2, 1, "frame 0 from the plug-in has dat_len 12, dropped"},
    };
    // frames60 fills all 60 slots. noframe returns 0 and writes none. datlen12 returns 2, but its
    // first frame claims 12 data bytes, so the wrapper drops and logs that frame and one remains.
    for (auto &c : cases) {
        SCOPED_TRACE(c.variant);
        install(c.variant);
        GLogCapture log;
        int rc = -2;
        auto frames = convert(c.cmd, can_device_info_t{0x0101, 0, 20}, &rc);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(frames.size(), c.frames);
        // No frame that reaches the caller claims more than the 8 bytes dat can hold.
        for (const auto &f : frames)
            EXPECT_LE(f.dat_len, 8);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
    }
}

TEST(FrameBufferReader, StopsAtTheFirstEmptySlotOrAfterSixty)
{
    uint8_t buf[CAN_ZARN_PLUGIN_BUF_LEN];
    memset(buf, 0, sizeof(buf));
    std::vector<uart_can_zarn_frm_t> frames;
    EXPECT_EQ(json_to_hex_frames_read(buf, frames), 0u);
    for (int i = 0; i < 60; i++) {
        // Each slot gets 0xAA as its first byte, a byte-2 value and its own index in dat[0] (byte
        // 7), so the last frame read can be identified.
        buf[17 * i] = 0xAA;
        buf[17 * i + 2] = 0x80 | 2;
        buf[17 * i + 7] = (uint8_t)i;
    }
    // Sixty 17-byte slots end at byte 1019. A marker at 1020 would begin a 61st slot, which the
    // reader never reads.
    buf[1020] = 0xAA; // what would be a 61st slot does not fit
    EXPECT_EQ(json_to_hex_frames_read(buf, frames), 60u);
    EXPECT_EQ(frames[59].dat[0], 59);
    // Clearing the first byte of slot 3 makes it empty, so reading stops after slots 0..2.
    buf[17 * 3] = 0x00;
    EXPECT_EQ(json_to_hex_frames_read(buf, frames), 3u);
    EXPECT_EQ(json_to_hex_frames_read(nullptr, frames), 0u);
}

TEST_F(PluginCalls, MissingLibraryFailsEveryCallWithTheLoaderText)
{
    GLogCapture log;
    const std::string path = root_.at(std::string(ZARN_SO_LIB_DIR) + "lib60.so");
    // With no lib60.so the filter call fails and leaves the filter all zero. The loader's message,
    // with the full path, is logged.
    EXPECT_EQ(can_filter_get(&raw_->filter, table_), -1);
    const can_zarn_raw_filter_t zero{};
    EXPECT_EQ(memcmp(&raw_->filter, &zero, sizeof(zero)), 0);
    EXPECT_TRUE(log.contains(path + ": cannot open shared object file: No such file or directory"))
        << log.text();
    EXPECT_TRUE(log.contains("I {json_to_hex}"));

    int rc = 0;
    EXPECT_TRUE(convert(R"({"Pow":1})", can_device_info_t{0x0101, 0, 20}, &rc).empty());
    EXPECT_EQ(rc, -1);
    char buf[CAN_ZARN_JSON_BUF_LEN];
    memset(buf, 0x55, sizeof(buf));
    EXPECT_EQ(hex_to_json(can_device_info_t{0, 0, 20}, raw_.get(), buf, table_), -1);
    EXPECT_EQ(buf[0], '\0');
    // Each of the three calls (filter, json_to_hex, hex_to_json) loads the library on its own, so
    // the path is logged three times.
    EXPECT_EQ(log.count(path), 3u);
}

TEST_F(PluginCalls, MissingExportFailsOnlyThatCall)
{
    // This variant lacks the json_to_hex export. Only that call fails, naming the symbol, while
    // the filter and hex_to_json still work.
    install("lib60_noexport");
    GLogCapture log;
    int rc = 0;
    EXPECT_TRUE(convert(R"({"Pow":1})", can_device_info_t{0x0101, 0, 20}, &rc).empty());
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.contains("undefined symbol: json_to_hex")) << log.text();
    sample_unit(0, 20);
    EXPECT_NE(unit_json(0, 20), nullptr);
}

TEST_F(PluginCalls, NoEntryInTheTable)
{
    // The first table has no "60" key, and the second has a "60" entry whose name is a number, not
    // a string. Both fail, as does a null table.
    zarn_json_ptr other(cJSON_Parse(R"({"61":{"name":"lib60.so"}})"));
    zarn_json_ptr nameless(cJSON_Parse(R"({"60":{"name":60}})"));
    install("lib60");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(can_filter_get(&raw_->filter, other.get()), -1);
    EXPECT_EQ(can_filter_get(&raw_->filter, nullptr), -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The missing-entry message goes to stdout rather than the log, so stdout is captured around
    // the first two calls.
    EXPECT_NE(out.find("60 so lib is not exist!\n"), std::string::npos) << out;
    EXPECT_EQ(can_filter_get(&raw_->filter, nameless.get()), -1);
}

TEST_F(PluginCalls, TextWithoutTerminatorStaysBounded)
{
    // This variant fills the plug-in buffer with text and no terminator. The wrapper still returns
    // 0, but it ends the text after CAN_ZARN_PLUGIN_BUF_LEN characters, so strlen equals that
    // length and the cut text is not valid JSON.
    install("lib60_fulltext");
    sample_unit(0, 20);
    char buf[CAN_ZARN_JSON_BUF_LEN];
    EXPECT_EQ(hex_to_json(can_device_info_t{0, 0, 20}, raw_.get(), buf, table_), 0);
    EXPECT_EQ(strlen(buf), (size_t)CAN_ZARN_PLUGIN_BUF_LEN);
    zarn_json_ptr j(cJSON_Parse(buf));
    EXPECT_EQ(j, nullptr);
}

TEST_F(PluginCalls, AReplacedPluginTakesEffectAtTheNextCall)
{
    install("lib60_noframe");
    // noframe writes no frame. After install() swaps the file, the next call loads lib60 and gets
    // the single Pow frame.
    EXPECT_TRUE(convert(R"({"Pow":1})", can_device_info_t{0x0101, 0, 20}).empty());
    install("lib60");
    EXPECT_EQ(convert(R"({"Pow":1})", can_device_info_t{0x0101, 0, 20}).size(), 1u);
}

// The plug-in reads the whole table under the table lock while the scan drops units and the
// CAN thread re-adds them. Without the lock ASan reports a use-after-free here.
TEST_F(PluginCalls, PluginReadsWhileUnitsComeAndGo)
{
    install("lib60");
    sample_unit(0, 20);
    std::atomic<bool> stop{false};
    // The scan thread keeps dropping the unit while the main loop re-adds it, so the plug-in may
    // be reading the unit's records just as they are freed.
    std::thread scan([&] {
        while (!stop.load())
            can_zarn_unit_cleanup(raw_.get(), 0, 20);
    });
    for (int i = 0; i < 300; i++) {
        sample_unit(0, 20);
        char buf[CAN_ZARN_JSON_BUF_LEN];
        int rc = hex_to_json(can_device_info_t{0, 0, 20}, raw_.get(), buf, table_);
        // hex_to_json can fail when the unit was dropped just before the call, so only successful
        // text is parsed.
        if (rc == 0) {
            zarn_json_ptr j(cJSON_Parse(buf));
            EXPECT_NE(j, nullptr);
        }
    }
    stop = true;
    scan.join();
}

} // namespace
