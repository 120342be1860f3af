// The log limits for outside peers: lines logged for a peer print up to its allowance and the
// allowance of all peers together in an interval, the rest are counted and summed up in one line
// once the interval has passed, printed without anyone logging again; errors, loopback peers and
// threads without a peer are never held back. Lines on what the host did about a peer stay out
// of both allowances: one per call site, peer and interval, under a rate of their own.
//
// The tests count lines within one long interval, which no load on the machine can end under
// them, and then end it by the module's test hook to see its summaries; one test alone waits for
// a short interval to end by itself, and checks only what holds wherever its end falls. One
// test changes the limits through the module's hook at the moment each place that turns an
// interval over is about to take the module's lock.
#include "zarn_log.h"
#include "zarn_log_limit.h"
#include "zarn_settings.h"
#include "zarn_testkit.h"
#include "zarn_utils.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using zarn_test::count_of;
using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

in_addr_t ip(const char *text)
{
    in_addr_t a = 0;
    inet_pton(AF_INET, text, &a);
    return a;
}

// Logs n numbered lines "<tag> k" for peer.
void lines_of(in_addr_t peer, const char *tag, int n)
{
    zarn_log_peer_scope scope(peer);
    for (int k = 0; k < n; ++k)
        ZARN_LOGI("%s %d", tag, k);
}

// Waits until the log holds text, which the summary thread prints by itself once an interval
// has passed; false after five seconds.
bool wait_for(const LogCapture &log, const std::string &text)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!log.contains(text)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Ends the intervals now running and waits for the summary text.
bool summed_up(const LogCapture &log, const std::string &text)
{
    zarn_log_peer_interval_end_for_test();
    return wait_for(log, text);
}

std::string peer_name(int k) { return "192.0.2." + std::to_string(k); }

// Two call sites of action lines, and one of lines about the mini program.
void refused(in_addr_t peer) { ZARN_LOGW_ACTION(peer, "%s refused", zarn_ipv4_text(peer).c_str()); }
void closed(in_addr_t peer) { ZARN_LOGI_ACTION(peer, "%s closed", zarn_ipv4_text(peer).c_str()); }
void owner_moved(in_addr_t peer) { ZARN_LOGI_OWNER(peer, "owner moved to %s", zarn_ipv4_text(peer).c_str()); }
void owner_refused(in_addr_t peer) { ZARN_LOGW_OWNER(peer, "%s is no owner, refused", zarn_ipv4_text(peer).c_str()); }
// The owner's record moving, as the registry tells it.
void owner_follow(in_addr_t was, in_addr_t now)
{
    zarn_log_owner_moved(was, now);
    owner_moved(now);
}

class LogLimit : public ::testing::Test {
protected:
    void SetUp() override { limits(R"({"log_peer_lines":3,"log_peer_interval_s":60})"); }
    void TearDown() override { limits("{}"); }
    void limits(const std::string &json)
    {
        root_.write("/etc/zarn/settings.json", json);
        zarn_settings_reload();
        zarn_log_peer_reset_for_test();
    }
    TempRoot root_;
    zarn_test::LevelGuard level_{ZARN_LOG_INFO};
};

} // namespace

TEST_F(LogLimit, LinesPastTheAllowanceAreCountedAndSummedUpOnce)
{
    LogCapture log;
    lines_of(ip("192.0.2.7"), "flood", 5);
    {
        zarn_log_peer_scope scope(ip("192.0.2.7"));
        ZARN_LOGW("warned");
        ZARN_LOGE("an error always prints");
    }
    lines_of(ip("192.0.2.7"), "more", 4);
    const std::string text = log.text();
    for (const char *printed : {"flood 0", "flood 1", "flood 2", "an error always prints"})
        EXPECT_NE(text.find(printed), std::string::npos) << printed << "\n" << text;
    for (const char *left : {"flood 3", "flood 4", "warned", "more 0"})
        EXPECT_EQ(text.find(left), std::string::npos) << left << "\n" << text;
    // Nothing is summed up before the interval ends.
    EXPECT_EQ(zarn_log_peer_flush(), 0);
    EXPECT_FALSE(log.contains("left out")) << log.text();

    ASSERT_TRUE(summed_up(log, "192.0.2.7: 7 log lines left out in the last 60 s")) << log.text();
    EXPECT_EQ(count_of(log.text(), "left out"), 1u);
    // A new interval: the peer's first lines print again, and nothing is left to sum up.
    log.clear();
    lines_of(ip("192.0.2.7"), "again", 2);
    EXPECT_TRUE(log.contains("again 1")) << log.text();
    EXPECT_EQ(zarn_log_peer_flush(), 0);
}

