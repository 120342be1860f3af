// Request records on the request queue: what travels, in what order, the bound of the queue,
// and the growth of the engine's response buffer.
#include "core/zarn_request.h"

#include "zarn_log.h"
#include "zarn_testkit.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

// Shares one TempRoot across every test of the suite, and empties the request queue before and
// after each test, so a record left behind by one test can never be received by the next.
class RequestQueue : public ::testing::Test {
protected:
    // The root is made once, before the first test of the suite, and deleted in TearDownTestSuite;
    // setting the pointer to null afterwards keeps a stale pointer from being reused.
    static void SetUpTestSuite() { root_ = new TempRoot(); }
    static void TearDownTestSuite()
    {
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override
    {
        // Each test runs at debug level so that debug lines reach LogCapture; TearDown puts the
        // level back to INFO.
        zarn_log_level_set(ZARN_LOG_DEBUG);
        ASSERT_NE(zarn_request_queue_create(), -1);
        // The queue outlives a single test, because it is created once and its handle stays set.
        // Draining right after the create call makes sure earlier records are not read as this
        // test's own.
        drain();
    }
    void TearDown() override
    {
        drain();
        zarn_log_level_set(ZARN_LOG_INFO);
    }
    // A timeout of 0 polls the queue without waiting. The loop keeps receiving while a record is
    // waiting (return 0) and stops at the first poll that finds the queue empty (-1, as the
    // full-queue test shows).
    static void drain()
    {
        request_type_t r;
        while (zarn_request_queue_recv_for(&r, 0) == 0) {
        }
    }
    static TempRoot *root_;
};
TempRoot *RequestQueue::root_ = nullptr;

// Builds an IPv4 socket record for the cases. The topic comes from the fd, so fd 7 gives "topic/7"
// and each case carries a topic of its own for the receive side to compare.
dev_socket_t make_sock(int fd, const char *ip, uint16_t port, connect_type_t type, uint64_t link_id)
{
    dev_socket_t s;
    s.fd = fd;
    s.ip_addr.sin_family = AF_INET;
    s.ip_addr.sin_port = htons(port);
    inet_pton(AF_INET, ip, &s.ip_addr.sin_addr);
    s.type = type;
    snprintf(s.topic, sizeof s.topic, "topic/%d", fd);
    s.link_id = link_id;
    return s;
}

// Declared first: the queue does not exist until the engine creates it.
TEST(RequestQueueBeforeCreate, SendAndReceiveFail)
{
    // Once any RequestQueue test has created the queue, its handle stays set, so this check is
    // only meaningful when the test runs first; in any other order it is skipped.
    if (zarn_request_queue_handle() != -1)
        GTEST_SKIP() << "the queue was created by an earlier test";
    LogCapture log;
    request_type_t r;
    r.data = "x";
    // With no queue, a send fails at once with -1 and logs the failure line; a receive with a 10
    // ms timeout also gives -1.
    EXPECT_EQ(zarn_request_queue_send(&r), -1);
    EXPECT_TRUE(log.contains("request_read_queue send is failed! ret = -1"));
    EXPECT_EQ(zarn_request_queue_recv_for(&r, 10), -1);
}

TEST_F(RequestQueue, RecordsArriveInOrderWithWhatTravels)
{
    auto dev = std::make_shared<zarn_subdev_list_t>();
    strcpy(dev->mac, "a1b2c3d4e5f6");

    struct Case {
        data_type_t type;
        std::string data;
        dev_socket_t sock;
        request_ctx_t ctx;
    };
    // The three cases cover the three context kinds (empty, a shared device record, a device id
    // string) over UDP, TCP and MQTT sockets, sent in this order and expected back in the same
    // order.
    const Case cases[] = {
        {DATA_TYPE_NEED_PARSE, "{\"t\":\"hb\"}", make_sock(7, "192.0.2.20", 40001, SOCKET_CONNECT_TYPE_UDP, 0), {}},
        {DATA_TYPE_NEED_PARSE, "{\"t\":\"pack\"}", make_sock(9, "192.0.2.21", 50000, SOCKET_CONNECT_TYPE_TCP, 42), dev},
        {DATA_TYPE_ONLY_SEND, "syncDev", make_sock(-1, "0.0.0.0", 0, SOCKET_CONNECT_TYPE_MQTT, 0),
         std::string("a1b2c3d4e5f6")},
    };
    LogCapture log;
    for (const Case &c : cases) {
        request_type_t r;
        // These envelope fields are given values that differ from what the receiver presets, so
        // the checks after receiving can show that they were not carried.
        r.key_type = AES_KEY_TYPE_DEFAULT;
        r.msgId = 77;
        strcpy(r.cid, "sender");
        strcpy(r.tcid, "target");
        r.data_type = c.type;
        r.data = c.data;
        r.sockinfo = c.sock;
        r.ctx = c.ctx;
        ASSERT_EQ(zarn_request_queue_send(&r), 0);
        // The send takes a pointer, yet the sender's own data string must be left intact.
        EXPECT_EQ(r.data, c.data) << "the sender keeps its record";
    }
    EXPECT_TRUE(log.contains("request_read_queue send is succcess!"));

    for (const Case &c : cases) {
        request_type_t got;
        // Preset to NONE so that a received AES_KEY_TYPE_DEFAULT would show the key type had
        // travelled.
        got.key_type = AES_KEY_TYPE_NONE;
        ASSERT_EQ(zarn_request_queue_recv(&got), 0);
        EXPECT_EQ(got.data, c.data);
        EXPECT_EQ(got.data_type, c.type);
        EXPECT_EQ(got.sockinfo.fd, c.sock.fd);
        EXPECT_EQ(got.sockinfo.type, c.sock.type);
        EXPECT_EQ(got.sockinfo.link_id, c.sock.link_id);
        EXPECT_EQ(got.sockinfo.ip_addr.sin_addr.s_addr, c.sock.ip_addr.sin_addr.s_addr);
        EXPECT_EQ(got.sockinfo.ip_addr.sin_port, c.sock.ip_addr.sin_port);
        EXPECT_STREQ(got.sockinfo.topic, c.sock.topic);
        // Only which kind of context arrived is compared here; that a device record comes back as
        // the same object is checked in ContextsComeBackAsTheyWent.
        EXPECT_EQ(got.ctx.index(), c.ctx.index());
        // Fields the engine fills from the envelope do not travel.
        EXPECT_EQ(got.key_type, AES_KEY_TYPE_NONE);
        EXPECT_EQ(got.msgId, 0u);
        EXPECT_STREQ(got.cid, "");
        EXPECT_STREQ(got.tcid, "");
    }
    // 10 is the length of {"t":"hb"}, the first record's data: ten characters, braces and quotes
    // included.
    EXPECT_TRUE(log.contains("zarn_request_msg.size = 10, ->{\"t\":\"hb\"}"));
}

TEST_F(RequestQueue, ContextsComeBackAsTheyWent)
{
    auto dev = std::make_shared<zarn_subdev_list_t>();
    request_type_t r;
    r.ctx = dev;
    ASSERT_EQ(zarn_request_queue_send(&r), 0);
    r.ctx = std::string("devid0001");
    ASSERT_EQ(zarn_request_queue_send(&r), 0);

    request_type_t got;
    ASSERT_EQ(zarn_request_queue_recv(&got), 0);
    ASSERT_TRUE(std::holds_alternative<zarn_subdev_ref>(got.ctx));
    // Pointer equality shows that the shared reference itself travelled, so the receiver works on
    // the very record the sender holds.
    EXPECT_EQ(std::get<zarn_subdev_ref>(got.ctx).get(), dev.get()) << "the same record, not a copy";
    ASSERT_EQ(zarn_request_queue_recv(&got), 0);
    ASSERT_TRUE(std::holds_alternative<std::string>(got.ctx));
    EXPECT_EQ(std::get<std::string>(got.ctx), "devid0001");
}

TEST_F(RequestQueue, EmptyDataAndZeroByte)
{
    request_type_t r;
    r.data_type = DATA_TYPE_NEED_PARSE;
    ASSERT_EQ(zarn_request_queue_send(&r), 0);
    // Twelve bytes with a zero byte after the seven-character object. Only those seven characters
    // come back, because the data is cut at the first zero byte.
    r.data = std::string("{\"a\":1}\0tail", 12);
    ASSERT_EQ(zarn_request_queue_send(&r), 0);

    request_type_t got;
    // The preset "previous" must be overwritten, so an empty record gives an empty string and not
    // stale text.
    got.data = "previous";
    ASSERT_EQ(zarn_request_queue_recv(&got), 0);
    EXPECT_EQ(got.data, "");
    ASSERT_EQ(zarn_request_queue_recv(&got), 0);
    EXPECT_EQ(got.data, "{\"a\":1}") << "the data travels as text";
}

TEST_F(RequestQueue, FullQueueRefusesAtOnceAndKeepsOrder)
{
    request_type_t r;
    r.data_type = DATA_TYPE_NEED_PARSE;
    // Raised to WARN so that the 1280 sends below do not each write debug lines.
    zarn_log_level_set(ZARN_LOG_WARN);
    // 1280 is the bound this test expects: every one of these sends succeeds and the 1281st is
    // refused.
    for (int i = 0; i < 1280; ++i) {
        r.data = std::to_string(i);
        r.sockinfo.fd = i;
        ASSERT_EQ(zarn_request_queue_send(&r), 0) << i;
    }
    LogCapture log;
    r.data = "one too many";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zarn_request_queue_send(&r), -1);
    // The 2 s bound only separates "refused at once" from a send that would wait for space.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a full queue must not block the sender";
    EXPECT_TRUE(log.contains("request_read_queue send is failed! ret = -1"));

