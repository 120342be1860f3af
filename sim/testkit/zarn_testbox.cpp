#include "zarn_testbox.h"

#include <MQTTAsync.h>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zarn_test {

bool in_test_namespace()
{
    // sim/nsrun leaves ZARN_NS_MAC behind and names the inner veth end eth0.
    return getenv("ZARN_NS_MAC") != nullptr && fs::exists("/sys/class/net/veth-peer");
}

Child::Child(const std::vector<std::string> &argv, const std::string &log_file) : Child(argv, log_file, false) {}

Child::Child(const std::vector<std::string> &argv, const std::string &log_file, bool own_group)
{
    std::vector<char *> args;
    const std::string emulator = argv.empty() ? "" : emulator_for(argv[0]);
    if (!emulator.empty())
        args.push_back(const_cast<char *>(emulator.c_str()));
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!log_file.empty()) {
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGQUIT);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    }
    int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
    }
}

Child::~Child() { kill_now(); }

Child::Child(Child &&o) noexcept : pid_(o.pid_) { o.pid_ = -1; }

Child &Child::operator=(Child &&o) noexcept
{
    if (this != &o) {
        kill_now();
        pid_ = o.pid_;
        o.pid_ = -1;
    }
    return *this;
}

bool Child::running()
{
    if (pid_ <= 0)
        return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void Child::signal(int sig)
{
    if (pid_ > 0)
        ::kill(pid_, sig);
}

void Child::signal_group(int sig)
{
    if (pid_ > 0)
        ::kill(-pid_, sig);
}

int Child::wait_exit(std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return st;
        }
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

int Child::stop(std::chrono::milliseconds grace)
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    const int st = wait_exit(grace);
    return st != -1 ? st : kill_now();
}

int Child::kill_now()
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return st;
}

