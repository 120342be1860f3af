// The bus bridge's request topics as the local bus hands them to both sides' subscribers
// ("mqtt_CAN" and "mqtt_485"): control requests on "/jsonRequest/<host>/<device>", presence and
// status checks ("can/check", "485/check"), scene broadcasts and factory commands, each inner
// JSON sealed in a pack envelope under the host random key as the host sends it (or the rest as
// the payload as it stands). Both callbacks get every message, as on the bus, where both sides
// subscribe the control and scene topics.
//
// Behind the handlers, without a CAN bus, serial line or broker: the unit table holds simulated
// CAN units, fed their status through the protocol layer's after-read hook, and the test
// converter plug-in converts for them; the CAN link object has no thread, and its write hook
// keeps the frames the handlers queue, which the units then receive (their answers go back into
// the table). The two RS-485 lines are in memory, with simulated Modbus devices behind the real
// worker. Publishes are captured before the bus client.
//
// Whatever the message: every publish is an envelope that opens with the host key to a JSON
// object; every frame queued is whole (at most 8 data bytes); a control request whose topic
// names no device of the bridge (a unit outside the addressed range, an id neither side knows, a
// topic too short for a device part) publishes nothing, queues no frame and starts no exchange.
//
// The first byte: the topic (bits 0-1: control, check, scene broadcast, factory command), the
// control topic's device part (bits 2-4, kDevices), the CAN link's rate (bit 5: 50 kbit/s, where
// scenes go out as one broadcast, else 20 kbit/s, unit by unit), an empty online list (bit 6)
// and the form (bit 7: the rest as the payload as it stands, else sealed).
#include "fuzz_common.h"

#include "can.h"
#include "can2json.h"
#include "can_request.h"
#include "can_timer.h"
#include "can_zarn.h"
#include "devlist_property_update.h"
#include "airmonitor_property_update.h"
#include "g_log.h"
#include "gio.h"
#include "json_hex_transfer.h"
#include "local_mqtt_event.h"
#include "modbus_queue.h"
#include "protocol.h"
#include "qxgateway_property_update.h"
#include "uart_can_zarn.h"
#include "rs485_request.h"
#include "zarn_aes.h"
#include "zarn_can.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_product.h"
#include "zarn_sim_can.h"
#include "zarn_sim_rs485.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr char kHost[] = "a1b2c3d4e5f60917";
constexpr char kKey[] = "FuzzRandomKey016";
constexpr int kFd1 = 1001;
constexpr int kFd2 = 1002;

// The CAN units: two on the addressed range (CAN1 12..112) and the outdoor unit at CAN1 8,
// which the table keeps but no request addresses.
const zarn_sim::CanUnitConfig kUnits[] = {
    {0, 12, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, zarn_sim::CAN_SIM_MODEL, 0, -1},
    {1, 40, {0x11, 0x22, 0x33, 0x44, 0x55, 0x77}, zarn_sim::CAN_SIM_MODEL, 0, -1},
    {0, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x08}, zarn_sim::CAN_SIM_MODEL, 0, -1},
};

// Device parts of the control topic, and whether a request on it reaches a device.
struct DevicePart {
    const char *part; // null: the topic ends at the host id, without the slash
    bool known;
};
const DevicePart kDevices[] = {
    {"11223344556600", true},  // CAN unit at CAN2 0, CAN1 12
    {"11223344557700", true},  // CAN unit at CAN2 1, CAN1 40
    {"11223344550800", false}, // the outdoor unit: in the table, never addressed
    {"c3d4e5f6091705", true},  // RS-485 line 1, address 5
    {"c3d4e5f6091785", true},  // RS-485 line 2, address 5
    {kHost, true},             // the host id: the RS-485 side's first device
    {"c3d4e5f6091777", false}, // an id neither side knows
    {nullptr, false},
};

struct Captured {
    std::mutex lk;
    std::vector<std::string> texts;
    std::vector<uart_can_zarn_frm_t> frames;
    bool broken = false;
};
Captured g_cap;

std::vector<std::unique_ptr<zarn_sim::CanUnit>> g_units;
std::unique_ptr<zarn_sim::RtuBus> g_rtu;
std::atomic<size_t> g_exchanges{0};
gio_t g_link; // the after-read hook's view of the link: its arg is the protocol record

void discard_g(const char *, size_t, void *) {}
uint32_t fixed_clock() { return 1000000; }

int capture(const char *, const char *text, int len, int)
{
    std::lock_guard<std::mutex> g(g_cap.lk);
    g_cap.texts.emplace_back(text, static_cast<size_t>(len));
    return 0;
}

