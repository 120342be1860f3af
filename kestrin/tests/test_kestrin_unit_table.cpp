// The CAN unit table: its binary layout, frame application (0xF7/0xE7/0xE5 over the three
// widths), the sorted value arrays, lookups and cleanup, the air-box window and the table lock.
#include "can_zarn.h"
#include "g_timer_wrapper.h"
#include "kestrin_log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

using kestrin_test::eventually;
using kestrin_test::GLogCapture;

// ---- layout: the plug-in reads these records directly ------------------------------------
static_assert(sizeof(can_zarn_raw_t) == 20640);
// The unit array holds 16 × 129 pointers, which is 16512 bytes with 8-byte pointers. The 4128-byte
// filter follows it at once, giving 20640 in total.
static_assert(offsetof(can_zarn_raw_t, filter) == 16512);
static_assert(sizeof(((can_zarn_raw_t *)nullptr)->unit) == 16 * 129 * sizeof(void *));
// The filter holds unit (128 bits, 16 bytes), then col (128 bits, 16 bytes), then row from byte
// 32. That leaves 4096 bytes: 4 words for each of 256 rows.
static_assert(sizeof(can_zarn_raw_filter_t) == 4128);
static_assert(offsetof(can_zarn_raw_filter_t, unit) == 0);
static_assert(offsetof(can_zarn_raw_filter_t, col) == 16);
static_assert(offsetof(can_zarn_raw_filter_t, row) == 32);
// A unit record is its value-array pointer, its element count at 8 and its last status time at 16.
static_assert(sizeof(can_zarn_raw_unit_t) == 24);
static_assert(offsetof(can_zarn_raw_unit_t, xys) == 0);
static_assert(offsetof(can_zarn_raw_unit_t, xys_sz) == 8);
static_assert(offsetof(can_zarn_raw_unit_t, last_pack_time) == 16);
// Each stored value is a column (data type) byte, a row byte and a 2-byte value.
static_assert(sizeof(can_zarn_raw_unit_xy_t) == 4);
static_assert(offsetof(can_zarn_raw_unit_xy_t, col) == 0);
static_assert(offsetof(can_zarn_raw_unit_xy_t, row) == 1);
static_assert(offsetof(can_zarn_raw_unit_xy_t, val) == 2);
static_assert(sizeof(can_zarn_val_t) == 2);
static_assert(sizeof(can_device_info_t) == 4);
static_assert(offsetof(can_device_info_t, mid) == 0);
// A frame is 17 bytes: 7 header bytes, dat at bytes 7..14, xor_check at 15 and eof at 16.
static_assert(sizeof(uart_can_zarn_frm_t) == 17);
static_assert(offsetof(uart_can_zarn_frm_t, dat) == 7);
static_assert(offsetof(uart_can_zarn_frm_t, xor_check) == 15);
static_assert(offsetof(uart_can_zarn_frm_t, eof) == 16);
static_assert(sizeof(can_zarn_parse_res_t) == 1);