bool wait_port(int port, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        close(fd);
        if (rc == 0)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

static bool wait_port_closed(int port, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (!wait_port(port, 0ms))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// ---- mosquitto ----

Mosquitto::Mosquitto(const TempRoot &root, MosquittoOptions opt) : root_(root), opt_(std::move(opt))
{
    fs::create_directories(root_.at(opt_.config_dir));
    fs::create_directories(root_.at("/var"));
    std::string pw = password_file();
    if (!fs::exists(pw)) {
        std::string out = sh("mosquitto_passwd -c -b '" + pw + "' '" + opt_.user + "' '" + opt_.password + "' 2>&1");
        chmod(pw.c_str(), 0600);
    }
    std::ofstream conf(root_.at(opt_.config_dir + "/mosquitto.conf"));
    conf << "user root\n"
         << "listener " << opt_.port << " 127.0.0.1\n"
         << "allow_anonymous false\n"
         << "password_file " << pw << "\n"
         << "persistence false\n"
         // mosquitto 2.0.11 stops sending to a subscriber once the default 20 outgoing QoS 2
         // messages wait for their completion; the box's bursts of statuses exceed that.
         << "max_inflight_messages 0\n"
         << "log_dest file " << root_.at("/var/" + opt_.name + ".log") << "\n"
         << "log_type all\n"
         << "connection_messages true\n";
}

Mosquitto::~Mosquitto() { kill_now(); }

std::string Mosquitto::password_file() const { return root_.at(opt_.config_dir + "/mqtt_passwd"); }

void Mosquitto::start()
{
    if (proc_.running())
        return;
    proc_ = Child({"mosquitto", "-c", root_.at(opt_.config_dir + "/mosquitto.conf")},
                  root_.at("/var/" + opt_.name + ".out"));
    if (!wait_port(opt_.port))
        throw std::runtime_error("mosquitto did not open its port; see " + root_.at("/var/" + opt_.name + ".log"));
}

void Mosquitto::stop()
{
    proc_.stop();
    wait_port_closed(opt_.port, 3000ms);
}

void Mosquitto::kill_now()
{
    proc_.kill_now();
    wait_port_closed(opt_.port, 3000ms);
}

void Mosquitto::restart()
{
    stop();
    start();
}

void Mosquitto::reread() { proc_.signal(SIGHUP); }

std::string Mosquitto::log() const { return root_.read("/var/" + opt_.name + ".log"); }

// ---- redis ----

Redis::Redis(const TempRoot &root, RedisOptions opt) : root_(root), opt_(std::move(opt))
{
    fs::create_directories(root_.at(opt_.config_dir));
    fs::create_directories(root_.at(opt_.dir));
    std::ofstream conf(root_.at(opt_.config_dir + "/redis.conf"));
    conf << "bind 127.0.0.1\n"
         << "port " << opt_.port << "\n"
         << "daemonize no\n"
         << "dir " << root_.at(opt_.dir) << "\n"
         << "appendonly yes\n"
         << "appendfilename " << opt_.appendfilename << "\n"
         << "save \"\"\n"
         // Its background tasks once a second, not ten times: nothing here expires keys.
         << "hz 1\n"
         << "requirepass " << opt_.password << "\n";
}

Redis::~Redis() { proc_.kill_now(); }

void Redis::start()
{
    if (proc_.running())
        return;
    proc_ = Child({"redis-server", root_.at(opt_.config_dir + "/redis.conf")}, root_.at("/var/redis.log"));
    if (!wait_port(opt_.port))
        throw std::runtime_error("redis-server did not open its port");
    // The port opens before the data is loaded, and PING is answered while the append-only file
    // still loads (other commands then fail with LOADING): ready once loading is over.
    for (int i = 0; i < 200 && cli("INFO persistence").find("loading:0") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
}

void Redis::stop()
{
    proc_.stop();
    wait_port_closed(opt_.port, 3000ms);
}

std::string Redis::cli(const std::string &args) const
{
    return sh("REDISCLI_AUTH='" + opt_.password + "' redis-cli -p " + std::to_string(opt_.port) + " " + args + " 2>&1");
}

// ---- box ----

TestBox::TestBox(BoxOptions opt)
{
    if (!in_test_namespace())
        throw std::runtime_error("TestBox needs the test namespaces (sim/nsrun)");
    use_stub_bin();
    mqtt_ = std::make_unique<Mosquitto>(root_, opt.mqtt);
    mqtt_->start();
    if (opt.redis) {
        redis_ = std::make_unique<Redis>(root_, opt.redis_opt);
        redis_->start();
    }
}

TestBox::~TestBox()
{
    redis_.reset();
    mqtt_.reset();
}

// ---- MQTT client ----

struct TestMqtt::Impl {
    MQTTAsync client = nullptr;
    std::mutex lock;
    std::condition_variable cv;
    std::deque<MqttMessage> inbox;
    bool connected = false;
    int pending_result = 0;
    bool done = false;

    static int on_message(void *ctx, char *topic, int topic_len, MQTTAsync_message *m)
    {
        auto *self = static_cast<Impl *>(ctx);
        MqttMessage msg;
        msg.topic = topic_len > 0 ? std::string(topic, static_cast<size_t>(topic_len)) : std::string(topic);
        msg.payload.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
        msg.qos = m->qos;
        msg.retained = m->retained != 0;
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        {
            std::lock_guard<std::mutex> lk(self->lock);
            self->inbox.push_back(std::move(msg));
        }
        self->cv.notify_all();
        return 1;
    }
    static void on_lost(void *ctx, char *)
    {
        auto *self = static_cast<Impl *>(ctx);
        std::lock_guard<std::mutex> lk(self->lock);
        self->connected = false;
    }
    static void on_ok(void *ctx, MQTTAsync_successData *)
    {
        auto *self = static_cast<Impl *>(ctx);
        std::lock_guard<std::mutex> lk(self->lock);
        self->pending_result = 1;
        self->done = true;
        self->cv.notify_all();
    }
    static void on_fail(void *ctx, MQTTAsync_failureData *)
    {
        auto *self = static_cast<Impl *>(ctx);
        std::lock_guard<std::mutex> lk(self->lock);
        self->pending_result = -1;
        self->done = true;
        self->cv.notify_all();
    }
    void arm()
    {
        std::lock_guard<std::mutex> lk(lock);
        done = false;
        pending_result = 0;
    }
    bool await(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lk(lock);
        cv.wait_for(lk, timeout, [&] { return done; });
        return done && pending_result == 1;
    }
};

TestMqtt::TestMqtt(const std::string &uri, const std::string &client_id) : impl_(std::make_unique<Impl>())
{
    if (MQTTAsync_create(&impl_->client, uri.c_str(), client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS)
        throw std::runtime_error("MQTTAsync_create failed");
    MQTTAsync_setCallbacks(impl_->client, impl_.get(), Impl::on_lost, Impl::on_message, nullptr);
}

TestMqtt::~TestMqtt()
{
    disconnect();
    MQTTAsync_destroy(&impl_->client);
}

bool TestMqtt::connect(const std::string &user, const std::string &password, bool clean,
                       std::chrono::milliseconds timeout)
{
    MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
    o.keepAliveInterval = 60;
    o.cleansession = clean ? 1 : 0;
    o.username = user.c_str();
    o.password = password.c_str();
    o.connectTimeout = static_cast<int>(std::max<long>(1, timeout.count() / 1000));
    o.onSuccess = Impl::on_ok;
    o.onFailure = Impl::on_fail;
    o.context = impl_.get();
    impl_->arm();
    if (MQTTAsync_connect(impl_->client, &o) != MQTTASYNC_SUCCESS)
        return false;
    bool ok = impl_->await(timeout);
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->connected = ok;
    return ok;
}

bool TestMqtt::connected() const { return MQTTAsync_isConnected(impl_->client) != 0; }

bool TestMqtt::subscribe(const std::string &filter, int qos)
{
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = Impl::on_ok;
    r.onFailure = Impl::on_fail;
    r.context = impl_.get();
    impl_->arm();
    if (MQTTAsync_subscribe(impl_->client, filter.c_str(), qos, &r) != MQTTASYNC_SUCCESS)
        return false;
    return impl_->await(5000ms);
}

bool TestMqtt::publish(const std::string &topic, const std::string &payload, int qos, bool retained)
{
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = Impl::on_ok;
    r.onFailure = Impl::on_fail;
    r.context = impl_.get();
    impl_->arm();
    if (MQTTAsync_send(impl_->client, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                       retained ? 1 : 0, &r) != MQTTASYNC_SUCCESS)
        return false;
    return impl_->await(5000ms);
}

std::optional<MqttMessage> TestMqtt::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lk(impl_->lock);
    if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->inbox.empty(); }))
        return std::nullopt;
    MqttMessage m = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return m;
}

