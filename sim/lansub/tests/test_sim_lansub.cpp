// The simulated LAN sub-device against a test standing in for the host: the host's UDP port
// 5000 (and TCP port 1813) in the test's own network namespace, packets in the host's envelope
// form under the keys the host uses.
#include "zarn_sim_lansub.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_testbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>

using namespace std::chrono_literals;
using zarn_sim::LanSubConfig;
using zarn_sim::LanSubDevice;

namespace {

const char *const HOST = "02fc000000011234";
const char *const DEV = "a1b2c3d4e5f6";
// DEV_KEY opens and seals packets with "i" 0 and DEFAULT_KEY those with "i" 1; the fixture hands
// both to the device as well, so open_packet and host_packet only work while the two places agree,
// and DEV_KEY also appears verbatim in the expected UBind text.
const char *const DEV_KEY = "LanSubDevKey0001";
const char *const DEFAULT_KEY = "Tq5vN9wP!m2Zr6Lc";

// One device packet after opening; i stays -1 until read, and json is null when the inner text is
// not JSON.
struct Packet {
    int i = -1;
    std::string cid;
    std::string inner; // without the cipher's "\n"
    zarn_json_ptr json;
    // The GNU "?:" yields "" when "t" is missing or not a string, so callers compare against a
    // type without checking for null.
    std::string t() const { return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(json.get(), "t")) ?: ""; }
};

// Opens a device packet as the host's engine does: "i" 1 the default key, else the device key.
std::optional<Packet> open_packet(const std::string &raw)
{
    // A raw text that is not JSON gives a null root, so the "i" lookup fails and the packet is
    // refused like one without a numeric "i".
    zarn_json_ptr root(cJSON_Parse(raw.c_str()));
    const cJSON *ij = cJSON_GetObjectItemCaseSensitive(root.get(), "i");
    if (!cJSON_IsNumber(ij))
        return std::nullopt;
    Packet p;
    p.i = ij->valueint;
    zarn_envelope_t env;
    zarn_envelope_open_opts_t opts;
    opts.need_msgId = true; // LAN packets must carry one
    opts.log = false;
    // The key is chosen from the packet's own "i", as the host does; a packet that does not open
    // under that key is dropped as nullopt, just like garbage.
    if (zarn_envelope_open(raw.c_str(), p.i == 1 ? DEFAULT_KEY : DEV_KEY, &env, opts) != ZARN_ENV_OK)
        return std::nullopt;
    p.cid = env.cid;
    p.inner = env.inner;
    // Only one trailing newline is removed, so tests can compare inner with the exact JSON the
    // device sealed.
    if (!p.inner.empty() && p.inner.back() == '\n')
        p.inner.pop_back();
    // A non-JSON inner text leaves json null rather than failing the packet, and t() then reports
    // "".
    p.json.reset(cJSON_Parse(p.inner.c_str()));
    return p;
}

// The host's packet: {"t":"pack","i","cid","tcid","msgId","pack"}.
std::string host_packet(const std::string &inner, int i, const char *key = nullptr)
{
    // An explicit key lets a test seal with a wrong key while keeping the "i" that names the right
    // one; otherwise the key follows the same "i" rule as open_packet.
    auto sealed = zarn_aes_encrypt_str(ZARN_AES_BRIDGE, key != nullptr ? key : (i == 1 ? DEFAULT_KEY : DEV_KEY), inner);
    zarn_json_ptr env(zarn_envelope_reply_build(i, HOST, DEV, 1, sealed->c_str(), 1, nullptr));
    return zarn_json_print(env.get());
}

