/*
 * Builds what the bridge's tests feed in and read back: frames cut from a link's byte stream and
 * deciphered with the simulator's code, discovery answers, gateway records, host events wrapped in
 * encrypted pack envelopes, and an opener for what the bridge publishes. Bridge ties them
 * together: start writes the files the bridge reads into a test box, brings up the simulated
 * gateway on the home network, and publishes any retained events. Only then does it start the
 * bridge, so those events wait at the broker for its subscriptions.
 */
#include "pontel_testkit.h"

#include "opple_gateway.h"
#include "opple_publish.h"
#include "opple_server.h"
#include "opple_socket.h"
#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace pontel_test {

namespace {

// Key handed to the simulator's decipher for each frame payload.
constexpr const char kPayloadKey[] = "plokmijnuhbygv7tfcrd";
// Paths under the box root where start writes the parameter file and the host-id file.
constexpr const char kParams[] = "/data/taldero/data/zarn_params.json";
constexpr const char kHostIdFile[] = "/data/taldero/data/MACFile.config";

// A file that does not open yields an empty string.
std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

// Polls pred every 20 ms until t has passed, then checks once more, so a condition met right at
// the deadline still counts.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds t)
{
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

std::optional<Frame> FrameReader::next(std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Cut one frame out of what was read.
        while (!buf_.empty() && static_cast<uint8_t>(buf_[0]) != 0xAA) {
            if (buf_[0] != '\n')
                ++strays_;
            buf_.erase(0, 1);
        }
        if (buf_.size() >= 3) {
            const size_t n = static_cast<uint8_t>(buf_[1]) << 8 | static_cast<uint8_t>(buf_[2]);
            // Cuts nothing until the whole frame is buffered; the closing byte is discarded
            // unread.
            if (buf_.size() >= n + 4) {
                const std::string text = buf_.substr(3, n);
                buf_.erase(0, n + 4);
                zarn_json_ptr j(cJSON_Parse(text.c_str()));
                Frame f;
                const char *name =
                    cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(j.get(), "Header"), "Name"));
                f.name = name != nullptr ? name : "";
                const char *p = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "Payload"));
                // A frame is returned even when its JSON does not parse or lacks these keys; the
                // missing parts are left as empty strings.
                f.payload = p != nullptr ? zarn_sim::opple_sim_decipher(p, kPayloadKey) : "";
                return f;
            }
        }
        // Reached only when no whole frame is buffered. A timeout, poll error, end of stream or
        // read error all return nothing, and a partial frame stays in buf_ for the next call.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char b[4096];
        ssize_t got = read(fd_, b, sizeof b);
        if (got <= 0)
            return std::nullopt;
        buf_.append(b, static_cast<size_t>(got));
    }
}

// Each call to next waits up to quiet afresh, so collection ends at the first gap longer than
// quiet.
std::vector<Frame> FrameReader::drain(std::chrono::milliseconds quiet)
{
    std::vector<Frame> out;
    while (auto f = next(quiet))
        out.push_back(*f);
    return out;
}

// Every value is a JSON string, the port included (26667 becomes "26667").
std::string discovery_payload(const std::string &mac, const std::string &rssi, const std::string &project,
                              const std::string &token, const std::string &ip, int port)
{
    zarn_json_ptr p(cJSON_CreateObject());
    cJSON_AddStringToObject(p.get(), "Ip", ip.c_str());
    cJSON_AddStringToObject(p.get(), "Port", std::to_string(port).c_str());
    cJSON_AddStringToObject(p.get(), "Client", "2");
    cJSON_AddStringToObject(p.get(), "RSSI", rssi.c_str());
    cJSON_AddStringToObject(p.get(), "Status", "1");
    cJSON_AddStringToObject(p.get(), "SN", "SN-1");
    cJSON_AddStringToObject(p.get(), "MAC", mac.c_str());
    cJSON_AddStringToObject(p.get(), "Model", "OP-GW10");
    cJSON_AddStringToObject(p.get(), "SoftVer", "2.1.7");
    cJSON_AddStringToObject(p.get(), "ProjectCode", project.c_str());
    cJSON_AddStringToObject(p.get(), "AccessToken", token.c_str());
    return zarn_json_print(p.get());
}

