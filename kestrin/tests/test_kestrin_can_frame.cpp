// Conversion between the Linux CAN frame and the maker's 17-byte unit frame, both ways, and the
// CAN2 flag that a received frame leaves for the next sent one.
#include "test_kestrin_can_util.h"

#include <cstring>

using namespace can_test;

namespace {

// The unit frame's checksum is the XOR of bytes 0 to 14, everything before xor_check and eof.
uint8_t xor15(const uart_can_zarn_frm_t &f)
{
    const auto *b = reinterpret_cast<const uint8_t *>(&f);
    uint8_t x = 0;
    for (int i = 0; i < 15; i++)
        x ^= b[i];
    return x;
}

struct RxCase {
    const char *name;
    uint32_t id;
    std::vector<uint8_t> data;
    uint8_t flag, fun, can2, can1, type;
    bool can2_flg;
};

} // namespace

class CanFrame : public LinkFixture {};

TEST_F(CanFrame, ReceivedIdentifierFillsTheUnitFrame)
{
    // A CAN2 field of 127 means no CAN2 address and leaves the flag false; the RTR bit turns flag
    // 0x8 into 0xC; the standard 0x7FF puts its low 7 bits into data type 127 and its next 4 bits
    // into CAN1 15.
    const RxCase cases[] = {
        {"status, no CAN2", can_id_of(0xF7, 127, 12, 16), {4, 1, 1, 0, 0xa0, 0xb1, 0xc2, 0xd3},
         0x8, 0xF7, 0, 12, 16, false},
        {"status, CAN2 5", can_id_of(0xF7, 5, 112, 19), {0, 1}, 0x8, 0xF7, 5, 112, 19, true},
        {"control, all fields full", can_id_of(0xE5, 126, 127, 127), {0, 1, 2}, 0x8, 0xE5, 126, 127,
         127, true},
        {"remote frame bit", can_id_of(0xE7, 3, 8, 17) | CAN_RTR_FLAG, {0, 26}, 0xC, 0xE7, 3, 8, 17,
         true},
        {"standard identifier", 0x7FF, {}, 0x0, 0x00, 0, 15, 127, true},
    };
    for (const RxCase &c : cases) {
        SCOPED_TRACE(c.name);
        can_frame raw = raw_frame(c.id, c.data);
        uart_can_zarn_frm_t z;
        // Filling with 0x5A exposes any byte the conversion leaves unset.
        memset(&z, 0x5A, sizeof z);
        ASSERT_EQ(can_raw2zarn(&raw, &z), 0);
        EXPECT_EQ(z.preamble[0], 0xAA);
        EXPECT_EQ(z.preamble[1], 0xAA);
        EXPECT_EQ(z.dat_len, c.data.size());
        EXPECT_EQ(z.flag, c.flag);
        EXPECT_EQ(z.fun_code, c.fun);
        EXPECT_EQ(z.can2_ip, c.can2);
        EXPECT_EQ(z.can1_ip, c.can1);
        EXPECT_EQ(z.data_type, c.type);
        for (size_t i = 0; i < 8; i++)
            EXPECT_EQ(z.dat[i], i < c.data.size() ? c.data[i] : 0) << "byte " << i;
        EXPECT_EQ(z.xor_check, xor15(z));
        EXPECT_EQ(z.eof, 0xFF);
        // Each received frame resets the CAN2 flag that the next sent frame uses.
        EXPECT_EQ(can_get_CAN2_FLG(), c.can2_flg);
    }
}

TEST_F(CanFrame, ShortFrameLeavesTheRestZeroAndCoveredByTheChecksum)
{
    can_frame raw = raw_frame(can_id_of(0xF7, 1, 20, 17), {9, 8, 7});
    memset(raw.data + 3, 0xEE, 5); // stale bytes past the length never reach the unit frame
    uart_can_zarn_frm_t z;
    can_raw2zarn(&raw, &z);
    const auto *b = reinterpret_cast<const uint8_t *>(&z);
    // Bytes 10 to 14 are dat[3] to dat[7], since dat starts at offset 7; the bytes past the length
    // must be zero, not the stale 0xEE.
    for (int i = 10; i <= 14; i++)
        EXPECT_EQ(b[i], 0) << "byte " << i;
    EXPECT_EQ(z.xor_check, xor15(z));
}

TEST_F(CanFrame, SentUnitFrameBuildsTheIdentifier)
{
    struct TxCase {
        uart_can_zarn_frm_t frm;
        uint32_t id;
    } cases[] = {
        {unit_frame(0xE5, 2, 12, 17, {0, 1, 27}), can_id_of(0xE5, 2, 12, 17)},
        {unit_frame(0xE7, 15, 127, 127, {0, 1}), can_id_of(0xE7, 15, 127, 127)},
        {unit_frame(0xF7, 0, 8, 16, {4, 1, 1, 0, 1, 2, 3, 4}), can_id_of(0xF7, 0, 8, 16)},
    };
    for (const TxCase &c : cases) {
        can_frame raw;
        // The 0x5A fill makes the conversion visibly zero the data bytes past dat_len.
        memset(&raw, 0x5A, sizeof raw);
        ASSERT_EQ(can_zarn2raw(&c.frm, &raw), 0);
        EXPECT_EQ(raw.can_id, c.id);
        EXPECT_EQ(raw.can_dlc, c.frm.dat_len);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(raw.data[i], i < c.frm.dat_len ? c.frm.dat[i] : 0);
        // And back: the same fields.
        uart_can_zarn_frm_t back;
        can_raw2zarn(&raw, &back);
        EXPECT_EQ(back.fun_code, c.frm.fun_code);
        EXPECT_EQ(back.can2_ip, c.frm.can2_ip);
        EXPECT_EQ(back.can1_ip, c.frm.can1_ip);
        EXPECT_EQ(back.data_type, c.frm.data_type);
        EXPECT_EQ(0, memcmp(back.dat, c.frm.dat, 8));
    }
}

// After a frame without CAN2 address, address 0 goes out as 127 and every other address keeps
// to its 7 bits (adding 127 would carry into the function code).
TEST_F(CanFrame, Can2FlagOnlyTurnsZeroInto127)
{
    struct FlagCase {
        uint8_t last_rx_can2; // field value of the last frame read
        uint8_t tx_can2;
        uint32_t tx_field;
    } cases[] = {
        {127, 0, 127}, {127, 5, 5},  {127, 15, 15}, {127, 200, 200 & 0x7F},
        {3, 0, 0},     {3, 5, 5},    {0, 0, 0},
    };
    for (const FlagCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "rx " << int(c.last_rx_can2) << " tx " << int(c.tx_can2));
        can_frame rx = raw_frame(can_id_of(0xF7, c.last_rx_can2, 12, 16), {4, 1});
        uart_can_zarn_frm_t z;
        can_raw2zarn(&rx, &z);
        EXPECT_EQ(can_get_CAN2_FLG(), c.last_rx_can2 != 127);
        uart_can_zarn_frm_t tx = unit_frame(0xE5, c.tx_can2, 12, 17, {0, 1, 25});
        can_frame raw;
        can_zarn2raw(&tx, &raw);
        // Bits 14 to 20 hold the CAN2 field and bits 21 to 28 the function code, so a carry out of
        // the CAN2 field would show in the function code.
        EXPECT_EQ((raw.can_id >> 14) & 0x7F, c.tx_field);
        EXPECT_EQ((raw.can_id >> 21) & 0xFF, 0xE5u) << "function code untouched";
        EXPECT_EQ(raw.can_id & CAN_EFF_FLAG, CAN_EFF_FLAG);
    }
}
