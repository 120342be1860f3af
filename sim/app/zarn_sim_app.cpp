// zarn_sim_app: the phone app of the simulated box. It reaches the box the way the app does,
// through the cloud broker: pack envelopes on "request/<host>[/<dev>]", answers on
// "connect/<host>" and "response/<host>[/<dev>]", device statuses on "jsonStatus/<host>/<dev>".
// Beside the app, it watches the box's local bus, as a developer at the box would.
//
// scripts/app runs it inside the box's network namespace with the box root; the usage
// (zarn_sim_app_usage.txt) is the one both print. The arguments are checked before anything is connected (--check only
// checks them, and prints nothing on standard output unless --help asks for the usage). Exit
// status: 0 done; 1 no answer in time (pair: also an answer that no pairing window took, or a
// file channel that does not serve it); 2 bad usage or configuration, or a device the box does
// not know; 3 broker or host unreachable.
#include "zarn_sim_app_mqtt.h"
#include "zarn_sim_app_proto.h"
#include "zarn_sim_app_usage.h"

#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace zarn_sim_app;
using namespace std::chrono;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// A descriptor closed with its holder.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd &operator=(Fd &&o) noexcept
    {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Sockets of another network namespace (the home network's) for a process that runs in its own
// (the box's, where the box's local broker listens): a socket keeps the namespace it was made in,
// so only the making happens there, on the calling thread alone, which returns to its own
// namespace at once.
class NetSpace {
public:
    // path: a network namespace's file (/proc/<pid>/ns/net); empty: sockets are made here.
    bool open(const std::string &path, std::string *err)
    {
        if (path.empty())
            return true;
        own_ = Fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        there_ = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (own_.fd >= 0 && there_.fd >= 0)
            return true;
        *err = path + ": " + strerror(errno);
        return false;
    }

    int socket(int type) const
    {
        if (there_.fd < 0)
            return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (setns(there_.fd, CLONE_NEWNET) != 0)
            return -1;
        const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        const int why = errno;
        if (setns(own_.fd, CLONE_NEWNET) != 0) {
            // Every later socket of this thread would be made in the wrong network.
            perror("zarn_sim_app: back to the app's own network namespace");
            exit(3);
        }
        errno = why;
        return s;
    }

private:
    Fd own_{-1};
    Fd there_{-1};
};

struct Options {
    bool check = false;
    std::string root;
    std::string broker = "tcp://127.0.0.1:1884";
    std::string local_broker = "tcp://127.0.0.1:1883";
    std::string user = "cloudU";
    std::string password;
    bool password_given = false;
    std::string host_id;
    std::string key;
    std::string dev_key;
    int i = 0;
    std::string cid = "phoneApp";
    std::string lan_host = "192.0.2.10";
    std::string lan_netns;
    long timeout_ms = -1;
    long count = -1;
    std::vector<std::string> args;
};


[[noreturn]] void usage(const std::string &why)
{
    if (!why.empty())
        fprintf(stderr, "zarn_sim_app: %s\n", why.c_str());
    fputs(kUsage, stderr);
    exit(2);
}

long number_arg(const std::string &name, const char *text, long lo, long hi)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi)
        usage(name + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

Options parse(int argc, char **argv)
{
    Options o;
    std::map<std::string, std::string *> texts = {
        {"--root", &o.root},       {"--broker", &o.broker}, {"--local-broker", &o.local_broker},
        {"--user", &o.user},       {"--host-id", &o.host_id}, {"--key", &o.key},
        {"--dev-key", &o.dev_key}, {"--cid", &o.cid}, {"--lan-host", &o.lan_host},
        {"--lan-netns", &o.lan_netns}};
    for (int a = 1; a < argc; ++a) {
        std::string name = argv[a];
        if (name.rfind("--", 0) != 0) {
            o.args.push_back(name);
            continue;
        }
        if (name == "--check") {
            o.check = true;
            continue;
        }
        if (name == "--help") {
            fputs(kUsage, stdout);
            exit(0);
        }
        if (a + 1 >= argc)
            usage("missing value of " + name);
        const char *value = argv[++a];
        if (auto it = texts.find(name); it != texts.end()) {
            *it->second = value;
        } else if (name == "--password") {
            o.password = value;
            o.password_given = true;
        } else if (name == "--i") {
            o.i = static_cast<int>(number_arg(name, value, 0, 2));
        } else if (name == "--timeout") {
            o.timeout_ms = number_arg(name, value, 1, 86400000L);
        } else if (name == "--count") {
            o.count = number_arg(name, value, 1, 1000000000L);
        } else {
            usage("unknown option " + name);
        }
    }
    if (o.args.empty())
        usage("");
    return o;
}

// The command and its arguments, checked before anything is read or connected.
void check_args(const Options &o)
{
    const std::string &cmd = o.args[0];
    const size_t n = o.args.size();
    const char *bad_id = "the device id must be 1 to 16 characters without '/', '+', '#' or blanks";
    if (cmd == "list") {
        if (n != 1)
            usage("list takes no arguments");
    } else if (cmd == "send") {
        if (n != 3)
            usage("send takes a device (or host) and a JSON command");
        if (!valid_id(o.args[1]) && o.args[1] != "host")
            usage(bad_id);
        if (!is_object_text(o.args[2]))
            usage("the command is not a JSON object: " + o.args[2]);
    } else if (cmd == "watch") {
        if (n != 2)
            usage("watch takes one device, all or host");
        if (!valid_id(o.args[1]) && o.args[1] != "all" && o.args[1] != "host")
            usage(bad_id);
    } else if (cmd == "scene-open") {
        if (n != 3 && n != 4)
            usage("scene-open takes a scene id, a room id and perhaps a status");
        for (size_t a = 1; a < n; ++a)
            number_arg(a == 1 ? "the scene id" : a == 2 ? "the room id" : "the status", o.args[a].c_str(), 0,
                       2147483647L);
    } else if (cmd == "pair") {
        if (n != 1)
            usage("pair takes no arguments");
        in_addr a{};
        if (inet_pton(AF_INET, o.lan_host.c_str(), &a) != 1)
            usage("--lan-host must be an IPv4 address");
    } else if (cmd == "bus") {
        if (n > 2)
            usage("bus takes at most one topic filter");
        if (n == 2 && !valid_filter(o.args[1]))
            usage("not a topic filter: " + o.args[1]);
    } else {
        usage("unknown command " + cmd);
    }
    if (!o.dev_key.empty() && o.dev_key.size() != 16)
        usage("--dev-key must be 16 characters");
}

std::string default_key() { return zarn_default_aes_key(); }

// Whether a message the host publishes on its local bus, opened, tells the value under the name
// ({"plaintext":{"cols":[..., name, ...],"dat":[..., value, ...]}}, "/host" "matching" "success").
bool host_tells(const std::string &inner, const char *name, const char *value)
{
    zarn_json_ptr j(cJSON_Parse(inner.c_str()));
    const cJSON *plain = cJSON_GetObjectItemCaseSensitive(j.get(), "plaintext");
    const cJSON *cols = cJSON_GetObjectItemCaseSensitive(plain, "cols");
    const cJSON *dat = cJSON_GetObjectItemCaseSensitive(plain, "dat");
    for (int i = 0; i < cJSON_GetArraySize(cols); ++i) {
        const char *col = cJSON_GetStringValue(cJSON_GetArrayItem(cols, i));
        const char *val = cJSON_GetStringValue(cJSON_GetArrayItem(dat, i));
        if (col != nullptr && val != nullptr && strcmp(col, name) == 0 && strcmp(val, value) == 0)
            return true;
    }
    return false;
}

std::string now_text()
{
    char buf[32];
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

class App {
public:
    App(Options o, AppKeys keys, BoxIdentity box)
        : o_(std::move(o)), keys_(std::move(keys)), box_(std::move(box)),
          mqtt_(on_local_bus() ? o_.local_broker : o_.broker,
                std::string(on_bus() ? "zarn_sim_bus-" : o_.args[0] == "pair" ? "zarn_sim_pair-" : "zarn_sim_app-") +
                    std::to_string(getpid()))
    {
    }

    int run()
    {
        const std::string &cmd = o_.args[0];
        // A device the box does not know has nothing to watch, and no key to send under unless
        // one is given: said before anything waits.
        if (cmd == "watch" && !watchable(o_.args[1]))
            return 2;
        if (cmd == "send" && o_.dev_key.empty() && !known(o_.args[1], "; --dev-key K sends to it under its key K"))
            return 2;
        if (cmd == "pair")
            return pair();
        std::string err;
        if (on_bus()) {
            if (!mqtt_.connect(box_.local_user, box_.local_password, milliseconds(5000), &err)) {
                fprintf(stderr, "zarn_sim_app: local broker %s: %s\n", o_.local_broker.c_str(), err.c_str());
                return 3;
            }
            return bus(o_.args.size() == 2 ? o_.args[1] : "#");
        }
        if (!mqtt_.connect(o_.user, o_.password, milliseconds(5000), &err)) {
            fprintf(stderr, "zarn_sim_app: cloud broker %s: %s\n", o_.broker.c_str(), err.c_str());
            return 3;
        }
        if (cmd == "list")
            return list();
        if (cmd == "scene-open")
            return scene_open();
        if (cmd == "send")
            return send(o_.args[1], o_.args[2]);
        return watch(o_.args[1]);
    }

private:
    bool on_bus() const { return o_.args[0] == "bus"; }
    // pair watches the box's local bus for the host's word on the pairing.
    bool on_local_bus() const { return on_bus() || o_.args[0] == "pair"; }

    // Whether the box's device list (when it wrote one) names dev, or dev is the host; said, with
    // what else the command can do, when it does not.
    bool known(const std::string &dev, const char *else_hint = "") const
    {
        if (!box_.has_devices || dev == "host" || dev == o_.host_id || box_.devices.count(dev) != 0)
            return true;
        fprintf(stderr, "zarn_sim_app: the box knows no device %s (scripts/app list shows the devices it knows%s)\n",
                dev.c_str(), else_hint);
        return false;
    }

    // Whether watching dev can show anything, by the box's device list (when it wrote one).
    bool watchable(const std::string &dev) const
    {
        if (dev == "all")
            return true;
        if (!known(dev))
            return false;
        auto entry = box_.devices.find(dev);
        if (entry != box_.devices.end() && entry->second.link == "lan")
            printf("%s %s is a LAN sub-device: the cloud keeps no status of it (only its answers to the "
                   "host's status query at boot reach it, unretained; its answers come back to send; "
                   "scripts/app bus shows its statuses on the local bus)\n",
                   now_text().c_str(), dev.c_str());
        return true;
    }

    // The key of "i" 0 requests to a device: the one the user gave, else the device's own key
    // from the box's list, else the host random key (as for the host itself).
    const std::string &request_key(const std::string &dev) const
    {
        if (dev.empty() || dev == o_.host_id)
            return keys_.random_key;
        if (!keys_.device_key.empty())
            return keys_.device_key;
        auto known = box_.devices.find(dev);
        return known != box_.devices.end() && !known->second.key.empty() ? known->second.key : keys_.random_key;
    }

    milliseconds answer_timeout() const { return milliseconds(o_.timeout_ms > 0 ? o_.timeout_ms : 5000); }

    bool sub(const std::string &filter)
    {
        std::string err;
        if (mqtt_.subscribe(filter, 1, milliseconds(5000), &err))
            return true;
        fprintf(stderr, "zarn_sim_app: %s\n", err.c_str());
        return false;
    }

    // Sends one request; "i" 0 seals it with request_key.
    bool request(const std::string &dev, const std::string &inner)
    {
        const std::string &key = request_key(dev);
        std::string err;
        const std::string env =
            build_request(inner, o_.i, key, keys_, o_.cid, o_.host_id, ++msg_id_, &err);
        if (env.empty()) {
            fprintf(stderr, "zarn_sim_app: %s\n", err.c_str());
            return false;
        }
        const std::string topic = request_topic(o_.host_id, dev);
        if (!mqtt_.publish(topic, env, 1, false, milliseconds(5000), &err)) {
            fprintf(stderr, "zarn_sim_app: %s\n", err.c_str());
            return false;
        }
        printf("%s sent %s: %s\n", now_text().c_str(), topic.c_str(), inner.c_str());
        return true;
    }

    // The first live (not retained) message whose topic the filter accepts, opened.
    std::optional<std::pair<std::string, Opened>> answer(const std::function<bool(const std::string &)> &accept)
    {
        const auto deadline = steady_clock::now() + answer_timeout();
        while (!g_stop && steady_clock::now() < deadline) {
            auto m = mqtt_.wait(duration_cast<milliseconds>(deadline - steady_clock::now()));
            if (!m) {
                if (mqtt_.lost())
                    break;
                continue;
            }
            if (m->retained || !accept(m->topic))
                continue;
            return std::make_pair(m->topic, open_message(m->payload, keys_));
        }
        return std::nullopt;
    }

    // With secrets masked, the members that hold a key or a password show as the host's log
    // lines show them ("********").
    static void print_opened(const std::string &what, const std::string &topic, const Opened &op, bool masked = false)
    {
        if (!op.ok) {
            printf("%s %s %s: cannot open: %s\n", now_text().c_str(), what.c_str(), topic.c_str(), op.error.c_str());
            return;
        }
        printf("%s %s %s (key %s): %s\n", now_text().c_str(), what.c_str(), topic.c_str(), op.key_name.c_str(),
               masked ? zarn_log_mask_json(op.inner.c_str()).c_str() : op.inner.c_str());
        if (!op.extras.empty())
            printf("  extras: %s\n", masked ? zarn_log_mask_json(op.extras.c_str()).c_str() : op.extras.c_str());
    }

    int send(const std::string &dev, const std::string &inner)
    {
        const std::string target = dev == "host" ? o_.host_id : dev;
        const std::string host = o_.host_id;
        if (!sub("response/" + host) || !sub("response/" + host + "/#") || !sub("connect/" + host))
            return 3;
        if (!request(target, inner))
            return 2;
        // A "connect" request is answered with the online lists on "connect/<host>", which the
        // host also sends of its own as devices come and go; every other request on "response".
        zarn_json_ptr req(cJSON_Parse(inner.c_str()));
        const cJSON *kind = cJSON_GetObjectItemCaseSensitive(req.get(), "t");
        const bool online_lists = cJSON_IsString(kind) && strcasecmp(kind->valuestring, "connect") == 0;
        auto got = answer([&](const std::string &t) {
            if (online_lists)
                return t == "connect/" + host;
            return t == "response/" + host || t.rfind("response/" + host + "/", 0) == 0;
        });
        if (!got) {
            printf("%s no answer within %ld ms\n", now_text().c_str(), static_cast<long>(answer_timeout().count()));
            return 1;
        }
        print_opened("answer", got->first, got->second);
        return got->second.ok ? 0 : 1;
    }

    int watch(const std::string &dev)
    {
        const std::string topic = status_topic(o_.host_id, dev == "host" ? o_.host_id : dev);
        if (!sub(topic))
            return 3;
        printf("%s watching %s\n", now_text().c_str(), topic.c_str());
        fflush(stdout);
        return print_until_done("status");
    }

    // The local bus: every message under the filter, as it arrives (retained ones first).
    int bus(const std::string &filter)
    {
        std::string err;
        if (!mqtt_.subscribe(filter, 2, milliseconds(5000), &err)) {
            fprintf(stderr, "zarn_sim_app: %s\n", err.c_str());
            return 3;
        }
        printf("%s watching the local bus %s\n", now_text().c_str(), filter.c_str());
        fflush(stdout);
        return print_until_done("bus");
    }

    // The mini program's pairing, as the phone does it on the home network: a "UBind" from
    // "miniApp" under the default key to the host's UDP port 5000 with the home's network key and
    // id ("Gnetkey", "GnetID") as the cloud gives them (var/cloud/home.json), from the namespace
    // --lan-netns names. The host answers "UBindok" with its keys while pairing is open or when
    // the network key is the one it stores, and then serves this address on the mini program's
    // file channel (TCP 13140). The answer alone does not tell the two apart: a pairing window
    // took the bind when the host then says so on its local bus ("/host" "matching" "success",
    // watched from before the bind), or, should that bus not be reached (or be lost before the
    // host's word, as a factory reset stops its broker), when the address the
    // mini program is kept by (data/taldero/data/miniapp_addr, written only in a window and only
    // when it changes) changed during the bind. The network key and the host's keys are printed
    // masked, as the host logs them. No other member of the app's bind is sent: "dis" would move
    // the dispatch server to port 1812, "roomList" would replace the home's rooms.
    int pair()
    {
        std::string text;
        zarn_json_ptr home;
        if (read_whole(o_.root + "/var/cloud/home.json", &text))
            home.reset(cJSON_Parse(text.c_str()));
        const char *gnetkey = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(home.get(), "Gnetkey"));
        const cJSON *gnetid = cJSON_GetObjectItemCaseSensitive(home.get(), "GnetID");
        if (gnetkey == nullptr || !cJSON_IsNumber(gnetid)) {
            fprintf(stderr, "zarn_sim_app: %s/var/cloud/home.json holds no \"Gnetkey\" and \"GnetID\" of the home "
                            "(the box writes it as it starts)\n", o_.root.c_str());
            return 2;
        }
        std::string err;
        if (!lan_.open(o_.lan_netns, &err)) {
            fprintf(stderr, "zarn_sim_app: the home network's namespace cannot be opened: %s (has the box stopped?)\n",
                    err.c_str());
            return 2;
        }
        zarn_json_ptr bind(cJSON_CreateObject());
        cJSON_AddStringToObject(bind.get(), "t", "UBind");
        cJSON_AddStringToObject(bind.get(), "Gnetkey", gnetkey);
        cJSON_AddNumberToObject(bind.get(), "GnetID", gnetid->valuedouble);
        const std::string inner = zarn_json_print(bind.get());
        const std::string env =
            build_request(inner, AES_KEY_TYPE_DEFAULT, "", keys_, "miniApp", o_.host_id, ++msg_id_, &err);
        Fd udp(lan_.socket(SOCK_DGRAM));
        if (env.empty() || udp.fd < 0) {
            fprintf(stderr, "zarn_sim_app: %s\n", env.empty() ? err.c_str() : strerror(errno));
            return 2;
        }
        // The host's word on the pairing, watched before the bind goes out.
        std::string unwatched;
        const bool watching = mqtt_.connect(box_.local_user, box_.local_password, milliseconds(5000), &unwatched) &&
                              mqtt_.subscribe("/host", 1, milliseconds(5000), &unwatched);
        const std::string kept_file = o_.root + "/data/taldero/data/miniapp_addr";
        std::string kept_before;
        read_whole(kept_file, &kept_before);
        const sockaddr_in host = lan_address(5000);
        const std::string where = o_.lan_host + ":5000";
        // One datagram, sent again every 2 s while no answer has come (a datagram may be lost).
        const auto deadline = steady_clock::now() + answer_timeout();
        auto next_send = steady_clock::now();
        std::optional<Opened> answer;
        while (!g_stop && !answer && steady_clock::now() < deadline) {
            if (steady_clock::now() >= next_send) {
                const auto *to = reinterpret_cast<const sockaddr *>(&host);
                if (sendto(udp.fd, env.data(), env.size(), 0, to, sizeof host) < 0) {
                    fprintf(stderr, "zarn_sim_app: udp to %s: %s\n", where.c_str(), strerror(errno));
                    return 3;
                }
                printf("%s sent udp %s from miniApp (key default): %s\n", now_text().c_str(), where.c_str(),
                       zarn_log_mask_json(inner.c_str()).c_str());
                next_send = steady_clock::now() + seconds(2);
            }
            pollfd p{udp.fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            char buf[65536];
            const ssize_t n = recv(udp.fd, buf, sizeof buf, 0);
            if (n <= 0)
                continue;
            Opened op = open_message(std::string(buf, static_cast<size_t>(n)), keys_);
            print_opened("answer", "udp " + where, op, true);
            zarn_json_ptr j(cJSON_Parse(op.inner.c_str()));
            const char *t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "t"));
            if (op.ok && t != nullptr && strcmp(t, "UBindok") == 0)
                answer = std::move(op);
        }
        if (!answer) {
            printf("%s no answer within %ld ms: the host takes this bind while its pairing is open (the key "
                   "at the box: zarn_sim_key %s/dev/input/event0 click 6) or with the network key it stores, "
                   "and none from a factory reset until the box restarts (%s/var/log/corvel.log says why)\n",
                   now_text().c_str(), static_cast<long>(answer_timeout().count()), o_.root.c_str(), o_.root.c_str());
            return 1;
        }
        zarn_json_ptr ok(cJSON_Parse(answer->inner.c_str()));
        const char *key = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(ok.get(), "key"));
        const bool keyed = key != nullptr && !keys_.random_key.empty() && keys_.random_key == key;
        // The host says it paired just before it answers, on another road: a moment to come.
        bool window = false;
        bool bus_lost = false;
        if (keyed && watching) {
            const auto told_by = steady_clock::now() + answer_timeout();
            while (!g_stop && !window && steady_clock::now() < told_by) {
                auto m = mqtt_.wait(duration_cast<milliseconds>(told_by - steady_clock::now()));
                if (!m) {
                    if (mqtt_.lost()) {
                        // A factory reset stops the broker a second after the host answers.
                        bus_lost = true;
                        unwatched = "the connection to its broker was lost while the app waited for the host's word, "
                                    "as a factory reset stops the broker";
                        break;
                    }
                    continue;
                }
                const Opened said = open_message(m->payload, keys_);
                window = !m->retained && m->topic == "/host" && said.ok && host_tells(said.inner, "matching", "success");
            }
        }
        std::string kept_after;
        read_whole(kept_file, &kept_after);
        const bool kept_now = keyed && !kept_after.empty() && kept_after != kept_before;
        if (!keyed) {
            printf("%s pair: the answer carries no host key (\"key\" is not the host random key)\n", now_text().c_str());
        } else if (window || kept_now) {
            printf("%s pair: paired in a pairing window: the host's key came back (\"key\", the host random key) and "
                   "%s\n", now_text().c_str(),
                   window ? "the host says \"matching\" \"success\" on \"/host\""
                          : "the address the mini program is kept by is now this one (data/taldero/data/miniapp_addr)");
        } else if (watching && !bus_lost) {
            printf("%s pair: no pairing window took the bind: the host's key came back (\"key\", the host random key) "
                   "only because the bind carries the network key it stores, and no \"matching\" \"success\" came on "
                   "\"/host\" within %ld ms; open a window with the key at the box (zarn_sim_key %s/dev/input/event0 "
                   "click 6: it opens about 2 s after the last click, for 30 minutes) and pair within it\n",
                   now_text().c_str(), static_cast<long>(answer_timeout().count()), o_.root.c_str());
        } else {
            printf("%s pair: whether a pairing window took the bind is not known: the host's key came back (\"key\", "
                   "the host random key), but the box's local bus, where the host says so, could not be watched (%s), "
                   "and the address the mini program is kept by did not change\n",
                   now_text().c_str(), unwatched.c_str());
        }
        const bool served = file_channel_serves();
        return keyed && (window || kept_now) && served ? 0 : 1;
    }

    // The mini program's file channel from here: a configuration status read (nothing is
    // written), answered "configStatusAck" when the channel serves this address; the host closes
    // a connection it refuses without a word. Says which.
    bool file_channel_serves()
    {
        const sockaddr_in at = lan_address(13140);
        const std::string where = o_.lan_host + ":13140";
        const std::string ask = "{\"t\":\"configStatus\",\"oper\":\"r\",\"orderID\":\"pair-check\"}\n";
        // The channel starts with the first binding of the mini program: a moment to come up.
        const auto deadline = steady_clock::now() + answer_timeout() + seconds(5);
        Fd tcp(-1);
        int why = 0;
        while (!g_stop && steady_clock::now() < deadline) {
            tcp = Fd(lan_.socket(SOCK_STREAM));
            if (tcp.fd >= 0 && connect(tcp.fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) == 0)
                break;
            why = errno;
            tcp = Fd(-1);
            std::this_thread::sleep_for(milliseconds(200));
        }
        if (tcp.fd < 0) {
            printf("%s file channel %s: no connection (%s)\n", now_text().c_str(), where.c_str(), strerror(why));
            return false;
        }
        if (::send(tcp.fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
            printf("%s file channel %s: refused (%s)\n", now_text().c_str(), where.c_str(), strerror(errno));
            return false;
        }
        std::string got;
        while (!g_stop && steady_clock::now() < deadline && got.find('}') == std::string::npos) {
            pollfd p{tcp.fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = recv(tcp.fd, buf, sizeof buf, 0);
            if (n <= 0) {
                printf("%s file channel %s: refused (closed without an answer: the host serves it to the mini "
                       "program's address alone)\n", now_text().c_str(), where.c_str());
                return false;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        if (got.find("\"configStatusAck\"") == std::string::npos) {
            printf("%s file channel %s: no answer%s%s\n", now_text().c_str(), where.c_str(), got.empty() ? "" : ": ",
                   got.c_str());
            return false;
        }
        printf("%s file channel %s serves the mini program: %s\n", now_text().c_str(), where.c_str(), got.c_str());
        return true;
    }

    sockaddr_in lan_address(int port) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, o_.lan_host.c_str(), &a.sin_addr);
        return a;
    }

    // The local broker went away. A factory reset stops it and starts it again with a new login,
    // which the host saves in its parameter file a moment later: then this watcher, holding the
    // old login, must be started again. Waits a while for that file to tell.
    void say_bus_lost() const
    {
        const auto end = steady_clock::now() + seconds(30);
        while (!g_stop && steady_clock::now() < end) {
            BoxIdentity now;
            std::string err;
            if (read_box_identity(o_.root, &now, &err) && !now.local_password.empty() &&
                (now.local_user != box_.local_user || now.local_password != box_.local_password)) {
                fprintf(stderr, "zarn_sim_app: connection to the local broker lost: the box's local login changed "
                                "(a factory reset makes a new one); start scripts/app bus again\n");
                return;
            }
            std::this_thread::sleep_for(milliseconds(200));
        }
        fprintf(stderr, "zarn_sim_app: connection to the local broker lost; start scripts/app bus again once the "
                        "box's broker runs\n");
    }

    // The air scene cloud's air event that opens (or closes) a scene of a room, on the host's
    // "airManageDevice/<host>": {"event":"corvel_engine_scene_open","data":{"msg":M}} sealed with
    // the application key, M being {"sceneId","roomStatus":{"roomId","status"}} sealed with it too.
    int scene_open()
    {
        const std::string app_key = zarn_setting_str("ventora_app_key", "Hx4kWe7YbQ2nVs9G");
        const std::string status = o_.args.size() == 4 ? o_.args[3] : "1";
        const std::string body = "{\"sceneId\":" + o_.args[1] + ",\"roomStatus\":{\"roomId\":" + o_.args[2] +
                                 ",\"status\":" + status + "}}";
        auto msg = zarn_aes_encrypt_str(app_key.c_str(), body);
        if (!msg || app_key.size() != 16) {
            fprintf(stderr, "zarn_sim_app: the application key must be 16 characters\n");
            return 2;
        }
        zarn_json_ptr event(cJSON_CreateObject());
        cJSON_AddStringToObject(event.get(), "event", "corvel_engine_scene_open");
        cJSON_AddStringToObject(cJSON_AddObjectToObject(event.get(), "data"), "msg", msg->c_str());
        auto sealed = zarn_aes_encrypt_str(app_key.c_str(), zarn_json_print(event.get()));
        std::string err;
        const std::string topic = "airManageDevice/" + o_.host_id;
        if (!sealed || !mqtt_.publish(topic, *sealed, 1, false, milliseconds(5000), &err)) {
            fprintf(stderr, "zarn_sim_app: %s\n", err.empty() ? "encryption failed" : err.c_str());
            return 3;
        }
        printf("%s sent %s: %s\n", now_text().c_str(), topic.c_str(), body.c_str());
        return 0;
    }

    // Prints each message until Ctrl-C, --timeout or --count.
    int print_until_done(const char *what)
    {
        const bool bounded = o_.timeout_ms > 0;
        const auto deadline = steady_clock::now() + milliseconds(bounded ? o_.timeout_ms : 0);
        long seen = 0;
        while (!g_stop && (!bounded || steady_clock::now() < deadline)) {
            auto m = mqtt_.wait(milliseconds(200));
            if (!m) {
                if (mqtt_.lost()) {
                    if (on_bus())
                        say_bus_lost();
                    else
                        fprintf(stderr, "zarn_sim_app: connection to the cloud broker lost\n");
                    return 3;
                }
                continue;
            }
            print_opened(std::string(what) + (m->retained ? " (retained)" : ""), m->topic,
                         open_message(m->payload, keys_));
            fflush(stdout);
            if (o_.count > 0 && ++seen >= o_.count)
                return 0;
        }
        return o_.count > 0 ? 1 : 0;
    }

    // What the host reports about its devices: the statuses the cloud keeps for them, its
    // online lists ("connect") and the stored status of each device ("status" with "list").
    int list()
    {
        const std::string host = o_.host_id;
        if (!sub("connect/" + host) || !sub("response/" + host) || !sub("response/" + host + "/#") ||
            !sub("jsonStatus/" + host + "/#"))
            return 3;

        std::map<std::string, std::string> status; // device -> last status (inner JSON)
        std::map<std::string, std::string> online; // device -> "online" / "offline"
        // Retained statuses come right after the subscription; a short quiet spell ends them.
        for (;;) {
            auto m = mqtt_.wait(milliseconds(500));
            if (!m)
                break;
            if (m->topic.rfind("jsonStatus/" + host + "/", 0) != 0)
                continue;
            Opened op = open_message(m->payload, keys_);
            status[topic_device(m->topic)] = op.ok ? op.inner : "(" + op.error + ")";
        }

        bool answered = false;
        if (request(host, "{\"t\":\"connect\",\"onlineSub\":[],\"offlineSub\":[]}")) {
            auto got = answer([&](const std::string &t) { return t == "connect/" + host; });
            if (got && got->second.ok) {
                answered = true;
                zarn_json_ptr j(cJSON_Parse(got->second.inner.c_str()));
                for (const char *side : {"onlineSub", "offlineSub"}) {
                    const cJSON *arr = cJSON_GetObjectItemCaseSensitive(j.get(), side);
                    const cJSON *e = nullptr;
                    cJSON_ArrayForEach(e, arr)
                        if (cJSON_IsString(e))
                            online[e->valuestring] = side[1] == 'n' ? "online" : "offline";
                }
            } else {
                printf("%s no online lists from the host\n", now_text().c_str());
            }
        }

        std::set<std::string> ids;
        for (const auto &[id, s] : status)
            ids.insert(id);
        for (const auto &[id, s] : online)
            ids.insert(id);
        std::map<std::string, std::string> stored;
        if (!ids.empty()) {
            zarn_json_ptr q(cJSON_CreateObject());
            cJSON_AddStringToObject(q.get(), "t", "status");
            cJSON *arr = cJSON_AddArrayToObject(q.get(), "list");
            for (const auto &id : ids) {
                cJSON *e = cJSON_CreateObject();
                cJSON_AddStringToObject(e, "mac", id.c_str());
                cJSON_AddItemToArray(arr, e);
            }
            if (request(host, zarn_json_print(q.get()))) {
                auto got = answer([&](const std::string &t) {
                    return t == "response/" + host || t.rfind("response/" + host + "/", 0) == 0;
                });
                if (got && got->second.ok) {
                    answered = true;
                    zarn_json_ptr j(cJSON_Parse(got->second.inner.c_str()));
                    const cJSON *e = nullptr;
                    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(j.get(), "list")) {
                        const char *mac = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(e, "mac"));
                        if (mac == nullptr)
                            continue;
                        zarn_json_ptr copy(cJSON_Duplicate(e, true));
                        cJSON_DeleteItemFromObjectCaseSensitive(copy.get(), "mac");
                        stored[mac] = zarn_json_print(copy.get());
                    }
                }
            }
        }

        printf("host %s: %zu device(s)\n", host.c_str(), ids.size());
        for (const auto &id : ids) {
            auto on = online.find(id);
            printf("device %s %s", id.c_str(), on != online.end() ? on->second.c_str() : "-");
            if (auto s = stored.find(id); s != stored.end())
                printf(" stored=%s", s->second.c_str());
            if (auto s = status.find(id); s != status.end())
                printf(" cloud=%s", s->second.c_str());
            printf("\n");
        }
        return answered ? 0 : 1;
    }

    Options o_;
    AppKeys keys_;
    BoxIdentity box_;
    AppMqtt mqtt_;
    NetSpace lan_; // where the mini program's sockets are made (pair)
    int64_t msg_id_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // The app tries the keys it holds on each message: the cipher's lines about a key that did
    // not fit are no news.
    zarn_log_level_set(ZARN_LOG_NONE);
    zarn_aes_set_variant(ZARN_AES_BRIDGE);
    Options o = parse(argc, argv);
    check_args(o);
    if (o.check)
        return 0;

    BoxIdentity id;
    if (!o.root.empty()) {
        // The root's settings file may change the default key, as it does for the box.
        setenv("ZARN_ROOT", o.root.c_str(), 1);
        std::string err;
        if (!read_box_identity(o.root, &id, &err)) {
            fprintf(stderr, "zarn_sim_app: %s\n", err.c_str());
            return 2;
        }
        if (o.host_id.empty())
            o.host_id = id.host_id;
        if (o.key.empty())
            o.key = id.random_key;
        if (!o.password_given && !id.cloud_password.empty()) {
            o.password = id.cloud_password;
            o.password_given = true;
        }
    }
    if (!o.password_given)
        o.password = "cloudP";
    if (!valid_id(o.host_id))
        usage("a host id is needed (--host-id or --root)");
    if (o.i == 0 && o.key.size() != 16)
        usage("\"i\" 0 needs the 16-character host random key (--key or --root)");
    if (o.args[0] == "pair" && o.root.empty())
        usage("pair needs the box root, where the home's network key is (--root)");
    if (o.args[0] == "bus" && (id.local_user.empty() || id.local_password.empty()))
        usage("bus needs the local broker's login of the box's parameter file (--root)");

    AppKeys keys;
    keys.random_key = o.key;
    keys.device_key = o.dev_key;
    keys.default_key = default_key();
    for (const auto &[dev, d] : id.devices)
        if (!d.key.empty() && std::find(keys.other_keys.begin(), keys.other_keys.end(), d.key) == keys.other_keys.end())
            keys.other_keys.push_back(d.key);
    App app(std::move(o), std::move(keys), std::move(id));
    return app.run();
}
