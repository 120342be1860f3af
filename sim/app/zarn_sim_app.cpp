// zarn_sim_app: the phone app of the simulated box. It reaches the box the way the app does,
// through the cloud broker: pack envelopes on "request/<host>[/<dev>]", answers on
// "connect/<host>" and "response/<host>[/<dev>]", device statuses on "jsonStatus/<host>/<dev>".
//
//   zarn_sim_app [options] list
//   zarn_sim_app [options] send <dev|host> '<json command>'
//   zarn_sim_app [options] watch <dev|all|host>
//
// Options:
//   --root DIR       box root: host id, host random key and cloud password are read from it
//   --broker URI     cloud broker (tcp://127.0.0.1:1884)
//   --user U         cloud login (cloudU); --password P (the root's var/cloud/password, else cloudP)
//   --host-id ID     the box's host id; --key K the host random key (override the root's)
//   --dev-key K      a device's own key, for commands and answers under it
//   --i N            key kind of requests: 0 own key (default), 1 default key, 2 plain
//   --cid ID         the app's sender id (phoneApp)
//   --timeout MS     list/send: how long to wait for each answer (5000);
//                    watch: stop after MS (default: run until stopped)
//   --count N        watch: stop after N statuses
//
// Exit status: 0 done; 1 no answer in time; 2 bad usage or configuration; 3 broker unreachable.
#include "zarn_sim_app_mqtt.h"
#include "zarn_sim_app_proto.h"

#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_settings.h"

#include <unistd.h>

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
#include <vector>

using namespace zarn_sim_app;
using namespace std::chrono;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
    std::string root;
    std::string broker = "tcp://127.0.0.1:1884";
    std::string user = "cloudU";
    std::string password;
    bool password_given = false;
    std::string host_id;
    std::string key;
    std::string dev_key;
    int i = 0;
    std::string cid = "phoneApp";
    long timeout_ms = -1;
    long count = -1;
    std::vector<std::string> args;
};

[[noreturn]] void usage(const std::string &why)
{
    fprintf(stderr,
            "zarn_sim_app: %s\n"
            "usage: zarn_sim_app [--root DIR] [--broker URI] [--user U] [--password P] [--host-id ID]\n"
            "                    [--key K] [--dev-key K] [--i 0|1|2] [--cid ID] [--timeout MS] [--count N]\n"
            "                    list | send <dev|host> '<json>' | watch <dev|all|host>\n",
            why.c_str());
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
        {"--root", &o.root}, {"--broker", &o.broker}, {"--user", &o.user},
        {"--host-id", &o.host_id}, {"--key", &o.key}, {"--dev-key", &o.dev_key}, {"--cid", &o.cid}};
    for (int a = 1; a < argc; ++a) {
        std::string name = argv[a];
        if (name.rfind("--", 0) != 0) {
            o.args.push_back(name);
            continue;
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
        usage("no command");
    return o;
}

std::string default_key() { return zarn_default_aes_key(); }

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
    App(Options o, AppKeys keys) : o_(std::move(o)), keys_(std::move(keys)),
        mqtt_(o_.broker, "zarn_sim_app-" + std::to_string(getpid())) {}

    int run()
    {
        std::string err;
        if (!mqtt_.connect(o_.user, o_.password, milliseconds(5000), &err)) {
            fprintf(stderr, "zarn_sim_app: cloud broker %s: %s\n", o_.broker.c_str(), err.c_str());
            return 3;
        }
        const std::string &cmd = o_.args[0];
        if (cmd == "list" && o_.args.size() == 1)
            return list();
        if (cmd == "send" && o_.args.size() == 3)
            return send(o_.args[1], o_.args[2]);
        if (cmd == "watch" && o_.args.size() == 2)
            return watch(o_.args[1]);
        usage("unknown command or wrong number of arguments");
    }

private:
    milliseconds answer_timeout() const { return milliseconds(o_.timeout_ms > 0 ? o_.timeout_ms : 5000); }

    bool sub(const std::string &filter)
    {
        std::string err;
        if (mqtt_.subscribe(filter, 1, milliseconds(5000), &err))
            return true;
        fprintf(stderr, "zarn_sim_app: %s\n", err.c_str());
        return false;
    }

    // Sends one request; the key of "i" 0 is the device's own key when the user gave one for a
    // device, else the host random key.
    bool request(const std::string &dev, const std::string &inner)
    {
        const bool to_host = dev.empty() || dev == o_.host_id;
        const std::string &key = !to_host && !keys_.device_key.empty() ? keys_.device_key : keys_.random_key;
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

    static void print_opened(const std::string &what, const std::string &topic, const Opened &op)
    {
        if (!op.ok) {
            printf("%s %s %s: cannot open: %s\n", now_text().c_str(), what.c_str(), topic.c_str(), op.error.c_str());
            return;
        }
        printf("%s %s %s (key %s): %s\n", now_text().c_str(), what.c_str(), topic.c_str(), op.key_name.c_str(),
               op.inner.c_str());
        if (!op.extras.empty())
            printf("  extras: %s\n", op.extras.c_str());
    }

    int send(const std::string &dev, const std::string &inner)
    {
        if (!valid_id(dev) && dev != "host")
            usage("the device id must be 1 to 16 characters without '/', '+', '#' or blanks");
        const std::string target = dev == "host" ? o_.host_id : dev;
        const std::string host = o_.host_id;
        if (!sub("response/" + host) || !sub("response/" + host + "/#") || !sub("connect/" + host))
            return 3;
        if (!request(target, inner))
            return 2;
        auto got = answer([&](const std::string &t) {
            return t == "connect/" + host || t == "response/" + host || t.rfind("response/" + host + "/", 0) == 0;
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
        if (!valid_id(dev) && dev != "all" && dev != "host")
            usage("the device id must be 1 to 16 characters without '/', '+', '#' or blanks");
        const std::string topic = status_topic(o_.host_id, dev == "host" ? o_.host_id : dev);
        if (!sub(topic))
            return 3;
        printf("%s watching %s\n", now_text().c_str(), topic.c_str());
        fflush(stdout);
        const bool bounded = o_.timeout_ms > 0;
        const auto deadline = steady_clock::now() + milliseconds(bounded ? o_.timeout_ms : 0);
        long seen = 0;
        while (!g_stop && (!bounded || steady_clock::now() < deadline)) {
            auto m = mqtt_.wait(milliseconds(200));
            if (!m) {
                if (mqtt_.lost()) {
                    fprintf(stderr, "zarn_sim_app: connection to the cloud broker lost\n");
                    return 3;
                }
                continue;
            }
            print_opened(m->retained ? "status (retained)" : "status", m->topic, open_message(m->payload, keys_));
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
    AppMqtt mqtt_;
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

    if (!o.root.empty()) {
        // The root's settings file may change the default key, as it does for the box.
        setenv("ZARN_ROOT", o.root.c_str(), 1);
        BoxIdentity id;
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
    if (!o.dev_key.empty() && o.dev_key.size() != 16)
        usage("--dev-key must be 16 characters");

    AppKeys keys;
    keys.random_key = o.key;
    keys.device_key = o.dev_key;
    keys.default_key = default_key();
    App app(std::move(o), std::move(keys));
    return app.run();
}
