/*
 * Gives the tests the pieces of a box they run against. Child starts and reaps one process.
 * Mosquitto, Redis and DispatchServer each write their files under a TempRoot, run their server as
 * a Child and wait until its port accepts. TestBox needs the test namespace and starts the broker,
 * then Redis if asked, and ends them in reverse. TestMqtt is a libmosquitto client: a network
 * thread per connection runs callbacks that fill an inbox and a set of finished message ids under
 * one mutex, and callers block on a condition variable; connect must come before subscribe or
 * publish. HomeLan builds a bridged network of namespaces that add_device and run_in then use.
 */
#include "zarn_testbox.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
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

// TestBox refuses to start unless both marks are present, and HomeLan moves veth-peer away, so it
// relies on the same check.
bool in_test_namespace()
{
    // sim/nsrun leaves ZARN_NS_MAC behind and names the inner veth end eth0.
    return getenv("ZARN_NS_MAC") != nullptr && fs::exists("/sys/class/net/veth-peer");
}

// Without its own group, the child shares the caller's process group and signal dispositions.
Child::Child(const std::vector<std::string> &argv, const std::string &log_file) : Child(argv, log_file, false) {}

Child::Child(const std::vector<std::string> &argv, const std::string &log_file, bool own_group)
{
    std::vector<char *> args;
    // When emulator_for names an emulator for the program, the emulator is run with the program
    // and its arguments after it. The c_str pointers stay valid because argv and emulator outlive
    // the spawn call.
    const std::string emulator = argv.empty() ? "" : emulator_for(argv[0]);
    if (!emulator.empty())
        args.push_back(const_cast<char *>(emulator.c_str()));
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // posix_spawnp needs the argument array to end with a null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Stdin comes from /dev/null, so a child never reads the test's terminal.
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!log_file.empty()) {
        // The log is appended to, not truncated, so a restarted server keeps its earlier output in
        // the same file. Stderr goes to the same file. With no log file, the child writes to the
        // test's own stdout and stderr.
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Setting pgroup 0 makes the child lead a new group whose id is its pid, which is what
    // signal_group relies on. SIGINT and SIGQUIT are reset to default because a signal the parent
    // ignores would otherwise stay ignored across exec.
    if (own_group) {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGQUIT);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    }
    // rc is an error number returned directly, not errno, hence strerror(rc).
    int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
    }
}

// Kills and reaps, so a Child never leaves a running process or a zombie behind.
Child::~Child() { kill_now(); }

// The source is left with -1, so only one object ever kills or reaps the process.
Child::Child(Child &&o) noexcept : pid_(o.pid_) { o.pid_ = -1; }

Child &Child::operator=(Child &&o) noexcept
{
    if (this != &o) {
        // The process held before is killed first; when that process has already been reaped, pid_
        // is -1 and kill_now does nothing.
        kill_now();
        pid_ = o.pid_;
        o.pid_ = -1;
    }
    return *this;
}

// Also reaps: once waitpid reports the exit, pid_ becomes -1, so later signal or stop calls never
// hit a reused pid. A return of 0 or a waitpid error counts as still running.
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

// A negative pid signals the whole process group; that group is the child's own only when it was
// made with own_group.
void Child::signal_group(int sig)
{
    if (pid_ > 0)
        ::kill(-pid_, sig);
}

// Polls every 20 ms. It returns the raw wait status, which WIFEXITED and the like decode, and -1
// on timeout or when no process is held. A zero timeout still checks once.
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

// The process gets SIGTERM first; if it has not exited within the grace period, kill_now sends
// SIGKILL and its status is returned instead.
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
    // The blocking wait is retried after EINTR, so a signal arriving meanwhile cannot leave the
    // killed process unreaped.
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return st;
}

// Each attempt uses a new socket on the loopback address, and success means something accepts
// connections on the port. The deadline uses steady_clock, so changes to the wall clock do not
// affect it.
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
    // The password file is written only when it does not exist yet, so a root that already has one
    // keeps its old login even if the options name another.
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

// Waiting up to 3 s for the port to close keeps a later start from seeing the old listener and
// reporting the new broker ready too early.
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

// Every client is disconnected, and with persistence off their sessions are gone too.
void Mosquitto::restart()
{
    stop();
    start();
}

// SIGHUP makes mosquitto reload its configuration, including the password file, without a restart.
void Mosquitto::reread() { proc_.signal(SIGHUP); }

std::string Mosquitto::log() const { return root_.read("/var/" + opt_.name + ".log"); }