// The test socket bound to loopback UDP port 5000 plays the host, and the device is reached on
// port 5001; cfg_ is filled in SetUp and tests adjust it before calling start().
class LanSubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // SO_REUSEADDR lets each test bind port 5000 again straight after the previous one closed
        // it.
        setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = addr(5000);
        ASSERT_EQ(bind(udp_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
        cfg_.id = DEV;
        cfg_.key = DEV_KEY;
        cfg_.default_key = DEFAULT_KEY;
        cfg_.bind_addr = "127.0.0.1";
        cfg_.host_addr = "127.0.0.1";
        // The device may log from its own threads, hence the mutex; the collected lines are what
        // log() returns to the tests.
        cfg_.log = [this](const std::string &line) {
            std::lock_guard<std::mutex> lk(log_mu_);
            log_ += line + "\n";
        };
    }
    void TearDown() override
    {
        // The device is destroyed first, while the host socket is still open.
        dev_.reset();
        if (udp_ >= 0)
            close(udp_);
    }

    // Every address is loopback; send_broadcast replaces it with the broadcast address afterwards.
    static sockaddr_in addr(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    // A test that changes cfg_ after start() must reset dev_ and start again, as the unbound-scan
    // part of the broadcast test does.
    void start()
    {
        dev_ = std::make_unique<LanSubDevice>(cfg_);
        std::string err;
        ASSERT_TRUE(dev_->start(&err)) << err;
    }

    // The next packet from the device on UDP, opened.
    std::optional<Packet> recv_udp(std::chrono::milliseconds timeout = 5000ms)
    {
        // A timeout, a poll error and a packet that fails to open all give nullopt, so a caller
        // cannot tell them apart.
        pollfd pf{udp_, POLLIN, 0};
        if (poll(&pf, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        // A datagram longer than 8192 bytes is cut and then fails to open.
        char buf[8192];
        ssize_t n = recv(udp_, buf, sizeof buf, 0);
        if (n <= 0)
            return std::nullopt;
        return open_packet(std::string(buf, static_cast<size_t>(n)));
    }

    // Skips packets until one of type t arrives.
    std::optional<Packet> expect_udp(const std::string &t, std::chrono::milliseconds timeout = 5000ms)
    {
        // Each wait is bounded by what remains until the deadline, and packets of other types are
        // consumed and lost; for example, waiting for "res" discards a "binStatus" that arrives
        // first.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Near the deadline the cast can give 0 ms, so poll only checks once; an unopenable
            // packet does not end the loop.
            auto p = recv_udp(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (p && p->t() == t)
                return p;
        }
        return std::nullopt;
    }

    void send_broadcast(const std::string &packet)
    {
        int one = 1;
        // Without SO_BROADCAST the kernel refuses a send to INADDR_BROADCAST; the device hears it
        // only when bound to 0.0.0.0.
        setsockopt(udp_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in to = addr(5001);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        ASSERT_EQ(sendto(udp_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(packet.size()));
    }

    // Waits until the device has taken n packets of the host in all.
    void wait_received(size_t n)
    {
        // received() counts every host packet the device took, including ones that bring no reply,
        // so a test can wait for a scan that produces no packet.
        ASSERT_TRUE(dev_->wait_for([this, n] { return dev_->received().size() >= n; }, 5000ms));
    }

    void send_udp(const std::string &packet)
    {
        sockaddr_in to = addr(5001);
        ASSERT_EQ(sendto(udp_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(packet.size()));
    }

    // Starts the device and answers its "UBind" as the host does.
    void bind_device()
    {
        start();
        auto ubind = expect_udp("UBind");
        ASSERT_TRUE(ubind);
        // UBind arrives under the default key ("i" 1), but the host answers under the device key
        // ("i" 0).
        send_udp(host_packet(std::string("{\"t\":\"UBindok\",\"mac\":\"") + HOST +
                                 "\",\"mid\":\"70501\",\"ver\":\"V3.2.MF\",\"hid\":\"h\",\"roomId\":3,\"udpVer\":1}",
                             0));
        ASSERT_TRUE(dev_->wait_for([this] { return dev_->bound(); }, 5000ms));
        // Removes the status packets sent after binding, so each test starts reading from an empty
        // queue; it stops after 100 ms of silence.
        drain();
    }

    void drain()
    {
        while (recv_udp(100ms)) {
        }
    }

    std::string log() const
    {
        // log_mu_ is mutable so that this const reader can lock it.
        std::lock_guard<std::mutex> lk(log_mu_);
        return log_;
    }

    int udp_ = -1;
    LanSubConfig cfg_;
    std::unique_ptr<LanSubDevice> dev_;
    mutable std::mutex log_mu_;
    std::string log_;
};

std::string decoded_bin_status(const Packet &p)
{
    const char *b = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(p.json.get(), "binStatus"));
    if (b == nullptr)
        return "<none>";
    // Decoded Base64 is never longer than its text, so strlen(b) bytes suffice; a negative result
    // leaves an empty string.
    std::string out(strlen(b), '\0');
    int n = Base64Decode(b, out.data(), static_cast<int>(strlen(b)));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

} // namespace

TEST_F(LanSubTest, BindsUnderTheDefaultKeyThenReportsItsStatus)
{
    // mac_id comes back as "GnetID" in UBind, and Both makes the device send "binStatus" and then
    // "dat" for one status.
    cfg_.mac_id = 305;
    cfg_.status_form = zarn_sim::LanStatusForm::Both;
    start();
    auto ubind = expect_udp("UBind");
    ASSERT_TRUE(ubind);
    EXPECT_EQ(ubind->i, 1);
    EXPECT_EQ(ubind->cid, DEV);
    EXPECT_EQ(ubind->inner, "{\"t\":\"UBind\",\"mid\":\"30001\",\"ver\":\"V1.0.0\",\"devkey\":\"LanSubDevKey0001\","
                            "\"hid\":\"lansub-1\",\"GnetID\":305}");
    EXPECT_FALSE(dev_->bound());

    // A UBindok with only mac, roomId and udpVer is enough to bind, and its mac becomes host_id().
    send_udp(host_packet(std::string("{\"t\":\"UBindok\",\"mac\":\"") + HOST + "\",\"roomId\":3,\"udpVer\":1}", 0));
    auto bin = expect_udp("binStatus");
    ASSERT_TRUE(bin);
    // Once bound, the device seals its status under its own key.
    EXPECT_EQ(bin->i, 0);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(bin->json.get(), "mac")), DEV);
    EXPECT_EQ(decoded_bin_status(*bin), "{\"opt\":[\"Pow\",\"SetTem\"],\"p\":[0,26]}");
    auto dat = expect_udp("dat");
    ASSERT_TRUE(dat);
    EXPECT_EQ(dat->inner, "{\"opt\":[\"Pow\",\"SetTem\"],\"p\":[0,26],\"t\":\"dat\"}");
    EXPECT_TRUE(dev_->bound());
    EXPECT_EQ(dev_->host_id(), HOST);
    EXPECT_EQ(dev_->room_id(), 3);
    // The key never reaches the log whole.
    EXPECT_EQ(log().find(DEV_KEY), std::string::npos);
}

TEST_F(LanSubTest, AnswersABinCmdOverUdpWithResAndStatus)
{
    bind_device();
    // Setting Pow to 1 must produce "res" first and then a status with p [1,26], SetTem keeping
    // its default 26.
    send_udp(host_packet("{\"t\":\"binCmd\",\"opt\":[\"Pow\"],\"p\":[1]}", 0));
    auto res = expect_udp("res");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->i, 0);
    EXPECT_EQ(res->inner, "{\"t\":\"res\",\"r\":200}");
    auto bin = expect_udp("binStatus");
    ASSERT_TRUE(bin);
    EXPECT_EQ(decoded_bin_status(*bin), "{\"opt\":[\"Pow\",\"SetTem\"],\"p\":[1,26]}");
    EXPECT_EQ(dev_->commands_answered(), 1);
}

// The command forms the device takes, and the ones it refuses with a failed result.
TEST_F(LanSubTest, CommandForms)
{
    bind_device();
    const std::string request_param = [] {
        const std::string cmd = "{\"t\":\"cmd\",\"opt\":[\"Mod\"],\"p\":[\"auto\"]}";
        // The buffer holds 4*ceil(n/3) characters plus a terminator: this 38-byte command gives
        // 4*13+1 = 53, and the string is cut to the 52 characters Base64Encode returns.
        std::string b(4 * ((cmd.size() + 2) / 3) + 1, '\0');
        b.resize(static_cast<size_t>(Base64Encode(cmd.c_str(), b.data(), static_cast<int>(cmd.size()))));
        return b;
    }();
    struct Case {
        const char *what;
        std::string inner;
        bool ok;
        const char *state;
    } cases[] = {
        {"cols/dat", "{\"t\":\"binCmd\",\"cols\":[\"SetTem\"],\"dat\":[22]}", true, "{\"opt\":[\"Pow\",\"SetTem\"],\"p\":[0,22]}"},
        {"requestParam", "{\"t\":\"binCmd\",\"requestParam\":\"" + request_param + "\"}", true,
         "{\"opt\":[\"Pow\",\"SetTem\",\"Mod\"],\"p\":[0,22,\"auto\"]}"},
        {"room", "{\"t\":\"binCmd\",\"roomId\":7}", true, nullptr},
        {"unicast scan", "{\"t\":\"scan\",\"allRange\":1}", true, nullptr},
        {"lists of different lengths", "{\"t\":\"binCmd\",\"opt\":[\"Pow\",\"Mod\"],\"p\":[1]}", false, nullptr},
        {"name not a text", "{\"t\":\"binCmd\",\"opt\":[5],\"p\":[1]}", false, nullptr},
        {"nothing to set", "{\"t\":\"binCmd\"}", false, nullptr},
        {"requestParam not Base64", "{\"t\":\"binCmd\",\"requestParam\":\"%%%\"}", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = dev_->state_json();
        // A scan is sent under the default key, like the host's scans; all other cases use the
        // device key.
        send_udp(host_packet(c.inner, c.inner.find("scan") != std::string::npos ? 1 : 0));
        auto res = expect_udp("res");
        ASSERT_TRUE(res);
        // A refusal is recognised by the "code" member in "res"; an accepted command carries none.
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(res->json.get(), "code") == nullptr, c.ok);
        if (c.state != nullptr) {
            EXPECT_EQ(dev_->state_json(), c.state);
        }
        if (c.ok) {
            EXPECT_TRUE(expect_udp("binStatus")); // a carried-out command reports the new state
        } else {
            EXPECT_EQ(dev_->state_json(), before);
        }
        drain();
    }
    // The "room" case's roomId 7 stays in effect after the later cases.
    EXPECT_EQ(dev_->room_id(), 7);
}

// The host's broadcast "scan": a bound device reports all its values for "allRange" 1 and has
// nothing new to report for 0 (so a box at rest hears nothing from it every 50 s); it reports
// as the maker's devices do, "binStatus" alone. An unbound device answers by binding.
TEST_F(LanSubTest, BroadcastScanIsAnsweredByWhatTheDeviceHasToReport)
{
    cfg_.bind_addr = "0.0.0.0"; // hears broadcasts
    bind_device();
    // taken tracks how many host packets the device has taken, so each wait_received covers
    // exactly the broadcast just sent.
    size_t taken = dev_->received().size();
    send_broadcast(host_packet("{\"t\":\"scan\",\"allRange\":0}", 1));
    wait_received(++taken);
    // The forced beat serves as a marker: if the scan produced nothing, the next packet read is
    // this "hb".
    dev_->heartbeat_now();
    auto next = recv_udp();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->t(), "hb") << next->inner;

    send_broadcast(host_packet("{\"t\":\"scan\",\"allRange\":1}", 1));
    wait_received(++taken);
    dev_->heartbeat_now();
    auto bin = recv_udp();
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->t(), "binStatus");
    EXPECT_EQ(decoded_bin_status(*bin), "{\"opt\":[\"Pow\",\"SetTem\"],\"p\":[0,26]}");
    next = recv_udp();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->t(), "hb") << "no \"dat\" after the binary status: " << next->inner;
    EXPECT_EQ(dev_->commands_seen(), 0) << "a broadcast scan is no command";

    // A device that is not bound answers a scan by announcing itself at once.
    dev_.reset();
    // With announcements a minute apart, a second UBind within 2 s can only come from the scan.
    cfg_.announce_interval = 60000ms;
    start();
    ASSERT_TRUE(expect_udp("UBind"));
    send_broadcast(host_packet("{\"t\":\"scan\",\"allRange\":0}", 1));
    EXPECT_TRUE(expect_udp("UBind", 2000ms)) << "the scan brings the announcement forward";
}

