// The simulated Opple gateway against the protocol as written: its cipher and frame, the
// discovery answer it sends back to the asker, and its link (heartbeats, attributes, controls of
// lights and groups with their reports, a wrong token, silence, dropped links), spoken to with
// plain sockets in the test's own namespaces.
#include "zarn_sim_opple.h"
#include "zarn_testbox.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using zarn_sim::opple_sim_decipher;
using zarn_sim::opple_sim_encipher;
using zarn_sim::opple_sim_frame;

// Must equal the key the gateway uses, since config() leaves the gateway's key unset; message()
// enciphers with it and open() deciphers with it.
constexpr char kKey[] = "plokmijnuhbygv7tfcrd";

// Lets Json own a parsed tree, so cJSON_Delete runs on every return path, including a failed
// assertion.
struct JsonDel {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDel>;

// Builds a request as the bridge sends it: the header names the message and its namespace, and the
// payload is the enciphered JSON carried as a string. The result is not framed; Link::send_msg
// frames it, while the UDP test sends it bare.
std::string message(const std::string &name, const std::string &ns, const std::string &payload)
{
    return "{\"Header\":{\"Namespace\":\"OppleScreen.SmartHome." + ns + "\",\"Name\":\"" + name +
           "\",\"MessageId\":\"m1\",\"PayloadVersion\":\"3\"},\"Payload\":\"" + opple_sim_encipher(payload, kKey) +
           "\"}";
}

// Name and deciphered payload of a received message.
std::pair<std::string, std::string> open(const std::string &text)
{
    // A parse failure leaves j null; the cJSON getters then return null, and both halves come back
    // empty instead of crashing.
    Json j(cJSON_Parse(text.c_str()));
    const char *name = cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(j.get(), "Header"), "Name"));
    const char *p = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "Payload"));
    return {name != nullptr ? name : "", p != nullptr ? opple_sim_decipher(p, kKey) : ""};
}