namespace {

// Like the status() helper of the plug-in tests, but with any function code. A dat_len that is not
// negative overrides the list size, which lets a test claim 12 bytes or hide bytes that are
// present in the buffer.
uart_can_zarn_frm_t frame(uint8_t fun, uint8_t can2, uint8_t can1, uint8_t type,
                          std::initializer_list<uint8_t> d, int dat_len = -1)
{
    uart_can_zarn_frm_t f;
    memset(&f, 0, sizeof(f));
    f.preamble[0] = f.preamble[1] = 0xAA;
    f.dat_len = dat_len < 0 ? (uint8_t)d.size() : (uint8_t)dat_len;
    f.flag = 0x8;
    f.fun_code = fun;
    f.can2_ip = can2;
    f.can1_ip = can1;
    f.data_type = type;
    size_t i = 0;
    for (uint8_t b : d)
        f.dat[i++] = b;
    // With 0xEE in xor_check, a value read from byte 15 would show up in the stored word.
    f.xor_check = 0xEE; // never a data byte
    f.eof = 0xFF;
    return f;
}

// Fake clock the table reads through can_zarn_set_clock. last_pack_time is stamped from it, and
// tests move it by assigning s_now.
std::atomic<uint32_t> s_now{1000};
uint32_t test_clock(void) { return s_now.load(); }

class UnitTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        raw_ = std::make_unique<can_zarn_raw_t>();
        ASSERT_EQ(can_zarn_init(raw_.get()), G_OK);
        // The filter is all ones, so every unit, type and row is stored unless a test narrows it.
        keep_all();
        can_zarn_set_clock(test_clock);
        can_zarn_set_update_hook(nullptr);
    }
    void TearDown() override
    {
        // Clock, hook and window length are global, not per table, so they are reset to keep one
        // test from changing the next. The second init leaves the table ready after deinit.
        can_zarn_deinit(raw_.get());
        can_zarn_init(raw_.get());
        can_zarn_set_clock(nullptr);
        can_zarn_set_update_hook(nullptr);
        can_zarn_set_airbox_window_us(AIR_BOX_UPDATE_TIMEOUT_US);
    }

    void keep_all()
    {
        memset(&raw_->filter, 0xFF, sizeof(raw_->filter));
    }

    g_err_t apply(const uart_can_zarn_frm_t &f, bool *changed = nullptr)
    {
        can_zarn_parse_res_t res{};
        g_err_t rc = can_zarn_write_uart_frm(raw_.get(), &f, &res);
        // The changed flag reports whether the frame altered a stored value, not just whether it
        // was accepted.
        if (changed)
            *changed = can_zarn_parse_res_updated(&res);
        return rc;
    }

    // The stored word, or -1.
    int value(uint8_t can2, uint8_t can1, uint8_t col, uint8_t row)
    {
        uint16_t v = 0;
        // An absent value, an absent unit and an invalid index all map to -1, so a test cannot
        // tell them apart here.
        return can_zarn_read_raw(raw_.get(), can_zarn_idx_t{can2, can1, col, row}, &v) == G_OK ? v : -1;
    }

    size_t value_count(uint8_t can2, uint8_t can1)
    {
        // The unit record is read directly; a unit that does not exist counts as 0 values.
        const can_zarn_raw_unit_t *u = raw_->unit[can2][can1];
        return u ? (size_t)u->xys_sz : 0;
    }

    // A unit with model 0x0101 and the given MAC, as a unit announces itself.
    void announce(uint8_t can2, uint8_t can1, const uint8_t mac[6])
    {
        // The model 0x0101 and MAC bytes 0..3 go at type 16 from row 4, and MAC bytes 4..5 at row
        // 11. The MAC and model lookups below read these rows.
        ASSERT_EQ(apply(frame(0xF7, can2, can1, 16, {4, 0x01, 0x01, 0x00, mac[0], mac[1], mac[2], mac[3]})),
                  G_OK);
        ASSERT_EQ(apply(frame(0xF7, can2, can1, 16, {11, mac[4], mac[5]})), G_OK);
    }

    std::unique_ptr<can_zarn_raw_t> raw_;
};

TEST(UnitTableWidths, EveryDataTypeHasTheListedWidth)
{
    int count[4] = {0, 0, 0, 0};
    // Types 0..127 fall into four widths whose counts add up to 128 (34 + 39 + 17 + 38). Types
    // from 128 up, such as 200, have no width.
    for (int t = 0; t < 128; t++)
        count[can_zarn_col_type((uint8_t)t)]++;
    EXPECT_EQ(count[CAN_ZARN_VAL_TYPE_BIT], 34);
    EXPECT_EQ(count[CAN_ZARN_VAL_TYPE_BYTE], 39);
    EXPECT_EQ(count[CAN_ZARN_VAL_TYPE_WORD], 17);
    EXPECT_EQ(count[CAN_ZARN_VAL_TYPE_NULL], 38);
    struct {
        uint8_t type;
        can_zarn_val_type_t width;
    } samples[] = {{0, CAN_ZARN_VAL_TYPE_NULL},  {15, CAN_ZARN_VAL_TYPE_NULL}, {16, CAN_ZARN_VAL_TYPE_BYTE},
                   {19, CAN_ZARN_VAL_TYPE_BIT},  {20, CAN_ZARN_VAL_TYPE_WORD}, {27, CAN_ZARN_VAL_TYPE_NULL},
                   {64, CAN_ZARN_VAL_TYPE_BYTE}, {65, CAN_ZARN_VAL_TYPE_BYTE}, {77, CAN_ZARN_VAL_TYPE_WORD},
                   {123, CAN_ZARN_VAL_TYPE_BIT}, {126, CAN_ZARN_VAL_TYPE_WORD}, {127, CAN_ZARN_VAL_TYPE_NULL},
                   {200, CAN_ZARN_VAL_TYPE_NULL}};
    for (auto &s : samples)
        EXPECT_EQ(can_zarn_col_type(s.type), s.width) << (int)s.type;
}

TEST(UnitTableBits, ArrayBitIsOne)
{
    // Bit n is bit n%32 of word n/32. So 63 is the top bit of word 1 (0x80000000), 98 is bit 2 of
    // word 3 (0x4), and 127 is the clear top bit of word 3.
    uint32_t words[4] = {0x1, 0x80000000u, 0, 0x4};
    EXPECT_TRUE(array_bit_isOne(words, sizeof(words), 0));
    EXPECT_FALSE(array_bit_isOne(words, sizeof(words), 1));
    EXPECT_TRUE(array_bit_isOne(words, sizeof(words), 63));
    EXPECT_TRUE(array_bit_isOne(words, sizeof(words), 98));
    EXPECT_FALSE(array_bit_isOne(words, sizeof(words), 127));
}