// ---- redis ----

Redis::Redis(const TempRoot &root, RedisOptions opt) : root_(root), opt_(std::move(opt))
{
    // appendonly with save "" keeps only the append-only file, so data written before stop
    // survives into the next start from the same dir.
    fs::create_directories(root_.at(opt_.config_dir));
    fs::create_directories(root_.at(opt_.dir));
    std::ofstream conf(root_.at(opt_.config_dir + "/redis.conf"));
    conf << "bind 127.0.0.1\n"
         << "port " << opt_.port << "\n"
         << "daemonize no\n"
         << "dir " << root_.at(opt_.dir) << "\n"
         << "appendonly yes\n"
         << "appendfilename " << opt_.appendfilename << "\n"
         << "appendfsync " << opt_.appendfsync << "\n"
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
    // The log name is fixed, so two Redis servers in one root write to the same file.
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

// The password is passed in REDISCLI_AUTH rather than on redis-cli's command line. args goes into
// the shell line unquoted, so callers quote what needs it, and errors come back in the returned
// text.
std::string Redis::cli(const std::string &args) const
{
    return sh("REDISCLI_AUTH='" + opt_.password + "' redis-cli -p " + std::to_string(opt_.port) + " " + args + " 2>&1");
}

// ---- box ----

TestBox::TestBox(BoxOptions opt)
{
    // Nothing is started before this check throws.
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

// Redis is ended before the broker whatever order the members are declared in; each destructor
// kills its server.
TestBox::~TestBox()
{
    redis_.reset();
    mqtt_.reset();
}

// ---- MQTT client ----
//
// On libmosquitto, a client library apart from the programs' own (Paho): the tests' side of the
// bus shares no state with the client under test, and its connect takes one round trip, where
// Paho's asynchronous connect waits for that library's shared network thread to notice the new
// socket (about two seconds once another client of the process is connected). One network
// thread per client runs the library's loop; there is no automatic reconnection: a client whose
// connection is lost stays down, as the tests expect of it.

namespace {

// mosquitto_lib_init runs once per process for every TestMqtt, and is never undone.
std::once_flag g_mosquitto_init;

bool parse_uri(const std::string &uri, std::string &host, int &port)
{
    std::string rest = uri;
    if (rest.rfind("tcp://", 0) == 0)
        rest = rest.substr(6);
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
        host = rest;
        port = 1883;
        return !host.empty();
    }
    host = rest.substr(0, colon);
    port = std::atoi(rest.c_str() + colon + 1);
    return !host.empty() && port > 0;
}

} // namespace

struct TestMqtt::Impl {
    mosquitto *client = nullptr;
    std::string id;
    std::string host;
    int port = 0;
    std::thread loop;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable cv;
    std::deque<MqttMessage> inbox;
    // wait_ack erases an id when it takes it, and connect clears the set, so an id from an earlier
    // connection cannot end a later wait.
    std::set<int> acked;        // message ids of finished subscriptions and publications
    int connack = -1;           // the broker's answer to the last CONNECT, -1 before it came
    bool connected = false;

    // Each callback runs on the network thread, updates the state under the lock, then wakes every
    // waiter.
    static void on_connect(mosquitto *, void *ctx, int rc)
    {
        auto *self = static_cast<Impl *>(ctx);
        {
            std::lock_guard<std::mutex> lk(self->lock);
            self->connack = rc;
            // A refusal such as rc 5 still sets connack, so connect returns false at once rather
            // than after its whole timeout.
            self->connected = rc == 0;
        }
        self->cv.notify_all();
    }
    static void on_disconnect(mosquitto *, void *ctx, int)
    {
        auto *self = static_cast<Impl *>(ctx);
        {
            std::lock_guard<std::mutex> lk(self->lock);
            self->connected = false;
        }
        self->cv.notify_all();
    }
    static void on_ack(mosquitto *, void *ctx, int mid)
    {
        auto *self = static_cast<Impl *>(ctx);
        {
            std::lock_guard<std::mutex> lk(self->lock);
            self->acked.insert(mid);
        }
        self->cv.notify_all();
    }
    // The granted QoS values are not looked at: any SUBACK counts as done.
    static void on_subscribe(mosquitto *m, void *ctx, int mid, int, const int *) { on_ack(m, ctx, mid); }
    static void on_message(mosquitto *, void *ctx, const mosquitto_message *m)
    {
        auto *self = static_cast<Impl *>(ctx);
        MqttMessage msg;
        msg.topic = m->topic;
        // The payload is copied because the library frees the message after the callback; an empty
        // payload stays empty.
        if (m->payloadlen > 0)
            msg.payload.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
        msg.qos = m->qos;
        msg.retained = m->retain;
        {
            std::lock_guard<std::mutex> lk(self->lock);
            self->inbox.push_back(std::move(msg));
        }
        self->cv.notify_all();
    }
    // The network thread: the library's loop until the connection is lost or the client stops.
    void run()
    {
        while (!stop) {
            const int rc = mosquitto_loop(client, 100, 1);
            if (rc == MOSQ_ERR_SUCCESS)
                continue;
            {
                std::lock_guard<std::mutex> lk(lock);
                connected = false;
            }
            cv.notify_all();
            return;
        }
    }
    // stop is cleared after the join so the next connection's thread does not stop at once.
    void stop_loop()
    {
        stop = true;
        if (loop.joinable())
            loop.join();
        stop = false;
    }
    bool wait_ack(int mid, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lk(lock);
        if (!cv.wait_for(lk, timeout, [&] { return acked.count(mid) != 0; }))
            return false;
        acked.erase(mid);
        return true;
    }
};

TestMqtt::TestMqtt(const std::string &uri, const std::string &client_id) : impl_(std::make_unique<Impl>())
{
    std::call_once(g_mosquitto_init, [] { mosquitto_lib_init(); });
    if (!parse_uri(uri, impl_->host, impl_->port))
        throw std::runtime_error("TestMqtt: cannot read the broker address " + uri);
    // The session flag is given at connect, where the handle is made anew with it.
    impl_->id = client_id;
    // The Impl pointer is the callbacks' context; it stays valid because Impl lives on the heap
    // for the client's whole life.
    impl_->client = mosquitto_new(client_id.c_str(), true, impl_.get());
    if (impl_->client == nullptr)
        throw std::runtime_error("mosquitto_new failed");
    mosquitto_connect_callback_set(impl_->client, Impl::on_connect);
    mosquitto_disconnect_callback_set(impl_->client, Impl::on_disconnect);
    mosquitto_subscribe_callback_set(impl_->client, Impl::on_subscribe);
    mosquitto_publish_callback_set(impl_->client, Impl::on_ack);
    mosquitto_message_callback_set(impl_->client, Impl::on_message);
}

TestMqtt::~TestMqtt()
{
    disconnect();
    impl_->stop_loop();
    mosquitto_destroy(impl_->client);
}

bool TestMqtt::connect(const std::string &user, const std::string &password, bool clean,
                       std::chrono::milliseconds timeout)
{
    // The old thread must be gone before the handle it loops on is remade.
    impl_->stop_loop();
    if (mosquitto_reinitialise(impl_->client, impl_->id.c_str(), clean, impl_.get()) != MOSQ_ERR_SUCCESS)
        return false;
    // The callbacks are set again on the remade handle.
    mosquitto_connect_callback_set(impl_->client, Impl::on_connect);
    mosquitto_disconnect_callback_set(impl_->client, Impl::on_disconnect);
    mosquitto_subscribe_callback_set(impl_->client, Impl::on_subscribe);
    mosquitto_publish_callback_set(impl_->client, Impl::on_ack);
    mosquitto_message_callback_set(impl_->client, Impl::on_message);
    mosquitto_username_pw_set(impl_->client, user.c_str(), password.c_str());
    // Our own thread runs the loop: writes from other threads only wake it.
    mosquitto_threaded_set(impl_->client, true);
    {
        std::lock_guard<std::mutex> lk(impl_->lock);
        impl_->connack = -1;
        impl_->connected = false;
        impl_->acked.clear();
    }
    // Keepalive is 60 s. The TCP connect and the CONNECT happen here; the new thread reads the
    // CONNACK.
    if (mosquitto_connect(impl_->client, impl_->host.c_str(), impl_->port, 60) != MOSQ_ERR_SUCCESS)
        return false;
    impl_->loop = std::thread([this] { impl_->run(); });
    std::unique_lock<std::mutex> lk(impl_->lock);
    // The wait's own result is ignored: a timeout and a refusal both leave connected false.
    impl_->cv.wait_for(lk, timeout, [&] { return impl_->connack >= 0; });
    return impl_->connected;
}

bool TestMqtt::connected() const
{
    std::lock_guard<std::mutex> lk(impl_->lock);
    return impl_->connected;
}

bool TestMqtt::subscribe(const std::string &filter, int qos)
{
    int mid = 0;
    // Fails at once when the library refuses the request, and otherwise waits a fixed 5 s for the
    // SUBACK.
    if (mosquitto_subscribe(impl_->client, &mid, filter.c_str(), qos) != MOSQ_ERR_SUCCESS)
        return false;
    return impl_->wait_ack(mid, 5000ms);
}

bool TestMqtt::publish(const std::string &topic, const std::string &payload, int qos, bool retained)
{
    // Done once the broker has taken it (PUBACK or PUBCOMP), or once sent for QoS 0.
    int mid = 0;
    if (mosquitto_publish(impl_->client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                          retained) != MOSQ_ERR_SUCCESS)
        return false;
    return impl_->wait_ack(mid, 5000ms);
}

std::optional<MqttMessage> TestMqtt::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lk(impl_->lock);
    // Takes the oldest message of any topic. connect does not clear the inbox, so messages from an
    // earlier connection can still come out here.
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
    // The predicate runs under the lock on every wake-up and takes the first exact match in
    // arrival order; topics are compared as plain strings, never as filters.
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

// The loop thread is joined later, by the next connect or the destructor.
void TestMqtt::disconnect()
{
    if (!connected())
        return;
    mosquitto_disconnect(impl_->client);
    // The loop sends the DISCONNECT and then ends with the connection.
    std::unique_lock<std::mutex> lk(impl_->lock);
    impl_->cv.wait_for(lk, 2000ms, [&] { return !impl_->connected; });
}

// ---- the simulated cloud ----

MosquittoOptions cloud_broker_options(int port)
{
    // Its own config_dir and name keep its config, password file and logs apart from the box
    // broker's in the same root.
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
    // Rewritten with mode 0600 at each start, so a changed password takes effect on restart.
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
    // Compares the targets of the namespace links, up to 100 × 50 ms = 5 s: right after the spawn
    // the holder still shows the test's namespace until unshare has made its own.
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

// nsenter -n runs this one ip command inside the holder's network namespace.
std::string in_ns(pid_t pid, const std::string &ip_args)
{
    return "nsenter -t " + std::to_string(pid) + " -n /sbin/ip " + ip_args;
}

} // namespace

HomeLan::HomeLan()
{
    // The sleeping holder keeps the namespace alive for as long as this Child lives; killing it
    // ends the namespace.
    lan_ = std::make_unique<Child>(std::vector<std::string>{"unshare", "--net", "sleep", "infinity"});
    const pid_t p = lan_->pid();
    if (!own_net_ns(p))
        throw std::runtime_error("no namespace for the home network");
    int status = 0;
    // veth-peer, the other end of the test namespace's eth0, moves into the LAN namespace and
    // joins the lan0 bridge. The steps are chained with &&, so the first failure stops the rest
    // and leaves status non-zero.
    sh("/sbin/ip link set veth-peer netns " + std::to_string(p) + " && " + in_ns(p, "link set lo up") + " && " +
           in_ns(p, "link add lan0 type bridge") + " && " + in_ns(p, "link set veth-peer master lan0") + " && " +
           in_ns(p, "link set veth-peer up") + " && " + in_ns(p, "link set lan0 up"),
       &status);
    if (status != 0)
        throw std::runtime_error("the home network's bridge");
}

HomeLan::~HomeLan()
{
    // Killing each device holder ends its namespace, and the lan-<name> end of its veth pair goes
    // with it.
    devices_.clear();
    // Back to the test's namespace: a veth end dies with its namespace, and eth0 with it.
    sh(in_ns(lan_->pid(), "link set veth-peer netns " + std::to_string(getpid())) +
       " && /sbin/ip link set veth-peer up");
    lan_.reset();
}

bool HomeLan::add_device(const std::string &name, const std::string &cidr, std::string *err)
{
    // With the "lan-" prefix, a 10-character name gives 14 characters, within the kernel's
    // 15-character limit on interface names.
    if (name.empty() || name.size() > 10) {
        *err = "device name " + name;
        return false;
    }
    // On any failure below, the holder is destroyed on return, which kills it and ends its
    // namespace.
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
    // Duplicate names are not refused; holder returns the first match.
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

// setns changes only the calling thread, so fn runs on a new thread that enters the device's
// namespace and ends afterwards, while the test's own threads stay where they were. Sockets fn
// opens belong to the device network. Returns false without running fn when the device is unknown
// or the namespace cannot be entered.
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
