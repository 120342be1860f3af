// Start-up of the bridge, in the order the host expects: the local-bus client first (it waits
// for the host random key), then the host id, the device list, the gateway record and the
// request queue, the eight subscriptions (each acknowledged before the next), and last the
// server thread, which keeps the LAN side closed until the host's first gateway event. The
// queue is made before the subscriptions so that nothing a bus handler sends is refused; its
// worker starts with the LAN side.
//
// The threads of the gateway side pace themselves with opple_sleep, which a stop interrupts;
// the program itself never stops them (it runs until it is killed), tests do.
#include "opple_server.h"

#include "opple_device.h"
#include "opple_event.h"
#include "opple_gateway.h"
#include "opple_publish.h"
#include "opple_request.h"
#include "opple_room_map.h"
#include "opple_socket.h"
#include "opple_status.h"
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_params.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

char hostMac[PONTEL_HOST_ID_LEN + 1];
std::atomic<bool> f_opple_run{false};
std::atomic<bool> f_scan{false};

namespace {

std::atomic<unsigned> g_mac_poll_ms{1000};
std::atomic<bool> g_manual{false};

std::mutex g_run_lock;
std::condition_variable g_run_cv;
bool g_stopping = false;
bool g_started = false; // the server thread has started the gateway side's threads

std::mutex g_thread_lock;
std::thread g_server;

constexpr auto kUdpRetry = std::chrono::seconds(5);

void banner()
{
    const std::string dashes(51, '-');
    zarn_log_raw("\n\n\n");
    for (int i = 0; i < 3; ++i)
        zarn_log_raw("%s\n", dashes.c_str());
    zarn_log_raw("--this is third-party device server,version:%s--\n", PONTEL_VERSION);
    for (int i = 0; i < 2; ++i)
        zarn_log_raw("%s\n", dashes.c_str());
    zarn_log_raw("\n\n\n");
}

void set_started(bool started)
{
    {
        std::lock_guard<std::mutex> lk(g_run_lock);
        g_started = started;
    }
    g_run_cv.notify_all();
}

} // namespace

bool opple_sleep(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lk(g_run_lock);
    return !g_run_cv.wait_for(lk, d, [] { return g_stopping; });
}

bool opple_stopping(void)
{
    std::lock_guard<std::mutex> lk(g_run_lock);
    return g_stopping;
}

void zarn_host_mac_load(void)
{
    for (;;) {
        zarn_cstr_ptr text(read_file(PONTEL_HOST_ID_FILE));
        const char *t = text ? text.get() : "";
        // The id becomes a level of the bridge's topics: exactly 16 characters, none that MQTT
        // or a topic would read as more than a name.
        if (strlen(t) == PONTEL_HOST_ID_LEN && zarn_input_id_ok(t, PONTEL_HOST_ID_LEN)) {
            memcpy(hostMac, t, PONTEL_HOST_ID_LEN);
            hostMac[PONTEL_HOST_ID_LEN] = '\0';
            ZARN_LOGI("read host mac success: %s", hostMac);
            return;
        }
        ZARN_LOGW("read host mac error: %s", t);
        if (!opple_sleep(std::chrono::milliseconds(g_mac_poll_ms.load())))
            return;
    }
}

void third_party_opple_server_run(void)
{
    while (!f_opple_run.load())
        if (!opple_sleep(std::chrono::seconds(1)))
            return;
    int fd;
    while ((fd = zarn_socket_udp_server_create(OPPLE_UDP_PORT)) < 0) {
        ZARN_LOGW("udp port %d can't be opened, try again in 5 s", OPPLE_UDP_PORT);
        if (!opple_sleep(kUdpRetry))
            return;
    }
    opple_udp_fd_set(fd);
    proxy_udp_attach(fd);
    // The worker starts before the socket reader, and only once the UDP socket is open: what the
    // bus handlers queued meanwhile (a discovery broadcast) goes out on it, and a gateway's answer
    // already waiting on the bound port is queued, not refused.
    device_handle_create();
    zarn_socket_handle();
    if (!g_manual.load())
        proxy_runner();
    set_started(true);
    // The gateway side runs on its own threads from here on.
    std::unique_lock<std::mutex> lk(g_run_lock);
    g_run_cv.wait(lk, [] { return g_stopping; });
}

int zarn_third_party_opple_server(void)
{
    zarn_host_mac_load();
    dev_op_list_init();
    proxy_reset();
    // The request queue exists before the first subscription: an event the broker kept for the
    // bridge arrives the moment it subscribes, and what its handler sends to the gateway (a
    // discovery broadcast, a control) waits in the queue for the worker instead of being refused.
    if (request_read_queue_create() != 0)
        ZARN_LOGW("request queue can't be made, nothing reaches the gateway");
    zarn_opple_event_service();
    std::lock_guard<std::mutex> lk(g_thread_lock);
    try {
        g_server = std::thread(third_party_opple_server_run);
    } catch (const std::system_error &) {
        ZARN_LOGW("create third_party_opple_server_run thread failed!!!");
        return -1;
    }
    return 0;
}

void pontel_main(void)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    zarn_log_style_set(ZARN_LOG_STYLE_BRIDGE);
    zarn_log_level_set(ZARN_LOG_INFO);
    banner();
    local_mqtt_service_start();
    zarn_third_party_opple_server();
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(10));
}

// ---- test hooks ----

void zarn_host_mac_poll_ms_set(unsigned ms) { g_mac_poll_ms = ms; }
void opple_tasks_manual_set(bool manual) { g_manual = manual; }

int opple_wait_started(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lk(g_run_lock);
    return g_run_cv.wait_for(lk, timeout, [] { return g_started; }) ? 0 : -1;
}

void pontel_stop(void)
{
    {
        std::lock_guard<std::mutex> lk(g_run_lock);
        g_stopping = true;
    }
    g_run_cv.notify_all();
    std::thread server;
    {
        std::lock_guard<std::mutex> lk(g_thread_lock);
        server.swap(g_server);
    }
    if (server.joinable())
        server.join();
    opple_gateway_stop();
    local_mqtt_stop();
    opple_request_stop();
    opple_socket_stop();
    opple_device_stop();
    opple_status_stop();
    destory_room_mapping();
    f_opple_run = false;
    f_scan = false;
    memset(hostMac, 0, sizeof hostMac);
    std::lock_guard<std::mutex> lk(g_run_lock);
    g_stopping = false;
    g_started = false;
}
