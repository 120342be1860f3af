// The network monitor. One thread runs a pass every 10 s: each probe runs ping as an argument
// list (no shell; the ping stub stands in for it off the box) and reads the loss figure from its
// output here, and the DHCP client is restarted by fixed commands, so nothing from outside ever
// reaches a command line. The pass state (loss
// count, whether "unconnect" was announced, the day counter) sits behind one lock, so a pass
// run by hand never meets the thread's.
//
// The network goes down after two failing passes counted since it last came up (passes in
// between do not clear the count) and comes back on one good pass; "unconnect" and
// "connected" alternate, each published once per change.
#include "zarn_net_monitor.h"

#include "core/zarn_socket.h"
#include "bus/zarn_event_publish.h"
#include "services/zarn_factory.h"

#include "zarn_command.h"
#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_product.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace {

// Two public DNS resolvers by address, then two public web sites by name.
const char *const kTargets[] = {"223.5.5.5", "114.114.114.114", "www.baidu.com", "www.aliyun.com"};
constexpr size_t kProbeOutputMax = 512;
constexpr int kPassSeconds = 10;
constexpr int kDaySeconds = 86400;

struct net_state {
    std::mutex lock;
    int net_loss_retry = 0;
    bool f_net_loss = false;
    int timer_count = 0;
};

net_state &ns()
{
    static net_state s;
    return s;
}

std::atomic<unsigned> g_after_kill_ms{1000};
std::atomic<unsigned> g_after_start_ms{5000};
std::atomic<unsigned> g_pass_ms{10000};

void pause_ms(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

std::string net_monitor_loss_figures(const std::string &output)
{
    std::string figures;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.find("loss") == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 7 && fields >> field; ++i) {
            if (i == 6)
                figures += field + "\n";
        }
    }
    return figures.substr(0, kProbeOutputMax);
}

namespace {

// A target is reachable when the probe started and printed a loss figure other than 100%.
bool probe(const char *target)
{
    std::string output;
    if (zarn_run_argv({"ping", "-w", "3", target}, &output) < 0)
        return false;
    const std::string figures = net_monitor_loss_figures(output);
    return !figures.empty() && figures.find("100%") == std::string::npos;
}

bool any_reachable(void)
{
    for (const char *target : kTargets)
        if (probe(target))
            return true;
    return false;
}

void announce_loss(net_state &s)
{
    if (s.f_net_loss)
        return;
    event_host_publish("net", "unconnect", -1);
    s.f_net_loss = true;
}

void *net_monitor_thread(void *)
{
    for (;;) {
        net_monitor_pass();
        pause_ms(g_pass_ms.load());
    }
    return nullptr;
}

} // namespace

int net_monitor_server(void)
{
    ZARN_LOGI("Net monitor server!");
    pthread_t tid;
    return zarn_pthread_create_detach(&tid, nullptr, net_monitor_thread, nullptr, "net_monitor_thread") == 0 ? 0 : -1;
}

void net_monitor_pass(void)
{
    net_state &s = ns();
    std::lock_guard<std::mutex> lk(s.lock);
    s.timer_count += kPassSeconds;
    const bool factory = status_factory_mode() != 0;

    if (!any_reachable()) {
        ZARN_LOGI("net is loss");
        if (product_get_net_status() == 1) {
            if (++s.net_loss_retry > 1) {
                product_set_net_status(0);
                if (!factory)
                    announce_loss(s);
            }
        } else if (!factory) {
            exe_udhcpc_restart();
            announce_loss(s);
        }
        return;
    }

    if (product_get_net_status() == 0) {
        s.net_loss_retry = 0;
        product_set_net_status(1);
        if (s.f_net_loss) {
            event_host_publish("net", "connected", -1);
            s.f_net_loss = false;
        }
        exe_udhcpc_restart();
        if (product_set_LwIP_ip() != 0)
            ZARN_LOGW("host ip set fail!");
    }
    if (s.timer_count > kDaySeconds) {
        ZARN_LOGI("Triggering 24-hour periodic synchronization of system time. ");
        product_set_time_calibration(0);
        s.timer_count = 0;
    }
    ZARN_LOGI("net is connected");
}

void exe_udhcpc_restart(void)
{
    zarn_executeCommand_nonret("killall udhcpc");
    pause_ms(g_after_kill_ms.load());
    zarn_executeCommand_nonret("udhcpc -i eth0 -x hostname:ZARN-HC-MX42 2>&1 &");
    pause_ms(g_after_start_ms.load());
}

int zarn_gateway_select_opple(void)
{
    static const char kRequest[] =
        "{\"Header\":{\"Namespace\":\"OppleScreen.SmartHome.UdpDiscovery\",\"Name\":\"UdpDiscoveryRequest\","
        "\"MessageId\":\"9d3c2b1a-5f4e-4d6c-8b7a-0e1f2a3b4c5d\",\"PayloadVersion\":\"1\"},\"Payload\":{}}";
    const int fd = zarn_socket_udp_broadcast_create();
    if (fd < 0)
        return -1;
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(26666);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const ssize_t n =
        sendto(fd, kRequest, sizeof kRequest - 1, 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
    zarn_socket_close(fd);
    if (n != static_cast<ssize_t>(sizeof kRequest - 1)) {
        ZARN_LOGW("opple gateway discovery send fail");
        return -1;
    }
    return 0;
}

void net_monitor_pause_ms_set(unsigned after_kill_ms, unsigned after_start_ms, unsigned pass_ms)
{
    g_after_kill_ms.store(after_kill_ms);
    g_after_start_ms.store(after_start_ms);
    g_pass_ms.store(pass_ms);
}

void net_monitor_reset_for_test(int day_seconds)
{
    net_state &s = ns();
    std::lock_guard<std::mutex> lk(s.lock);
    s.net_loss_retry = 0;
    s.f_net_loss = false;
    s.timer_count = day_seconds;
}