// Only the appliance id varies, and it is spliced in as written, without escaping.
std::string light_info(const std::string &appliance_id)
{
    return "{\"applianceId\":\"" + appliance_id +
           "\",\"applianceType\":[\"Light\"],\"channelIds\":[65535],\"attributes\":[{\"Name\":\"TurnOnState\"},"
           "{\"Name\":\"Brightness\"},{\"Name\":\"CCT\"},{\"Name\":\"Connectivity\"}]}";
}

// Eleven items: the MAC, "70319", three numbers, five strings, and the answer parsed back into
// JSON at index 10, where the tests read its Ip.
std::string gateway_record(const std::string &mac, const std::string &answer)
{
    zarn_json_ptr p(cJSON_CreateObject());
    cJSON_AddStringToObject(p.get(), "t", "devinfo");
    cJSON *list = cJSON_AddArrayToObject(p.get(), "infolist");
    cJSON_AddItemToArray(list, cJSON_CreateString(mac.c_str()));
    cJSON_AddItemToArray(list, cJSON_CreateString("70319"));
    for (int v : {0, 12, 0})
        cJSON_AddItemToArray(list, cJSON_CreateNumber(v));
    for (const char *t : {"", "V3.2.MF", "", "", "欧普网关"})
        cJSON_AddItemToArray(list, cJSON_CreateString(t));
    cJSON_AddItemToArray(list, cJSON_Parse(answer.c_str()));
    return zarn_json_print(p.get());
}

std::string envelope(const std::string &inner, const std::string &key)
{
    // When encryption yields nothing, pack is left empty instead of failing; cid is the test host
    // id and uid and i are 0.
    std::optional<std::string> pack = zarn_aes_encrypt_str(ZARN_AES_HOST, key.c_str(), inner);
    zarn_json_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "cid", kHostId);
    cJSON_AddStringToObject(env.get(), "tcid", "");
    cJSON_AddNumberToObject(env.get(), "uid", 0);
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddNumberToObject(env.get(), "i", 0);
    cJSON_AddStringToObject(env.get(), "pack", pack ? pack->c_str() : "");
    return zarn_json_print(env.get());
}

std::string event(const std::string &mac, const std::string &sub, const std::string &mid, const std::string &plaintext)
{
    zarn_json_ptr e(cJSON_CreateObject());
    cJSON_AddStringToObject(e.get(), "mac", mac.c_str());
    cJSON_AddStringToObject(e.get(), "sub", sub.c_str());
    cJSON_AddStringToObject(e.get(), "mid", mid.c_str());
    cJSON_AddItemToObject(e.get(), "plaintext", cJSON_Parse(plaintext.c_str()));
    return zarn_json_print(e.get());
}

std::string open_envelope(const std::string &payload, const std::string &key)
{
    // Trailing newlines are stripped so the result compares equal to the expected JSON text.
    std::string inner = zarn_test::open_pack(payload, key);
    while (!inner.empty() && inner.back() == '\n')
        inner.pop_back();
    return inner;
}

void install_plugin(const zarn_test::TempRoot &root)
{
    // Copies the plug-in built for the tests to lib<mid>.so, named after the light model, with
    // mode 0755.
    root.write(std::string("/data/taldero/data/lib/lib") + kLightMid + ".so", file_bytes(PONTEL_TEST_PLUGIN), 0755);
}

Bridge::Bridge(BridgeOptions opt) : opt_(std::move(opt)) {}

