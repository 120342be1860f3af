// Latency of the road of one request, beside its floor, in one run.
//
// BM_RoadAppToFrame: the app's command (Pow on and off in turn) published on the cloud broker;
// the time until the simulated CAN unit has applied kestrin's control frame. corvel opens and
// checks the request, sends the device request on the local bus, kestrin answers and converts
// it through lib60.so and writes the frame to the user-space CAN bus. The units report every
// 10 ms (a busy bus).
//
// BM_RoadAppToFrameQuietBus: the same with the units reporting every 5 s: the frame must not
// wait for an unrelated frame on the bus.
//
// BM_RoadAppToModbusWrite: the same road to the RS-485 unit (model 6400 at address 5 on line 1
// at 9600 baud; an air monitor at 38400 on line 2), once kestrin's first search of the lines is
// over: the time until the simulated unit has taken kestrin's Modbus write, which waits for the
// exchange of the maintenance poll or sweep under way.
//
// BM_RoadAppToMeshFrame: the same road to the first mesh light (model 70314 at address 5):
// corvel's device request on the local bus, the mesh component's conversion through the light's
// plug-in and its send ring, until the simulated radio's light has applied the control frame.
// The ring writes each control twice with a pause of two 100 ms ticks after each write, so a
// command right behind another waits some 400 ms for that one's repeat and pauses: the commands
// here are 600 ms apart (not timed), and the figure is the road on an idle ring.
//
// BM_FloorTwoQos2Hops: a bare Paho publisher on the cloud broker, a relay that republishes each
// message on the local broker and a reader there, all QoS 2 and one message at a time: what
// two broker hops cost without any of the box's work.
//
// Each reports p50 and p99 in milliseconds, over 1000 commands (BENCH_ROAD_COMMANDS to change;
// the RS-485 road over 200, BENCH_ROAD_RS485_COMMANDS, the mesh road over 200,
// BENCH_ROAD_MESH_COMMANDS). Targets: the CAN road's p99 at most 10x
// the floor's, on the quiet bus no worse than on the busy one. Run inside the test namespaces:
// sim/nsrun build/sim/road/bench_road
#include "zarn_road.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCommands = 1000;
constexpr int kRs485Commands = 200;
constexpr int kMeshCommands = 200;
constexpr auto kBusyPeriod = std::chrono::milliseconds(10);
constexpr auto kQuietPeriod = std::chrono::milliseconds(5000);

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
    opt.can_period = kBusyPeriod;
    auto *b = new zarn_test::RoadBox(opt);
    if (!b->start(&g_error)) {
        delete b;
        return nullptr;
    }
    auto wake = [] {
        {
            std::lock_guard<std::mutex> lk(g_rx_lock);
            ++g_rx_lines;
        }
        g_rx_cv.notify_all();
    };
    b->hub().set_log([wake](const std::string &line) {
        if (line.rfind("RX", 0) == 0)
            wake();
    });
    b->rtu().set_on_request([wake](const zarn_sim::RtuRequest &) { wake(); });
    b->radio().set_log([wake](const std::string &line) {
        if (line.find("] RX ") != std::string::npos)
            wake();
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

// The app's Pow command, on and off in turn, until `applied` reads the value sent; one figure
// per command, the next one `gap` after it.
void run_commands(benchmark::State &state, const std::string &dev, const std::function<int()> &current,
                  const std::function<void()> &dump, std::chrono::milliseconds gap = std::chrono::milliseconds(0))
{
    zarn_test::RoadBox *b = box();
    auto app = b->cloud_client("bench-road-app-" + dev);
    if (!app) {
        state.SkipWithError("cloud login");
        return;
    }
    const std::string topic = b->request_topic(dev);
    std::vector<double> ms;
    int pow = current();
    for (auto _ : state) {
        if (gap.count() > 0 && !ms.empty())
            std::this_thread::sleep_for(gap);
        pow = pow == 0 ? 1 : 0;
        const std::string request =
            b->app_request(dev, "{\"t\":\"cmd\",\"sub\":\"" + dev + "\",\"opt\":[\"Pow\"],\"p\":[" + std::to_string(pow) + "]}",
                           b->random_key());
        const auto start = Clock::now();
        if (!app->publish(topic, request, 2, false)) {
            state.SkipWithError("publish");
            return;
        }
        // Woken by every frame or request the simulators receive; the 1 ms step covers one
        // applied just after it was logged. The device is read without the wake-up lock held.
        bool applied = false;
        for (const auto limit = start + 10s; !(applied = current() == pow) && Clock::now() < limit;) {
            std::unique_lock<std::mutex> lk(g_rx_lock);
            g_rx_cv.wait_for(lk, 1ms);
        }
        const auto end = Clock::now();
        if (!applied) {
            dump();
            state.SkipWithError("the device did not get the command");
            return;
        }
        const double d = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(d);
        ms.push_back(d * 1000);
    }
    report(state, ms);
}

void can_commands(benchmark::State &state)
{
    zarn_test::RoadBox *b = box();
    if (b == nullptr) {
        state.SkipWithError(g_error.c_str());
        return;
    }
    zarn_sim::CanUnit &unit = b->unit(0);
    run_commands(state, b->unit_id(0), [&unit] { return static_cast<int>(unit.value(19, 0)); }, [b] {
        for (const std::string &line : b->hub().log_lines())
            fprintf(stderr, "hub: %s\n", line.c_str());
    });
}

void BM_RoadAppToFrame(benchmark::State &state) { can_commands(state); }

void BM_RoadAppToFrameQuietBus(benchmark::State &state)
{
    zarn_test::RoadBox *b = box();
    if (b != nullptr) {
        b->hub().set_period(kQuietPeriod);
        std::this_thread::sleep_for(2 * kBusyPeriod); // the report already due goes out
    }
    can_commands(state);
    if (b != nullptr)
        b->hub().set_period(kBusyPeriod);
}

void BM_RoadAppToModbusWrite(benchmark::State &state)
{
    zarn_test::RoadBox *b = box();
    if (b == nullptr) {
        state.SkipWithError(g_error.c_str());
        return;
    }
    zarn_sim::RtuDevice &unit = b->rtu().device(0);
    if (!b->wait_rs485_search_done(std::chrono::minutes(3))) {
        state.SkipWithError("kestrin's search of the RS-485 lines did not end");
        return;
    }
    run_commands(state, b->rs485_id(0), [&unit] { return unit.reg(2) == 0xAA ? 1 : 0; }, [b] {
        const auto lines = b->rtu().log_lines();
        for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); i++)
            fprintf(stderr, "rs485: %s\n", lines[i].c_str());
    });
}

