// Generic I/O object with a fake driver and protocol shaped like the CAN link: 17-byte frames,
// a read hook fed by the test, a protocol that moves queued frames into the write buffer and a
// write hook that sends one frame per step.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "gio.h"
#include "kestrin_log_capture.h"

using kestrin_test::eventually;
using kestrin_test::GLogCapture;

namespace {

// The read and write buffers in cfg are 170 bytes, which holds ten frames.
constexpr size_t FRAME = 17;
typedef std::array<uint8_t, FRAME> frame_t;

// Byte 0 is 0xAA and every other byte holds the tag, so f[1] identifies a frame in the checks.
frame_t frame_of(uint8_t tag)
{
    frame_t f{};
    f.fill(tag);
    f[0] = 0xAA;
    return f;
}

// Frames are freed on the object's thread or on the caller's, so the counter is atomic.
std::atomic<int> g_frames_freed{0};
void free_frame(void *p)
{
    g_frames_freed++;
    free(p);
}

// Heap copy of a frame with free_frame as its destructor. Handing it to a write call moves
// ownership out of the returned arg.
arg_t owned_frame(uint8_t tag)
{
    frame_t f = frame_of(tag);
    void *p = malloc(FRAME);
    memcpy(p, f.data(), FRAME);
    arg_t a{};
    arg_init_ptr(&a, p, free_frame);
    return a;
}

// The device behind the fake driver, reached through the object's arg.
struct FakeDev {
    // lk guards every field below except released, because the hooks run on the object's thread
    // while the test reads.
    std::mutex lk;
    std::deque<frame_t> incoming;  // frames the bus will deliver
    std::vector<frame_t> parsed;   // frames after_read saw
    std::vector<frame_t> written;  // frames the write hook sent
    int inits = 0, deinits = 0, reads = 0;
    bool park = false;             // read answers G_GIO_NEXT_IDLE
    bool drain = true;             // before_write empties the ring
    g_err_t write_rc = G_OK;       // forced result of the write hook when not G_OK
    // Deinit answers G_GIO_NEXT_IDLE by default; the threadless chain test relies on that to end
    // with G_OK.
    g_err_t deinit_rc = G_GIO_NEXT_IDLE;
    std::atomic<int> released{0};  // the object's arg was released

