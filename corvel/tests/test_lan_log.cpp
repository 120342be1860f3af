// What LAN hosts can make the host log, in a test namespace: seventy hosts (addresses of this
// namespace outside loopback, as separate hosts on the LAN would be) each open a sub-device link
// and try to take a registered device's record, and then a flood of datagrams carries the mini
// program's address (as anyone on the LAN can forge it) before the mini program binds without
// proving itself. The request engine, the UDP reader and the TCP server run as on the box.
//
// The tests count lines within one long interval, which no load on the machine can end under
// them, and then end it by the log module's test hook once the host has handled all they sent:
// no line of one test comes late into the next one's interval, and none of its own into the
// next interval of its own.
#include "core/zarn_registry.h"
#include "core/zarn_request_engine.h"
#include "core/zarn_socket.h"

#include "corvel_testkit.h"
#include "zarn_event_loop.h"
#include "zarn_log.h"
#include "zarn_log_limit.h"
#include "zarn_product.h"
#include "zarn_settings.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using namespace corvel_test;
using zarn_test::LogCapture;

namespace {

constexpr char kHostId[] = "02005e1020301234";
constexpr char kRandomKey[] = "AbCdEfGhIjKlMnOp";
constexpr char kMqttPsw[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kDevKey[] = "LanSubDevKey0001";
// The LAN hosts' addresses: the whole block is this namespace's own.
constexpr char kLanBlock[] = "198.51.100.0/24";
constexpr int kPeers = 70;
constexpr char kMiniIp[] = "198.51.100.200";
constexpr int kForged = 20;
constexpr long kTotal = 60;
constexpr long kIntervalS = 60;

int noop_event(zarn_event_loop_t, void *) { return 0; }

std::string peer_ip(int k) { return "198.51.100." + std::to_string(k); }

std::string record_id(int k)
{
    char id[17];
    snprintf(id, sizeof id, "d1b2c3d4%04d", k);
    return id;
}

void send_to_host(int fd, const std::string &text)
{
    struct sockaddr_in to = addr_of("127.0.0.1", ZARN_UDP_RECV_PORT);
    ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
}

// Waits until the host has handled all that the test's hosts sent: the TCP server's reader has
// closed every link they closed, and the request engine, which handles one request after another
// in order, has answered two bindings from another host sent after everything else, one after
// the other: once the second is answered, the first one's handling is over, and so is that of
// every request before it. False when either did not come within fifteen seconds.
bool host_settled()
{
    const bool closed = eventually([] {
        subdev_tcp_link_list_t *list = zarn_subdev_tcp_link_list_get();
        std::lock_guard<std::mutex> lk(list->sem);
        return list->list_size == 0;
    });
    const int fd = udp_peer(peer_ip(250).c_str(), 5149);
    if (!closed || fd < 0)
        return false;
    const std::string dk = product_get_copy(product_get_default_key);
    bool answered = true;
    for (long msgId : {900, 901}) {
        send_to_host(fd, lan_envelope("miniApp", "", 1, msgId, seal(dk, R"({"t":"UBind"})")));
        struct pollfd in = {fd, POLLIN, 0};
        char answer[2048];
        answered = answered && poll(&in, 1, 15000) == 1 && recv(fd, answer, sizeof answer, 0) > 0;
    }
    close(fd);
    return answered;
}

// The lines a peer's packets made the host print: level lines other than errors, the lines on
// what the host did about a peer and the summaries.
size_t peer_lines(const std::string &log, const std::vector<std::string> &not_counted)
{
    std::istringstream in(log);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("][I][") == std::string::npos && line.find("][W][") == std::string::npos)
            continue;
        bool counted = true;
        for (const std::string &text : not_counted)
            counted = counted && line.find(text) == std::string::npos;
        n += counted ? 1 : 0;
    }
    return n;
}