// One frame into an existing unit (created by an empty-ish status frame first), then the
// expected rows. -1 = absent.
struct ApplyCase {
    const char *name;
    uart_can_zarn_frm_t frm;
    std::vector<std::pair<uint8_t, int>> rows; // (row, value) of frm's data type
};

TEST_F(UnitTable, FrameApplicationTable)
{
    // dat[0] is the start row. A BIT byte covers 8 rows, lowest bit first, so 0x05 at row 10 sets
    // rows 10 and 12 and clears 11 and 13..17. E5 takes mask/value pairs, and only masked bits are
    // written. An E5 BYTE mask bit k selects the value byte at position k. WORDs are
    // little-endian, use two bytes and two rows each, and under E5 a value is selected by the mask
    // bit of its row offset.
    const ApplyCase cases[] = {
        {"F7 BIT rows from d0", frame(0xF7, 0, 20, 19, {10, 0x05}),
         {{9, -1}, {10, 1}, {11, 0}, {12, 1}, {13, 0}, {14, 0}, {15, 0}, {16, 0}, {17, 0}, {18, -1}}},
        {"F7 BIT second byte continues 8 rows on", frame(0xF7, 0, 20, 19, {0, 0x00, 0x81}),
         {{7, 0}, {8, 1}, {14, 0}, {15, 1}, {16, -1}}},
        {"E7 BIT like F7", frame(0xE7, 0, 20, 19, {3, 0x02}), {{3, 0}, {4, 1}, {11, -1}}},
        {"E5 BIT only masked bits", frame(0xE5, 0, 20, 19, {10, 0x01, 0x01}),
         {{10, 1}, {11, -1}, {17, -1}}},
        {"E5 BIT mask/value pairs", frame(0xE5, 0, 20, 19, {0, 0x81, 0x80, 0x01, 0x01}),
         {{0, 0}, {7, 1}, {1, -1}, {8, 1}, {9, -1}}},
        {"F7 BYTE", frame(0xF7, 0, 20, 17, {0, 22, 23}), {{0, 22}, {1, 23}, {2, -1}}},
        {"E7 BYTE", frame(0xE7, 0, 20, 17, {5, 9}), {{5, 9}, {6, -1}}},
        {"E5 BYTE by mask bit of position", frame(0xE5, 0, 20, 17, {0, 0x02, 7, 8}),
         {{0, -1}, {1, 8}}},
        {"F7 WORD", frame(0xF7, 0, 20, 20, {6, 0x34, 0x12}), {{6, 0x1234}, {7, -1}}},
        {"F7 WORD rows advance by two", frame(0xF7, 0, 20, 20, {0, 1, 0, 2, 1}),
         {{0, 1}, {1, -1}, {2, 0x102}}},
        {"E7 WORD", frame(0xE7, 0, 20, 20, {6, 0x34, 0x12}), {{6, 0x1234}}},
        {"E5 WORD", frame(0xE5, 0, 20, 20, {6, 0x01, 0x34, 0x12}), {{6, 0x1234}, {7, -1}}},
        {"E5 WORD mask bit 2 for the second value", frame(0xE5, 0, 20, 20, {0, 0x04, 1, 1, 2, 2}),
         {{0, -1}, {2, 0x202}}},
        {"rows wrap at 256", frame(0xF7, 0, 20, 17, {255, 1, 2}), {{255, 1}, {0, 2}}},
    };
    for (const ApplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Only a status frame creates a unit, so each case first creates it. The cleanup at the
        // end drops it, keeping one case's rows out of the next.
        ASSERT_EQ(apply(frame(0xF7, 0, 20, 16, {0, 0})), G_OK); // the unit exists
        bool changed = false;
        ASSERT_EQ(apply(c.frm, &changed), G_OK);
        EXPECT_TRUE(changed);
        for (auto &[row, v] : c.rows)
            EXPECT_EQ(value(0, 20, c.frm.data_type, row), v) << "row " << (int)row;
        can_zarn_unit_cleanup(raw_.get(), 0, 20);
    }
}