// The CAN link's write hook: keeps each frame the protocol layer moved into the write buffer.
g_err_t keep_frames(gio_t *, sBuf_t *buf)
{
    for (;;) {
        uart_can_zarn_frm_t frm;
        size_t len = sizeof frm;
        if (buf->tail == buf->head || sBuf_read(buf, &frm, &len) != G_OK || len == 0)
            break;
        std::lock_guard<std::mutex> g(g_cap.lk);
        if (len != sizeof frm || frm.dat_len > UART_CAN_ZARN_FRM_DAT_MAX_LEN)
            g_cap.broken = true;
        else
            g_cap.frames.push_back(frm);
    }
    sBuf_rewind(buf);
    return G_OK;
}

// One frame from the bus into the unit table, as the CAN link's thread hands it over.
void receive(const can_frame &f)
{
    sBuf_t buf{};
    sBuf_init(&buf, sizeof(uart_can_zarn_frm_t));
    uart_can_zarn_frm_t frm;
    can_raw2zarn(&f, &frm);
    sBuf_write(&buf, &frm, sizeof frm);
    proto_gio_after_read(&g_link, &buf, nullptr);
    sBuf_deinit(&buf);
}

int rtu_wire(void *, int fd, const uint8_t *frame, int len, uint8_t *resp, int *resp_len)
{
    *resp_len = 0;
    const int line = fd == kFd1 ? 1 : fd == kFd2 ? 2 : 0;
    if (line == 0)
        return -1;
    g_exchanges++;
    const std::vector<uint8_t> out =
        g_rtu->exchange(line, 9600, line == 1 ? fd1_inv.load() : fd2_inv.load(), frame, static_cast<size_t>(len));
    const size_t n = out.size() < MODBUS_RESPONSE_MAX ? out.size() : MODBUS_RESPONSE_MAX;
    memcpy(resp, out.data(), n);
    *resp_len = static_cast<int>(n);
    return len;
}

cJSON *online_ids(void)
{
    cJSON *ids = cJSON_CreateArray();
    for (const auto &u : kUnits) {
        if (u.can1 == CAN1_OUTDOOR)
            continue;
        char id[15];
        can_sub_id_make(u.mac.data(), id);
        cJSON_AddItemToArray(ids, cJSON_CreateString(id));
    }
    return ids;
}

bool set_up()
{
    // Every line is formatted (they carry what the peer sent) and dropped.
    fuzz_common::quiet();
    zarn_log_level_set(ZARN_LOG_VERBOSE);
    g_log_level_min = GLOG_VERBOSE;
    g_log_set_sink(discard_g, nullptr);
    if (freopen("/dev/null", "w", stdout) == nullptr) {
    }
    const std::string &root = fuzz_common::box_root("fuzz_bridge_requests", "/data/taldero/data/lib");
    const std::string plugin = root + "/data/taldero/data/lib/lib60.so";
    std::filesystem::copy_file(std::string(ZARN_CAN_TEST_PLUGIN_DIR) + "/lib60.so", plugin);
    // The bridge opens and closes the plug-in around every call; its coverage counters, which
    // the fuzzer keeps reading, must not go with it.
    if (dlopen(plugin.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE) == nullptr)
        abort();
    fuzz_common::write_file(root + "/data/taldero/data/zarn_params.json",
                            std::string(R"({"randomkey":")") + kKey + "\"}");
    strcpy(LOCAL_MAC, kHost);
    zarn_aes_set_variant(ZARN_AES_BRIDGE);
    if (product_store_credential(PRODUCT_CRED_RANDOM_KEY, kKey) != 0)
        abort();
    get_host_randomkey();
    zarn_can_set_queue(capture);

    // CAN: plug-in, unit table, protocol record, and a link object without a thread.
    if (zarn_so_config_init() != 0 || can_zarn_init(can_zarn_dat()) != G_OK ||
        can_filter_get(&can_zarn_dat()->filter, zarn_so_config_get()) != 0)
        abort();
    arg_t dat{};
    arg_init_ptr(&dat, can_zarn_dat(), nullptr);
    if (proto_raw_init(&s_product.inner_dat, &dat, PROTO_TYPE_CAN_ZARN, can_dat_update_ev_hdl, nullptr) != G_OK)
        abort();
    // The link object as the bridge makes it, without its thread and driver: nothing is read, and
    // what the protocol layer moves into the write buffer is kept.
    gio_cfg_t cfg = uart_can_zarn_gio_cfg(&s_product);
    cfg.init = nullptr;
    cfg.read = nullptr;
    cfg.write = keep_frames;
    cfg.deinit = nullptr;
    cfg.threadless = true;
    gio_p_t io = nullptr;
    if (gio_create(&io, &cfg) != G_OK)
        abort();
    s_product.inner_dat_io = io;
    g_link.arg.data.p = &s_product;
    can_setting_pause_set(0);
    for (const auto &cfg_unit : kUnits) {
        g_units.push_back(std::make_unique<zarn_sim::CanUnit>(cfg_unit));
        for (const can_frame &f : g_units.back()->status_frames())
            receive(f);
    }
    // A window that ends within a run, so its expiry is met too.
    can_request_report_freq_window_us_set(200000);

    // RS-485: both lines in memory behind the real worker.
    g_rtu = std::make_unique<zarn_sim::RtuBus>(root);
    g_rtu->set_history_limit(1);
    zarn_sim::RtuDeviceConfig d;
    d.kind = zarn_sim::RtuKind::Unit6400;
    d.line = 1;
    d.address = 5;
    g_rtu->add(d);
    d.line = 2;
    g_rtu->add(d);
    d.kind = zarn_sim::RtuKind::Gateway70802;
    d.line = 1;
    d.address = 9;
    g_rtu->add(d);
    d.kind = zarn_sim::RtuKind::AirMonitor70901;
    d.line = 2;
    d.address = 10;
    g_rtu->add(d);
    fd_1 = kFd1;
    fd_2 = kFd2;
    rs485_set_clock(fixed_clock);
    modbus_init();
    modbus_wire_set(rtu_wire, nullptr);
    return true;
}

