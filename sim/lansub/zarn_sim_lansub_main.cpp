// zarn_sim_lansub: a simulated LAN sub-device (see zarn_sim_lansub.h) as a program. It runs
// until SIGINT or SIGTERM and logs one line per packet it sends and per command it carries out.
//
//   zarn_sim_lansub [--id ID] [--key K16] [--mid MID] [--ver V] [--hid H] [--mac-id N]
//                   [--bind ADDR] [--port 5001] [--host ADDR] [--host-port 5000]
//                   [--tcp] [--tcp-port 1813] [--hb-interval MS] [--announce-interval MS]
//                   [--rebind-after MS|-1] [--silent N] [--log-datagrams]
//                   [--status bin|dat|both] [--state '{"Pow":0}'] [--bound]
//
// Without --host the device broadcasts its first packets and then talks to the address the
// host's packets come from. It reports its status as "binStatus" unless --status says otherwise.
#include "zarn_sim_lansub.h"

#include "zarn_aes.h"
#include "zarn_log.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

[[noreturn]] void usage(const std::string &why)
{
    fprintf(stderr,
            "zarn_sim_lansub: %s\n"
            "usage: zarn_sim_lansub [--id ID] [--key K16] [--mid MID] [--ver V] [--hid H] [--mac-id N]\n"
            "                       [--bind ADDR] [--port P] [--host ADDR] [--host-port P] [--tcp] [--tcp-port P]\n"
            "                       [--hb-interval MS] [--announce-interval MS] [--rebind-after MS|-1]\n"
            "                       [--silent N] [--log-datagrams] [--status bin|dat|both] [--state JSON]\n"
            "                       [--bound]\n",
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

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    zarn_log_level_set(ZARN_LOG_WARN);
    zarn_aes_set_variant(ZARN_AES_BRIDGE);

    zarn_sim::LanSubConfig c;
    std::map<std::string, std::string *> texts = {{"--id", &c.id},     {"--key", &c.key},
                                                  {"--mid", &c.mid},   {"--ver", &c.ver},
                                                  {"--hid", &c.hid},   {"--bind", &c.bind_addr},
                                                  {"--host", &c.host_addr}, {"--state", &c.state}};
    for (int a = 1; a < argc; ++a) {
        const std::string name = argv[a];
        if (name == "--tcp") {
            c.tcp = true;
            continue;
        }
        if (name == "--bound") {
            c.bound_at_start = true;
            continue;
        }
        if (name == "--log-datagrams") {
            c.log_datagrams = true;
            continue;
        }
        if (a + 1 >= argc)
            usage("missing value of " + name);
        const char *value = argv[++a];
        if (auto it = texts.find(name); it != texts.end())
            *it->second = value;
        else if (name == "--mac-id")
            c.mac_id = number_arg(name, value, 0, 65535);
        else if (name == "--port")
            c.port = static_cast<int>(number_arg(name, value, 1, 65535));
        else if (name == "--host-port")
            c.host_port = static_cast<int>(number_arg(name, value, 1, 65535));
        else if (name == "--tcp-port")
            c.tcp_port = static_cast<int>(number_arg(name, value, 1, 65535));
        else if (name == "--hb-interval")
            c.hb_interval = std::chrono::milliseconds(number_arg(name, value, 100, 86400000L));
        else if (name == "--announce-interval")
            c.announce_interval = std::chrono::milliseconds(number_arg(name, value, 100, 86400000L));
        else if (name == "--rebind-after")
            c.rebind_after = std::chrono::milliseconds(number_arg(name, value, -1, 86400000L));
        else if (name == "--silent")
            c.silent_commands = static_cast<int>(number_arg(name, value, 0, 1000000));
        else if (name == "--status") {
            if (!zarn_sim::lan_status_form_parse(value, &c.status_form))
                usage("--status is bin, dat or both");
        } else
            usage("unknown option " + name);
    }

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    zarn_sim::LanSubDevice dev(c);
    std::string err;
    if (!dev.start(&err)) {
        fprintf(stderr, "zarn_sim_lansub: %s\n", err.c_str());
        return 1;
    }
    while (!g_stop)
        pause();
    dev.stop();
    return 0;
}