TEST_F(LanSubTest, StaysSilentForTheFirstCommands)
{
    // The first two commands are counted in commands_seen but get no "res"; the third, identical
    // one is answered, giving 3 seen and 1 answered.
    cfg_.silent_commands = 2;
    bind_device();
    const std::string cmd = host_packet("{\"t\":\"binCmd\",\"opt\":[\"Pow\"],\"p\":[1]}", 0);
    send_udp(cmd);
    EXPECT_FALSE(expect_udp("res", 300ms));
    send_udp(cmd); // the host's resend
    EXPECT_FALSE(expect_udp("res", 300ms));
    send_udp(cmd);
    ASSERT_TRUE(expect_udp("res"));
    EXPECT_EQ(dev_->commands_seen(), 3);
    EXPECT_EQ(dev_->commands_answered(), 1);
}

TEST_F(LanSubTest, ResetIsAcknowledgedThenTheDeviceBindsAnew)
{
    // The device must acknowledge the reset, drop its binding and announce itself again after 200
    // ms.
    cfg_.rebind_after = 200ms;
    bind_device();
    send_udp(host_packet(std::string("{\"t\":\"reset\",\"mac\":\"") + DEV + "\",\"timestamp\":1700000000}", 0));
    auto res = expect_udp("res");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->inner, "{\"t\":\"res\",\"r\":200}");
    EXPECT_FALSE(dev_->bound());
    EXPECT_TRUE(expect_udp("UBind"));
}