TEST_F(LogLimit, PeersHaveTheirOwnAllowancesAndLocalLinesAreFree)
{
    LogCapture log;
    lines_of(ip("192.0.2.7"), "first", 10);
    lines_of(ip("192.0.2.8"), "second", 3);
    lines_of(ip("127.0.0.5"), "loopback", 10);
    for (int k = 0; k < 10; ++k)
        ZARN_LOGI("no peer %d", k);
    {
        // A scope inside another: its lines are the inner peer's, and the outer one's go on
        // counting once it closes.
        zarn_log_peer_scope outer(ip("192.0.2.9"));
        ZARN_LOGI("outer 0");
        lines_of(ip("192.0.2.10"), "inner", 3);
        ZARN_LOGI("outer 1");
        ZARN_LOGI("outer 2");
        ZARN_LOGI("outer 3");
    }
    ZARN_LOGI("after the scopes");
    const std::string text = log.text();
    for (const char *printed : {"first 2", "second 2", "loopback 9", "no peer 9", "inner 2", "outer 2", "after the scopes"})
        EXPECT_NE(text.find(printed), std::string::npos) << printed << "\n" << text;
    for (const char *left : {"first 3", "outer 3"})
        EXPECT_EQ(text.find(left), std::string::npos) << left << "\n" << text;
    ASSERT_TRUE(summed_up(log, "192.0.2.7: 7 log lines left out")) << log.text();
    ASSERT_TRUE(wait_for(log, "192.0.2.9: 1 log lines left out")) << log.text();
    EXPECT_FALSE(log.contains("192.0.2.8:")) << "a peer within its allowance was summed up";
}

// Threads that log for one peer at once (a link's reader and the request engine) share its
// allowance: exactly that many of their lines print.
TEST_F(LogLimit, ThreadsOfOnePeerShareItsAllowance)
{
    limits(R"({"log_peer_lines":50,"log_peer_interval_s":60})");
    LogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int k = 0; k < 10; ++k)
                lines_of(ip("192.0.2.7"), "shared", 5);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(count_of(log.text(), "shared"), 50u);
}

// Past "log_peers_max" the peers that come later share one allowance, so forged addresses
// neither grow the table nor escape the limit.
TEST_F(LogLimit, PeersPastTheBoundShareOneAllowance)
{
    limits(R"({"log_peer_lines":3,"log_peer_interval_s":60,"log_peers_max":2})");
    LogCapture log;
    lines_of(ip("192.0.2.1"), "one", 3);
    lines_of(ip("192.0.2.2"), "two", 3);
    for (int k = 3; k < 9; ++k) {
        const std::string peer = "192.0.2." + std::to_string(k);
        lines_of(ip(peer.c_str()), "later", 1);
    }
    EXPECT_EQ(count_of(log.text(), "later"), 3u) << log.text();
    EXPECT_TRUE(log.contains("one 2") && log.contains("two 2")) << log.text();
    ASSERT_TRUE(summed_up(log, "other peers: 3 log lines left out")) << log.text();
}

