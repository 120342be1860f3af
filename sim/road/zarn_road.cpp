// The whole simulated box, brought up the way sim/box/run-inside does it, for tests that follow
// one request from the app to a device and back.
//
// corvel, kestrin and pontel run as programs (their own logs under var/log of the box root);
// the CAN hub and its units run in this process so a test sees every frame a unit receives; the
// LAN sub-device and the Opple gateway run in this process too, but their sockets live in
// network namespaces of their own on the home network behind eth0's veth peer (the thread that
// opens them enters the namespace first), so the host reaches them over eth0 as devices on the
// home network.
//
// Devices are made known to the host the way the app service does it: a retained device record
// per device on "devInfoHttp/<host>/<dev>". CAN units and the Opple light carry the host random
// key as their own (the bridges seal with it); the host hands the Opple records on to pontel
// itself. The LAN device binds itself with "UBind" under its own key. Mesh devices are FASTCON
// records whose short id is their mesh address; the simulated radio runs in this process on the
// pty linked at the radio's port, so a test sees every frame the host writes.
#include "zarn_road.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_product.h"
#include "zarn_settings.h"
#include "zarn_sim_app_proto.h"
#include "zarn_testkit.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace zarn_test {

using namespace std::chrono_literals;

namespace {

constexpr char kParams[] = "/data/taldero/data/zarn_params.json";
constexpr char kCanMid[] = "6036";
constexpr char kRs485Mid[] = "6400";
constexpr char kAirMonitorMid[] = "70901";
constexpr int kRs485Type = 2;
constexpr char kLanMid[] = "30001";
constexpr char kLanAddress[] = "192.0.2.20/24";
constexpr char kOppleAddress[] = "192.0.2.30";
constexpr char kOppleGatewayMid[] = "70319";
constexpr int kOppleDevType = 13, kOppleGatewayType = 12;
constexpr char kHostAddress[] = "192.0.2.10";
constexpr int kMeshType = 4;
constexpr char kMeshLightMid[] = "70314";

std::string param_text(const TempRoot &root, const char *key)
{
    zarn_json_ptr doc(cJSON_Parse(root.read(kParams).c_str()));
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(doc.get(), key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

std::string seal(const std::string &key, const std::string &inner)
{
    std::optional<std::string> b64 = zarn_aes_encrypt_str(key.c_str(), inner);
    return b64 ? *b64 : std::string();
}

std::string envelope(const std::string &cid, const std::string &tcid, const std::string &pack)
{
    zarn_json_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "cid", cid.c_str());
    cJSON_AddStringToObject(env.get(), "tcid", tcid.c_str());
    cJSON_AddNumberToObject(env.get(), "uid", 0);
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddNumberToObject(env.get(), "i", 0);
    cJSON_AddStringToObject(env.get(), "pack", pack.c_str());
    return zarn_json_print(env.get());
}

// A device record as the app service retains it: the information list by position (id,
// model, short id, type, room, hid, version, vendor, key, name, extension, note, registered).
std::string device_record(const std::string &host, const std::string &dev, const char *mid, int mac_id, int type,
                          const std::string &key, const char *name, const std::string &ext = "")
{
    zarn_json_ptr rec(cJSON_CreateObject());
    cJSON_AddStringToObject(rec.get(), "mac", host.c_str());
    cJSON_AddStringToObject(rec.get(), "sub", dev.c_str());
    cJSON_AddStringToObject(rec.get(), "mid", mid);
    cJSON *plain = cJSON_AddObjectToObject(rec.get(), "plaintext");
    cJSON_AddStringToObject(plain, "t", "devinfo");
    cJSON_AddNumberToObject(plain, "newly", 1);
    // A mesh device's record is a registration ("pairMode", not the mini program's 1), after which
    // the host has its mesh component rebuild the device table; a record without it is taken as
    // one kept from an earlier start, which the mesh component reads only at its own start, and
    // that start may come before the records.
    if (type == kMeshType)
        cJSON_AddNumberToObject(plain, "pairMode", 0);
    cJSON *list = cJSON_AddArrayToObject(plain, "infolist");
    cJSON_AddItemToArray(list, cJSON_CreateString(dev.c_str()));
    cJSON_AddItemToArray(list, cJSON_CreateString(mid));
    cJSON_AddItemToArray(list, cJSON_CreateNumber(mac_id));
    cJSON_AddItemToArray(list, cJSON_CreateNumber(type));
    cJSON_AddItemToArray(list, cJSON_CreateNumber(0));
    cJSON_AddItemToArray(list, cJSON_CreateString("hid"));
    cJSON_AddItemToArray(list, cJSON_CreateString("V1.0.0"));
    cJSON_AddItemToArray(list, cJSON_CreateString("1"));
    cJSON_AddItemToArray(list, cJSON_CreateString(key.c_str()));
    cJSON_AddItemToArray(list, cJSON_CreateString(name));
    cJSON_AddItemToArray(list, cJSON_CreateString(ext.c_str()));
    cJSON_AddItemToArray(list, cJSON_CreateString(""));
    cJSON_AddItemToArray(list, cJSON_CreateNumber(1));
    return zarn_json_print(rec.get());
}

std::string tail(const std::string &text, size_t n = 4000)
{
    return text.size() > n ? text.substr(text.size() - n) : text;
}

} // namespace

std::string road_open(const std::string &payload, const std::string &key) { return open_pack(payload, key); }

RoadBox::RoadBox(RoadOptions opt) : opt_(std::move(opt)) {}

RoadBox::~RoadBox()
{
    if (lan_)
        lan_->stop();
    pontel_.reset();
    if (opple_)
        opple_->stop();
    kestrin_.reset();
    corvel_.reset();
    if (radio_)
        radio_->stop();
    // ZARN_ROAD_LOG_DIR keeps the programs' logs for a look after the run.
    if (const char *keep = getenv("ZARN_ROAD_LOG_DIR"); keep != nullptr && box_) {
        std::error_code ec;
        std::filesystem::create_directories(keep, ec);
        std::filesystem::copy(box_->root().at("/var/log"), keep,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ec);
    }
    if (hub_)
        hub_->stop();
    if (rtu_)
        rtu_->stop();
    home_.reset();
    dispatch_.reset();
    cloud_.reset();
    box_.reset();
}

std::string RoadBox::unit_id(size_t i) const
{
    // The unit's MAC digits and "00", as the bus bridge names it.
    const std::string &u = opt_.units.at(i);
    return u.substr(u.rfind(':') + 1) + "00";
}

std::string RoadBox::rs485_id(size_t i) const
{
    // Host id characters 5 to 16, then the line (top bit) and the address.
    const std::string &d = opt_.rs485.at(i);
    const int line = d[0] - '0';
    auto cfg = zarn_sim::rtu_parse_device(d.substr(2), line);
    char tail[3];
    snprintf(tail, sizeof tail, "%02x", (line == 1 ? 0 : 0x80) | (cfg ? cfg->address : 0));
    return host_id_.substr(4, 12) + tail;
}

uint16_t RoadBox::mesh_addr(size_t i) const
{
    auto d = zarn_sim::mesh_parse_device(opt_.mesh.at(i));
    return d ? d->addr : 0;
}

std::string RoadBox::mesh_id(size_t i) const
{
    char id[13];
    snprintf(id, sizeof id, "a4c1380a0b%02x", mesh_addr(i) & 0xFF);
    return id;
}

bool RoadBox::wait_rs485_search_done(std::chrono::milliseconds timeout)
{
    return eventually(
        [this] {
            bool fast_seen = false;
            for (const zarn_sim::RtuRequest &r : rtu_->requests()) {
                if (r.line != 1)
                    continue;
                if (r.baud == 38400)
                    fast_seen = true;
                else if (fast_seen && r.baud == 9600)
                    return true;
            }
            return false;
        },
        timeout);
}

std::string RoadBox::cloud_uri() const { return cloud_->uri(); }
std::string RoadBox::local_uri() const { return "tcp://127.0.0.1:1883"; }

std::unique_ptr<TestMqtt> RoadBox::local_client(const std::string &id)
{
    auto c = std::make_unique<TestMqtt>(local_uri(), id);
    if (!c->connect(local_user_, local_password_))
        return nullptr;
    return c;
}

std::unique_ptr<TestMqtt> RoadBox::cloud_client(const std::string &id)
{
    auto c = std::make_unique<TestMqtt>(cloud_uri(), id);
    if (!c->connect(cloud_->options().user, cloud_->options().password))
        return nullptr;
    return c;
}

std::string RoadBox::request_topic(const std::string &dev) const { return zarn_sim_app::request_topic(host_id_, dev); }

std::string RoadBox::app_request(const std::string &dev, const std::string &inner, const std::string &key) const
{
    static std::atomic<int64_t> msg_id{1000};
    zarn_sim_app::AppKeys keys;
    keys.random_key = random_key_;
    keys.default_key = zarn_default_aes_key();
    keys.device_key = key;
    std::string err;
    (void)dev;
    return zarn_sim_app::build_request(inner, 0, key, keys, "phoneApp", host_id_, ++msg_id, &err);
}

std::string RoadBox::corvel_log() const { return box_ ? file_text(box_->root().at("/var/log/corvel.log")) : ""; }
std::string RoadBox::kestrin_log() const { return box_ ? file_text(box_->root().at("/var/log/kestrin.log")) : ""; }
std::string RoadBox::pontel_log() const { return box_ ? file_text(box_->root().at("/var/log/pontel.log")) : ""; }
std::string RoadBox::radio_log() const { return box_ ? file_text(box_->root().at("/var/log/radio.log")) : ""; }

bool RoadBox::start(std::string *err)
{
    box_ = std::make_unique<TestBox>();
    TempRoot &root = box_->root();
    // What the box image ships beside the broker's running configuration, the simulated
    // cloud's dispatch server named in the parameter file, the user-space CAN bus, the test
    // converter plug-ins and the LAN model's type.
    root.write("/etc/mosquitto.conf", root.read("/data/taldero/configs/mosquitto.conf"));
    root.write("/etc/redis.conf", "# box image redis.conf\nappendonly yes\n");
    root.write(kParams, "{\n\t\"dishost\":\t\"127.0.0.1\",\n\t\"disport\":\t1885\n}", 0600);
    root.write("/etc/zarn/settings.json", "{\"can_transport\":\"user\"}\n");
    root.write("/data/taldero/data/mid_config.json",
               std::string("{\"") + kCanMid + "\":{\"type_value\":1},\"" + kRs485Mid + "\":{\"type_value\":2},\"" +
                   kAirMonitorMid + "\":{\"type_value\":2},\"" + kLanMid + "\":{\"type_value\":3},\"" +
                   ROAD_OPPLE_MID + "\":{\"type_value\":13},\"" + kOppleGatewayMid + "\":{\"type_value\":12}}");
    root.write("/data/taldero/data/lib/lib60.so", file_text(ZARN_ROAD_LIB60), 0755);
    root.write("/data/taldero/data/lib/lib30001.so", file_text(ZARN_ROAD_LIB30001), 0755);
    root.write(std::string("/data/taldero/data/lib/lib") + ROAD_OPPLE_MID + ".so", file_text(ZARN_ROAD_LIB_OPPLE), 0755);
    sh("mkdir -p '" + root.at("/var/log") + "' '" + root.at("/run/zarn/can") + "'");

    cloud_ = std::make_unique<Mosquitto>(root, cloud_broker_options());
    cloud_->start();
    DispatchOptions d;
    d.program = ZARN_ROAD_DISPATCH;
    dispatch_ = std::make_unique<DispatchServer>(root, d);
    dispatch_->start();

    hub_ = std::make_unique<zarn_sim::CanHub>(root.at("/run/zarn/can"), opt_.can_period);
    for (const std::string &u : opt_.units) {
        auto cfg = zarn_sim::can_sim_parse_unit(u);
        if (!cfg) {
            *err = "bad unit " + u;
            return false;
        }
        hub_->add_unit(*cfg);
    }
    if (!hub_->start()) {
        *err = "the CAN hub did not start";
        return false;
    }
    // The RS-485 lines: the lines' polarity and driver-enable outputs, and the devices.
    for (int line = 1; line <= 2; ++line)
        for (const char *f : {"inv", "en"})
            root.write(std::string("/sys/class/leds/rs485_") + std::to_string(line) + "_" + f + "/brightness", "0");
    rtu_ = std::make_unique<zarn_sim::RtuBus>(root.path());
    for (const std::string &d : opt_.rs485) {
        auto cfg = d.size() > 2 && d[1] == ':' ? zarn_sim::rtu_parse_device(d.substr(2), d[0] - '0') : std::nullopt;
        if (!cfg) {
            *err = "bad RS-485 device " + d;
            return false;
        }
        rtu_->add(*cfg);
    }
    auto rtu_log = std::make_shared<std::ofstream>(root.at("/var/log/rs485bus.log"), std::ios::app);
    auto rtu_log_lock = std::make_shared<std::mutex>();
    rtu_->set_log([rtu_log, rtu_log_lock](const std::string &line) {
        std::lock_guard<std::mutex> lk(*rtu_log_lock);
        *rtu_log << line << "\n";
    });
    if (std::string why; !rtu_->start(&why)) {
        *err = "the RS-485 lines did not start: " + why;
        return false;
    }

    if (!opt_.mesh.empty() && !start_radio(err))
        return false;

    corvel_ = std::make_unique<Child>(std::vector<std::string>{ZARN_ROAD_CORVEL}, root.at("/var/log/corvel.log"));
    if (!eventually([this] { return corvel_log().find("create zarn_basictimer_create thread success!!!") != std::string::npos; },
                    60s)) {
        *err = "corvel did not start:\n" + tail(corvel_log());
        return false;
    }
    host_id_ = root.read("/data/taldero/data/MACFile.config");
    random_key_ = param_text(root, "randomkey");
    local_user_ = param_text(root, "mqttUser");
    local_password_ = param_text(root, "mqttPsw");
    if (host_id_.size() != 16 || random_key_.size() != 16 || local_password_.empty()) {
        *err = "no identity after corvel's first boot";
        return false;
    }
    // The mesh component's online list after the rebuild that the records bring.
    auto mesh_watch = local_client("road-mesh-watch");
    if (!mesh_watch || !mesh_watch->subscribe("/online")) {
        *err = "local broker login";
        return false;
    }
    if (!publish_records(err) || (!opt_.mesh.empty() && !wait_mesh_table(*mesh_watch, err)))
        return false;

    kestrin_ = std::make_unique<Child>(std::vector<std::string>{ZARN_ROAD_KESTRIN}, root.at("/var/log/kestrin.log"));
    auto watch = local_client("road-status-watch");
    if (!watch || !watch->subscribe("/jsonStatus/" + host_id_ + "/#")) {
        *err = "local broker login";
        return false;
    }
    for (size_t i = 0; i < opt_.units.size(); ++i) {
        if (!watch->wait_topic("/jsonStatus/" + host_id_ + "/" + unit_id(i), 60s)) {
            *err = "no status of unit " + unit_id(i) + " from kestrin:\n" + tail(kestrin_log());
            return false;
        }
    }
    // An RS-485 unit's status comes with the first pass of the maintenance that follows the
    // first find; the side's requests are subscribed at the same moment.
    for (size_t i = 0; i < opt_.rs485.size(); ++i) {
        if (opt_.rs485[i].find(":6400:") == std::string::npos)
            continue;
        if (!watch->wait_topic("/jsonStatus/" + host_id_ + "/" + rs485_id(i), 90s)) {
            *err = "no status of RS-485 unit " + rs485_id(i) + " from kestrin:\n" + tail(kestrin_log());
            return false;
        }
    }
    if (opt_.lan || opt_.opple)
        home_ = std::make_unique<HomeLan>();
    return (!opt_.lan || start_lan(err)) && (!opt_.opple || start_opple(err));
}

bool RoadBox::publish_records(std::string *err)
{
    auto app = local_client("road-app-service");
    if (!app) {
        *err = "local broker login with corvel's credentials";
        return false;
    }
    auto publish = [&](const std::string &dev, const std::string &record) {
        return app->publish("devInfoHttp/" + host_id_ + "/" + dev,
                            envelope(host_id_, dev, seal(random_key_, record)), 2, true);
    };
    for (size_t i = 0; i < opt_.units.size(); ++i) {
        if (!publish(unit_id(i), device_record(host_id_, unit_id(i), kCanMid, 301 + static_cast<int>(i), 1,
                                               random_key_, "AC unit"))) {
            *err = "device record of " + unit_id(i);
            return false;
        }
    }
    // The Opple gateway and its light; the light's extension is its information on the gateway.
    const std::string light_info = std::string("{\"applianceId\":\"") + ROAD_OPPLE_APPLIANCE +
                                   "\",\"applianceType\":[\"Light\"],\"channelIds\":[65535],\"attributes\":["
                                   "{\"Name\":\"TurnOnState\"},{\"Name\":\"Brightness\"},{\"Name\":\"CCT\"},"
                                   "{\"Name\":\"Connectivity\"}]}";
    if (opt_.opple &&
        (!publish(ROAD_OPPLE_GATEWAY, device_record(host_id_, ROAD_OPPLE_GATEWAY, kOppleGatewayMid, 501,
                                                    kOppleGatewayType, random_key_, "Opple gateway")) ||
         !publish(ROAD_OPPLE_LIGHT, device_record(host_id_, ROAD_OPPLE_LIGHT, ROAD_OPPLE_MID, 502, kOppleDevType,
                                                  random_key_, "Opple light", light_info)))) {
        *err = "device records of the Opple gateway and light";
        return false;
    }
    for (size_t i = 0; i < opt_.rs485.size(); ++i) {
        const bool monitor = opt_.rs485[i].find(":70901:") != std::string::npos;
        if (!publish(rs485_id(i), device_record(host_id_, rs485_id(i), monitor ? kAirMonitorMid : kRs485Mid,
                                                351 + static_cast<int>(i), kRs485Type, random_key_, "RS-485 device"))) {
            *err = "device record of " + rs485_id(i);
            return false;
        }
    }
    for (size_t i = 0; i < opt_.mesh.size(); ++i) {
        if (!publish(mesh_id(i), device_record(host_id_, mesh_id(i), kMeshLightMid, mesh_addr(i), kMeshType,
                                               random_key_, "Mesh light"))) {
            *err = "device record of " + mesh_id(i);
            return false;
        }
    }
    const size_t want = opt_.units.size() + opt_.rs485.size() + (opt_.opple ? 2 : 0) + opt_.mesh.size();
    if (!eventually(
            [&] {
                const std::string log = corvel_log();
                size_t n = 0;
                for (size_t at = 0; (at = log.find("event 7 handing", at)) != std::string::npos; ++at)
                    ++n;
                return n >= want;
            },
            30s)) {
        *err = "corvel did not take the device records:\n" + tail(corvel_log());
        return false;
    }
    return true;
}

bool RoadBox::start_radio(std::string *err)
{
    TempRoot &root = box_->root();
    sh("mkdir -p '" + root.at("/dev") + "' '" + root.at("/home/root/moduletest") + "'");
    root.write(std::string("/data/taldero/data/lib/lib") + kMeshLightMid + ".so", file_text(ZARN_ROAD_LIB70314), 0755);
    radio_ = std::make_unique<zarn_sim::MeshRadio>();
    for (const std::string &text : opt_.mesh) {
        auto d = zarn_sim::mesh_parse_device(text);
        if (!d || d->mid != kMeshLightMid || d->addr > 255) {
            *err = "bad mesh device " + text;
            return false;
        }
        radio_->add_device(*d);
    }
    radio_->set_log(line_log(root.at("/var/log/radio.log")));
    if (!radio_->start(root.at("/dev/ttyS5"))) {
        *err = "the mesh radio's pty did not open";
        return false;
    }
    return true;
}

// The table is rebuilt from the registry 2 s after a mesh registration arrives (and 5 s after the
// component starts); the online list that follows names every mesh device of the table.
bool RoadBox::wait_mesh_table(TestMqtt &watch, std::string *err)
{
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        auto m = watch.wait_topic("/online", 1s);
        if (!m)
            continue;
        const std::string inner = road_open(m->payload, random_key_);
        bool all = true;
        for (size_t i = 0; i < opt_.mesh.size() && all; ++i)
            all = inner.find("\"" + mesh_id(i) + "\"") != std::string::npos;
        if (all)
            return true;
    }
    *err = "the host's mesh table did not take the mesh devices:\n" + tail(corvel_log());
    return false;
}