TEST_F(LanSubTest, HeartbeatsAndBindsAnewWhenTheyGoUnanswered)
{
    // Beats every 200 ms and a limit of two: after the one answered beat, two unanswered ones
    // unbind the device and it sends UBind.
    cfg_.hb_interval = 200ms;
    cfg_.missed_hb_limit = 2;
    bind_device();
    auto hb = expect_udp("hb");
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->i, 0);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(hb->json.get(), "cid")), DEV);
    send_udp(host_packet("{\"t\":\"hbok\"}", 1));
    // Waiting until the hbok is counted makes the following UBind the result of the later,
    // unanswered beats.
    ASSERT_TRUE(dev_->wait_for([this] { return dev_->heartbeats_answered() == 1; }, 5000ms));
    // No more answers: after two unanswered beats the device announces itself again.
    EXPECT_TRUE(expect_udp("UBind"));
    EXPECT_FALSE(dev_->bound());
}

TEST_F(LanSubTest, DropsWhatItCannotOpenAndGoesOn)
{
    cfg_.log_datagrams = true;
    bind_device();
    // Three packets the device must drop: one not JSON, one sealed with a key that is neither key,
    // and one with an empty pack.
    send_udp("garbage");
    send_udp(host_packet("{\"t\":\"binCmd\",\"opt\":[\"Pow\"],\"p\":[1]}", 0, "SomeOtherKey0000"));
    send_udp("{\"t\":\"pack\",\"i\":0,\"pack\":\"\"}");
    EXPECT_FALSE(expect_udp("res", 300ms));
    EXPECT_EQ(dev_->commands_seen(), 0);
    send_udp(host_packet("{\"t\":\"binCmd\",\"opt\":[\"Pow\"],\"p\":[1]}", 0));
    EXPECT_TRUE(expect_udp("res"));
    const std::string l = log();
    EXPECT_NE(l.find("not a JSON object"), std::string::npos);
    EXPECT_NE(l.find("envelope refused"), std::string::npos);
    // With log_datagrams on, the raw datagram is logged with its sender, the test's port 5000, and
    // its 7-byte length.
    EXPECT_NE(l.find("rx udp 127.0.0.1:5000 7 bytes: garbage"), std::string::npos);
}

