// The request engine's cost per heartbeat against its floor, in one run on one core.
//
// BM_EngineHeartbeat: "hb" envelopes of 100 registered LAN devices, each under its own key,
// posted on the request queue and taken off again as the LAN reader and the engine thread do,
// then handled by a whole engine pass: envelope checks, sender lookup, decryption, dispatch
// to the heartbeat handler, the answer's encryption and envelope, and the write of the
// datagram through socket_connect_write to the device's address on loopback. The log level
// is the box's default (warnings); the /info variant adds the engine's information lines,
// formatted and masked, into a sink that drops them.
//
// BM_FloorHeartbeat: the least any engine does for the same packet: parse the envelope,
// decrypt its pack, parse the inner JSON, encrypt the answer text. BM_FloorDatagram: the
// system call of the write alone, which the engine cannot do without.
//
// Target: the engine within three times the floor. Run it where UDP ports 5000 and 5001 are
// free (inside sim/nsrun, for example).
#include "core/zarn_registry.h"
#include "core/zarn_request.h"
#include "core/zarn_request_engine.h"
#include "core/zarn_socket.h"

#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "AbCdEfGhIjKlMnOp";
constexpr int kDevices = 100;

void drop_log(const char *, size_t) {}

// The local bus's publisher: the link kind without a system call, to show the engine's own
// share beside the write.
int drop_publish(const char *, const char *, int, int) { return 0; }

struct Device {
    std::string id;
    std::string key;
    std::string packet; // its "hb" envelope
    struct sockaddr_in addr {};
};

std::string seal(const char *key, const std::string &inner)
{
    auto s = zarn_aes_encrypt_str(key, inner);
    return s ? *s : std::string();
}

std::string &root_dir()
{
    static std::string dir;
    return dir;
}

// A box root with the host id and keys, the product record filled from it, 100 devices in the
// registry and the LAN sockets open. Built once; false when something is missing.
struct Fixture {
    bool ok = false;
    std::string error;
    std::vector<Device> devices;

    Fixture()
    {
        zarn_log_set_sink(drop_log);
        zarn_log_level_set(ZARN_LOG_WARN);
        char dir[] = "/tmp/bench_engine.XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            error = "no temporary directory";
            return;
        }
        setenv("ZARN_ROOT", dir, 1);
        root_dir() = dir;
        std::atexit([] { std::filesystem::remove_all(root_dir()); });
        const std::string path = std::string(ZARN_SIM_BIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "");
        setenv("PATH", path.c_str(), 1);
        const std::string data = std::string(dir) + "/data/taldero/data";
        if (system(("mkdir -p " + data).c_str()) != 0) {
            error = "no data directory";
            return;
        }
        std::ofstream(data + "/MACFile.config") << kHostId;
        std::ofstream(data + "/zarn_params.json")
            << "{\"randomkey\":\"" << kRandomKey << "\",\"mqttUser\":\"" << kHostId
            << "\",\"mqttPsw\":\"0123456789ABCDEF0123456789ABCDEF\","
               "\"redisPsw\":\"0123456789ABCDEF0123456789ABCDEF\",\"ts\":1}";
        product_set_netif("lo");
        product_host_mac_retry_ms_set(0);
        zarn_dev_info_t rec;
        product_builtin_values(&rec);
        if (product_set_info(&rec) != 0 || strcmp(product_get_mac_str(), kHostId) != 0) {
            error = "product record not filled";
            return;
        }
        product_subdev_info_list_init();
        if (zarn_request_queue_create() == -1 || socket_connect_start(nullptr, 0) != 0) {
            error = "request queue or LAN sockets (ports 5000/5001 busy? run it inside sim/nsrun)";
            return;
        }
        for (int n = 0; n < kDevices; ++n) {
            Device d;
            char id[17], key[17];
            snprintf(id, sizeof id, "a1b2c3d4%04x", n);
            snprintf(key, sizeof key, "DevKey%010d", n);
            d.id = id;
            d.key = key;
            d.addr.sin_family = AF_INET;
            d.addr.sin_port = htons(ZARN_UDP_SEND_PORT);
            d.addr.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(n)); // 127.0.0.2 on