bool RoadBox::start_lan(std::string *err)
{
    TempRoot &root = box_->root();
    if (!home_->add_device("lansub", kLanAddress, err))
        return false;
    zarn_sim::LanSubConfig cfg;
    cfg.id = opt_.lan_id;
    cfg.key = opt_.lan_key;
    cfg.mid = kLanMid;
    cfg.host_addr = kHostAddress;
    cfg.silent_commands = opt_.lan_silent;
    cfg.mac_id = 401;
    cfg.log = line_log(root.at("/var/log/lansub.log"));
    lan_ = std::make_unique<zarn_sim::LanSubDevice>(cfg);
    bool started = false;
    std::string why;
    // The device's sockets and thread are made by a thread that entered its namespace.
    if (!home_->run_in("lansub", [&] { started = lan_->start(&why); })) {
        *err = "setns";
        return false;
    }
    if (!started) {
        *err = "the LAN device did not start: " + why;
        return false;
    }
    // Bound to the host ("UBindok", then its room command) and known to it: its heartbeat is
    // answered, then its first binary status gives the host its parameter description.
    if (!lan_->wait_for([this] { return lan_->bound(); }, 30s)) {
        *err = "the host did not bind the LAN device:\n" + tail(corvel_log());
        return false;
    }
    lan_->heartbeat_now();
    if (!lan_->wait_for([this] { return lan_->heartbeats_answered() > 0; }, 30s)) {
        *err = "the host did not answer the LAN device's heartbeat:\n" + tail(corvel_log());
        return false;
    }
    if (!eventually([this] { return corvel_log().find("applied for memory of binParam for the first time") != std::string::npos; },
                    30s)) {
        *err = "the LAN device's binary status did not reach the host:\n" + tail(corvel_log());
        return false;
    }
    return true;
}