TEST_F(UnitTable, BytesAtOrPastDatLenReadAsZero)
{
    ASSERT_EQ(apply(frame(0xF7, 0, 20, 16, {0, 0})), G_OK);
    // WORD status frame with 8 data bytes: the last value's high byte would be xor_check.
    ASSERT_EQ(apply(frame(0xF7, 0, 20, 20, {0, 1, 2, 3, 4, 5, 6, 7})), G_OK);
    EXPECT_EQ(value(0, 20, 20, 6), 7);
    EXPECT_EQ(value(0, 20, 20, 4), 5 + 256 * 6);
    // A shorter frame: its high byte past dat_len is 0 even when the buffer holds more.
    uart_can_zarn_frm_t f = frame(0xF7, 0, 20, 20, {10, 0x34, 0x99}, 2);
    ASSERT_EQ(apply(f), G_OK);
    EXPECT_EQ(value(0, 20, 20, 10), 0x34);
    // E5 BIT: the last mask byte's value byte lies at dat_len 8.
    ASSERT_EQ(apply(frame(0xE5, 0, 20, 19, {0, 0, 0, 0, 0, 0, 0, 0xFF})), G_OK);
    for (uint8_t r = 24; r < 32; r++)
        EXPECT_EQ(value(0, 20, 19, r), 0) << (int)r;
}

TEST_F(UnitTable, RefusedFramesChangeNothing)
{
    struct {
        const char *name;
        uart_can_zarn_frm_t frm;
    } cases[] = {
        {"one data byte", frame(0xF7, 0, 20, 17, {0})},
        {"more than 8 data bytes", frame(0xF7, 0, 20, 17, {0, 1, 2, 3, 4, 5, 6, 7}, 12)},
        {"CAN1 128", frame(0xF7, 0, 128, 17, {0, 1})},
        {"CAN2 16", frame(0xF7, 16, 20, 17, {0, 1})},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply(c.frm), G_ERR_INVALID_ARG);
    }
    for (int c2 = 0; c2 < CAN_ZARN_CAN2_NUM; c2++)
        for (int c1 = 0; c1 < CAN_ZARN_CAN1_NUM; c1++)
            ASSERT_EQ(raw_->unit[c2][c1], nullptr);

    // An unhandled data type: refused, but the unit its status frame created stays (empty).
    EXPECT_EQ(apply(frame(0xF7, 1, 30, 27, {0, 1})), G_ERR_INVALID_ARG);
    EXPECT_TRUE(can_zarn_unit_exists(raw_.get(), 1, 30));
    EXPECT_EQ(value_count(1, 30), 0u);
    // 0xE4 has no position rule.
    EXPECT_EQ(apply(frame(0xE4, 1, 30, 17, {0, 1})), G_ERR_INVALID_ARG);
    EXPECT_EQ(value_count(1, 30), 0u);
}

TEST_F(UnitTable, OnlyStatusFramesCreateUnits)
{
    bool changed = true;
    // E7 and E5 frames for a unit that does not exist return G_OK, report no change and do not
    // create it.
    EXPECT_EQ(apply(frame(0xE7, 0, 40, 17, {0, 5}), &changed), G_OK);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(can_zarn_unit_exists(raw_.get(), 0, 40));
    EXPECT_EQ(apply(frame(0xE5, 0, 40, 17, {0, 1, 5}), &changed), G_OK);
    EXPECT_FALSE(can_zarn_unit_exists(raw_.get(), 0, 40));
    GLogCapture log;
    EXPECT_EQ(apply(frame(0xF7, 0, 40, 17, {0, 5}), &changed), G_OK);
    EXPECT_TRUE(changed);
    // 0x28 is CAN1 40, printed in hex.
    EXPECT_TRUE(log.contains("add unit[0x00][0x28]"));
    EXPECT_EQ(value(0, 40, 17, 0), 5);
}

TEST_F(UnitTable, FilterDecidesUnitsTypesAndRows)
{
    memset(&raw_->filter, 0, sizeof(raw_->filter));
    // One bit per level: CAN1 40, type 17, and row 1 of type 17. The frames below each fail at a
    // different level.
    raw_->filter.unit[1] = 1u << (40 - 32);                    // CAN1 40 only
    raw_->filter.col[0] = 1u << 17;                            // type 17 only
    raw_->filter.row[0][1] = 1u << 17;                         // row 1 of type 17 only
    bool changed = true;
    EXPECT_EQ(apply(frame(0xF7, 0, 41, 17, {0, 5, 6}), &changed), G_OK);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(can_zarn_unit_exists(raw_.get(), 0, 41));
    // Type 18 is not kept. Its status frame still creates the unit, but the unit stays empty.
    EXPECT_EQ(apply(frame(0xF7, 0, 40, 18, {0, 5, 6}), &changed), G_OK);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(can_zarn_unit_exists(raw_.get(), 0, 40)); // created, empty
    EXPECT_EQ(value_count(0, 40), 0u);
    EXPECT_EQ(apply(frame(0xF7, 0, 40, 17, {0, 5, 6}), &changed), G_OK);
    EXPECT_TRUE(changed);
    // Row 0 is filtered out while row 1 of the same frame is stored.
    EXPECT_EQ(value(0, 40, 17, 0), -1);
    EXPECT_EQ(value(0, 40, 17, 1), 6);
}

