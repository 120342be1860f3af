// Value holders, the linear buffer and the ring of holders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tool.h"

namespace {

// Counts calls to count_free within one test; SetUp zeroes it, so each test's expected totals
// start from zero.
int g_released = 0;
// Release function given to owning holders: it counts each call before freeing, so a test can tell
// a block was released exactly once and never twice.
void count_free(void *p)
{
    g_released++;
    free(p);
}

class KestrinTool : public ::testing::Test {
protected:
    void SetUp() override { g_released = 0; }
};

// Builds a holder that owns a fresh heap int with count_free as its release function; the caller
// then owns the block until it deinits or moves the holder.
arg_t owned_int(int v)
{
    int *p = static_cast<int *>(malloc(sizeof(int)));
    *p = v;
    arg_t a{};
    arg_init_ptr(&a, p, count_free);
    return a;
}

} // namespace

TEST_F(KestrinTool, HolderReleasesOnceAndMovesByCopyAndZero)
{
    arg_t a = owned_int(5);
    arg_deinit(&a);
    // The second deinit must release nothing: the first one cleared data.p and dtor, as the checks
    // below show, so the count stays at 1.
    arg_deinit(&a);
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(a.data.p, nullptr);
    EXPECT_EQ(a.dtor, nullptr);

    arg_t src = owned_int(6), dst{};
    // After the move the source is zeroed, so deinit on it frees nothing and the count stays at
    // the 1 left from the first holder; only dst's deinit raises it to 2.
    arg_move(&dst, &src);
    EXPECT_EQ(src.data.p, nullptr);
    EXPECT_EQ(src.dtor, nullptr);
    arg_deinit(&src);
    EXPECT_EQ(g_released, 0 + 1);
    EXPECT_EQ(*static_cast<int *>(dst.data.p), 6);
    arg_deinit(&dst);
    EXPECT_EQ(g_released, 2);

    // A plain value or a pointer without a release function is never freed.
    int local = 1;
    arg_t plain{};
    arg_init_ptr(&plain, &local, nullptr);
    arg_deinit(&plain);
    // A null holder is accepted by both init and deinit without effect, so the count is still 2.
    arg_init_ptr(nullptr, &local, nullptr);
    arg_deinit(nullptr);
    EXPECT_EQ(g_released, 2);
}

TEST_F(KestrinTool, LinearBufferRefusesAbsentArguments)
{
    sBuf_t b{};
    size_t len = 1;
    uint8_t byte = 0;
    // A zero capacity is refused like a null buffer.
    EXPECT_EQ(sBuf_init(&b, 0), G_ERR_INVALID_ARG);
    EXPECT_EQ(sBuf_init(nullptr, 4), G_ERR_INVALID_ARG);
    ASSERT_EQ(sBuf_init(&b, 4), G_OK);
    EXPECT_EQ(sBuf_write(&b, nullptr, 1), G_ERR_INVALID_ARG);
    EXPECT_EQ(sBuf_write(nullptr, &byte, 1), G_ERR_INVALID_ARG);
    EXPECT_EQ(sBuf_read(&b, nullptr, &len), G_ERR_INVALID_ARG);
    EXPECT_EQ(sBuf_read(&b, &byte, nullptr), G_ERR_INVALID_ARG);
    EXPECT_EQ(sBuf_rewind(nullptr), G_ERR_INVALID_ARG);
    EXPECT_EQ(sBuf_expand(nullptr, 1), G_ERR_INVALID_ARG);
    // The refused calls stored nothing, so tail is still at the start.
    EXPECT_EQ(b.tail, 0u);
    EXPECT_EQ(sBuf_deinit(&b), G_OK);
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_EQ(b.buf_len, 0u);
}

TEST_F(KestrinTool, LinearBufferGrowsByTheMissingAmountOnly)
{
    sBuf_t b{};
    ASSERT_EQ(sBuf_init(&b, 170), G_OK);
    std::vector<uint8_t> first(160), frame(17);
    for (size_t i = 0; i < first.size(); i++)
        first[i] = (uint8_t)i;
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = (uint8_t)(0xA0 + i);
    // The 160 bytes fit the 170 allocated; the next 17 need 177, 7 more than there is, and buf_len
    // grows to exactly 177 rather than some larger step.
    ASSERT_EQ(sBuf_write(&b, first.data(), first.size()), G_OK);
    EXPECT_EQ(b.buf_len, 170u);
    ASSERT_EQ(sBuf_write(&b, frame.data(), frame.size()), G_OK);
    EXPECT_EQ(b.buf_len, 177u);
    EXPECT_EQ(b.tail, 177u);
    EXPECT_EQ(memcmp(b.buf, first.data(), 160), 0);
    EXPECT_EQ(memcmp(b.buf + 160, frame.data(), 17), 0);
    // Rewinding keeps the allocation.
    sBuf_rewind(&b);
    EXPECT_EQ(b.buf_len, 177u);
    EXPECT_EQ(b.head, 0u);
    EXPECT_EQ(b.tail, 0u);
    sBuf_deinit(&b);
}

