/*
 * Helpers for the key, LED and event bus tests. The LED files under the box root are read back one
 * character each, and leds_tick and key_monitor_step are stepped by hand. Host events are built as
 * sealed envelopes. KeyFifo stands in for the key's input device with a FIFO fed with raw
 * input_event records. When it captures, it runs key_event_capture_task on one thread kept
 * file-wide, and a new capturing KeyFifo first joins any earlier capture thread. EventBus runs the
 * simulated bus as a child process and publishes one JSON frame per connection to its socket.
 */
#include "selmo_testkit.h"

#include "corvel_testkit.h"
#include "services/zarn_key.h"
#include "services/zarn_leds.h"

#include "zarn_json.h"
#include "zarn_path.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace selmo_test {

namespace {
// One thread object shared by every KeyFifo. Assigning to a std::thread that is still joinable
// calls std::terminate, so the constructor joins it before starting the next capture.
std::thread g_capture;
}

void make_led_files(const zarn_test::TempRoot &root)
{
    for (const auto &path : leds_path)
        root.write(path, "0");
}

std::string leds(const zarn_test::TempRoot &root)
{
    std::string out;
    for (const auto &path : leds_path) {
        // A missing or empty file shows as '?', so "0?10" means LED 1's file is missing or empty.
        const std::string v = root.exists(path) ? root.read(path) : "";
        out += v.empty() ? '?' : v[0];
    }
    return out;
}

void ticks(int n)
{
    for (int i = 0; i < n; ++i)
        leds_tick();
}

void key_steps(int n)
{
    for (int i = 0; i < n; ++i)
        key_monitor_step();
}

services_test::SuiteOptions bus_suite()
{
    services_test::SuiteOptions opt;
    opt.files = false;
    return opt;
}

// One character per tick: trace(root, 2, 4) ticks four times and could return "1100" for LED 2.
std::string trace(const zarn_test::TempRoot &root, int index, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) {
        leds_tick();
        out += leds(root)[static_cast<size_t>(index)];
    }
    return out;
}

// runs("1100011") gives {2, 3, 2}. An empty trace gives an empty vector.
std::vector<int> runs(const std::string &trace)
{
    std::vector<int> out;
    for (size_t i = 0; i < trace.size();) {
        size_t j = i;
        while (j < trace.size() && trace[j] == trace[i])
            ++j;
        out.push_back(static_cast<int>(j - i));
        i = j;
    }
    return out;
}

std::string host_event(const std::string &key, const std::string &col, const std::string &value)
{
    zarn_json_ptr payload(cJSON_CreateObject());
    cJSON_AddStringToObject(payload.get(), "mac", kHostId);
    cJSON_AddStringToObject(payload.get(), "sub", "");
    cJSON_AddStringToObject(payload.get(), "mid", "70501");
    cJSON *plain = cJSON_AddObjectToObject(payload.get(), "plaintext");
    // The vector temporaries live until the end of the full expression, so the pointer that
    // cJSON_CreateStringArray receives stays valid during the call.
    cJSON_AddItemToObject(plain, "cols", cJSON_CreateStringArray(std::vector<const char *>{col.c_str()}.data(), 1));
    cJSON_AddItemToObject(plain, "dat", cJSON_CreateStringArray(std::vector<const char *>{value.c_str()}.data(), 1));
    // The envelope names kHostId twice, and the payload built above is printed and then sealed
    // with the given key.
    return corvel_test::envelope(kHostId, kHostId, 0, corvel_test::seal(key, zarn_json_print(payload.get())));
}

// ---- the key ----

KeyFifo::KeyFifo(const zarn_test::TempRoot &root, bool capture) : path_(root.at("/dev/input/event0"))
{
    std::filesystem::create_directories(root.at("/dev/input"));
    // Removes a FIFO left by an earlier test, so mkfifo does not fail with EEXIST.
    unlink(path_.c_str());
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    // Read-write: the open never waits for a reader, and the reader sees the end of the device
    // only when this side closes.
    fd_ = open(path_.c_str(), O_RDWR);
    EXPECT_GE(fd_, 0);
    if (capture) {
        if (g_capture.joinable())
            g_capture.join();
        g_capture = std::thread([] { key_event_capture_task(nullptr); });
        capture_running_ = true;
    }
}

KeyFifo::~KeyFifo() { close_device(); }

void KeyFifo::raw(int type, int code, int value)
{
    struct input_event ev {};
    ev.type = static_cast<__u16>(type);
    ev.code = static_cast<__u16>(code);
    ev.value = value;
    // ASSERT in a void function returns only from raw. A short write fails the test but does not
    // stop the caller.
    ASSERT_EQ(write(fd_, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
}

void KeyFifo::level(int value)
{
    raw(EV_KEY, 240, value);
    raw(EV_SYN, 0, 0);
    key_class_t *key = zarn_key_object();
    const int want = value;
    // Blocks until the key object's eleLevel holds the value, so any key_steps that follow see the
    // new level.
    EXPECT_TRUE(corvel_test::eventually([key, want] { return key->eleLevel.load() == want; }));
}

void KeyFifo::press(int held)
{
    // press(5): level 1, five monitor steps, level 0, then three more steps so the click is
    // counted.
    level(1);
    key_steps(held);
    level(0);
    key_steps(3);
}

// Can be called twice: the descriptor is reset to -1 and the flag is cleared, so the destructor
// does nothing after an explicit close.
void KeyFifo::close_device()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (capture_running_ && g_capture.joinable())
        g_capture.join();
    capture_running_ = false;
}

// ---- the event bus ----

EventBus::EventBus(const zarn_test::TempRoot &root, const std::vector<std::string> &extra) : root_(root), extra_(extra)
{
    std::filesystem::create_directories(root_.at("/data/taldero"));
    std::filesystem::create_directories(root_.at("/var"));
}

void EventBus::start()
{
    std::vector<std::string> argv = {ZARN_SIM_EVENTBUS, "--socket", root_.at("/data/taldero/select.sock")};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    // Counts the "listening on" lines already in the log, so a line left by an earlier start does
    // not end the wait. Only a new line does.
    const size_t before = corvel_test::count_of(log(), "listening on");
    proc_ = zarn_test::Child(argv, root_.at("/var/eventbus.log"));
    EXPECT_TRUE(corvel_test::eventually([&] { return corvel_test::count_of(log(), "listening on") > before; }));
}

void EventBus::stop() { proc_.stop(); }

std::string EventBus::log() const { return root_.exists("/var/eventbus.log") ? root_.read("/var/eventbus.log") : ""; }

void EventBus::publish(const std::string &topic, const std::string &payload_json, bool retain)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string path = root_.at("/data/taldero/select.sock");
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // The topic and payload_json are pasted in unescaped, so payload_json must already be valid
    // JSON and the topic must contain no quote or backslash.
    const std::string text = "{\"type\":1,\"topic\":\"" + topic + "\",\"payload\":" + payload_json +
                             ",\"source\":\"test\",\"cmd\":\"pub\",\"retain\":" + (retain ? "true" : "false") + "}";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(fd);
}

} // namespace selmo_test