std::string sealed(const std::string &inner)
{
    zarn_envelope_keys_t keys;
    keys.random_key = kKey;
    zarn_json_ptr env(zarn_envelope_build("", 0, kHost, 0, inner.c_str(), keys));
    return env ? zarn_json_print(env.get()) : std::string();
}

void deliver(void (*callback)(char *, char *), const std::string &topic, const std::string &payload)
{
    std::vector<char> t(topic.begin(), topic.end()), p(payload.begin(), payload.end());
    t.push_back('\0');
    p.push_back('\0');
    callback(t.data(), p.data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = set_up();
    if (!ready || size == 0)
        return 0;
    const uint8_t route = data[0] & 3;
    const DevicePart &device = kDevices[(data[0] >> 2) & 7];
    const bool fast = (data[0] & 0x20) != 0;
    const bool nobody_online = (data[0] & 0x40) != 0;
    const bool as_is = (data[0] & 0x80) != 0;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    // A payload reaches the handlers as a C text.
    rest.resize(strnlen(rest.c_str(), rest.size()));
    const std::string payload = as_is ? rest : sealed(rest);

    // Every input finds the RS-485 devices as found and the units online (or not).
    devlist_clear(&my_devlist);
    add_6400_dev_to_my_devlist(kFd1, 5);
    add_6400_dev_to_my_devlist(kFd2, 5);
    add_qxgateway_dev_70802_to_my_devlist(kFd1, 9);
    add_airmonitor_dev_70901_to_my_devlist(kFd2, 10);
    can2json_online_lists_set(nobody_online ? nullptr : online_ids(), nullptr);
    can_setting(CAN_DEV_NAME, fast ? 50000 : 20000, 2); // only the rate flag: no link command
    {
        std::lock_guard<std::mutex> g(g_cap.lk);
        g_cap.texts.clear();
        g_cap.frames.clear();
    }
    const size_t exchanges = g_exchanges.load();

    std::string can_topic, rs485_topic;
    switch (route) {
    case 0:
        can_topic = std::string(CAN_REQUEST_TOPIC_CTRL) + kHost + (device.part ? std::string("/") + device.part : "");
        rs485_topic = can_topic;
        break;
    case 1:
        can_topic = CAN_REQUEST_TOPIC_CHECK;
        rs485_topic = RS485_REQUEST_TOPIC_CHECK;
        break;
    case 2:
        can_topic = rs485_topic = CAN_REQUEST_TOPIC_SCENE;
        break;
    default:
        can_topic = CAN_REQUEST_TOPIC_FACTORY;
        rs485_topic = RS485_REQUEST_TOPIC_FACTORY;
        break;
    }
    deliver(env_can_dev_common_callback_function, can_topic, payload);
    deliver(env_485_dev_common_callback_function, rs485_topic, payload);

    std::vector<std::string> texts;
    std::vector<uart_can_zarn_frm_t> frames;
    {
        std::lock_guard<std::mutex> g(g_cap.lk);
        if (g_cap.broken)
            abort();
        texts.swap(g_cap.texts);
        frames.swap(g_cap.frames);
    }
    for (const std::string &text : texts) {
        zarn_json_ptr inner(local_mqtt_get_pack_str(text.c_str(), kKey, false));
        if (!cJSON_IsObject(inner.get()))
            abort();
    }
    if (route == 0 && !device.known && (!texts.empty() || !frames.empty() || g_exchanges.load() != exchanges))
        abort();

    // The units hear the frames, and their answers reach the table as the link would bring them.
    for (const uart_can_zarn_frm_t &frm : frames) {
        can_frame raw{};
        can_zarn2raw(&frm, &raw);
        for (auto &unit : g_units)
            for (const can_frame &answer : unit->receive(raw))
                receive(answer);
    }
    return 0;
}