// However many addresses send, all outside peers together print at most "log_lines_total" lines
// in an interval, past "log_peers_max" too; what the common allowance leaves out is summed up in
// a line of its own, and the peers' own allowances lose nothing by it. Errors, loopback peers
// and lines without a peer are not counted.
TEST_F(LogLimit, AllOutsidePeersTogetherPrintAtMostTheTotal)
{
    limits(R"({"log_peer_lines":3,"log_peer_interval_s":60,"log_lines_total":10})");
    LogCapture log;
    for (int k = 1; k <= 8; ++k)
        lines_of(ip(peer_name(k).c_str()), "sent", 3);
    {
        zarn_log_peer_scope scope(ip("192.0.2.9"));
        ZARN_LOGE("an error of a peer past the total");
    }
    lines_of(ip("127.0.0.5"), "loopback", 3);
    ZARN_LOGI("no peer");
    EXPECT_EQ(count_of(log.text(), "sent "), 10u) << log.text();
    for (const char *printed : {"an error of a peer past the total", "loopback 2", "no peer"})
        EXPECT_TRUE(log.contains(printed)) << printed << "\n" << log.text();
    ASSERT_TRUE(summed_up(log, "all outside peers: 14 log lines left out in the last 60 s")) << log.text();
    EXPECT_FALSE(log.contains("192.0.2.8:")) << "a peer within its own allowance was summed up\n" << log.text();

    // Past the table's bound the later peers share one allowance, and the total still holds.
    limits(R"({"log_peer_lines":50,"log_peer_interval_s":60,"log_peers_max":2,"log_lines_total":10})");
    log.clear();
    for (int k = 1; k <= 100; ++k)
        lines_of(ip(("198.51.100." + std::to_string(k)).c_str()), "many", 1);
    EXPECT_EQ(count_of(log.text(), "many"), 10u) << log.text();
    ASSERT_TRUE(summed_up(log, "all outside peers: 90 log lines left out in the last 60 s")) << log.text();
}

// A line on what the host did about a peer prints when the peer's allowance and the common one
// are spent, and takes nothing from them.
TEST_F(LogLimit, ActionLinesPassSpentAllowancesAndTakeNothingFromThem)
{
    limits(R"({"log_peer_lines":3,"log_peer_interval_s":60,"log_lines_total":5})");
    LogCapture log;
    const in_addr_t peer = ip("192.0.2.7");
    {
        zarn_log_peer_scope scope(peer);
        ZARN_LOGW_ACTION(peer, "before the peer's lines");
        for (int k = 0; k < 4; ++k)
            ZARN_LOGI("own %d", k);
        ZARN_LOGW_ACTION(peer, "after the peer's allowance");
    }
    lines_of(ip("192.0.2.8"), "other", 3); // two of them spend the common allowance
    {
        zarn_log_peer_scope scope(ip("192.0.2.9"));
        ZARN_LOGI("past the total");
        refused(ip("192.0.2.9"));
    }
    const std::string text = log.text();
    for (const char *printed : {"before the peer's lines", "own 2", "after the peer's allowance", "other 1",
                                "192.0.2.9 refused"})
        EXPECT_NE(text.find(printed), std::string::npos) << printed << "\n" << text;
    for (const char *left : {"own 3", "other 2", "past the total"})
        EXPECT_EQ(text.find(left), std::string::npos) << left << "\n" << text;
}

// Each call site prints one line per peer and interval; the repeats are summed up once the
// interval has passed, and then the site speaks again. Loopback peers (the box's own programs)
// are not limited.
TEST_F(LogLimit, OneActionLinePerCallSitePeerAndInterval)
{
    LogCapture log;
    for (int k = 0; k < 3; ++k) {
        refused(ip("192.0.2.7"));
        refused(ip("192.0.2.8"));
        closed(ip("192.0.2.7"));
        refused(ip("127.0.0.5"));
    }
    const std::string text = log.text();
    for (const char *once : {"192.0.2.7 refused", "192.0.2.8 refused", "192.0.2.7 closed"})
        EXPECT_EQ(count_of(text, once), 1u) << once << "\n" << text;
    EXPECT_EQ(count_of(text, "127.0.0.5 refused"), 3u) << text;
    ASSERT_TRUE(summed_up(log, "what the host did about peers: 6 log lines left out in the last 60 s")) << log.text();
    refused(ip("192.0.2.7"));
    EXPECT_EQ(count_of(log.text(), "192.0.2.7 refused"), 2u) << log.text();
}

