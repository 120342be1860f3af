// Status forwarding to the cloud against its floor, on the same two brokers in one run.
//
// BM_CloudStatusForward: a bare local publisher sends a batch of device status envelopes (one
// per registered bus device, each under the device's key) on "/jsonStatus/<host>/<dev>"; the
// link's "cloud_mqtt" subscriber re-keys and renames each, queues it on the status list, and
// the cloud publisher sends it to the cloud broker (QoS 2, retained), where a bare subscriber
// counts it. Rate: statuses that reached the cloud reader per second. /1000 runs the publisher
// as the box does, pausing 1 ms after every message; /0 leaves the pause out to show the
// link's own cost (re-keying, lists, one QoS 2 exchange at a time).
//
// BM_FloorQos2Pair: a bare Paho async publisher and subscriber on the cloud broker with the
// link's own delivery discipline (QoS 2, retained, the next message once the previous one is
// complete), the same topics and payload size. BM_FloorQos2Pipelined shows what the broker
// takes when nothing waits for completion.
//
// The link runs in a process of its own (this program started again with --link), as corvel
// runs on the box: the MQTT library serves every client of a process from one receive and one
// send thread, so the bench's own writer and reader must not share them with the link's
// clients. The floor pair lives in the bench process, both ends in one process as a bare pair.
//
// Target: the forwarding at 80 % of BM_FloorQos2Pair or better. Run it inside the test
// namespaces (it starts its own brokers on 1883 and 1884 and the dispatch server on 1885):
//   sim/nsrun build/corvel/bench/bench_cloud
// The link's log lines are off (as the box runs them they go to a file).
#include "cloud/zarn_cloud_mqtt.h"
#include "cloud/zarn_dispatch_request.h"
#include "core/zarn_registry.h"

#include "zarn_aes.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <MQTTAsync.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr char kHostId[] = "02005e1020301234";
constexpr char kRandomKey[] = "Rk_Bench_Key_001";
constexpr char kDevKey[] = "Dk_Bench_Key_002";
constexpr char kLocalUser[] = "boxUser";
constexpr char kLocalPsw[] = "Lp_Bench_Psw_003";
constexpr char kCloudPsw[] = "cloud_Bench!";
constexpr int kDevices = 500;