// Over a kept TCP link: the device sends on it, the host's packets end in "\n" and may arrive
// cut anywhere.
TEST_F(LanSubTest, TalksOverTheTcpLink)
{
    // The test listens on TCP port 1813 and accepts the connection that cfg_.tcp makes the device
    // open.
    int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = addr(1813);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(srv, 4), 0);
    cfg_.tcp = true;
    start();
    pollfd pf{srv, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 5000), 1);
    int link = accept(srv, nullptr, nullptr);
    ASSERT_GE(link, 0);
    std::string buf;
    // Cuts the byte stream into brace-matched objects, ignoring braces inside strings such as
    // "{on}", opens each one and discards objects of other types.
    auto next_object = [&](const std::string &t) -> std::optional<Packet> {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Device packets go back to back; cut them at the matching brace.
            int depth = 0;
            bool str = false;
            for (size_t k = 0; k < buf.size(); ++k) {
                char c = buf[k];
                if (str) {
                    // A backslash skips the next character, so an escaped quote does not end the
                    // string.
                    if (c == '\\')
                        ++k;
                    else if (c == '"')
                        str = false;
                } else if (c == '"') {
                    str = true;
                } else if (c == '{') {
                    ++depth;
                } else if (c == '}' && --depth == 0) {
                    auto p = open_packet(buf.substr(0, k + 1));
                    buf.erase(0, k + 1);
                    if (p && p->t() == t)
                        return p;
                    // After the erase, k wraps to 0 on the loop's ++k, so scanning restarts at the
                    // new front of the buffer.
                    k = static_cast<size_t>(-1);
                    depth = 0;
                }
            }
            pollfd lp{link, POLLIN, 0};
            if (poll(&lp, 1, 200) == 1) {
                char b[4096];
                ssize_t n = recv(link, b, sizeof b, 0);
                // A closed link or a receive error ends the wait at once.
                if (n <= 0)
                    return std::nullopt;
                buf.append(b, static_cast<size_t>(n));
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(next_object("UBind"));
    // Host packets on the TCP link end in "\n", which the device uses to split them.
    const std::string ok = host_packet(std::string("{\"t\":\"UBindok\",\"mac\":\"") + HOST + "\",\"roomId\":0}", 0) + "\n";
    ASSERT_EQ(send(link, ok.data(), ok.size(), 0), static_cast<ssize_t>(ok.size()));
    ASSERT_TRUE(dev_->wait_for([this] { return dev_->bound(); }, 5000ms));

    // A stray line end, then one command cut in two.
    const std::string cmd = "\r\n" + host_packet("{\"t\":\"binCmd\",\"opt\":[\"Pow\"],\"p\":[\"{on}\"]}", 0) + "\n";
    // The 50 ms pause makes the two halves likely to arrive in separate reads, so the device has
    // to join them.
    const size_t half = cmd.size() / 2;
    ASSERT_EQ(send(link, cmd.data(), half, 0), static_cast<ssize_t>(half));
    usleep(50000);
    ASSERT_EQ(send(link, cmd.data() + half, cmd.size() - half, 0), static_cast<ssize_t>(cmd.size() - half));
    auto res = next_object("res");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->inner, "{\"t\":\"res\",\"r\":200}");
    // The value "{on}" is stored verbatim, braces included.
    EXPECT_EQ(dev_->state_json(), "{\"opt\":[\"Pow\",\"SetTem\"],\"p\":[\"{on}\",26]}");
    close(link);
    close(srv);
}

// Each case changes one field of a minimal configuration; start() must refuse it and give a reason
// in err.
TEST(LanSubConfigTest, RefusesAnUnusableConfiguration)
{
    struct Case {
        const char *what;
        std::function<void(LanSubConfig &)> change;
    } cases[] = {
        {"short key", [](LanSubConfig &c) { c.key = "short"; }},
        {"id with a slash", [](LanSubConfig &c) { c.id = "a1b2/3d4e5f6"; }},
        {"state not an object", [](LanSubConfig &c) { c.state = "[1]"; }},
        {"bad address", [](LanSubConfig &c) { c.bind_addr = "localhost"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LanSubConfig cfg;
        cfg.default_key = DEFAULT_KEY;
        cfg.log = [](const std::string &) {};
        c.change(cfg);
        LanSubDevice dev(cfg);
        std::string err;
        EXPECT_FALSE(dev.start(&err));
        EXPECT_FALSE(err.empty());
    }
}