TEST_F(UnitTable, ValuesStaySortedAndChangesAreFlaggedOnce)
{
    ASSERT_EQ(apply(frame(0xF7, 2, 50, 20, {30, 1, 0})), G_OK);
    ASSERT_EQ(apply(frame(0xF7, 2, 50, 17, {7, 1, 2, 3})), G_OK);
    ASSERT_EQ(apply(frame(0xF7, 2, 50, 19, {0, 0xFF})), G_OK);
    ASSERT_EQ(apply(frame(0xF7, 2, 50, 17, {0, 9, 9})), G_OK);
    ASSERT_EQ(apply(frame(0xF7, 2, 50, 16, {200, 1})), G_OK);
    const can_zarn_raw_unit_t *u = raw_->unit[2][50];
    ASSERT_NE(u, nullptr);
    // One word, three bytes at rows 7..9, eight bits, two bytes at rows 0..1 and one at row 200
    // make 15 entries. They stay sorted by column and then row, whatever order the frames came in.
    ASSERT_EQ(u->xys_sz, 1u + 3u + 8u + 2u + 1u);
    for (size_t i = 1; i < u->xys_sz; i++) {
        const auto &a = u->xys[i - 1], &b = u->xys[i];
        EXPECT_TRUE(a.col < b.col || (a.col == b.col && a.row < b.row)) << i;
    }

    bool changed = true;
    s_now = 2000;
    // A status frame with unchanged values reports no change but still stamps the unit with the
    // clock.
    ASSERT_EQ(apply(frame(0xF7, 2, 50, 17, {7, 1, 2, 3}), &changed), G_OK);
    EXPECT_FALSE(changed);
    EXPECT_EQ(can_zarn_get_units_last_pack_time(raw_.get(), 2, 50), 2000u);
    ASSERT_EQ(apply(frame(0xF7, 2, 50, 17, {7, 1, 4, 3}), &changed), G_OK);
    EXPECT_TRUE(changed);
    EXPECT_EQ(value(2, 50, 17, 8), 4);
    // Control frames do not stamp the unit.
    s_now = 3000;
    // An E7 frame changes row 7 yet leaves last_pack_time at 2000.
    ASSERT_EQ(apply(frame(0xE7, 2, 50, 17, {7, 5}), &changed), G_OK);
    EXPECT_TRUE(changed);
    EXPECT_EQ(can_zarn_get_units_last_pack_time(raw_.get(), 2, 50), 2000u);
}

TEST_F(UnitTable, FunctionCodeDispatch)
{
    GLogCapture log(GLOG_VERBOSE);
    struct {
        uint8_t fun;
        g_err_t rc;
        const char *logged;
    } cases[] = {
        {0x67, G_OK, "0x01 unit(05:04:03:02) apply"},
        {0x47, G_OK, "0x01 unit(05:04:03:02) was asigned 3"},
        {0x24, G_OK, nullptr},
        {0x99, G_ERR_INVALID_ARG, "invalid fun code"},
        {0x82, G_ERR_INVALID_ARG, "invalid fun code"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.fun);
        log.clear();
        EXPECT_EQ(apply(frame(c.fun, 3, 20, 17, {1, 2, 3, 4, 5})), c.rc);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
    }
    uart_can_zarn_frm_t f = frame(0xF7, 0, 20, 17, {0, 1});
    f.preamble[0] = 0x55;
    log.clear();
    // A frame whose preamble is not 0xAA 0xAA is refused before it is dispatched.
    EXPECT_EQ(apply(f), G_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains("invalid preamble"));
    EXPECT_EQ(can_zarn_write_uart_frm(raw_.get(), nullptr, nullptr), G_ERR_INVALID_ARG);
    EXPECT_EQ(can_zarn_write_uart_frm(nullptr, &f, nullptr), G_ERR_INVALID_ARG);
    EXPECT_EQ(can_zarn_init(nullptr), G_ERR_INVALID_ARG);
}

// The hook's frames are kept in a global, because the hook is a plain function pointer with no
// context.
std::vector<uart_can_zarn_frm_t> s_hooked;
void record_hook(const uart_can_zarn_frm_t *f) { s_hooked.push_back(*f); }