Bridge::~Bridge()
{
    // The bridge is stopped before the gateway it talks to, and only if start got to the end. Then
    // the parts are freed in reverse order of start, and the tunables start shortened are set to
    // 200 ms and 1000 ms.
    if (started_)
        pontel_stop();
    if (gateway_)
        gateway_->stop();
    gateway_.reset();
    lan_.reset();
    box_.reset();
    opple_tasks_manual_set(false);
    opple_tcp_write_pause_ms_set(200);
    local_mqtt_key_poll_ms_set(1000);
    zarn_host_mac_poll_ms_set(1000);
}

bool Bridge::start(std::string *err, const std::vector<KeptEvent> &kept)
{
    box_ = std::make_unique<zarn_test::TestBox>();
    zarn_test::TempRoot &root = box_->root();
    // The bridge reads its random key and broker login from here. kRandomKey is also the default
    // key of envelope and open_envelope, so packs made by the test and by the bridge share one
    // key.
    root.write(kParams, std::string("{\"randomkey\":\"") + kRandomKey + "\",\"mqttUser\":\"test\",\"mqttPsw\":\"907381\"}",
               0600);
    root.write(kHostIdFile, kHostId);
    root.write("/var/log/.keep", "");
    install_plugin(root);
    if (opt_.gateway) {
        lan_ = std::make_unique<zarn_test::HomeLan>();
        if (!lan_->add_device("opple", std::string(kGatewayIp) + "/24", err))
            return false;
        zarn_sim::OppleConfig cfg;
        cfg.ip = kGatewayIp;
        cfg.tcp_port = kGatewayPort;
        cfg.lights = opt_.lights;
        cfg.log = zarn_test::line_log(root.at("/var/log/opple.log"));
        gateway_ = std::make_unique<zarn_sim::OppleGateway>(cfg);
        bool ok = false;
        // The simulator's start runs through run_in for the "opple" device; a failure of either
        // ends start with err set.
        if (!lan_->run_in("opple", [&] { ok = gateway_->start(err); }) || !ok)
            return false;
    }
    publisher_ = client("test-host");
    if (!publisher_) {
        *err = "the test's broker login";
        return false;
    }
    // Published retained with QoS 2 before the bridge runs, so the broker hands them over as the
    // bridge subscribes.
    for (const KeptEvent &e : kept) {
        if (!publisher_->publish(e.topic, envelope(event(kHostId, e.sub, e.mid, e.plaintext)), 2, true)) {
            *err = "the retained " + e.topic;
            return false;
        }
    }
    // The shortened periods are set before the bridge starts so they hold from its first loop.
    // started_ is set last, so a failed start never reaches pontel_stop in the destructor.
    local_mqtt_key_poll_ms_set(100);
    zarn_host_mac_poll_ms_set(100);
    opple_tasks_manual_set(opt_.manual_tasks);
    opple_tcp_write_pause_ms_set(20);
    local_mqtt_service_start();
    zarn_third_party_opple_server();
    started_ = true;
    return true;
}

std::unique_ptr<zarn_test::TestMqtt> Bridge::client(const std::string &id)
{
    auto c = std::make_unique<zarn_test::TestMqtt>(box_->mqtt().uri(), id);
    // Returns nullptr when the login with the box broker's user and password fails.
    if (!c->connect(box_->mqtt().options().user, box_->mqtt().options().password))
        return nullptr;
    return c;
}

bool Bridge::publish_event(const std::string &topic, const std::string &sub, const std::string &mid,
                           const std::string &plaintext, const std::string &mac)
{
    return publisher_->publish(topic, envelope(event(mac, sub, mid, plaintext)));
}

void Bridge::link_steps(int n)
{
    for (int i = 0; i < n; ++i)
        proxy_connect_step();
}

void Bridge::server_steps(int n)
{
    for (int i = 0; i < n; ++i)
        proxy_server_step();
}

bool Bridge::link_until(const std::function<bool()> &pred, int max)
{
    // pred is checked before each step and once after the last, with a 100 ms pause per step, so
    // max = 40 allows 40 steps over about 4 s.
    for (int i = 0; i < max; ++i) {
        if (pred())
            return true;
        proxy_connect_step();
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}

} // namespace pontel_test