TEST_F(KestrinTool, LinearBufferReadsPartlyOrToTheEnd)
{
    struct Case {
        size_t stored, ask;
        g_err_t rc;
        size_t got, left;
    };
    // Each case gives the bytes stored and the length asked, then the expected code, bytes
    // returned and unread bytes left; a read that reaches the end returns G_ERR_TOOL_BUF_END and
    // resets head and tail to 0.
    const Case cases[] = {
        {10, 4, G_OK, 4, 6},                 // less than unread: keep the rest
        {10, 10, G_ERR_TOOL_BUF_END, 10, 0}, // exactly the unread amount: rewound
        {10, 50, G_ERR_TOOL_BUF_END, 10, 0}, // more: all there is
        {0, 5, G_ERR_TOOL_BUF_END, 0, 0},    // nothing stored
    };
    for (const Case &c : cases) {
        sBuf_t b{};
        ASSERT_EQ(sBuf_init(&b, 8), G_OK);
        std::vector<uint8_t> in(c.stored);
        for (size_t i = 0; i < in.size(); i++)
            in[i] = (uint8_t)(i + 1);
        if (c.stored) {
            ASSERT_EQ(sBuf_write(&b, in.data(), in.size()), G_OK);
        }
        // One spare byte past the asked length holds the marker 0xEE, so a write beyond the
        // returned length would show.
        std::vector<uint8_t> out(c.ask + 1, 0xEE);
        size_t len = c.ask;
        EXPECT_EQ(sBuf_read(&b, out.data(), &len), c.rc) << c.stored << "/" << c.ask;
        EXPECT_EQ(len, c.got);
        EXPECT_TRUE(std::equal(in.begin(), in.begin() + (long)c.got, out.begin()));
        EXPECT_EQ(out[c.got], 0xEE);  // nothing written past what was read
        EXPECT_EQ(b.tail - b.head, c.left);
        if (c.rc == G_ERR_TOOL_BUF_END) {
            EXPECT_EQ(b.head, 0u);
            EXPECT_EQ(b.tail, 0u);
        }
        sBuf_deinit(&b);
    }
}

TEST_F(KestrinTool, LinearBufferKeepsOrderAcrossPartialReads)
{
    sBuf_t b{};
    ASSERT_EQ(sBuf_init(&b, 4), G_OK);
    const char text[] = "abcdefgh";
    // Eight bytes go into a buffer made for four, so this write has to grow it.
    ASSERT_EQ(sBuf_write(&b, text, 8), G_OK);
    char out[8] = {};
    size_t len = 3;
    EXPECT_EQ(sBuf_read(&b, out, &len), G_OK);
    EXPECT_EQ(std::string(out, 3), "abc");
    // After reading 3 of 8, head is 3 and tail 8; appending "ij" leaves 7 unread bytes, so asking
    // for 8 returns "defghij" with length 7 and the end code.
    ASSERT_EQ(sBuf_write(&b, "ij", 2), G_OK);
    len = 8;
    EXPECT_EQ(sBuf_read(&b, out, &len), G_ERR_TOOL_BUF_END);
    EXPECT_EQ(std::string(out, len), "defghij");
    sBuf_deinit(&b);
}