// All action lines together print at most "log_action_lines" in an interval, whatever peers and
// sites they come from; the rest are summed up.
TEST_F(LogLimit, ActionLinesShareARateOfTheirOwn)
{
    limits(R"({"log_peer_interval_s":60,"log_action_lines":3})");
    LogCapture log;
    for (int k = 1; k <= 5; ++k)
        refused(ip(peer_name(k).c_str()));
    closed(ip("192.0.2.1"));
    EXPECT_EQ(count_of(log.text(), " refused"), 3u) << log.text();
    EXPECT_FALSE(log.contains("closed")) << log.text();
    ASSERT_TRUE(summed_up(log, "what the host did about peers: 3 log lines left out in the last 60 s")) << log.text();
}

// Lines about the mini program have a rate of their own: peers that spend the action lines'
// rate cannot hide them, and they take nothing from it. Past their own (small) rate they are
// summed up under their own name.
TEST_F(LogLimit, OwnerLinesHaveASmallRateThatActionLinesNeverSpend)
{
    limits(R"({"log_peer_interval_s":60,"log_action_lines":3,"log_owner_lines":2})");
    LogCapture log;
    for (int k = 1; k <= 5; ++k)
        refused(ip(peer_name(k).c_str()));
    for (int k = 1; k <= 3; ++k)
        owner_moved(ip(peer_name(10 + k).c_str()));
    refused(ip("192.0.2.20"));
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, " refused"), 3u) << text;
    EXPECT_TRUE(log.contains("owner moved to 192.0.2.11")) << text;
    EXPECT_TRUE(log.contains("owner moved to 192.0.2.12")) << text;
    EXPECT_FALSE(log.contains("owner moved to 192.0.2.13")) << text;
    ASSERT_TRUE(summed_up(log, "what the host did about the mini program: 1 log lines left out in the last 60 s"))
        << log.text();
    ASSERT_TRUE(wait_for(log, "what the host did about peers: 3 log lines left out in the last 60 s")) << log.text();
    // The next interval tells the owner's line again.
    owner_moved(ip("192.0.2.13"));
    EXPECT_TRUE(log.contains("owner moved to 192.0.2.13")) << log.text();
}

// Each site of the owner's lines has the rate whole: hosts that make one site speak from one
// address after another (the file channel's refusal) leave the other sites' lines (the owner's
// record moving) to print.
TEST_F(LogLimit, HostsThatSpendOneOwnerSiteLeaveTheOthersTheirLines)
{
    limits(R"({"log_peer_interval_s":60,"log_owner_lines":2})");
    LogCapture log;
    for (int k = 1; k <= 5; ++k)
        owner_refused(ip(peer_name(k).c_str()));
    owner_moved(ip("192.0.2.30"));
    owner_moved(ip("192.0.2.31"));
    owner_moved(ip("192.0.2.32"));
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "is no owner, refused"), 2u) << text;
    EXPECT_TRUE(log.contains("owner moved to 192.0.2.30")) << text;
    EXPECT_TRUE(log.contains("owner moved to 192.0.2.31")) << text;
    EXPECT_FALSE(log.contains("owner moved to 192.0.2.32")) << text;
    ASSERT_TRUE(summed_up(log, "what the host did about the mini program: 4 log lines left out in the last 60 s"))
        << log.text();
}