bool RoadBox::start_opple(std::string *err)
{
    TempRoot &root = box_->root();
    if (!home_->add_device("opple", std::string(kOppleAddress) + "/24", err))
        return false;
    zarn_sim::OppleConfig cfg;
    cfg.ip = kOppleAddress;
    cfg.mac = ROAD_OPPLE_GATEWAY;
    zarn_sim::OppleLight light;
    light.id = ROAD_OPPLE_APPLIANCE;
    light.groups = {"1005"};
    cfg.lights = {light};
    cfg.log = line_log(root.at("/var/log/opple.log"));
    opple_ = std::make_unique<zarn_sim::OppleGateway>(cfg);
    bool started = false;
    std::string why;
    if (!home_->run_in("opple", [&] { started = opple_->start(&why); }) || !started) {
        *err = "the Opple gateway did not start: " + why;
        return false;
    }
    auto watch = local_client("road-opple-watch");
    const std::string topic = "/jsonStatus/" + host_id_ + "/" + ROAD_OPPLE_LIGHT;
    if (!watch || !watch->subscribe(topic)) {
        *err = "local broker login";
        return false;
    }
    pontel_ = std::make_unique<Child>(std::vector<std::string>{ZARN_ROAD_PONTEL}, root.at("/var/log/pontel.log"));
    // The host's records reach pontel, which finds the gateway, links to it and checks the light.
    if (!watch->wait_topic(topic, 60s)) {
        *err = "no status of the Opple light from pontel:\n" + tail(pontel_log());
        return false;
    }
    return true;
}

} // namespace zarn_test