TEST_F(UnitTable, UpdateHookSeesChangesOnly)
{
    s_hooked.clear();
    can_zarn_set_update_hook(record_hook);
    // Only the first and third frames change a value. The hook is not called for a duplicate
    // value, a missing unit (CAN1 99) or a 0x24 frame.
    ASSERT_EQ(apply(frame(0xF7, 0, 20, 17, {0, 1})), G_OK);  // new value
    ASSERT_EQ(apply(frame(0xF7, 0, 20, 17, {0, 1})), G_OK);  // same
    ASSERT_EQ(apply(frame(0xE7, 0, 20, 17, {0, 2})), G_OK);  // changed
    ASSERT_EQ(apply(frame(0xE7, 0, 99, 17, {0, 2})), G_OK);  // no unit
    ASSERT_EQ(apply(frame(0x24, 0, 20, 17, {0, 2})), G_OK);  // not a value frame
    ASSERT_EQ(s_hooked.size(), 2u);
    EXPECT_EQ(s_hooked[0].fun_code, 0xF7);
    EXPECT_EQ(s_hooked[1].fun_code, 0xE7);
    EXPECT_EQ(s_hooked[1].can1_ip, 20);
    // A caller that passes no result still gets the hook.
    uart_can_zarn_frm_t f = frame(0xE7, 0, 20, 17, {0, 3});
    EXPECT_EQ(can_zarn_write_uart_frm(raw_.get(), &f, nullptr), G_OK);
    EXPECT_EQ(s_hooked.size(), 3u);
}