class LanLog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        box_ = product_box_open(kHostId, kRandomKey, kMqttPsw);
        ASSERT_EQ(zarn_event_loop_init(noop_event), 0);
        // The start's own lines come from its threads a moment later (the engine's first line, the
        // close of the probe that saw the port listen): on a loaded machine they would otherwise
        // land in the first test's log, among the lines it counts.
        LogCapture started;
        ASSERT_TRUE(lan_side_start(true));
        ASSERT_TRUE(wait_log(started, "request_handle is running")) << started.text();
        ASSERT_TRUE(wait_log(started, "tcp disconnect")) << started.text();
        // One link a second would make the seventy hosts take a minute; the bounds are the same.
        zarn_subdev_tcp_accept_pause_set_for_test(0);
        int st = 0;
        zarn_test::sh(std::string("/sbin/ip route add local ") + kLanBlock + " dev lo", &st);
        ASSERT_EQ(st, 0);
    }
    static void TearDownTestSuite()
    {
        delete box_;
        box_ = nullptr;
    }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_log_level_set(ZARN_LOG_INFO);
        product_set_match_status(1);
        product_registry_reset_for_test();
    }
    static void settings(const std::string &json)
    {
        box_->root.write("/etc/zarn/settings.json", json);
        zarn_settings_reload();
        zarn_log_peer_reset_for_test();
    }
    static zarn_test::ProductBox *box_;
};

zarn_test::ProductBox *LanLog::box_ = nullptr;

} // namespace