// A plain TCP client standing in for the bridge. It keeps its own buffer, so frames split across
// reads, or joined in one read, still come back one at a time.
class Link {
public:
    explicit Link(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // The test checks ok_ before sending anything; a failed connect leaves fd_ open but
        // unusable.
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Link() { close(fd_); }
    bool ok() const { return ok_; }
    void send_msg(const std::string &text)
    {
        // Appends the newline the bridge sends after each frame, which the gateway must skip while
        // it looks for the next 0xAA.
        const std::string f = opple_sim_frame(text) + "\n";
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a short send fails the test.
        ASSERT_EQ(::send(fd_, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
    }
    // The next message's name and payload; "" when none came. "<closed>" when the link ended.
    std::pair<std::string, std::string> next(std::chrono::milliseconds t = 3s)
    {
        // One deadline covers the whole call, so bytes trickling in never stretch the wait past t.
        const auto end = std::chrono::steady_clock::now() + t;
        for (;;) {
            // Resyncs on the 0xAA marker, discarding the gateway's optional trailing newline and
            // any other stray bytes.
            while (!buf_.empty() && static_cast<uint8_t>(buf_[0]) != 0xAA)
                buf_.erase(0, 1);
            if (buf_.size() >= 3) {
                // Big-endian length from bytes 1 and 2. A frame is the marker, two length bytes, n
                // bytes of text and one check byte, so n + 4 in all; a 7-byte text needs 11
                // buffered bytes.
                const size_t n = static_cast<uint8_t>(buf_[1]) << 8 | static_cast<uint8_t>(buf_[2]);
                if (buf_.size() >= n + 4) {
                    std::string text = buf_.substr(3, n);
                    buf_.erase(0, n + 4);
                    return open(text);
                }
            }
            // The remaining time is recomputed on each pass; none left, or a poll that times out,
            // means nothing more came, reported as an empty name.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {"", ""};
            char b[4096];
            ssize_t got = read(fd_, b, sizeof b);
            // A read of 0 means the gateway closed the socket, as drop_links does; a read error is
            // reported the same way.
            if (got <= 0)
                return {"<closed>", ""};
            buf_.append(b, static_cast<size_t>(got));
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string buf_;
};

// Two lights in separate groups, so a group control can be seen to reach one light and leave the
// other.
zarn_sim::OppleConfig config()
{
    zarn_sim::OppleConfig cfg;
    // Makes the discovery answer's Ip predictable, because the gateway announces cfg.ip before any
    // address it would otherwise pick.
    cfg.ip = "127.0.0.1";
    cfg.token = "T0k";
    cfg.project_code = "88001";
    zarn_sim::OppleLight a, b;
    a.id = "L1";
    a.groups = {"1005"};
    b.id = "L2";
    b.groups = {"1006"};
    cfg.lights = {a, b};
    // Discards the gateway's log lines instead of printing them.
    cfg.log = [](const std::string &) {};
    return cfg;
}

TEST(SimOpple, CipherAndFrameFollowTheProtocol)
{
    // Known-answer pair; the 300-byte round trip below is far longer than the key, so it exercises
    // the key cycling and many base64 groups.
    EXPECT_EQ(opple_sim_encipher("{}", kKey), "CxE=");
    EXPECT_EQ(opple_sim_decipher("CxE=", kKey), "{}");
    const std::string text(300, 'x');
    EXPECT_EQ(opple_sim_decipher(opple_sim_encipher(text, kKey), kKey), text);
    const std::string f = opple_sim_frame("{\"a\":1}");
    // 7 text bytes plus the marker, two length bytes and the check byte.
    ASSERT_EQ(f.size(), 11u);
    EXPECT_EQ(static_cast<uint8_t>(f[0]), 0xAA);
    EXPECT_EQ(f[2], 7);
    // The check byte is the XOR of every byte after the marker, length bytes included.
    uint8_t x = 0;
    for (size_t i = 1; i < 10; ++i)
        x ^= static_cast<uint8_t>(f[i]);
    EXPECT_EQ(static_cast<uint8_t>(f[10]), x);
}

TEST(SimOpple, DiscoveryIsAnsweredToTheAsker)
{
    ZARN_REQUIRE_NS();
    zarn_sim::OppleGateway gw(config());
    std::string err;
    ASSERT_TRUE(gw.start(&err)) << err;
    // Bound to loopback with port 0, so the socket gets a port of its own; an answer arriving here
    // shows the gateway replied to the sender's address.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
    sockaddr_in to = me;
    // The port where the test expects the gateway's UDP socket, since config() sets no port.
    to.sin_port = htons(26666);
    const std::string ask = message("UdpDiscoveryRequest", "UdpDiscovery", "{}");
    ASSERT_GT(sendto(s, ask.data(), ask.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    char buf[2048] = {};
    ASSERT_GT(recv(s, buf, sizeof buf - 1, 0), 0);
    // buf was zeroed and recv left its last byte free, so it is a terminated string.
    const auto [name, payload] = open(buf);
    EXPECT_EQ(name, "UdpDiscoveryResponse");
    Json j(cJSON_Parse(payload.c_str()));
    for (const char *k : {"Ip", "Port", "Client", "RSSI", "Status", "SN", "MAC", "Model", "SoftVer", "ProjectCode",
                          "AccessToken"})
        EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(j.get(), k))) << k;
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "Ip")), "127.0.0.1");
    // The port comes back as a string; it is the TCP port the Link test connects to.
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "Port")), "26667");
    EXPECT_EQ(gw.count("UdpDiscoveryRequest"), 1);
    // Silent: no answer.
    gw.set_silent(true);
    ASSERT_GT(sendto(s, ask.data(), ask.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    // The request is still recorded by the gateway, but nothing comes back within half a second.
    EXPECT_EQ(poll(&p, 1, 500), 0);
    close(s);
}

TEST(SimOpple, LinkAnswersAndReportsChanges)
{
    ZARN_REQUIRE_NS();
    zarn_sim::OppleGateway gw(config());
    std::string err;
    ASSERT_TRUE(gw.start(&err)) << err;
    Link link(26667);
    ASSERT_TRUE(link.ok());

    link.send_msg(message("HeartbeatRequest", "Heartbeat", R"({"AccessToken":"T0k"})"));
    EXPECT_EQ(link.next().first, "HeartbeatResponse");
    link.send_msg(message("HeartbeatRequest", "Heartbeat", R"({"AccessToken":"wrong"})"));
    // The gateway checks the token before anything else, so not even a heartbeat answer comes
    // back.
    EXPECT_EQ(link.next(500ms).first, "") << "a wrong token is ignored";

    link.send_msg(message("GetApplianceAttributesRequest", "Discovery",
                          R"({"AccessToken":"T0k","ApplianceType":["Light"],"ApplianceId":"L1","Attributes":["TurnOnState","CCT"]})"));
    auto r = link.next();
    EXPECT_EQ(r.first, "GetApplianceAttributesResponse");
    // Attributes come back in the order asked and as numbers; the values are the lights' starting
    // state.
    EXPECT_EQ(r.second, R"({"ApplianceId":"L1","Values":[{"Attributes":[{"Name":"TurnOnState","Value":0},{"Name":"CCT","Value":4000}]}]})");

    // A group message changes the lights of its room and reports them.
    link.send_msg(message("SetBrightnessPercentageRequest", "Control",
                          R"({"AccessToken":"T0k","ApplianceId":"GP[88001-1005]","ChannelId":65535,"Brightness":{"Value":70}})"));
    // A control gets no direct response; the only message back is the change report, which lists
    // only lights that changed.
    r = link.next();
    EXPECT_EQ(r.first, "DeviceStatusReport");
    EXPECT_NE(r.second.find(R"({"DeviceStatus":[{"ApplianceId":"L1")"), std::string::npos) << r.second;
    EXPECT_EQ(gw.light("L1").brightness, 70);
    // L2 is only in group 1006, so it keeps its brightness.
    EXPECT_EQ(gw.light("L2").brightness, 50);
    // The whole house, and a group of another project.
    link.send_msg(message("TurnOnRequest", "Control",
                          R"({"AccessToken":"T0k","ApplianceId":"GP[88001-4294955007]","ChannelId":65535,"TurnOnState":{"Value":1}})"));
    EXPECT_EQ(link.next().first, "DeviceStatusReport");
    // The whole-house number reaches both lights, whatever their groups.
    EXPECT_EQ(gw.light("L1").on + gw.light("L2").on, 2);
    link.send_msg(message("TurnOffRequest", "Control",
                          R"({"AccessToken":"T0k","ApplianceId":"GP[99-4294955007]","ChannelId":65535,"TurnOnState":{"Value":0}})"));
    // Project code 99 does not match 88001, so no light is targeted, nothing changes and no report
    // is sent.
    EXPECT_EQ(link.next(500ms).first, "");
    EXPECT_EQ(gw.light("L1").on, 1);

    // A silent light, then a silent gateway, then a dropped link.
    gw.set_light_silent("L2", true);
    link.send_msg(message("GetDevicesApplianceAttributesRequest", "Discovery",
                          R"({"AccessToken":"T0k","ApplianceId":["L1","L2"],"Attributes":["Connectivity"]})"));
    r = link.next();
    // L2 is silent, so only L1 appears in the array answer.
    EXPECT_EQ(r.second, R"([{"ApplianceId":"L1","Values":[{"Attributes":[{"Name":"Connectivity","Value":1}]}]}])");
    gw.set_silent(true);
    link.send_msg(message("HeartbeatRequest", "Heartbeat", R"({"AccessToken":"T0k"})"));
    EXPECT_EQ(link.next(500ms).first, "");
    // Counts every HeartbeatRequest recorded: the good one, the one with the wrong token and this
    // unanswered one.
    EXPECT_EQ(gw.count("HeartbeatRequest"), 3) << "heard, not answered";
    gw.drop_links();
    // drop_links closes the gateway's side, so the next read sees the end of the stream.
    EXPECT_EQ(link.next().first, "<closed>");
    // Only one link was ever accepted; dropping links does not reset this count.
    EXPECT_EQ(gw.links_accepted(), 1);
}

} // namespace