std::optional<MqttMessage> TestMqtt::wait_topic(const std::string &topic, std::chrono::milliseconds timeout)
{
    // Messages of other topics stay queued for later waits: topics published from different
    // threads may arrive in any order.
    std::unique_lock<std::mutex> lk(impl_->lock);
    std::optional<MqttMessage> found;
    impl_->cv.wait_for(lk, timeout, [&] {
        for (auto it = impl_->inbox.begin(); it != impl_->inbox.end(); ++it) {
            if (it->topic == topic) {
                found = std::move(*it);
                impl_->inbox.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

void TestMqtt::disconnect()
{
    if (impl_->client && MQTTAsync_isConnected(impl_->client)) {
        MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
        d.timeout = 1000;
        d.onSuccess = [](void *ctx, MQTTAsync_successData *) { Impl::on_ok(ctx, nullptr); };
        d.onFailure = [](void *ctx, MQTTAsync_failureData *) { Impl::on_fail(ctx, nullptr); };
        d.context = impl_.get();
        impl_->arm();
        if (MQTTAsync_disconnect(impl_->client, &d) == MQTTASYNC_SUCCESS)
            impl_->await(2000ms);
    }
}

// ---- the simulated cloud ----

MosquittoOptions cloud_broker_options(int port)
{
    MosquittoOptions o;
    o.port = port;
    o.user = "cloudU";
    o.password = "cloudP";
    o.config_dir = "/var/cloud-broker";
    o.name = "cloud-broker";
    return o;
}

DispatchServer::DispatchServer(const TempRoot &root, DispatchOptions opt) : root_(root), opt_(std::move(opt))
{
    fs::create_directories(root_.at("/var"));
}

DispatchServer::~DispatchServer() { proc_.kill_now(); }

void DispatchServer::start()
{
    if (proc_.running())
        return;
    // The password reaches the server in a file of its own, never on its command line.
    const std::string password_file = "/var/" + opt_.name + ".password";
    root_.write(password_file, opt_.password + "\n", 0600);
    proc_ = Child({opt_.program, "--port", std::to_string(opt_.port), "--broker-host", opt_.broker_host,
                   "--broker-port", std::to_string(opt_.broker_port), "--user", opt_.user, "--password-file",
                   root_.at(password_file), "--nlu-host", opt_.nlu_host, "--nlu-port", std::to_string(opt_.nlu_port),
                   "--mode", opt_.mode},
                  root_.at("/var/" + opt_.name + ".log"));
    if (!wait_port(opt_.port))
        throw std::runtime_error("the dispatch server did not open its port; see " +
                                 root_.at("/var/" + opt_.name + ".log"));
}

void DispatchServer::stop()
{
    proc_.stop();
    wait_port_closed(opt_.port, 3000ms);
}

std::string DispatchServer::log() const { return root_.read("/var/" + opt_.name + ".log"); }

// ---- the home network ----

namespace {

// Waits until the holder process runs in a network namespace of its own.
bool own_net_ns(pid_t pid)
{
    const std::string theirs_path = "/proc/" + std::to_string(pid) + "/ns/net";
    for (int i = 0; i < 100; ++i) {
        std::error_code e1, e2;
        auto theirs = fs::read_symlink(theirs_path, e1);
        auto ours = fs::read_symlink("/proc/self/ns/net", e2);
        if (!e1 && !e2 && theirs != ours)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string in_ns(pid_t pid, const std::string &ip_args)
{
    return "nsenter -t " + std::to_string(pid) + " -n /sbin/ip " + ip_args;
}

} // namespace

HomeLan::HomeLan()
{
    lan_ = std::make_unique<Child>(std::vector<std::string>{"unshare", "--net", "sleep", "infinity"});
    const pid_t p = lan_->pid();
    if (!own_net_ns(p))
        throw std::runtime_error("no namespace for the home network");
    int status = 0;
    sh("/sbin/ip link set veth-peer netns " + std::to_string(p) + " && " + in_ns(p, "link set lo up") + " && " +
           in_ns(p, "link add lan0 type bridge") + " && " + in_ns(p, "link set veth-peer master lan0") + " && " +
           in_ns(p, "link set veth-peer up") + " && " + in_ns(p, "link set lan0 up"),
       &status);
    if (status != 0)
        throw std::runtime_error("the home network's bridge");
}

HomeLan::~HomeLan()
{
    devices_.clear();
    // Back to the test's namespace: a veth end dies with its namespace, and eth0 with it.
    sh(in_ns(lan_->pid(), "link set veth-peer netns " + std::to_string(getpid())) +
       " && /sbin/ip link set veth-peer up");
    lan_.reset();
}

bool HomeLan::add_device(const std::string &name, const std::string &cidr, std::string *err)
{
    if (name.empty() || name.size() > 10) {
        *err = "device name " + name;
        return false;
    }
    auto holder = std::make_unique<Child>(std::vector<std::string>{"unshare", "--net", "sleep", "infinity"});
    const pid_t d = holder->pid();
    if (!own_net_ns(d)) {
        *err = "no namespace for " + name;
        return false;
    }
    const pid_t l = lan_->pid();
    const std::string port = "lan-" + name;
    int status = 0;
    sh(in_ns(l, "link add " + port + " type veth peer name eth0 netns " + std::to_string(d)) + " && " +
           in_ns(l, "link set " + port + " master lan0") + " && " + in_ns(l, "link set " + port + " up") + " && " +
           in_ns(d, "link set lo up") + " && " + in_ns(d, "addr add " + cidr + " dev eth0") + " && " +
           in_ns(d, "link set eth0 up") + " && " + in_ns(d, "route add default dev eth0"),
       &status);
    if (status != 0) {
        *err = "the network of " + name;
        return false;
    }
    devices_.emplace_back(name, std::move(holder));
    return true;
}

pid_t HomeLan::holder(const std::string &name) const
{
    for (const auto &[n, c] : devices_)
        if (n == name)
            return c->pid();
    return -1;
}

bool HomeLan::run_in(const std::string &name, const std::function<void()> &fn)
{
    const pid_t pid = holder(name);
    if (pid < 0)
        return false;
    bool entered = false;
    std::thread t([&] {
        int fd = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered)
            fn();
    });
    t.join();
    return entered;
}

} // namespace zarn_test