TEST_F(UnitTable, MacMidAndLookups)
{
    const uint8_t mac_a[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const uint8_t mac_b[6] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
    announce(3, 12, mac_a);
    announce(1, 100, mac_b);
    // mac_b is now at (1,100) and at (2,12). The lookup below returns (1,100), the one it finds
    // first.
    announce(2, 12, mac_b); // same MAC later in search order
    const uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
    announce(0, 13, zero);

    uint8_t mac[6];
    ASSERT_EQ(can_zarn_get_units_mac_by_can2ip_and_can1ip(raw_.get(), 3, 12, mac), G_OK);
    EXPECT_EQ(memcmp(mac, mac_a, 6), 0);
    // An all-zero MAC reads as G_ERR_INVALID_STATE, and a zero MAC never matches a lookup by MAC.
    EXPECT_EQ(can_zarn_get_units_mac_by_can2ip_and_can1ip(raw_.get(), 0, 13, mac), G_ERR_INVALID_STATE);
    EXPECT_EQ(can_zarn_get_units_mac_by_can2ip_and_can1ip(raw_.get(), 0, 14, mac), G_ERR_NOT_FOUND);
    EXPECT_EQ(can_zarn_get_units_mac_by_can2ip_and_can1ip(raw_.get(), 16, 12, mac), G_ERR_INVALID_ARG);
    EXPECT_EQ(can_zarn_get_units_mac_by_can2ip_and_can1ip(raw_.get(), 0, 129, mac), G_ERR_INVALID_ARG);
    // A unit with part of its MAC: the first failing read's code.
    ASSERT_EQ(apply(frame(0xF7, 0, 15, 16, {7, 1, 2, 3})), G_OK);
    EXPECT_EQ(can_zarn_get_units_mac_by_can2ip_and_can1ip(raw_.get(), 0, 15, mac), G_ERR_NOT_FOUND);

    uint8_t c2 = 0xFF, c1 = 0xFF;
    ASSERT_EQ(can_zarn_get_units_can2ip_and_can1ip_by_mac(raw_.get(), mac_b, &c2, &c1), G_OK);
    EXPECT_EQ(c2, 1);
    EXPECT_EQ(c1, 100);
    EXPECT_EQ(can_zarn_get_units_can2ip_and_can1ip_by_mac(raw_.get(), zero, &c2, &c1), G_ERR_NOT_FOUND);
    const uint8_t other[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(can_zarn_get_units_can2ip_and_can1ip_by_mac(raw_.get(), other, &c2, &c1), G_ERR_NOT_FOUND);
    EXPECT_EQ(can_zarn_get_units_can2ip_and_can1ip_by_mac(raw_.get(), other, nullptr, &c1),
              G_ERR_INVALID_ARG);

    EXPECT_EQ(can_zarn_get_units_mid(raw_.get(), 3, 12), 0x0101);
    {
        GLogCapture log(GLOG_MAX); // the check line is printed whatever the level
        // An unknown unit has mid 0, and its error is printed even when logging is at GLOG_MAX.
        EXPECT_EQ(can_zarn_get_units_mid(raw_.get(), 0, 15), 0);
        EXPECT_TRUE(log.contains("G_ERR_NOT_FOUND"));
    }
    EXPECT_EQ(can_zarn_get_units_mid(raw_.get(), 16, 12), 0);

    uint16_t v;
    {
        GLogCapture log(GLOG_WARN);
        EXPECT_EQ(can_zarn_read_raw(raw_.get(), can_zarn_idx_t{0, 129, 16, 4}, &v), G_ERR_INVALID_ARG);
        EXPECT_TRUE(log.contains("invalid ip: 129"));
    }
    // The 129th column is looked up, though no frame can fill it.
    EXPECT_EQ(can_zarn_read_raw(raw_.get(), can_zarn_idx_t{0, 128, 16, 4}, &v), G_ERR_NOT_FOUND);
    EXPECT_EQ(can_zarn_get_units_last_pack_time(raw_.get(), 0, 128), 0u);
    // Unit (3,12) was stamped from the fake clock when announced, so its time equals s_now.
    EXPECT_EQ(can_zarn_get_units_last_pack_time(raw_.get(), 3, 12), s_now.load());
}

TEST_F(UnitTable, CleanupAndDeinitFreeUnits)
{
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    announce(0, 12, mac);
    announce(15, 127, mac);
    // Cleanup frees the unit and its values. Cleaning up an absent unit or an out-of-range CAN2
    // does nothing, and a missing unit's time reads 0.
    can_zarn_unit_cleanup(raw_.get(), 0, 12);
    EXPECT_FALSE(can_zarn_unit_exists(raw_.get(), 0, 12));
    can_zarn_unit_cleanup(raw_.get(), 0, 12); // absent: nothing
    can_zarn_unit_cleanup(raw_.get(), 16, 12);
    EXPECT_EQ(can_zarn_get_units_last_pack_time(raw_.get(), 0, 12), 0u);
    // It comes back with its next status frame.
    announce(0, 12, mac);
    EXPECT_EQ(can_zarn_get_units_mid(raw_.get(), 0, 12), 0x0101);
    // deinit frees every unit. deinit(nullptr) returns without doing anything.
    can_zarn_deinit(raw_.get());
    EXPECT_FALSE(can_zarn_unit_exists(raw_.get(), 0, 12));
    EXPECT_FALSE(can_zarn_unit_exists(raw_.get(), 15, 127));
    can_zarn_deinit(nullptr);
}

// The air-quality values of status frames: at most one reported change per window.
class AirBoxWindow : public UnitTable {
protected:
    void SetUp() override
    {
        UnitTable::SetUp();
        // The previous test's window timer is released by the timer thread on its next turn.
        ASSERT_TRUE(eventually([] { return g_timer_count() == 0; }));
        // The first value stored for a row is not a change, so no window opens for it.
        ASSERT_EQ(apply(frame(0xF7, 0, 20, 0x41, {5, 1})), G_OK); // present value, no window
        ASSERT_FALSE(can_zarn_airbox_window_open());
    }
    bool change_to(uint8_t v)
    {
        bool changed = false;
        // The value is always stored; only the changed flag is held back while a window is open.
        EXPECT_EQ(apply(frame(0xF7, 0, 20, 0x41, {5, v}), &changed), G_OK);
        EXPECT_EQ(value(0, 20, 0x41, 5), v);
        return changed;
    }
    const size_t base_timers_ = 0;
};

TEST_F(AirBoxWindow, SecondChangeInsideTheWindowIsStoredSilently)
{
    GLogCapture log;
    // A 100 ms window. The first change is reported and opens the window, while the second change
    // inside it is stored without being flagged.
    can_zarn_set_airbox_window_us(100000);
    EXPECT_TRUE(change_to(2));
    EXPECT_TRUE(can_zarn_airbox_window_open());
    EXPECT_FALSE(change_to(3));
    // Other values and other frame kinds are not held back.
    bool changed = false;
    // Row 10 of type 0x41 is not an air-box row, and E7 frames are never held back, so both of
    // these changes are reported.
    ASSERT_EQ(apply(frame(0xF7, 0, 20, 0x41, {10, 1}), &changed), G_OK);
    EXPECT_TRUE(changed);
    ASSERT_EQ(apply(frame(0xE7, 0, 20, 0x41, {5, 9}), &changed), G_OK);
    EXPECT_TRUE(changed);

    // When the window expires its callback logs, its timer is freed, and the next change is
    // reported and opens a new window.
    ASSERT_TRUE(eventually([] { return !can_zarn_airbox_window_open(); }));
    EXPECT_TRUE(log.wait_for("can_zarn_get_airbox_timeout 1"));
    EXPECT_TRUE(eventually([&] { return g_timer_count() == base_timers_; }));
    EXPECT_TRUE(change_to(4)); // a new window
    EXPECT_TRUE(can_zarn_airbox_window_open());
}

TEST_F(AirBoxWindow, ReportFrequencyModeFlagsEveryChangeAndClosesTheWindowOnce)
{
    // With the default window length, the first change opens a window.
    EXPECT_TRUE(change_to(2)); // opens a 60 s window
    ASSERT_TRUE(can_zarn_airbox_window_open());
    can_zarn_set_time_report_freq(true);
    EXPECT_TRUE(can_zarn_get_time_report_freq());
    // In report-frequency mode every change is flagged. The first change in that mode also deletes
    // the open window's timer, so the window closes.
    EXPECT_TRUE(change_to(3)); // deletes the window's timer
    EXPECT_FALSE(can_zarn_airbox_window_open());
    EXPECT_TRUE(change_to(4)); // nothing left to delete
    EXPECT_TRUE(eventually([&] { return g_timer_count() == base_timers_; }));
    can_zarn_set_time_report_freq(false);
    // Once report-frequency mode is off, the next change opens a window again and the one after it
    // is held back.
    EXPECT_TRUE(change_to(5));
    EXPECT_TRUE(can_zarn_airbox_window_open());
    EXPECT_FALSE(change_to(6));
}

TEST_F(AirBoxWindow, AStaleExpiryLeavesTheOpenWindowAlone)
{
    EXPECT_TRUE(change_to(2));
    ASSERT_TRUE(can_zarn_airbox_window_open());
    // Called directly with nullptr, the timeout handler stands for an expiry of an earlier window.
    // It leaves the current window open.
    can_zarn_get_airbox_timeout(nullptr); // an expiry of an earlier window
    EXPECT_TRUE(can_zarn_airbox_window_open());
    EXPECT_FALSE(change_to(3));
    // Starting the table again closes the window and frees its timer.
    can_zarn_deinit(raw_.get());
    ASSERT_EQ(can_zarn_init(raw_.get()), G_OK);
    EXPECT_FALSE(can_zarn_airbox_window_open());
    EXPECT_FALSE(can_zarn_get_time_report_freq());
    EXPECT_TRUE(eventually([&] { return g_timer_count() == base_timers_; }));
}

TEST_F(UnitTable, AirBoxRowsAreTheListedOnes)
{
    struct {
        uint8_t type;
        uint8_t row;
        bool held;
    } cases[] = {{0x40, 6, false}, {0x40, 7, true},  {0x40, 16, true}, {0x40, 17, false},
                 {0x41, 4, false}, {0x41, 5, true},  {0x41, 9, true},  {0x41, 10, false},
                 {0x4D, 5, false}, {0x4D, 6, true},  {0x4D, 34, true}, {0x4D, 36, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << (int)c.type << " row " << std::dec << (int)c.row);
        // init closes any window left by the previous case, and the case's deinit frees the unit.
        // The first frame stores a value and the second changes it, which opens a window only on
        // an air-box row.
        can_zarn_init(raw_.get()); // closes any window
        keep_all();
        bool word = c.type == 0x4D;
        ASSERT_EQ(apply(word ? frame(0xF7, 0, 20, c.type, {c.row, 1, 0}) : frame(0xF7, 0, 20, c.type, {c.row, 1})),
                  G_OK);
        bool changed = false;
        ASSERT_EQ(apply(word ? frame(0xF7, 0, 20, c.type, {c.row, 2, 0}) : frame(0xF7, 0, 20, c.type, {c.row, 2}),
                        &changed),
                  G_OK);
        EXPECT_TRUE(changed);
        EXPECT_EQ(can_zarn_airbox_window_open(), c.held);
        can_zarn_deinit(raw_.get());
    }
}

// The table lock: frames applied on one thread while another drops and reads units. Without
// the lock this is a use-after-free that ASan reports.
TEST_F(UnitTable, ConcurrentApplyCleanupAndLookups)
{
    std::atomic<bool> stop{false};
    // The reader drops units, looks them up by MAC in both directions, and reads their value
    // arrays directly while holding the lock returned by can_zarn_lock, which lasts to the end of
    // each inner loop pass.
    std::thread reader([&] {
        uint8_t mac[6];
        while (!stop.load()) {
            for (uint8_t c1 = 12; c1 < 16; c1++) {
                can_zarn_unit_cleanup(raw_.get(), 0, c1);
                can_zarn_get_units_mac_by_can2ip_and_can1ip(raw_.get(), 0, c1, mac);
                uint8_t c2, c1b;
                can_zarn_get_units_can2ip_and_can1ip_by_mac(raw_.get(), mac, &c2, &c1b);
                auto lock = can_zarn_lock();
                const can_zarn_raw_unit_t *u = raw_->unit[0][c1];
                unsigned sum = 0;
                for (size_t i = 0; u && i < u->xys_sz; i++)
                    sum += u->xys[i].val.word;
                (void)sum;
            }
        }
    });
    for (int i = 0; i < 4000; i++) {
        // The main thread cycles through CAN1 12..15, re-announcing each unit and writing seven
        // type-17 bytes from a start row that varies with i.
        uint8_t c1 = (uint8_t)(12 + i % 4);
        const uint8_t mac[6] = {1, 2, 3, 4, 5, (uint8_t)i};
        announce(0, c1, mac);
        apply(frame(0xF7, 0, c1, 17, {(uint8_t)(i % 200), 1, 2, 3, 4, 5, 6, 7}));
    }
    stop = true;
    reader.join();
}

} // namespace
