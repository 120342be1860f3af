/*
 * Tests the queue layer. zarn_queue_init and zarn_queue_create manage a private directory under
 * /tmp and hand out one identifier per key, and zarn_queue objects carry unique_ptr records or
 * ints between threads in memory. A queue object is bound to an identifier before use, and at
 * capacity a send is refused at once instead of blocking. The checks cover order, full and empty
 * queues, close releasing waiters, failed or unbound identifiers, and many senders feeding one
 * receiver.
 */
#include "zarn_queue.h"

#include "zarn_log.h"
#include "zarn_testkit.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using zarn_test::LevelGuard;
using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

// Only the first line of the proc file is read; for msgmnb that line is the whole value.
std::string read_proc(const char *path)
{
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// Keeps the permission and special bits, and returns 0 when stat fails, so a missing directory
// fails the mode check.
mode_t mode_of(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

using Record = std::unique_ptr<std::string>;

} // namespace

TEST(QueueDir, InitRemovesLeftOverDirectoryAndOnlyPrintsTheLimitCommand)
{
    TempRoot root;
    root.write("/tmp/queue/left-over", "x");
    root.write("/tmp/queue/sub/deeper", "y");
    // Read before init to show that init leaves the kernel limit as it was.
    const std::string before = read_proc("/proc/sys/kernel/msgmnb");
    LevelGuard lv(ZARN_LOG_INFO);
    LogCapture cap;

    zarn_queue_init();

    EXPECT_FALSE(root.exists("/tmp/queue"));
    // The command text is a stamped information line of its own, like every other line.
    const std::string line = R"(^\[[0-9 -]+ [0-9 :]+\]\[I\]\[zarn_queue_init\]\[[0-9]+\]: )"
                          R"(echo 163840 > /proc/sys/kernel/msgmnb \n$)";
    EXPECT_TRUE(zarn_test::re_match(cap.text(), line)) << cap.text();
    // No kernel queue is used, so the kernel limit is left as it was.
    EXPECT_EQ(read_proc("/proc/sys/kernel/msgmnb"), before);

    // Nothing to remove is fine too.
    cap.clear();
    zarn_queue_init();
    EXPECT_TRUE(zarn_test::re_match(cap.text(), line)) << cap.text();
}

TEST(QueueDir, CreateMakesThePrivateDirectoryAndGivesOneIdentifierPerKey)
{
    TempRoot root;
    LevelGuard lv(ZARN_LOG_INFO);
    zarn_queue_init();
    LogCapture cap;

    // The first creation finds the directory missing, logs that, and makes it with mode 0700.
    int request_q = zarn_queue_create(ZARN_QUEUE_PATH, 10);
    EXPECT_TRUE(cap.contains("'/tmp/queue' is not exist!")) << cap.text();
    EXPECT_EQ(mode_of(root.at("/tmp/queue")), 0700u);
    int event_q = zarn_queue_create(ZARN_QUEUE_PATH, 11);

    EXPECT_GT(request_q, 0);
    EXPECT_GT(event_q, 0);
    EXPECT_NE(request_q, event_q);
    EXPECT_TRUE(cap.contains("/tmp/queue queue is success! queue_id : " + std::to_string(request_q)));
    EXPECT_TRUE(cap.contains("/tmp/queue queue is success! queue_id : " + std::to_string(event_q)));
    // The directory was there for the second one.
    EXPECT_EQ(cap.text().find("is not exist!"), cap.text().rfind("is not exist!"));

    // The same key opens the same queue; after a start-up reset keys are new.
    EXPECT_EQ(zarn_queue_create(ZARN_QUEUE_PATH, 10), request_q);
    // init removes the directory and drops the keys, so the same key gets an identifier unlike
    // either earlier one.
    zarn_queue_init();
    int fresh = zarn_queue_create(ZARN_QUEUE_PATH, 10);
    EXPECT_GT(fresh, 0);
    EXPECT_NE(fresh, request_q);
    EXPECT_NE(fresh, event_q);
}

TEST(QueueDir, CreateFailsWhenTheDirectoryCannotBeMade)
{
    TempRoot root;
    // A plain file where a directory is needed makes creation of the path fail.
    root.write("/tmp/blocker", "a plain file");
    LevelGuard lv(ZARN_LOG_WARN);
    LogCapture cap;

    EXPECT_EQ(zarn_queue_create("/tmp/blocker/queue", 10), -1);
    EXPECT_TRUE(cap.contains("'/tmp/blocker/queue' is not exist!"));
    EXPECT_TRUE(cap.contains("create '/tmp/blocker/queue' path is fail!"));
}

// Root passes every access() check, so the check is made by a child process that has given up
// root for "nobody" (the change of identity ends with the child).
TEST(QueueDir, CreateRefusesADirectoryWithoutReadAndWritePermission)
{
    TempRoot root;
    LevelGuard lv(ZARN_LOG_WARN);
    ASSERT_EQ(mkdir(root.at("/tmp").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.at("/tmp/queue").c_str(), 0700), 0);
    // The temp root must be searchable by the unprivileged child so it can reach /tmp/queue and
    // find it locked.
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    LogCapture cap;

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 77 tells the parent that the drop failed, so the test is skipped instead of failed.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(77);
        int rc = zarn_queue_create(ZARN_QUEUE_PATH, 10);
        if (rc != -1)
            _exit(1);
        // The child checks its copy of the capture itself and reports the result only through its
        // exit code.
        if (!cap.contains("'/tmp/queue' has insufficient permissions!"))
            _exit(2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot drop root here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused, 2: warning missing";
}

TEST(QueueDir, DeleteForgetsAnIdentifierOnce)
{
    TempRoot root;
    LevelGuard lv(ZARN_LOG_WARN);
    int q = zarn_queue_create(ZARN_QUEUE_PATH, 12);
    ASSERT_GT(q, 0);
    LogCapture cap;
    EXPECT_EQ(zarn_queue_delete(q), 0);
    // A second delete of the same identifier fails and logs that identifier.
    EXPECT_EQ(zarn_queue_delete(q), -1);
    EXPECT_TRUE(cap.contains("if " + std::to_string(q) + " queue delete is fail!"));
    // A deleted key comes back under a new identifier.
    EXPECT_NE(zarn_queue_create(ZARN_QUEUE_PATH, 12), q);
}

TEST(QueueRecords, KeepOrderAndRefuseTheOneOverCapacityAtOnce)
{
    LevelGuard lv(ZARN_LOG_WARN);
    zarn_queue<Record> q;
    q.bind(42);
    // 1280 is the default capacity of a queue built without one.
    EXPECT_EQ(q.capacity(), 1280u);
    for (int i = 0; i < 1280; ++i)
        ASSERT_EQ(zarn_queue_send(q, std::make_unique<std::string>(std::to_string(i))), 0) << i;

    LogCapture cap;
    Record extra = std::make_unique<std::string>("one too many");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zarn_queue_send(q, std::move(extra)), -1);
    // Taking under a second shows that a full queue refuses without waiting for room.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(cap.contains("id 42 queue send is fail! The possible cause is that the queue is full"));
    // A refused record stays with the sender.
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, "one too many");

    for (int i = 0; i < 1280; ++i) {
        Record r;
        ASSERT_EQ(zarn_queue_recv(q, r), 0);
        ASSERT_EQ(*r, std::to_string(i));
    }
    Record none;
    // On an empty queue the timed receive gives up after 20 ms with -1.
    EXPECT_EQ(zarn_queue_recv_for(q, none, 20ms), -1);
    // Room again once taken.
    EXPECT_EQ(zarn_queue_send(q, std::move(extra)), 0);
}