// Every line of an owner site prints while the site's rate lasts, also a second one about the same
// peer (the record that moves away and back); the summary then says where the mini program is
// reached, as the hook installed tells it when the summary prints.
TEST_F(LogLimit, OwnerLinesAboutOnePeerPrintEachTimeAndTheSummarySaysWhere)
{
    limits(R"({"log_peer_interval_s":60,"log_owner_lines":3})");
    static std::atomic<int> asked{0};
    asked.store(0); // a repeated run starts counting again
    zarn_log_owner_where_set([] {
        ++asked;
        return std::string("the mini program is reached at 192.0.2.41");
    });
    LogCapture log;
    for (const char *peer : {"192.0.2.41", "192.0.2.42", "192.0.2.41", "192.0.2.42"})
        owner_moved(ip(peer));
    EXPECT_EQ(count_of(log.text(), "owner moved to 192.0.2.41"), 2u) << log.text();
    EXPECT_EQ(count_of(log.text(), "owner moved to 192.0.2.42"), 1u) << log.text();
    EXPECT_EQ(asked.load(), 0) << "asked before a summary prints";
    EXPECT_TRUE(summed_up(log, "what the host did about the mini program: 1 log lines left out in the last 60 s; the "
                               "mini program is reached at 192.0.2.41"))
        << log.text();
    zarn_log_owner_where_set(nullptr);
}

namespace {

// Where the owner lines' summary says the mini program is reached: set by the test before it ends
// the interval, read by the summary thread after it wakes.
std::string g_where;

std::string where_now(void) { return g_where; }

} // namespace