    for (int i = 0; i < 1280; ++i) {
        request_type_t got;
        // Each of the 1280 records comes back in send order, with its fd matching its text. This
        // shows the refused send neither replaced nor pushed out any queued record.
        ASSERT_EQ(zarn_request_queue_recv_for(&got, 1000), 0) << i;
        ASSERT_EQ(got.data, std::to_string(i));
        ASSERT_EQ(got.sockinfo.fd, i);
    }
    request_type_t none;
    // Once the 1280 records are read, the queue is empty and a 50 ms wait ends in -1.
    EXPECT_EQ(zarn_request_queue_recv_for(&none, 50), -1);
}

TEST_F(RequestQueue, ReceiveWaitsForTheNextRecord)
{
    // The sender sleeps 100 ms so that the receive below starts on an empty queue; the receive,
    // which has no timeout, must block until "late" arrives. The join comes after the checks so
    // the thread is always finished before the test ends.
    std::thread sender([] {
        std::this_thread::sleep_for(100ms);
        request_type_t r;
        r.data = "late";
        zarn_request_queue_send(&r);
    });
    request_type_t got;
    EXPECT_EQ(zarn_request_queue_recv(&got), 0);
    EXPECT_EQ(got.data, "late");
    sender.join();
}

// A fresh request_data_t already owns both buffers at REQUEST_BUFFER_SIZE, zeroed from the first
// byte to the last.
TEST(RequestData, BuffersStartZeroedAtTheirSize)
{
    request_data_t d;
    ASSERT_NE(d.req_data, nullptr);
    ASSERT_NE(d.rsp_data, nullptr);
    EXPECT_EQ(d.req_bufSize, size_t{REQUEST_BUFFER_SIZE});
    EXPECT_EQ(d.rsp_bufSize, size_t{REQUEST_BUFFER_SIZE});
    EXPECT_EQ(d.req_data[0], '\0');
    EXPECT_EQ(d.rsp_data[REQUEST_BUFFER_SIZE - 1], '\0');
}