TEST(QueueRecords, ABlockedReceiverWakesOnSend)
{
    zarn_queue<Record> q;
    q.bind(7);
    std::string got;
    int rc = 1;
    std::thread receiver([&] {
        Record r;
        rc = zarn_queue_recv(q, r);
        if (r)
            got = *r;
    });
    std::this_thread::sleep_for(50ms); // let it block; the result does not depend on it
    ASSERT_EQ(zarn_queue_send(q, std::make_unique<std::string>("wake up")), 0);
    receiver.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, "wake up");
}

TEST(QueueRecords, CloseReleasesABlockedReceiverAndDropsWaitingRecords)
{
    LevelGuard lv(ZARN_LOG_WARN);
    zarn_queue<Record> q;
    q.bind(8);
    int rc = 1;
    std::thread receiver([&] {
        Record r;
        rc = zarn_queue_recv(q, r);
    });
    std::this_thread::sleep_for(50ms);
    // close wakes the blocked receiver with -1.
    q.close();
    receiver.join();
    EXPECT_EQ(rc, -1);

    // A closed queue refuses sends until it is bound again, and bind starts it empty.
    EXPECT_EQ(zarn_queue_send(q, std::make_unique<std::string>("late")), -1);
    q.bind(9);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(zarn_queue_send(q, std::make_unique<std::string>("again")), 0);
    EXPECT_EQ(q.size(), 1u);
    q.close();
    // close also discards records that were still waiting.
    EXPECT_EQ(q.size(), 0u);
}

TEST(QueueRecords, AQueueThatWasNeverCreatedRefusesBothWays)
{
    LevelGuard lv(ZARN_LOG_INFO);
    zarn_queue<Record> q;
    q.bind(zarn_queue_create(nullptr, 10)); // a failed creation leaves -1
    LogCapture cap;

    Record r;
    // Identifier -1 is refused on both sides, with a log line for each.
    EXPECT_EQ(zarn_queue_recv(q, r), -1);
    EXPECT_TRUE(cap.contains("zarn master control queue id is -1,maybe initialization is not complete"));
    EXPECT_EQ(zarn_queue_send(q, std::make_unique<std::string>("x")), -1);
    EXPECT_TRUE(cap.contains("id -1 queue send is fail!"));
}

TEST(QueueRecords, ManySendersOneReceiverLoseNothing)
{
    // A capacity of 64 is small enough that the senders often meet a full queue.
    zarn_queue<int> q(64);
    q.bind(5);
    constexpr int kSenders = 4, kEach = 2000;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&q, s] {
            for (int i = 0; i < kEach; ++i) {
                // A full queue refuses; the sender retries as a caller with a retry would.
                while (!q.try_push(s * kEach + i))
                    std::this_thread::yield();
            }
        });
    }
    std::vector<int> last(kSenders, -1);
    long total = 0;
    for (int n = 0; n < kSenders * kEach; ++n) {
        int v = -1;
        // The 5 s limit makes a lost value fail the test instead of hanging it.
        ASSERT_EQ(zarn_queue_recv_for(q, v, 5s), 0);
        int s = v / kEach, i = v % kEach;
        // Each value encodes its sender and index, so one sender's values must arrive in
        // increasing order.
        ASSERT_GT(i, last[s]) << "per-sender order";
        last[s] = i;
        total += v;
    }
    for (auto &t : senders)
        t.join();
    long n = kSenders * kEach;
    // With n = 8000, the sum 0 + 1 + ... + 7999 is 8000 * 7999 / 2 = 31,996,000.
    EXPECT_EQ(total, n * (n - 1) / 2);
}