            zarn_subdev_list_t dev;
            snprintf(dev.mac, sizeof dev.mac, "%s", id);
            snprintf(dev.mid, sizeof dev.mid, "1001");
            snprintf(dev.key, sizeof dev.key, "%s", key);
            dev.dev_type = DEV_TYPE_UDP;
            dev.dev_socket.type = SOCKET_CONNECT_TYPE_UDP;
            dev.dev_socket.ip_addr = d.addr;
            dev.binParam = "{\"opt\":[\"Pow\"]}";
            dev.online = 1;
            if (product_add_subdev_to_host(&dev) == nullptr) {
                error = "device not registered";
                return;
            }
            const std::string inner = "{\"t\":\"hb\",\"cid\":\"" + d.id + "\",\"RSSI\":-52}";
            d.packet = "{\"t\":\"pack\",\"i\":0,\"cid\":\"" + d.id + "\",\"tcid\":\"" + kHostId +
                       "\",\"msgId\":" + std::to_string(1000 + n) + ",\"pack\":\"" + seal(key, inner) + "\"}";
            devices.push_back(std::move(d));
        }
        ok = true;
    }
};

Fixture &fixture()
{
    static Fixture *f = new Fixture();
    return *f;
}

void BM_EngineHeartbeat(benchmark::State &state)
{
    Fixture &f = fixture();
    if (!f.ok) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    zarn_log_level_set(state.range(0) != 0 ? ZARN_LOG_INFO : ZARN_LOG_WARN);
    const bool bus = state.range(1) != 0;
    socket_connect_publishers_set(nullptr, bus ? drop_publish : nullptr);
    std::unique_ptr<request_engine_t, void (*)(request_engine_t *)> engine(request_engine_create(),
                                                                          request_engine_destroy);
    request_type_t in, out;
    in.data_type = DATA_TYPE_NEED_PARSE;
    in.sockinfo.type = bus ? SOCKET_CONNECT_TYPE_UDS : SOCKET_CONNECT_TYPE_UDP;
    size_t n = 0, failed = 0;
    for (auto _ : state) {
        const Device &d = f.devices[n++ % f.devices.size()];
        in.data = d.packet;
        in.sockinfo.ip_addr = d.addr;
        if (zarn_request_queue_send(&in) != 0 || zarn_request_queue_recv_for(&out, 0) != 0 ||
            request_engine_handle(engine.get(), &out) != 0)
            ++failed;
    }
    zarn_log_level_set(ZARN_LOG_WARN);
    socket_connect_publishers_set(nullptr, nullptr);
    if (failed != 0)
        state.SkipWithError("a heartbeat went unanswered");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EngineHeartbeat)->ArgNames({"info", "bus"})->Args({0, 0})->Args({1, 0})->Args({0, 1});

void BM_FloorHeartbeat(benchmark::State &state)
{
    Fixture &f = fixture();
    if (!f.ok) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    std::vector<char> buf(8192);
    size_t n = 0, failed = 0;
    for (auto _ : state) {
        const Device &d = f.devices[n++ % f.devices.size()];
        zarn_json_ptr env(cJSON_Parse(d.packet.c_str()));
        const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
        uint64_t len = 0;
        strcpy(buf.data(), pack);
        if (zarn_aes_decrypt(d.key.c_str(), buf.data(), &len) != 0) {
            ++failed;
            continue;
        }
        zarn_json_ptr inner(cJSON_ParseWithLength(buf.data(), len));
        benchmark::DoNotOptimize(inner.get());
        strcpy(buf.data(), "{\"t\":\"hbok\"}");
        if (zarn_aes_encrypt(product_get_default_key(), buf.data(), &len) != 0)
            ++failed;
        benchmark::DoNotOptimize(buf.data());
    }
    if (failed != 0)
        state.SkipWithError("floor round failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorHeartbeat);

// What the write alone costs on this machine: one datagram of an answer's size to a device's
// address on loopback, from a socket of its own.
void BM_FloorDatagram(benchmark::State &state)
{
    Fixture &f = fixture();
    if (!f.ok) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const std::string answer(170, 'A');
    size_t n = 0;
    for (auto _ : state) {
        const Device &d = f.devices[n++ % f.devices.size()];
        benchmark::DoNotOptimize(sendto(fd, answer.data(), answer.size(), 0,
                                        reinterpret_cast<const struct sockaddr *>(&d.addr), sizeof d.addr));
    }
    close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorDatagram);

} // namespace
