// Shared by the tests of the configuration key, the LEDs, the Redis store, the factory test and
// the socket event bus: the box's LED files read back, the key's input device as a FIFO fed
// with real input events, host events as the host sends them, and the simulated event bus.
#pragma once

#include "services_testkit.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <string>
#include <vector>

namespace selmo_test {

// The host id, random key and broker login of the services' test boxes.
using services_test::kHostId;
using services_test::kMqttPsw;
using services_test::kMqttUser;
using services_test::kRandomKey;

// The four LED brightness files under the root, each holding "0".
void make_led_files(const zarn_test::TempRoot &root);
// The LEDs as their files hold them, LED 0 first ("0110": LEDs 1 and 2 on).
std::string leds(const zarn_test::TempRoot &root);
// One LED's value after each of n LED ticks.
std::string trace(const zarn_test::TempRoot &root, int index, int n);
// The lengths of the runs of equal characters of a trace.
std::vector<int> runs(const std::string &trace);
// Steps the LED engine n ticks, and the key's press machine n steps.
void ticks(int n);
void key_steps(int n);

// The services' suite box with the broker and the local bus client, without the file server.
services_test::SuiteOptions bus_suite();

// A host event as the host publishes it: {"cols":[col],"dat":[value]} in the host's event
// payload, in an envelope under key.
std::string host_event(const std::string &key, const std::string &col, const std::string &value);

// The key's input device, a FIFO at its box path, written with 24-byte input events.
class KeyFifo {
public:
    // With capture, a capture thread of the test's own reads the device; without, the key
    // service's (server_key) does.
    explicit KeyFifo(const zarn_test::TempRoot &root, bool capture = true);
    ~KeyFifo();
    KeyFifo(const KeyFifo &) = delete;
    KeyFifo &operator=(const KeyFifo &) = delete;
    // A key event of the configuration key's code (240) with this value, then a sync event,
    // as the kernel reports them; returns once the capture thread holds the level.
    void level(int value);
    // A key event of another code, or an event of another type.
    void raw(int type, int code, int value);
    // The key held for `held` steps, then released (three steps until the click is counted).
    void press(int held);
    // Ends the capture thread (end of stream) and waits for it.
    void close_device();

private:
    int fd_ = -1;
    std::string path_;
    bool capture_running_ = false;
};

// The simulated socket event bus on the box's select.sock, with its log in var/eventbus.log.
class EventBus {
public:
    EventBus(const zarn_test::TempRoot &root, const std::vector<std::string> &extra = {});
    void start();
    void stop();
    std::string log() const;
    // A publication {"type","topic","payload","source","cmd":"pub","retain"} from a peer.
    void publish(const std::string &topic, const std::string &payload_json, bool retain = false);

private:
    const zarn_test::TempRoot &root_;
    std::vector<std::string> extra_;
    zarn_test::Child proc_;
};

} // namespace selmo_test