void BM_RoadAppToMeshFrame(benchmark::State &state)
{
    zarn_test::RoadBox *b = box();
    if (b == nullptr) {
        state.SkipWithError(g_error.c_str());
        return;
    }
    const uint16_t addr = b->mesh_addr(0);
    auto on = [b, addr] {
        int v = 0;
        b->radio().with_device(addr, [&v](zarn_sim::MeshDevice &d) { v = d.on ? 1 : 0; });
        return v;
    };
    run_commands(state, b->mesh_id(0), on, [b] {
        for (const zarn_sim::MeshFrame &f : b->radio().frames())
            fprintf(stderr, "radio: %s\n", zarn_sim::mesh_frame_line(f).c_str());
    }, 600ms);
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

int commands(const char *env, int fallback)
{
    const char *n = getenv(env);
    return n != nullptr ? static_cast<int>(strtol(n, nullptr, 10)) : fallback;
}

BENCHMARK(BM_FloorTwoQos2Hops)->Iterations(commands("BENCH_ROAD_COMMANDS", kCommands))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadAppToFrame)->Iterations(commands("BENCH_ROAD_COMMANDS", kCommands))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadAppToFrameQuietBus)
    ->Iterations(commands("BENCH_ROAD_COMMANDS", kCommands))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadAppToMeshFrame)
    ->Iterations(commands("BENCH_ROAD_MESH_COMMANDS", kMeshCommands))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadAppToModbusWrite)
    ->Iterations(commands("BENCH_ROAD_RS485_COMMANDS", kRs485Commands))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