// A bare Paho client: publishes with or without waiting, counts what arrives.
class Bare {
public:
    Bare(const std::string &uri, const std::string &id)
    {
        MQTTAsync_create(&c_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        MQTTAsync_setCallbacks(c_, this, nullptr, on_message, nullptr);
    }
    ~Bare()
    {
        MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
        d.timeout = 1000;
        MQTTAsync_disconnect(c_, &d);
        std::this_thread::sleep_for(100ms);
        MQTTAsync_destroy(&c_);
    }
    bool connect(const char *user, const char *psw)
    {
        MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
        o.keepAliveInterval = 60;
        o.cleansession = 1;
        o.username = user;
        o.password = psw;
        o.onSuccess = on_ok;
        o.onFailure = on_fail;
        o.context = this;
        arm();
        return MQTTAsync_connect(c_, &o) == MQTTASYNC_SUCCESS && await();
    }
    bool subscribe(const char *filter)
    {
        MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
        r.onSuccess = on_ok;
        r.onFailure = on_fail;
        r.context = this;
        arm();
        return MQTTAsync_subscribe(c_, filter, 2, &r) == MQTTASYNC_SUCCESS && await();
    }
    // wait: the next message goes once this one is complete.
    bool publish(const std::string &topic, const std::string &payload, bool retained, bool wait)
    {
        MQTTAsync_message m = MQTTAsync_message_initializer;
        m.payload = const_cast<char *>(payload.data());
        m.payloadlen = static_cast<int>(payload.size());
        m.qos = 2;
        m.retained = retained ? 1 : 0;
        MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
        if (wait) {
            r.onSuccess = on_ok;
            r.onFailure = on_fail;
            r.context = this;
            arm();
        }
        int rc;
        // A pipelined writer runs into the library's in-flight window: wait for room.
        while ((rc = MQTTAsync_sendMessage(c_, topic.c_str(), &m, &r)) == MQTTASYNC_MAX_MESSAGES_INFLIGHT ||
               rc == MQTTASYNC_MAX_BUFFERED_MESSAGES || rc == MQTTASYNC_MAX_BUFFERED)
            std::this_thread::sleep_for(50us);
        if (rc != MQTTASYNC_SUCCESS) {
            fprintf(stderr, "bench: send refused, rc %d\n", rc);
            return false;
        }
        return !wait || await();
    }
    long received() const { return received_.load(); }
    // Waits until `count` messages have arrived in all.
    bool wait_received(long count, std::chrono::milliseconds limit = 60s)
    {
        std::unique_lock<std::mutex> lk(lock_);
        return cv_.wait_for(lk, limit, [&] { return received_.load() >= count; });
    }

private:
    static int on_message(void *ctx, char *topic, int, MQTTAsync_message *m)
    {
        auto *self = static_cast<Bare *>(ctx);
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        {
            std::lock_guard<std::mutex> lk(self->lock_);
            ++self->received_;
        }
        self->cv_.notify_all();
        return 1;
    }
    static void on_ok(void *ctx, MQTTAsync_successData *) { static_cast<Bare *>(ctx)->done(1); }
    static void on_fail(void *ctx, MQTTAsync_failureData *) { static_cast<Bare *>(ctx)->done(-1); }
    void done(int r)
    {
        {
            std::lock_guard<std::mutex> lk(lock_);
            result_ = r;
        }
        cv_.notify_all();
    }
    void arm()
    {
        std::lock_guard<std::mutex> lk(lock_);
        result_ = 0;
    }
    bool await()
    {
        std::unique_lock<std::mutex> lk(lock_);
        cv_.wait_for(lk, 10s, [&] { return result_ != 0; });
        return result_ == 1;
    }

    MQTTAsync c_ = nullptr;
    std::mutex lock_;
    std::condition_variable cv_;
    int result_ = 0;
    std::atomic<long> received_{0};
};

void drop_log(const char *, size_t) {}

std::string seal(const char *key, const std::string &inner)
{
    auto s = zarn_aes_encrypt_str(key, inner);
    return s ? *s : std::string();
}

std::string dev_id(int n)
{
    char id[16];
    snprintf(id, sizeof id, "bench%07d", n);
    return id;
}

// The link's process: the product record, 500 bus devices, the local client and the running
// cloud link, with the publisher's pause after each message. Writes the ready file once the
// cloud subscriptions stand, then runs until it is killed.
[[noreturn]] void run_link(unsigned pause_us, const char *ready_file)
{
    const bool keep_log = getenv("BENCH_CLOUD_LOG") != nullptr;
    if (!keep_log)
        zarn_log_set_sink(drop_log);
    set_LOGLEVEL(keep_log ? LOGLEVEL_MQTT : 0);
    zarn_log_level_set(keep_log ? ZARN_LOG_INFO : ZARN_LOG_ERROR);
    zarn_test::use_stub_bin();
    product_host_mac_retry_ms_set(0);
    zarn_dev_info_t info;
    product_builtin_values(&info);
    if (product_set_info(&info) != 0) {
        fprintf(stderr, "bench link: product record\n");
        _exit(1);
    }
    product_subdev_info_list_init();
    for (int n = 0; n < kDevices; ++n) {
        zarn_subdev_list_t rec;
        snprintf(rec.mac, sizeof rec.mac, "%s", dev_id(n).c_str());
        snprintf(rec.mid, sizeof rec.mid, "%s", "1001");
        snprintf(rec.key, sizeof rec.key, "%s", kDevKey);
        rec.dev_type = DEV_TYPE_CAN;
        if (!product_add_subdev_to_host(&rec)) {
            fprintf(stderr, "bench link: registry\n");
            _exit(1);
        }
    }
    cloud_mqtt_pub_pause_us_set(pause_us);
    local_mqtt_key_poll_ms_set(10);
    local_mqtt_service();
    if (service_mqtt() != 0) {
        fprintf(stderr, "bench link: service_mqtt\n");
        _exit(1);
    }
    auto end = std::chrono::steady_clock::now() + 30s;
    while (cloud_mqtt_subscribed() != 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    if (cloud_mqtt_subscribed() != 1) {
        fprintf(stderr, "bench link: the cloud link did not come up\n");
        _exit(1);
    }
    std::ofstream(ready_file) << "ready\n";
    for (;;)
        pause();
}

// The box around the link: both brokers, the dispatch server, the box root and the bench's own
// bare clients. Built once; the link process is started per publisher pause.
struct Fixture {
    bool ok = false;
    std::string error;
    std::unique_ptr<zarn_test::ProductBox> product;
    std::unique_ptr<zarn_test::Mosquitto> local;
    std::unique_ptr<zarn_test::Mosquitto> cloud;
    std::unique_ptr<zarn_test::DispatchServer> dispatch;
    std::unique_ptr<zarn_test::Child> link;
    long link_pause = -1;
    std::unique_ptr<Bare> cloud_reader;
    std::unique_ptr<Bare> local_writer;
    std::vector<std::string> local_topics, cloud_topics;
    long batch_round = 0;

    Fixture()
    {
        if (!zarn_test::in_test_namespace()) {
            error = "run it inside the test namespaces: sim/nsrun build/corvel/bench/bench_cloud";
            return;
        }
        zarn_log_set_sink(drop_log);
        product = std::make_unique<zarn_test::ProductBox>(kHostId);
        product->root.write("/data/taldero/data/zarn_params.json",
                            std::string("{\"randomkey\": \"") + kRandomKey + "\", \"mqttUser\": \"" + kLocalUser +
                                "\", \"mqttPsw\": \"" + kLocalPsw + "\", \"redisPsw\": \"" + kLocalPsw +
                                "\", \"dishost\": \"127.0.0.1\", \"disport\": 1885, \"ts\": 1}");
        zarn_test::MosquittoOptions lo;
        lo.user = kLocalUser;
        lo.password = kLocalPsw;
        local = std::make_unique<zarn_test::Mosquitto>(product->root, lo);
        zarn_test::MosquittoOptions co = zarn_test::cloud_broker_options();
        co.password = kCloudPsw;
        cloud = std::make_unique<zarn_test::Mosquitto>(product->root, co);
        local->start();
        cloud->start();
        zarn_test::DispatchOptions d;
        d.program = ZARN_SIM_DISPATCH;
        d.password = kCloudPsw;
        dispatch = std::make_unique<zarn_test::DispatchServer>(product->root, d);
        dispatch->start();
        for (int n = 0; n < kDevices; ++n) {
            local_topics.push_back(std::string("/jsonStatus/") + kHostId + "/" + dev_id(n));
            cloud_topics.push_back(std::string("jsonStatus/") + kHostId + "/" + dev_id(n));
        }
        cloud_reader = std::make_unique<Bare>(cloud->uri(), "bench-cloud-reader");
        local_writer = std::make_unique<Bare>(local->uri(), "bench-local-writer");
        if (!cloud_reader->connect("cloudU", kCloudPsw) || !cloud_reader->subscribe("jsonStatus/#") ||
            !local_writer->connect(kLocalUser, kLocalPsw)) {
            error = "bench clients";
            return;
        }
        ok = true;
    }

    // Runs the link with this publisher pause (a new process when the pause changes).
    bool link_with_pause(long pause_us)
    {
        if (link && link_pause == pause_us && link->running())
            return true;
        if (link)
            link->stop();
        const std::string ready = product->root.at("/var/bench-link.ready");
        unlink(ready.c_str());
        link = std::make_unique<zarn_test::Child>(
            std::vector<std::string>{"/proc/self/exe", "--link", std::to_string(pause_us), ready});
        link_pause = pause_us;
        auto end = std::chrono::steady_clock::now() + 40s;
        while (access(ready.c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() > end || !link->running())
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // A status inner text of the size bus units send.
    std::string inner(long round) const
    {
        return "{\"mid\":\"1001\",\"t\":\"dat\",\"r\":200,\"opt\":[\"Pow\",\"Mod\",\"SetTem\",\"WdSpd\",\"Lig\"],"
               "\"p\":[1,3," +
               std::to_string(16 + round % 14) + ",2,1]}";
    }
};

Fixture *g_fixture = nullptr;

Fixture &fixture()
{
    // Never destroyed: the link's threads use it until the process ends.
    if (g_fixture == nullptr)
        g_fixture = new Fixture();
    return *g_fixture;
}

bool ready(benchmark::State &state)
{
    Fixture &f = fixture();
    if (!f.ok)
        state.SkipWithError(f.error.c_str());
    return f.ok;
}

void BM_CloudStatusForward(benchmark::State &state)
{
    if (!ready(state))
        return;
    Fixture &f = fixture();
    if (!f.link_with_pause(state.range(0))) {
        state.SkipWithError("the link process did not come up");
        return;
    }
    for (auto _ : state) {
        const long round = ++f.batch_round;
        std::vector<std::string> envelopes;
        const std::string sealed = seal(kDevKey, f.inner(round));
        for (int n = 0; n < kDevices; ++n)
            envelopes.push_back("{\"cid\":\"" + dev_id(n) + "\",\"tcid\":\"" + kHostId +
                                "\",\"uid\":0,\"t\":\"pack\",\"i\":0,\"pack\":\"" + sealed + "\"}");
        const long target = f.cloud_reader->received() + kDevices;
        auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < kDevices; ++n)
            f.local_writer->publish(f.local_topics[n], envelopes[n], false, false);
        if (!f.cloud_reader->wait_received(target)) {
            const std::string why = "statuses did not reach the cloud: " +
                                    std::to_string(f.cloud_reader->received() - (target - kDevices)) + " of " +
                                    std::to_string(kDevices);
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kDevices);
}

void floor_pair(benchmark::State &state, bool wait)
{
    if (!ready(state))
        return;
    Fixture &f = fixture();
    static std::unique_ptr<Bare> writer;
    if (!writer) {
        writer = std::make_unique<Bare>(f.cloud->uri(), "bench-floor-writer");
        if (!writer->connect("cloudU", kCloudPsw)) {
            state.SkipWithError("floor writer");
            return;
        }
    }
    for (auto _ : state) {
        const long round = ++f.batch_round;
        // The payload the link would send: an envelope of the same size under the host key.
        const std::string payload = std::string("{\"tcid\":\"") + kHostId + "\",\"uid\":0,\"t\":\"pack\",\"pack\":\"" +
                                    seal(kRandomKey, f.inner(round)) + "\",\"cid\":\"" + kHostId + "\",\"i\":0}";
        const long target = f.cloud_reader->received() + kDevices;
        auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < kDevices; ++n)
            writer->publish(f.cloud_topics[n], payload, true, wait);
        if (!f.cloud_reader->wait_received(target)) {
            const std::string why = "floor messages did not arrive: " +
                                    std::to_string(f.cloud_reader->received() - (target - kDevices)) + " of " +
                                    std::to_string(kDevices);
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kDevices);
}

void BM_FloorQos2Pair(benchmark::State &state) { floor_pair(state, true); }
void BM_FloorQos2Pipelined(benchmark::State &state) { floor_pair(state, false); }

BENCHMARK(BM_FloorQos2Pair)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
// The argument is the publisher's pause after each message: 1000 us as the box runs, 0 for the
// link's own cost.
BENCHMARK(BM_CloudStatusForward)->Arg(1000)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_FloorQos2Pipelined)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--link") == 0)
        run_link(static_cast<unsigned>(strtoul(argv[2], nullptr, 10)), argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stop the link and the peers, remove the box root
    // and leave without running destructors under them.
    if (g_fixture != nullptr && g_fixture->product) {
        g_fixture->link.reset();
        g_fixture->dispatch.reset();
        g_fixture->cloud.reset();
        g_fixture->local.reset();
        std::error_code ec;
        std::filesystem::remove_all(g_fixture->product->root.path(), ec);
    }
    fflush(stdout);
    _exit(0);
}
