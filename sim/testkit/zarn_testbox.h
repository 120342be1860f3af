// The box's local services for integration tests: mosquitto with a password file and
// redis-server with requirepass and append-only persistence, started inside the test's own
// namespaces (sim/nsrun) on the box's fixed ports, plus a small MQTT client for assertions.
#pragma once

#include "zarn_testkit.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zarn_test {

// True inside sim/nsrun (a private network namespace with the test eth0).
bool in_test_namespace();

#define ZARN_REQUIRE_NS()                                                                  \
    do {                                                                                   \
        if (!zarn_test::in_test_namespace())                                               \
            GTEST_SKIP() << "needs the test namespaces: run it through sim/nsrun (ctest does)"; \
    } while (0)

// A child process started with an argument vector; killed (SIGKILL) on destruction.
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string> &argv, const std::string &log_file = "");
    // With own_group, the child leads a process group of its own with SIGINT and SIGQUIT at
    // their defaults, as a shell starts a foreground job: signal_group then reaches it and
    // everything it starts in that group, as a Ctrl-C on a terminal does.
    Child(const std::vector<std::string> &argv, const std::string &log_file, bool own_group);
    ~Child();
    Child(Child &&o) noexcept;
    Child &operator=(Child &&o) noexcept;
    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    void signal_group(int sig);
    // Waits up to the time for the child to end: its wait status, or -1 while it still runs.
    int wait_exit(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL after the grace time; waits for the end. Returns the wait status.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    int kill_now();

private:
    pid_t pid_ = -1;
};

// Waits until a TCP port on 127.0.0.1 accepts connections.
bool wait_port(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

struct MosquittoOptions {
    int port = 1883;
    std::string user = "test";
    std::string password = "907381";
    // Box path of the directory that holds mosquitto.conf and mqtt_passwd.
    std::string config_dir = "/data/taldero/configs";
    std::string name = "mosquitto"; // log file var/<name>.log
};

class Mosquitto {
public:
    Mosquitto(const TempRoot &root, MosquittoOptions opt = {});
    ~Mosquitto();
    void start();
    void stop();
    void restart();
    void kill_now();
    void reread(); // SIGHUP: rereads the password file
    std::string log() const;
    const MosquittoOptions &options() const { return opt_; }
    std::string password_file() const;
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(opt_.port); }

private:
    const TempRoot &root_;
    MosquittoOptions opt_;
    Child proc_;
};

struct RedisOptions {
    int port = 6379;
    std::string password = "cueveSwo";
    std::string config_dir = "/data/taldero/configs";
    // Box path of the folder that holds the data (the box keeps it in /data/taldero/data), and
    // the append-only file's name there.
    std::string dir = "/var/redis";
    std::string appendfilename = "appendonly.aof";
    // "everysec" as on the box; "always" where a test reads the append-only file itself: with
    // everysec a write may reach the file up to two seconds after its reply while an fsync is
    // still running (a loaded disk).
    std::string appendfsync = "everysec";
};

class Redis {
public:
    Redis(const TempRoot &root, RedisOptions opt = {});
    ~Redis();
    void start();
    void stop();
    // redis-cli with the password; returns its output.
    std::string cli(const std::string &args) const;
    const RedisOptions &options() const { return opt_; }

private:
    const TempRoot &root_;
    RedisOptions opt_;
    Child proc_;
};

struct BoxOptions {
    bool redis = false;
    MosquittoOptions mqtt;
    RedisOptions redis_opt;
};

// A box root with its broker (and Redis when asked) running. Requires the test namespaces.
class TestBox {
public:
    explicit TestBox(BoxOptions opt = {});
    ~TestBox();
    TempRoot &root() { return root_; }
    Mosquitto &mqtt() { return *mqtt_; }
    Redis &redis() { return *redis_; }

private:
    TempRoot root_;
    std::unique_ptr<Mosquitto> mqtt_;
    std::unique_ptr<Redis> redis_;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
};

// A small synchronous MQTT client for assertions (libmosquitto underneath, a library apart from
// the programs' Paho).
class TestMqtt {
public:
    TestMqtt(const std::string &uri, const std::string &client_id);
    ~TestMqtt();
    bool connect(const std::string &user, const std::string &password, bool clean = true,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    bool connected() const;
    bool subscribe(const std::string &filter, int qos = 2);
    bool publish(const std::string &topic, const std::string &payload, int qos = 2, bool retained = false);
    std::optional<MqttMessage> wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Waits for a message on exactly this topic; messages of other topics stay queued.
    std::optional<MqttMessage> wait_topic(const std::string &topic,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    void disconnect();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// ---- the simulated cloud ----

// The cloud broker: a second mosquitto beside the box's own, on 127.0.0.1:1884 with the login
// cloudU/cloudP, its own configuration folder and its log in var/cloud-broker.log.
MosquittoOptions cloud_broker_options(int port = 1884);

struct DispatchOptions {
    std::string program;            // path of the zarn_sim_dispatch program
    int port = 1885;
    std::string broker_host = "127.0.0.1";
    int broker_port = 1884;
    std::string user = "cloudU";
    std::string password = "cloudP";
    std::string nlu_host = "127.0.0.1";
    int nlu_port = 1886;
    std::string mode = "answer";    // answer, wrong-key, silent or garbage
    std::string name = "dispatch";  // log file var/<name>.log
};

// The dispatch server of the simulated cloud (sim/dispatch), killed on destruction.
class DispatchServer {
public:
    DispatchServer(const TempRoot &root, DispatchOptions opt);
    ~DispatchServer();
    void start();
    void stop();
    // What the server logged: one "request: <line>" per request it read.
    std::string log() const;
    const DispatchOptions &options() const { return opt_; }

private:
    const TempRoot &root_;
    DispatchOptions opt_;
    Child proc_;
};

// ---- the home network ----

// The LAN on the far side of eth0's veth pair: a bridge in a network namespace of its own that
// the veth peer joins, and a network namespace per simulated device on it, each with an eth0 at
// its own address, as devices on a home network are. Requires the test namespaces; the veth
// peer comes back to the test's namespace when the object goes, so eth0 outlives it.
class HomeLan {
public:
    HomeLan();
    ~HomeLan();
    HomeLan(const HomeLan &) = delete;
    HomeLan &operator=(const HomeLan &) = delete;

    // A device namespace named name (at most 10 characters) with eth0 at cidr
    // ("192.0.2.20/24") and a default route over it; false with *err set.
    bool add_device(const std::string &name, const std::string &cidr, std::string *err);
    // Runs fn on a thread that entered the device's network namespace (sockets made there live
    // in it), waits for it, and tells whether it could enter.
    bool run_in(const std::string &name, const std::function<void()> &fn);
    // The process that holds the device's namespace (nsenter -t), or -1.
    pid_t holder(const std::string &name) const;

private:
    std::unique_ptr<Child> lan_;
    std::vector<std::pair<std::string, std::unique_ptr<Child>>> devices_;
};

} // namespace zarn_test