    size_t n_written()
    {
        std::lock_guard<std::mutex> g(lk);
        return written.size();
    }
    int n_reads()
    {
        std::lock_guard<std::mutex> g(lk);
        return reads;
    }
};

// cfg stores a pointer to the fixture's FakeDev in the object's arg.
FakeDev *dev_of(gio_t *gio)
{
    return static_cast<FakeDev *>(gio->arg.data.p);
}

// FakeDev is a fixture member, so its release only counts and frees nothing.
void dev_release(void *p)
{
    static_cast<FakeDev *>(p)->released++;
}

g_err_t fake_init(gio_t *gio)
{
    std::lock_guard<std::mutex> g(dev_of(gio)->lk);
    dev_of(gio)->inits++;
    // fd 42 lets a test see that init wrote into the object.
    gio->io.fd = 42;
    return G_OK;
}

g_err_t fake_deinit(gio_t *gio)
{
    std::lock_guard<std::mutex> g(dev_of(gio)->lk);
    dev_of(gio)->deinits++;
    return dev_of(gio)->deinit_rc;
}

// Each call delivers at most one frame. Parked answers IDLE, an empty queue answers G_OK to wait,
// and a delivered frame asks for after_read.
g_err_t fake_read(gio_t *gio, sBuf_t *buf)
{
    FakeDev *d = dev_of(gio);
    std::lock_guard<std::mutex> g(d->lk);
    d->reads++;
    if (d->park)
        return G_GIO_NEXT_IDLE;
    if (d->incoming.empty())
        return G_OK;  // empty wait
    frame_t f = d->incoming.front();
    d->incoming.pop_front();
    sBuf_write(buf, f.data(), FRAME);
    return G_GIO_NEXT_AFTER_READ;
}

g_err_t fake_after_read(gio_t *gio, sBuf_t *buf, rArg_t *)
{
    FakeDev *d = dev_of(gio);
    frame_t f{};
    size_t len = FRAME;
    sBuf_read(buf, f.data(), &len);
    std::lock_guard<std::mutex> g(d->lk);
    d->parsed.push_back(f);
    // Rewinding makes the next read fill the buffer from its start, so a 170-byte buffer never
    // runs out. G_GIO_NEXT_LOOP then goes back to reading.
    sBuf_rewind(buf);
    return G_GIO_NEXT_LOOP;
}

// With drain on, every queued frame moves from the ring into the write buffer. A write step is
// requested only if at least one frame moved; with drain off, frames stay in the ring.
g_err_t fake_before_write(gio_t *gio, sBuf_t *buf, rArg_t *ring)
{
    {
        std::lock_guard<std::mutex> g(dev_of(gio)->lk);
        if (!dev_of(gio)->drain)
            return G_OK;
    }
    bool moved = false;
    arg_t a{};
    while (rArg_read(ring, &a) == G_OK) {
        sBuf_write(buf, a.data.p, FRAME);
        // The bytes now live in buf, so the ring's copy is released here, which counts one freed
        // frame.
        arg_deinit(&a);
        moved = true;
    }
    return moved ? G_GIO_NEXT_WRITE : G_OK;
}

g_err_t fake_write(gio_t *gio, sBuf_t *buf)
{
    FakeDev *d = dev_of(gio);
    std::lock_guard<std::mutex> g(d->lk);
    // A forced code is returned before anything is taken from the buffer, so nothing is recorded
    // as written.
    if (d->write_rc != G_OK)
        return d->write_rc;
    if (buf->tail == buf->head)
        return G_OK;
    frame_t f{};
    size_t len = FRAME;
    g_err_t rc = sBuf_read(buf, f.data(), &len);
    d->written.push_back(f);
    // Sends one frame per call and asks for another write step until sBuf_read reports the end of
    // the buffer.
    return rc == G_ERR_TOOL_BUF_END ? G_OK : G_GIO_NEXT_WRITE;
}

class KestrinGio : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_frames_freed = 0;
        ev_base_ = fsm_ev_live_count();
    }
    void TearDown() override
    {
        if (gio_) {
            EXPECT_EQ(gio_destroy(&gio_), G_OK);
        }
        // Objects take machines from the fsm pool, so every slot must be free after destroy.
        EXPECT_EQ(fsm_all_set_get(), 0u);
        EXPECT_EQ(fsm_ev_live_count(), ev_base_);
    }
    // The loop starts with a read event, and its arg points at dev_ with dev_release, so released
    // counts how often the object let go of it.
    gio_cfg_t cfg(bool threadless = false, size_t ring = 5)
    {
        gio_cfg_t c{};
        c.init = fake_init;
        c.read = fake_read;
        c.after_read = fake_after_read;
        c.before_write = fake_before_write;
        c.write = fake_write;
        c.deinit = fake_deinit;
        c.read_buf_size = 170;
        c.data_ring_size = ring;
        c.write_buf_size = 170;
        c.loop_ev = GIO_EV_READ;
        c.loop_invl = 5;
        c.threadless = threadless;
        arg_init_ptr(&c.arg, &dev_, dev_release);
        return c;
    }
    void start(bool threadless = false, size_t ring = 5)
    {
        gio_cfg_t c = cfg(threadless, ring);
        ASSERT_EQ(gio_create(&gio_, &c), G_OK);
        // gio_create cleared the caller's arg because it took ownership of it.
        EXPECT_EQ(c.arg.data.p, nullptr);  // moved into the object
    }

    FakeDev dev_;
    gio_p_t gio_ = nullptr;
    size_t ev_base_ = 0;
};

} // namespace

TEST_F(KestrinGio, InitRunsOnceThenTheLoopReadsAndParsesInOrder)
{
    start();
    // Init runs on the object's thread, so the test waits for it before feeding frames.
    ASSERT_TRUE(eventually([this] {
        std::lock_guard<std::mutex> g(dev_.lk);
        return dev_.inits == 1;
    }));
    {
        std::lock_guard<std::mutex> g(dev_.lk);
        for (uint8_t t = 1; t <= 4; t++)
            dev_.incoming.push_back(frame_of(t));
    }
    ASSERT_TRUE(eventually([this] {
        std::lock_guard<std::mutex> g(dev_.lk);
        return dev_.parsed.size() == 4;
    }));
    std::lock_guard<std::mutex> g(dev_.lk);
    for (uint8_t t = 1; t <= 4; t++)
        EXPECT_EQ(dev_.parsed[t - 1], frame_of(t));
    EXPECT_EQ(dev_.inits, 1);
    EXPECT_EQ(gio_->io.fd, 42);
}