// A forged flood spends the allowance of the mini program's address, and the mini program's
// refused binding is still told. Then seventy hosts spend their own allowances and the one of all
// hosts together: past it the host prints nothing more of theirs (also of those past the table's
// bound), but every one of their refused bindings is told. Once the traffic stops, the summaries
// come at the interval's end from the host's own thread, with no further packet of theirs.
TEST_F(LanLog, SeventyHostsAndAForgedFloodDoNotSilenceTheRefusals)
{
    settings(R"({"log_peer_lines":3,"log_peer_interval_s":)" + std::to_string(kIntervalS) +
             R"(,"log_lines_total":)" + std::to_string(kTotal) + "}");
    for (int k = 1; k <= kPeers; ++k)
        ASSERT_TRUE(add_subdev(record_id(k).c_str(), "30001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, kDevKey));
    const std::string dk = product_get_copy(product_get_default_key);
    LogCapture log;

    // Datagrams with the mini program's address, then the mini program's own binding.
    const int forger = udp_peer(kMiniIp, 5141);
    const int mini = udp_peer(kMiniIp, 5140);
    ASSERT_GE(forger, 0);
    ASSERT_GE(mini, 0);
    for (int k = 0; k < kForged; ++k)
        send_to_host(forger, "junk " + std::to_string(k));
    send_to_host(mini, lan_envelope("miniApp", "", 1, 7, seal(dk, R"({"t":"UBind","devCnt":9})")));
    ASSERT_TRUE(wait_log(log, "miniApp proves neither an open pairing nor the network key: answered, nothing taken",
                         10s))
        << log.text();

    // Each host opens a link and binds a registered device's id with a key of its own.
    std::vector<int> links;
    for (int k = 1; k <= kPeers; ++k) {
        const int fd = tcp_peer_from(peer_ip(k).c_str());
        ASSERT_GE(fd, 0) << peer_ip(k);
        links.push_back(fd);
        const std::string ubind = R"({"t":"UBind","mid":"30001","ver":"V1.0.0","devkey":"NotTheDevsKey001"})";
        const std::string packet = lan_envelope(record_id(k), "", 1, 100 + k, seal(dk, ubind));
        ASSERT_EQ(send(fd, packet.data(), packet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()));
    }
    ASSERT_TRUE(eventually([&] { return count_of(log.text(), "is bound under another key") == kPeers; }))
        << log.text();
    for (int k = 1; k <= kPeers; ++k)
        EXPECT_TRUE(log.contains("'" + record_id(k) + "' is bound under another key: UBind refused outside pairing"))
            << record_id(k);

    // The hosts close their links. Up to the interval's end all hosts together printed no more
    // than the total.
    for (int fd : links)
        close(fd);
    ASSERT_TRUE(host_settled()) << log.text();
    const std::string in_interval = log.text();
    const size_t printed =
        peer_lines(in_interval, {"is bound under another key", "miniApp proves neither", "log_summary"});
    EXPECT_EQ(printed, static_cast<size_t>(kTotal)) << in_interval;

    // Nothing more is sent: once the interval ends the summaries come by themselves.
    zarn_log_peer_interval_end_for_test();
    const std::string total_summary = "all outside peers: ";
    ASSERT_TRUE(wait_log(log, total_summary, 10s)) << log.text();
    const std::string in_last = " log lines left out in the last " + std::to_string(kIntervalS) + " s";
    EXPECT_TRUE(wait_log(log, std::string(kMiniIp) + ": ", 5s)) << log.text();
    EXPECT_EQ(count_of(log.text(), in_last), count_of(log.text(), "[print]")) << log.text();

    close(forger);
    close(mini);
    settings("{}");
}

// Hosts spend the rate of the lines on what the host did about peers, each with one refused
// binding; then a packet sealed with the host random key from another host takes the mini
// program's record. The line that says so prints all the same: the lines about the owner's app
// have a rate of their own.
TEST_F(LanLog, WithTheActionRateSpentTheOwnersRecordMovingIsStillTold)
{
    settings(R"({"log_action_lines":5,"log_peer_interval_s":60})");
    const std::string dk = product_get_copy(product_get_default_key);
    ASSERT_TRUE(add_subdev(record_id(1).c_str(), "30001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, kDevKey));
    product_set_match_status(2);
    const int mini = udp_peer(kMiniIp, 5142);
    ASSERT_GE(mini, 0);
    LogCapture log;
    send_to_host(mini, lan_envelope("miniApp", "", 1, 8, seal(dk, R"({"t":"UBind"})")));
    ASSERT_TRUE(eventually([] { return static_cast<bool>(product_get_subdev_form_host("miniApp")); })) << log.text();
    product_set_match_status(1);

    std::vector<int> hosts;
    for (int k = 1; k <= 8; ++k) {
        const int fd = udp_peer(peer_ip(k).c_str(), 5143);
        ASSERT_GE(fd, 0) << peer_ip(k);
        hosts.push_back(fd);
        const std::string ubind = R"({"t":"UBind","mid":"30001","ver":"V1.0.0","devkey":"NotTheDevsKey001"})";
        send_to_host(fd, lan_envelope(record_id(1), "", 1, 200 + k, seal(dk, ubind)));
    }
    const int taker = udp_peer(peer_ip(9).c_str(), 5143);
    ASSERT_GE(taker, 0);
    send_to_host(taker, lan_envelope("miniApp", "", 0, 300, seal(kRandomKey, R"({"t":"UBind","devCnt":2})")));
    const std::string moved =
        std::string("'miniApp' is reached at ") + peer_ip(9) + " from now on (was " + kMiniIp + ")";
    EXPECT_TRUE(wait_log(log, moved, 10s)) << log.text();
    ASSERT_TRUE(host_settled()) << log.text();
    EXPECT_EQ(count_of(log.text(), "is bound under another key: UBind refused outside pairing"), 5u) << log.text();
    EXPECT_EQ(ip_of(field(product_get_subdev_form_host("miniApp"), &zarn_subdev_list_t::dev_socket).ip_addr),
              peer_ip(9));
    for (int fd : hosts)
        close(fd);
    close(taker);
    close(mini);
    settings("{}");
}

namespace {

// The mini program binds from its own address while pairing is open: its record is made there.
// The socket it bound from, or -1.
int mini_program_bound(uint16_t port)
{
    const std::string dk = product_get_copy(product_get_default_key);
    product_set_match_status(2);
    const int mini = udp_peer(kMiniIp, port);
    if (mini >= 0)
        send_to_host(mini, lan_envelope("miniApp", "", 1, 8, seal(dk, R"({"t":"UBind"})")));
    const bool made = mini >= 0 && eventually([] { return static_cast<bool>(product_get_subdev_form_host("miniApp")); });
    product_set_match_status(1);
    return made ? mini : -1;
}

// A binding sealed with the host random key, the mini program's own: from whatever host sends it,
// the mini program's record is reached there from now on.
void sealed_bind(int fd, long msgId)
{
    send_to_host(fd, lan_envelope("miniApp", "", 0, msgId, seal(kRandomKey, R"({"t":"UBind"})")));
}

// Waits until the mini program's record is reached at ip.
bool reached_at(const std::string &ip)
{
    return eventually([&ip] {
        return ip_of(field(product_get_subdev_form_host("miniApp"), &zarn_subdev_list_t::dev_socket).ip_addr) == ip;
    });
}

std::string moved_line(const std::string &to, const std::string &from)
{
    return "'miniApp' is reached at " + to + " from now on (was " + from + ")";
}

} // namespace

// The owner's record moving is told every time within the owner lines' rate, also when it moves
// back to an address told earlier in the interval. Past the rate the summary says where the mini
// program is reached at the interval's end, which the last line printed no longer says.
TEST_F(LanLog, EveryMoveOfTheOwnersRecordIsToldAndTheSummarySaysWhereItIs)
{
    settings(R"({"log_owner_lines":3,"log_peer_interval_s":60})");
    const int mini = mini_program_bound(5144);
    ASSERT_GE(mini, 0);
    const int taker = udp_peer(peer_ip(9).c_str(), 5144);
    ASSERT_GE(taker, 0);
    const std::string there = moved_line(peer_ip(9), kMiniIp);
    const std::string back = moved_line(kMiniIp, peer_ip(9));
    LogCapture log;
    sealed_bind(taker, 301);
    ASSERT_TRUE(wait_log(log, there, 10s)) << log.text();
    sealed_bind(mini, 302);
    ASSERT_TRUE(wait_log(log, back, 10s)) << log.text();
    sealed_bind(taker, 303);
    ASSERT_TRUE(reached_at(peer_ip(9)));
    EXPECT_TRUE(eventually([&] { return count_of(log.text(), there) == 2; })) << log.text();
    // The rate is spent: the move back is left out, and the summary says where the record is.
    sealed_bind(mini, 304);
    ASSERT_TRUE(reached_at(kMiniIp));
    ASSERT_TRUE(host_settled()) << log.text();
    EXPECT_EQ(count_of(log.text(), back), 1u) << log.text();
    zarn_log_peer_interval_end_for_test();
    EXPECT_TRUE(wait_log(log,
                         std::string("what the host did about the mini program: 1 log lines left out in the last 60 s; "
                                     "the mini program is reached at ") +
                             kMiniIp,
                         15s))
        << log.text();
    close(taker);
    close(mini);
    settings("{}");
}

// Moves of the owner's record from other hosts (as a host that has the mini program's key can
// make them) spend the owner lines' rate; then the mini program is reached at another address
// for a while and comes back. No line tells that move, but the summary names the address that
// held the record meanwhile, among those it was reached at in the interval.
TEST_F(LanLog, MovesPastTheRateDoNotHideWhereTheOwnersRecordWas)
{
    settings(R"({"log_owner_lines":2,"log_peer_interval_s":60})");
    const int mini = mini_program_bound(5146);
    ASSERT_GE(mini, 0);
    const int forger1 = udp_peer(peer_ip(9).c_str(), 5146);
    const int forger2 = udp_peer(peer_ip(10).c_str(), 5146);
    const int elsewhere = udp_peer(peer_ip(11).c_str(), 5146);
    ASSERT_GE(forger1, 0);
    ASSERT_GE(forger2, 0);
    ASSERT_GE(elsewhere, 0);
    LogCapture log;
    sealed_bind(forger1, 501);
    ASSERT_TRUE(reached_at(peer_ip(9)));
    sealed_bind(forger2, 502);
    ASSERT_TRUE(reached_at(peer_ip(10)));
    EXPECT_TRUE(wait_log(log, moved_line(peer_ip(10), peer_ip(9)), 10s)) << log.text();
    // The rate is spent: the mini program's own moves are left out.
    sealed_bind(elsewhere, 503);
    ASSERT_TRUE(reached_at(peer_ip(11)));
    sealed_bind(mini, 504);
    ASSERT_TRUE(reached_at(kMiniIp));
    ASSERT_TRUE(host_settled()) << log.text();
    EXPECT_FALSE(log.contains(moved_line(peer_ip(11), peer_ip(10)))) << log.text();
    zarn_log_peer_interval_end_for_test();
    EXPECT_TRUE(wait_log(log,
                         std::string("what the host did about the mini program: 2 log lines left out in the last 60 s; "
                                     "the mini program is reached at ") +
                             kMiniIp + "; in those 60 s it moved 4 times and was reached at " + peer_ip(9) + ", " +
                             peer_ip(10) + ", " + peer_ip(11) + ", " + kMiniIp + "\n",
                         15s))
        << log.text();
    for (int fd : {forger1, forger2, elsewhere, mini})
        close(fd);
    settings("{}");
}