// Past the owner lines' rate the record's moves are not told, but the summary names where the
// record was reached in the interval: moves that spend the rate (forged ones) cannot hide a move
// that follows them. However many moves there were, it stays one line naming the last four
// addresses; a record that did not move adds nothing, and each interval names its own moves.
TEST_F(LogLimit, TheOwnerSummaryNamesWhereTheRecordWasReachedInTheInterval)
{
    limits(R"({"log_peer_interval_s":60,"log_owner_lines":2})");
    zarn_log_owner_where_set(where_now);
    const std::string start = "what the host did about the mini program: ";
    struct Case {
        const char *what;
        std::vector<int> reached; // the record's addresses in order (192.0.2.k), from where it starts
        int refused;              // lines of another owner site
        std::string summary;      // from the count of lines left out on
    } cases[] = {
        {"forged moves spend the rate, then the record moves to another address and back",
         {41, 51, 41, 60, 41},
         0,
         "2 log lines left out in the last 60 s; the mini program is reached at 192.0.2.41; in those 60 s it moved 4 "
         "times and was reached at 192.0.2.51, 192.0.2.60, 192.0.2.41\n"},
        {"a flood of moves names only the last four addresses",
         {41, 71, 72, 73, 74, 75, 76, 72, 77},
         0,
         "6 log lines left out in the last 60 s; the mini program is reached at 192.0.2.77; in those 60 s it moved 8 "
         "times and was reached last at 192.0.2.75, 192.0.2.76, 192.0.2.72, 192.0.2.77\n"},
        {"another site's lines left out, and the record stays",
         {},
         3,
         "1 log lines left out in the last 60 s; the mini program is reached at 192.0.2.77\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        for (size_t k = 1; k < c.reached.size(); ++k)
            owner_follow(ip(peer_name(c.reached[k - 1]).c_str()), ip(peer_name(c.reached[k]).c_str()));
        for (int k = 0; k < c.refused; ++k)
            owner_refused(ip(peer_name(90 + k).c_str()));
        g_where = "the mini program is reached at " + peer_name(c.reached.empty() ? 77 : c.reached.back());
        EXPECT_TRUE(summed_up(log, start + c.summary)) << log.text();
        EXPECT_EQ(count_of(log.text(), "left out"), 1u) << log.text();
    }
    zarn_log_owner_where_set(nullptr);
}

namespace {

// The module's hook before its lock: while armed, the next call on the test's thread (the module's
// summary thread may call it too, and is left alone) disarms it and runs g_before_lock.
std::function<void()> g_before_lock;
std::thread::id g_test_thread;
std::atomic<bool> g_armed{false};

void before_lock(void)
{
    if (g_armed.load() && std::this_thread::get_id() == g_test_thread && g_armed.exchange(false))
        g_before_lock();
}

} // namespace

// Tests set new limits and reset them while the host's threads still log for the previous test's
// peers. A thread that has come as far as the limiter's lock when that happens starts the next
// interval with the new limits, whichever place turns it over: the hook sets them, and resets,
// just before each place takes the lock, and the lines then printed and the summary's interval
// are the new limits' (the old ones would print every line and say 60 s).
TEST_F(LogLimit, AnIntervalStartsWithTheLimitsSetJustBeforeTheLockIsTaken)
{
    const std::string old_limits = R"({"log_peer_lines":200,"log_peer_interval_s":60})";
    const std::string new_limits =
        R"({"log_peer_lines":2,"log_peer_interval_s":30,"log_action_lines":1,"log_owner_lines":1})";
    g_before_lock = [this, new_limits] { limits(new_limits); };
    g_test_thread = std::this_thread::get_id();
    zarn_log_peer_lock_hook_set_for_test(before_lock);
    struct Case {
        const char *place;
        std::function<void()> run; // its first call takes the lock and turns the interval over
        const char *line;          // text of each line it logs
        size_t printed;            // how many of them print under the new limits
        std::string summary;
    } cases[] = {
        {"a peer's scope opening", [] { lines_of(ip("192.0.2.7"), "peer line", 5); }, "peer line", 2,
         "192.0.2.7: 3 log lines left out in the last 30 s"},
        {"an action line",
         [] {
             for (int k = 1; k <= 3; ++k)
                 refused(ip(peer_name(k).c_str()));
         },
         " refused", 1, "what the host did about peers: 2 log lines left out in the last 30 s"},
        {"a summary pass",
         [] {
             zarn_log_peer_flush();
             for (int k = 1; k <= 3; ++k)
                 refused(ip(peer_name(k).c_str()));
         },
         " refused", 1, "what the host did about peers: 2 log lines left out in the last 30 s"},
        {"a line about the mini program",
         [] {
             for (int k = 1; k <= 3; ++k)
                 owner_refused(ip(peer_name(k).c_str()));
         },
         "is no owner, refused", 1, "what the host did about the mini program: 2 log lines left out in the last 30 s"},
        {"the owner's record moving",
         [] {
             zarn_log_owner_moved(ip("192.0.2.41"), ip("192.0.2.42"));
             for (int k = 1; k <= 3; ++k)
                 owner_refused(ip(peer_name(k).c_str()));
         },
         "is no owner, refused", 1,
         "what the host did about the mini program: 2 log lines left out in the last 30 s; in those 30 s it moved 1 "
         "times and was reached at 192.0.2.41, 192.0.2.42\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.place);
        limits(old_limits);
        LogCapture log;
        g_armed.store(true);
        c.run();
        EXPECT_FALSE(g_armed.load()) << "the hook did not run";
        EXPECT_EQ(count_of(log.text(), c.line), c.printed) << log.text();
        EXPECT_TRUE(summed_up(log, c.summary)) << log.text();
    }
    g_armed.store(false);
    zarn_log_peer_lock_hook_set_for_test(nullptr);
    g_before_lock = nullptr;
}

// Once a peer goes quiet, its summary comes at the end of the interval from the module's own
// thread: no further line, scope or flush is needed, and it comes once. The interval is short
// and ends by itself, wherever the test then is: the lines that printed and those it sums up
// make the five logged.
TEST_F(LogLimit, TheSummaryPrintsWhenTheIntervalEndsWithoutAnotherPeer)
{
    limits(R"({"log_peer_lines":2,"log_peer_interval_s":1})");
    LogCapture log;
    lines_of(ip("192.0.2.7"), "flood", 5);
    ASSERT_TRUE(wait_for(log, " log lines left out in the last 1 s")) << log.text();
    const std::string text = log.text();
    const size_t at = text.find("192.0.2.7: ");
    ASSERT_NE(at, std::string::npos) << text;
    const unsigned long left_out = std::stoul(text.substr(at + 11));
    EXPECT_GE(left_out, 1u) << text;
    EXPECT_EQ(count_of(text, "flood ") + left_out, 5u) << text;
    EXPECT_EQ(zarn_log_peer_flush(), 0);
    EXPECT_EQ(count_of(log.text(), "left out"), 1u) << log.text();
}