TEST_F(KestrinGio, BackToBackWritesAreEachWrittenOnceInOrder)
{
    start();
    for (uint8_t t = 1; t <= 2; t++) {
        arg_t a = owned_frame(t);
        ASSERT_EQ(gio_write_to_write_buf_noblock(gio_, &a), G_OK);
        EXPECT_EQ(a.data.p, nullptr);
    }
    // Freed frames show that before_write has emptied the ring as well.
    ASSERT_TRUE(eventually([this] { return dev_.n_written() == 2 && g_frames_freed == 2; }));
    // The extra wait would expose a frame written twice as a third entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> g(dev_.lk);
    ASSERT_EQ(dev_.written.size(), 2u);
    EXPECT_EQ(dev_.written[0], frame_of(1));
    EXPECT_EQ(dev_.written[1], frame_of(2));
}

TEST_F(KestrinGio, ManyWritesFromSeveralThreadsAllArriveOnce)
{
    start();
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; w++) {
        writers.emplace_back([this, w] {
            for (int i = 0; i < 10; i++) {
                arg_t a = owned_frame((uint8_t)(w * 10 + i + 1));
                // Odd i waits for the write, even i only queues it.
                if (i % 2)
                    EXPECT_EQ(gio_write_to_write_buf(gio_, &a), G_OK);
                else
                    EXPECT_EQ(gio_write_to_write_buf_noblock(gio_, &a), G_OK);
            }
        });
    }
    for (auto &w : writers)
        w.join();
    ASSERT_TRUE(eventually([this] { return dev_.n_written() == 30; }));
    std::lock_guard<std::mutex> g(dev_.lk);
    // Indexed by tag 1..30; each tag must be seen exactly once.
    std::vector<int> seen(31, 0);
    for (auto &f : dev_.written)
        seen[f[1]]++;
    for (int t = 1; t <= 30; t++)
        EXPECT_EQ(seen[t], 1) << t;
    // Each writer's frames keep their order.
    for (int w = 0; w < 3; w++) {
        int last = 0;
        for (auto &f : dev_.written) {
            // (tag - 1) / 10 gives the writer: tags 11..20 belong to writer 1.
            if ((f[1] - 1) / 10 != w)
                continue;
            EXPECT_GT(f[1], last);
            last = f[1];
        }
    }
}

TEST_F(KestrinGio, WaitingWriteReturnsAfterItsFrameWasWritten)
{
    start();
    arg_t a = owned_frame(9);
    ASSERT_EQ(gio_write_to_write_buf(gio_, &a), G_OK);
    EXPECT_EQ(a.data.p, nullptr);
    // A waiting write returns only after its frame was written and freed, so no polling is needed.
    EXPECT_EQ(dev_.n_written(), 1u);
    EXPECT_EQ(g_frames_freed.load(), 1);
}

TEST_F(KestrinGio, WaitingWriteReportsItsLastStepResult)
{
    GLogCapture cap;
    start();
    {
        std::lock_guard<std::mutex> g(dev_.lk);
        dev_.write_rc = G_FAIL;
    }
    arg_t a = owned_frame(3);
    // The forced G_FAIL from the write hook is returned to the waiting caller and also logged.
    EXPECT_EQ(gio_write_to_write_buf(gio_, &a), G_FAIL);
    EXPECT_TRUE(cap.contains("[0xffffffff]G_FAIL"));
}