TEST_F(KestrinTool, RingSizeLimits)
{
    rArg_t r{};
    EXPECT_EQ(rArg_init(&r, 0), G_ERR_INVALID_ARG);
    EXPECT_EQ(rArg_init(&r, 255), G_ERR_INVALID_ARG);  // 256 slots do not fit 8-bit indexes
    EXPECT_EQ(rArg_init(nullptr, 5), G_ERR_INVALID_ARG);
    ASSERT_EQ(rArg_init(&r, 254), G_OK);
    // max_cnt is one more than the size asked for (254 gives 255, 5 gives 6), and only 254 writes
    // succeed, so one slot always stays unused.
    EXPECT_EQ(r.max_cnt, 255u);
    for (int i = 0; i < 254; i++) {
        arg_t a{};
        a.data.i = i;
        ASSERT_EQ(rArg_write(&r, &a), G_OK) << i;
    }
    arg_t extra{};
    EXPECT_EQ(rArg_write(&r, &extra), G_ERR_TOOL_BUF_FULL);
    for (int i = 0; i < 254; i++) {
        arg_t a{};
        ASSERT_EQ(rArg_read(&r, &a), G_OK);
        EXPECT_EQ(a.data.i, i);
    }
    EXPECT_TRUE(rArg_isEmpty(&r));
    rArg_deinit(&r);
    // A null ring reports not empty rather than empty.
    EXPECT_FALSE(rArg_isEmpty(nullptr));
}

TEST_F(KestrinTool, RingOfFiveRefusesTheSixthAndKeepsOrderAcrossWraps)
{
    rArg_t r{};
    ASSERT_EQ(rArg_init(&r, 5), G_OK);
    EXPECT_EQ(r.max_cnt, 6u);
    arg_t out{};
    EXPECT_EQ(rArg_read(&r, &out), G_ERR_TOOL_BUF_EMPTY);
    int next_in = 0, next_out = 0;
    // Each round writes 5, has the sixth refused, reads 3 or 4 (alternating by round) and drains
    // the rest, so later rounds start at shifted positions in the 6 slots and must wrap past the
    // end.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 5; i++) {
            arg_t a = owned_int(next_in++);
            ASSERT_EQ(rArg_write(&r, &a), G_OK);
            EXPECT_EQ(a.data.p, nullptr);  // ownership moved into the ring
        }
        arg_t sixth = owned_int(-1);
        EXPECT_EQ(rArg_write(&r, &sixth), G_ERR_TOOL_BUF_FULL);
        ASSERT_NE(sixth.data.p, nullptr);  // still the caller's
        arg_deinit(&sixth);
        for (int i = 0; i < 3 + round % 2; i++) {
            ASSERT_EQ(rArg_read(&r, &out), G_OK);
            EXPECT_EQ(*static_cast<int *>(out.data.p), next_out++);
            arg_deinit(&out);
        }
        while (rArg_read(&r, &out) == G_OK) {
            EXPECT_EQ(*static_cast<int *>(out.data.p), next_out++);
            arg_deinit(&out);
        }
    }
    EXPECT_EQ(next_out, next_in);
    // 15 blocks went through the ring and were released after reading, plus the 3 refused sixths
    // the test released itself: 15 + 3 = 18.
    EXPECT_EQ(g_released, next_in + 3);
    rArg_deinit(&r);
}

TEST_F(KestrinTool, FlushAndDeinitReleaseEachOwnedBlockOnce)
{
    rArg_t r{};
    ASSERT_EQ(rArg_init(&r, 5), G_OK);
    for (int i = 0; i < 4; i++) {
        arg_t a = owned_int(i);
        ASSERT_EQ(rArg_write(&r, &a), G_OK);
    }
    arg_t out{};
    // out now owns block 0, so the flush below frees only the 3 still stored, and out's own deinit
    // brings the count to 4.
    ASSERT_EQ(rArg_read(&r, &out), G_OK);  // one taken out before the flush
    EXPECT_EQ(rArg_flush(&r), G_OK);
    EXPECT_EQ(g_released, 3);
    EXPECT_TRUE(rArg_isEmpty(&r));
    arg_deinit(&out);
    EXPECT_EQ(g_released, 4);

    for (int i = 0; i < 2; i++) {
        arg_t a = owned_int(i);
        ASSERT_EQ(rArg_write(&r, &a), G_OK);
    }
    // Deinit releases the 2 blocks still stored (4 + 2 = 6) and clears r_ptr and max_cnt.
    EXPECT_EQ(rArg_deinit(&r), G_OK);
    EXPECT_EQ(g_released, 6);
    EXPECT_EQ(r.r_ptr, nullptr);
    EXPECT_EQ(r.max_cnt, 0u);
    EXPECT_EQ(rArg_flush(nullptr), G_ERR_INVALID_ARG);
    EXPECT_EQ(rArg_write(nullptr, &out), G_ERR_INVALID_ARG);
    // A missing output holder is refused.
    EXPECT_EQ(rArg_read(&r, nullptr), G_ERR_INVALID_ARG);
}