TEST(RequestData, BufferExpand)
{
    struct Case {
        size_t needed;
        size_t capacity_after;
        bool logs;
    };
    // A need below REQUEST_BUFFER_SIZE leaves the buffer alone. A need equal to the size or larger
    // grows it to the need plus 1024: REQUEST_BUFFER_SIZE becomes REQUEST_BUFFER_SIZE + 1024, and
    // 50000 becomes 51024.
    const Case cases[] = {
        {0, REQUEST_BUFFER_SIZE, false},
        {REQUEST_BUFFER_SIZE - 1, REQUEST_BUFFER_SIZE, false},
        {REQUEST_BUFFER_SIZE, REQUEST_BUFFER_SIZE + 1024, true},
        {50000, 51024, true},
    };
    zarn_log_level_set(ZARN_LOG_INFO);
    for (const Case &c : cases) {
        request_data_t d;
        strcpy(d.rsp_data, "{\"t\":\"connect\"}");
        // A marker placed past the first zero byte shows that growing copies the whole old buffer,
        // not just the text up to its end.
        d.rsp_data[REQUEST_BUFFER_SIZE - 2] = 'z';
        char *before = d.rsp_data;
        LogCapture log;
        EXPECT_EQ(request_buffer_expand(&d, c.needed), 0) << c.needed;
        EXPECT_EQ(d.rsp_bufSize, c.capacity_after) << c.needed;
        EXPECT_STREQ(d.rsp_data, "{\"t\":\"connect\"}") << c.needed;
        EXPECT_EQ(d.rsp_data[REQUEST_BUFFER_SIZE - 2], 'z') << "the whole old content is kept";
        if (c.logs) {
            EXPECT_TRUE(log.contains("connect packet is too big, lenth -> " + std::to_string(c.needed)));
            EXPECT_TRUE(log.contains("expand buffer  size to " + std::to_string(c.capacity_after)));
            EXPECT_TRUE(log.contains("expand successful!"));
            EXPECT_EQ(d.rsp_data[c.capacity_after - 1], '\0') << "the new part is zeroed";
        } else {
            // Without growth the buffer keeps its address and nothing is logged.
            EXPECT_EQ(d.rsp_data, before);
            EXPECT_EQ(log.text(), "");
        }
    }
    // A null request_data_t is refused with -1.
    EXPECT_EQ(request_buffer_expand(nullptr, 10), -1);
}

} // namespace
