// Latency of the road of one request, beside its floor, in one run.
//
// BM_RoadAppToFrame: the app's command (Pow on and off in turn) published on the cloud broker;
// the time until the simulated CAN unit has applied kestrin's control frame. corvel opens and
// checks the request, sends the device request on the local bus, kestrin answers and converts
// it through lib60.so and writes the frame to the user-space CAN bus.
//
// BM_FloorTwoQos2Hops: a bare Paho publisher on the cloud broker, a relay that republishes each
// message on the local broker and a reader there, all QoS 2 and one message at a time: what
// two broker hops cost without any of the box's work.
//
// Both report p50 and p99 in milliseconds over 1000 commands (BENCH_ROAD_COMMANDS to change). Target: the road's p99 at most
// 10x the floor's. Run inside the test namespaces: sim/nsrun build/sim/road/bench_road
#include "zarn_road.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCommands = 1000;

zarn_test::RoadBox *g_box = nullptr;
std::string g_error;
std::mutex g_rx_lock;
std::condition_variable g_rx_cv;
long g_rx_lines = 0;

zarn_test::RoadBox *box()
{
    if (g_box != nullptr || !g_error.empty())
        return g_box;
    if (!zarn_test::in_test_namespace()) {
        g_error = "run it inside the test namespaces: sim/nsrun build/sim/road/bench_road";
        return nullptr;
    }
    zarn_test::RoadOptions opt;
    opt.lan = false;
    // How often the unit sends its status: kestrin's link thread reads the bus and writes
    // between reads, so a command's frame waits for the next frame on the bus. A busy bus
    // (10 ms, the default) shows the box's own cost; BENCH_ROAD_CAN_PERIOD_MS=1000 a quiet one.
    if (const char *p = getenv("BENCH_ROAD_CAN_PERIOD_MS"))
        opt.can_period = std::chrono::milliseconds(strtol(p, nullptr, 10));
    else
        opt.can_period = 10ms;
    auto *b = new zarn_test::RoadBox(opt);
    if (!b->start(&g_error)) {
        delete b;
        return nullptr;
    }
    b->hub().set_log([](const std::string &line) {
        if (line.rfind("RX", 0) != 0)
            return;
        {
            std::lock_guard<std::mutex> lk(g_rx_lock);
            ++g_rx_lines;
        }
        g_rx_cv.notify_all();
    });
    g_box = b;
    return g_box;
}

void report(benchmark::State &state, std::vector<double> ms)
{
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    auto at = [&ms](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = ms.back();
}

void BM_RoadAppToFrame(benchmark::State &state)
{
    zarn_test::RoadBox *b = box();
    if (b == nullptr) {
        state.SkipWithError(g_error.c_str());
        return;
    }
    auto app = b->cloud_client("bench-road-app");
    if (!app) {
        state.SkipWithError("cloud login");
        return;
    }
    const std::string unit = b->unit_id(0);
    const std::string topic = b->request_topic(unit);
    std::vector<double> ms;
    zarn_sim::CanUnit &unit_sim = b->unit(0);
    int pow = unit_sim.value(19, 0);
    for (auto _ : state) {
        pow = pow == 0 ? 1 : 0;
        const std::string request =
            b->app_request(unit, "{\"t\":\"cmd\",\"sub\":\"" + unit + "\",\"opt\":[\"Pow\"],\"p\":[" + std::to_string(pow) + "]}",
                           b->random_key());
        const auto start = Clock::now();
        if (!app->publish(topic, request, 2, false)) {
            state.SkipWithError("publish");
            return;
        }
        // Woken by every frame the hub receives; the 1 ms step covers a frame applied just
        // after its line was logged. The unit is read without the wake-up lock held.
        bool applied = false;
        for (const auto limit = start + 10s; !(applied = unit_sim.value(19, 0) == pow) && Clock::now() < limit;) {
            std::unique_lock<std::mutex> lk(g_rx_lock);
            g_rx_cv.wait_for(lk, 1ms);
        }
        const auto end = Clock::now();
        if (!applied) {
            for (const std::string &line : b->hub().log_lines())
                fprintf(stderr, "hub: %s\n", line.c_str());
            state.SkipWithError("the unit did not get the command");
            return;
        }
        const double d = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(d);
        ms.push_back(d * 1000);
    }
    report(state, ms);
}

void BM_FloorTwoQos2Hops(benchmark::State &state)
{
    zarn_test::RoadBox *b = box();
    if (b == nullptr) {
        state.SkipWithError(g_error.c_str());
        return;
    }
    auto sender = b->cloud_client("bench-floor-sender");
    auto relay_in = b->cloud_client("bench-floor-relay-in");
    auto relay_out = b->local_client("bench-floor-relay-out");
    auto reader = b->local_client("bench-floor-reader");
    if (!sender || !relay_in || !relay_out || !reader || !relay_in->subscribe("bench/floor/a") ||
        !reader->subscribe("bench/floor/b")) {
        state.SkipWithError("floor clients");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread relay([&] {
        while (!stop) {
            auto m = relay_in->wait(200ms);
            if (m)
                relay_out->publish("bench/floor/b", m->payload, 2, false);
        }
    });
    const std::string payload(300, 'x');
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        sender->publish("bench/floor/a", payload, 2, false);
        auto m = reader->wait(10s);
        const auto end = Clock::now();
        if (!m) {
            state.SkipWithError("floor message lost");
            break;
        }
        const double d = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(d);
        ms.push_back(d * 1000);
    }
    stop = true;
    relay.join();
    report(state, ms);
}

int commands()
{
    const char *n = getenv("BENCH_ROAD_COMMANDS");
    return n != nullptr ? static_cast<int>(strtol(n, nullptr, 10)) : kCommands;
}

BENCHMARK(BM_FloorTwoQos2Hops)->Iterations(commands())->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadAppToFrame)->Iterations(commands())->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_box;
    fflush(stdout);
    _exit(0);
}