TEST_F(KestrinGio, FullRingRefusesTheRequestFreesItsFrameAndTheLoopGoesOn)
{
    GLogCapture cap;
    // A one-entry ring with drain off: the first frame fills it for good.
    start(false, 1);
    {
        std::lock_guard<std::mutex> g(dev_.lk);
        dev_.drain = false;  // the protocol leaves the frame in the ring
    }
    arg_t first = owned_frame(1);
    ASSERT_EQ(gio_write_to_write_buf(gio_, &first), G_OK);
    arg_t second = owned_frame(2);
    // The refused waiting write has already taken the frame and frees it; that is the first count.
    EXPECT_EQ(gio_write_to_write_buf(gio_, &second), G_FAIL);
    EXPECT_EQ(g_frames_freed.load(), 1);
    arg_t third = owned_frame(3);
    // The non-waiting call succeeds, but the request is refused later on the object's thread. Its
    // frame is freed and the full buffer is logged.
    EXPECT_EQ(gio_write_to_write_buf_noblock(gio_, &third), G_OK);
    ASSERT_TRUE(eventually([] { return g_frames_freed.load() == 2; }));
    EXPECT_TRUE(cap.contains("[0x3003]G_ERR_TOOL_BUF_FULL")) << cap.text();
    int reads = dev_.n_reads();
    // Reads go on after the refusal, while nothing is ever written.
    EXPECT_TRUE(eventually([&] { return dev_.n_reads() > reads + 2; }));
    EXPECT_EQ(dev_.n_written(), 0u);
}

TEST_F(KestrinGio, IdleParksTheLoopWhileWritesAreStillServed)
{
    start();
    {
        std::lock_guard<std::mutex> g(dev_.lk);
        dev_.park = true;
    }
    ASSERT_TRUE(eventually([this] {
        std::lock_guard<std::mutex> g(dev_.lk);
        return dev_.reads > 0;
    }));
    // 30 ms lets a read that was already running finish before the baseline is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int reads = dev_.n_reads();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(dev_.n_reads(), reads);  // parked: no more reads
    arg_t a = owned_frame(5);
    EXPECT_EQ(gio_write_to_write_buf(gio_, &a), G_OK);
    EXPECT_EQ(dev_.n_written(), 1u);
}

TEST_F(KestrinGio, DeinitStepIsLoggedRewindsAndFlushes)
{
    GLogCapture cap;
    start(false, 5);
    {
        std::lock_guard<std::mutex> g(dev_.lk);
        dev_.drain = false;
    }
    arg_t a = owned_frame(1);
    ASSERT_EQ(gio_write_to_write_buf(gio_, &a), G_OK);  // stays in the ring
    {
        std::lock_guard<std::mutex> g(dev_.lk);
        dev_.write_rc = G_GIO_NEXT_DEINIT;
        dev_.drain = true;
    }
    arg_t b = owned_frame(2);
    // before_write moves both frames into the write buffer; write asks for deinit.
    EXPECT_EQ(gio_write_to_write_buf(gio_, &b), G_GIO_NEXT_DEINIT);
    EXPECT_TRUE(cap.contains("[0x4007]UNKNOWN ERROR")) << cap.text();
    // Both ring entries were released by before_write. The write hook returned its forced code
    // before sending anything.
    EXPECT_EQ(g_frames_freed.load(), 2);
    EXPECT_EQ(dev_.n_written(), 0u);
}

TEST_F(KestrinGio, DestroyRunsDeinitAndReleasesEverything)
{
    start();
    arg_t a = owned_frame(1);
    ASSERT_EQ(gio_write_to_write_buf(gio_, &a), G_OK);
    // Destroy runs deinit once and releases the arg once, even with a frame just written.
    ASSERT_EQ(gio_destroy(&gio_), G_OK);
    EXPECT_EQ(gio_, nullptr);
    std::lock_guard<std::mutex> g(dev_.lk);
    EXPECT_EQ(dev_.deinits, 1);
    EXPECT_EQ(dev_.released.load(), 1);
}

TEST_F(KestrinGio, ThreadlessWritesRunTheChainOnTheCaller)
{
    // Threadless: init runs inside gio_create on the caller, so its count is already 1.
    start(true);
    {
        std::lock_guard<std::mutex> g(dev_.lk);
        EXPECT_EQ(dev_.inits, 1);
    }
    // No machine backs a threadless object, and no read loop runs, so reads stay 0.
    EXPECT_EQ(gio_->fsm, nullptr);
    for (uint8_t t = 1; t <= 3; t++) {
        arg_t a = owned_frame(t);
        EXPECT_EQ(gio_write_to_write_buf(gio_, &a), G_OK);
        EXPECT_EQ(a.data.p, nullptr);
    }
    // A null value is refused.
    EXPECT_EQ(gio_write_to_write_buf_noblock(gio_, nullptr), G_ERR_INVALID_ARG);
    std::lock_guard<std::mutex> g(dev_.lk);
    ASSERT_EQ(dev_.written.size(), 3u);
    for (uint8_t t = 1; t <= 3; t++)
        EXPECT_EQ(dev_.written[t - 1], frame_of(t));
    EXPECT_EQ(dev_.reads, 0);
}

