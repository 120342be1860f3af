// zarn_sim_scene: the scene engine of the simulated box on the local broker. It subscribes the
// scene-engine topics and answers every request it can open (see zarn_sim_scene.h); each
// request and answer is logged on standard output, keys never.
//
//   zarn_sim_scene [--root DIR] [--broker URI] [--host-id ID] [--key K] [--default-key K]
//                  [--user U] [--password P] [--mode answer|other-reqid|fail|no-fastcon|silent]
//
// Whatever is not given is read from the box root (ZARN_ROOT when --root is absent): the host
// id from its host-id file, the host random key and the broker login from its parameter file
// (waiting until the host has written them), the default key from its settings file.
#include "zarn_sim_scene.h"

#include "zarn_sim_app_mqtt.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

constexpr char kBuiltinDefaultKey[] = "Tq5vN9wP!m2Zr6Lc";

struct Options {
    std::string root;
    std::string broker = "tcp://127.0.0.1:1883";
    std::string host_id, key, default_key, user, password;
    std::string mode = "answer";
};

[[noreturn]] void usage(const std::string &why)
{
    fprintf(stderr,
            "zarn_sim_scene: %s\n"
            "usage: zarn_sim_scene [--root DIR] [--broker URI] [--host-id ID] [--key K] [--default-key K]\n"
            "                      [--user U] [--password P] [--mode answer|other-reqid|fail|no-fastcon|silent]\n",
            why.c_str());
    exit(2);
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string member(const std::string &json, const char *key)
{
    cJSON *root = cJSON_Parse(json.c_str());
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, key);
    std::string out = cJSON_IsString(v) ? v->valuestring : "";
    cJSON_Delete(root);
    return out;
}

// Fills what the command line left open from the box root; false while the host has not
// written its identity and credentials yet.
bool from_root(const Options &given, Options *out)
{
    *out = given;
    const std::string params = file_text(given.root + "/data/taldero/data/zarn_params.json");
    if (out->host_id.empty())
        out->host_id = file_text(given.root + "/data/taldero/data/MACFile.config");
    if (out->key.empty())
        out->key = member(params, "randomkey");
    if (out->user.empty())
        out->user = member(params, "mqttUser");
    if (out->password.empty())
        out->password = member(params, "mqttPsw");
    if (out->default_key.empty())
        out->default_key = member(file_text(given.root + "/etc/zarn/settings.json"), "default_aes_key");
    if (out->default_key.empty())
        out->default_key = kBuiltinDefaultKey;
    return !out->host_id.empty() && out->key.size() == 16 && !out->user.empty() && !out->password.empty();
}

bool sleep_unless_stopped(milliseconds ms)
{
    for (auto end = steady_clock::now() + ms; steady_clock::now() < end && !g_stop;)
        std::this_thread::sleep_for(milliseconds(50));
    return !g_stop;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options given;
    if (const char *root = getenv("ZARN_ROOT"))
        given.root = root;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (a + 1 >= argc)
            usage("missing value of " + arg);
        const std::string value = argv[++a];
        if (arg == "--root")
            given.root = value;
        else if (arg == "--broker")
            given.broker = value;
        else if (arg == "--host-id")
            given.host_id = value;
        else if (arg == "--key")
            given.key = value;
        else if (arg == "--default-key")
            given.default_key = value;
        else if (arg == "--user")
            given.user = value;
        else if (arg == "--password")
            given.password = value;
        else if (arg == "--mode")
            given.mode = value;
        else
            usage("unknown option " + arg);
    }
    if (given.mode != "answer" && given.mode != "other-reqid" && given.mode != "fail" && given.mode != "no-fastcon" &&
        given.mode != "silent")
        usage("unknown mode " + given.mode);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    Options opt;
    while (!from_root(given, &opt)) {
        if (!sleep_unless_stopped(milliseconds(500)))
            return 0;
    }
    zarn_sim_scene::Engine engine({opt.host_id, opt.key, opt.default_key, opt.mode});
    printf("scene engine for host %s, mode %s\n", opt.host_id.c_str(), opt.mode.c_str());

    while (!g_stop) {
        zarn_sim_app::AppMqtt mqtt(opt.broker, "sceneEngine");
        std::string err;
        bool up = mqtt.connect(opt.user, opt.password, seconds(5), &err);
        for (const std::string &topic : zarn_sim_scene::kRequestTopics)
            up = up && mqtt.subscribe(topic, 2, seconds(5), &err);
        if (!up) {
            printf("broker: %s\n", err.c_str());
            // The host may have changed the broker login meanwhile (first boot).
            sleep_unless_stopped(seconds(1));
            from_root(given, &opt);
            continue;
        }
        printf("subscribed\n");
        while (!g_stop && !mqtt.lost()) {
            std::optional<zarn_sim_app::AppMessage> m = mqtt.wait(milliseconds(500));
            if (!m)
                continue;
            std::string line;
            std::optional<zarn_sim_scene::Answer> answer = engine.handle(m->topic, m->payload, &line);
            printf("%s\n", line.c_str());
            if (answer && !mqtt.publish(answer->topic, answer->payload, 2, false, seconds(5), &err))
                printf("publish on %s failed: %s\n", answer->topic.c_str(), err.c_str());
        }
        mqtt.disconnect();
    }
    return 0;
}