TEST_F(KestrinGio, ThreadlessFullRingLeavesTheValueWithTheCaller)
{
    GLogCapture cap;
    start(true, 1);
    {
        std::lock_guard<std::mutex> g(dev_.lk);
        dev_.drain = false;
    }
    arg_t a = owned_frame(1);
    EXPECT_EQ(gio_write_to_write_buf(gio_, &a), G_OK);
    arg_t b = owned_frame(2);
    EXPECT_EQ(gio_write_to_write_buf(gio_, &b), G_FAIL);
    // On refusal the value stays with the caller, who must release it. The first frame stays in
    // the ring.
    ASSERT_NE(b.data.p, nullptr);
    arg_deinit(&b);
    EXPECT_EQ(g_frames_freed.load(), 1);
}

TEST_F(KestrinGio, ThreadlessChainEndsOnACodeThatIsNoStep)
{
    struct Case {
        g_err_t write_rc;
        g_err_t want;
    };
    // A code that is no step ends the chain and is returned, as with TIMEOUT, which is also
    // logged. IDLE ends with G_OK and LOOP is returned unchanged.
    const Case cases[] = {
        {G_ERR_TIMEOUT, G_ERR_TIMEOUT},
        {G_GIO_NEXT_IDLE, G_OK},
        {G_GIO_NEXT_LOOP, G_GIO_NEXT_LOOP},
        {G_GIO_NEXT_DEINIT, G_OK},  // deinit answers G_GIO_NEXT_IDLE, which ends with G_OK
    };
    GLogCapture cap;
    start(true);
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> g(dev_.lk);
            dev_.write_rc = c.write_rc;
        }
        arg_t a = owned_frame(1);
        EXPECT_EQ(gio_write_to_write_buf(gio_, &a), c.want) << std::hex << c.write_rc;
    }
    EXPECT_TRUE(cap.contains("[0x107]G_ERR_TIMEOUT"));
}

TEST_F(KestrinGio, ThreadlessChainWithoutHookFails)
{
    gio_cfg_t c = cfg(true);
    c.before_write = nullptr;
    ASSERT_EQ(gio_create(&gio_, &c), G_OK);
    arg_t a = owned_frame(1);
    // Without a before_write hook the chain cannot run and the write fails.
    EXPECT_EQ(gio_write_to_write_buf(gio_, &a), G_FAIL);
}

TEST_F(KestrinGio, CreationRefusesBadConfigurationAndLosesNothing)
{
    GLogCapture cap;
    EXPECT_EQ(gio_create(nullptr, nullptr), G_ERR_INVALID_ARG);
    gio_cfg_t c = cfg();
    EXPECT_EQ(gio_create(&gio_, nullptr), G_ERR_INVALID_ARG);
    // A zero-sized ring is refused after the arg was moved in.
    c.data_ring_size = 0;
    EXPECT_EQ(gio_create(&gio_, &c), G_ERR_INVALID_ARG);
    EXPECT_EQ(gio_, nullptr);
    EXPECT_EQ(dev_.released.load(), 1);  // the arg moved in and was released with the object
}

TEST_F(KestrinGio, ObjectsTakeMachinesFromThePool)
{
    GLogCapture cap;
    std::vector<gio_p_t> all;
    for (;;) {
        gio_cfg_t c = cfg();
        // A null destructor keeps dev_.released unchanged across all these objects.
        arg_init_ptr(&c.arg, &dev_, nullptr);
        gio_p_t g = nullptr;
        g_err_t rc = gio_create(&g, &c);
        if (rc != G_OK) {
            EXPECT_EQ(rc, G_ERR_FSM_OUT_OF_NUM);
            break;
        }
        all.push_back(g);
        ASSERT_LE(all.size(), 32u);
    }
    // Exactly 32 objects fit, one machine each, before creation fails with G_ERR_FSM_OUT_OF_NUM.
    EXPECT_EQ(all.size(), 32u);
    for (gio_p_t &g : all)
        EXPECT_EQ(gio_destroy(&g), G_OK);
}
