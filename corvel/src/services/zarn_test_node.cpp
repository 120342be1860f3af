// How it works. The node thread lives from the factory switch "enter" until it leaves test
// mode: it waits for factory mode, opens TCP 9010 and serves one tool. Each of the tool's
// "start" messages runs one check thread, which subscribes the socket event bus for the CAN,
// RS-485 and BLE events and reports each check once. Everything the tool receives goes through
// pub_data_fun under one lock, so messages from the node thread and the check threads never
// interleave on the connection, and each report's send guard is tested and set under it.
//
// The event bus subscriptions of a check run end with it (their control bytes are set when the
// run ends), so a long factory session does not collect subscriber threads and sockets.
#include "zarn_test_node.h"

#include "zarn_key.h"
#include "zarn_leds.h"

#include "bus/zarn_event_publish.h"
#include "core/zarn_socket.h"

#include "zarn_aes.h"
#include "zarn_command.h"
#include "zarn_event_client.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_settings.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

std::atomic<int> flag_test_node{TEST_IDLE};
std::atomic<int> topicOfExitFactory{0};

namespace {

constexpr char kTfDevice[] = "/dev/mmcblk0p1";
constexpr char kSceneBroadcastTopic[] = "/vexa2/scenebroadcast";
constexpr int kReportPass = 30;
constexpr int kExitPass = 60;
constexpr size_t kToolRead = 1024;

std::atomic<int> flag_host_click_enter_test{0};
std::atomic<unsigned> g_second_ms{1000};

// The node's state of one tool connection.
std::atomic<int> flag_can_corre{0}, flag_485_corre{0}, flag_blue_core{0}, flag_tf_core{0};
std::atomic<int> event_can_count{0}, event_485_count{0};
std::atomic<int> test_exit_flag{0};
std::atomic<int> acceptfd{-1};
// Send guards: 1 until the item's message was sent, then 2. Read and set under g_send_lock.
int num_send_net_status = 1, num_send_can_status = 1, num_send_485_status = 1, num_send_blue_status = 1;
std::mutex g_send_lock;

std::atomic<bool> g_node_running{false};
std::mutex g_end_lock;
std::condition_variable g_end_cv;

void pause_ms(unsigned box_ms)
{
    std::this_thread::sleep_for(
        std::chrono::microseconds(static_cast<uint64_t>(box_ms) * g_second_ms.load()));
}

bool box_file_exists(const char *box_path)
{
    struct stat st {};
    return stat(zarn_path(box_path).c_str(), &st) == 0;
}

void flag_factory_init(void)
{
    std::lock_guard<std::mutex> lk(g_send_lock);
    flag_can_corre = flag_485_corre = flag_blue_core = flag_tf_core = 0;
    event_can_count = event_485_count = 0;
    flag_test_node = TEST_IDLE;
    num_send_net_status = num_send_can_status = num_send_485_status = num_send_blue_status = 1;
}

// Sends one report unless its guard says it went already; true once it has gone.
bool send_once(int &guard, const char *item, int result)
{
    std::lock_guard<std::mutex> lk(g_send_lock);
    if (guard != 1)
        return true;
    if (pub_data_fun("status", item, result) != 0)
        return false;
    guard = 2;
    return true;
}

// The TF report while it is pending (flag_tf_core 1); true once it has gone.
bool send_tf(int result)
{
    std::lock_guard<std::mutex> lk(g_send_lock);
    if (flag_tf_core.load() != 1)
        return true;
    if (pub_data_fun("status", "tf", result) != 0)
        return false;
    flag_tf_core = 0;
    return true;
}

// Retries a report every 50 ms while the test runs.
void report(int &guard, const char *item, int result)
{
    while (test_exit_flag.load() == 0 && flag_test_node.load() == TEST_START && status_factory_mode() == 1) {
        if (send_once(guard, item, result))
            return;
        pause_ms(50);
    }
}

// A check run: the stop bytes of its three event bus subscriptions.
struct check_run {
    std::atomic<uint8_t> stop[3];
};

void subscribe_on_bus(const std::shared_ptr<check_run> &run, int i, const char *filter, event_callback_t cb)
{
    std::thread([run, i, filter, cb] {
        const int rc = event_subscribe("status", filter, cb, &run->stop[i]);
        ZARN_LOGI("event subscribe %s ended: %d", filter, rc);
    }).detach();
}

void tf_check(void)
{
    if (box_file_exists(kTfDevice)) {
        send_tf(1);
        return;
    }
    for (int look = 1; look <= 5; ++look) {
        pause_ms(1000);
        if (box_file_exists(kTfDevice)) {
            send_tf(1);
            return;
        }
    }
    send_tf(0);
    ZARN_LOGW("\n-----> the tf card is not exist !!! <----");
}

// Leaves test mode and ends the node (step 5 of the node thread).
void leave_test_mode(int server, bool by_tool)
{
    if (by_tool)
        ZARN_LOGI("\n*********Stop test mode!!!**********");
    flag_test_node = TEST_IDLE;
    host_led_factory_exit_api();
    factory_mode_exit();
    test_exit_flag = 1;
    const int conn = acceptfd.exchange(-1);
    if (conn >= 0)
        close(conn);
    if (server >= 0)
        close(server);
    zarn_run_argv({"killall", "udhcpc"});
    pause_ms(3000);
    zarn_executeCommand_nonret("udhcpc -ieth1 2>&1 &");
}

void start_check_thread(void)
{
    pthread_t tid;
    zarn_pthread_create_detach(&tid, nullptr, monitor_node_correspondence, nullptr, "monitor_node_correspondence");
}

// A message from the tool: its "t" sets the node's test state.
void tool_message(std::string text)
{
    const std::string key = zarn_default_aes_key();
    std::optional<std::string> plain = zarn_aes_decrypt_str(key.c_str(), text);
    if (!plain) {
        ZARN_LOGW("test node message does not decrypt");
        return;
    }
    zarn_json_ptr msg(cJSON_Parse(plain->c_str()));
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItem(msg.get(), "t"));
    if (t == nullptr) {
        ZARN_LOGW("test node message has no \"t\"");
        return;
    }
    if (strcmp(t, "start") == 0)
        flag_test_node = TEST_START;
    else if (strcmp(t, "stop") == 0)
        flag_test_node = TEST_STOP;
    else if (strcmp(t, "end") == 0)
        flag_test_node = TEST_END;
}

// Reports each of the CAN, RS-485 and BLE checks whose flag holds result (1 passed, 0 not).
void report_checks(int result)
{
    struct check {
        std::atomic<int> &flag;
        int &guard;
        const char *item;
    };
    const check checks[] = {{flag_can_corre, num_send_can_status, "can"},
                            {flag_485_corre, num_send_485_status, "485"},
                            {flag_blue_core, num_send_blue_status, "blue"}};
    for (const check &c : checks)
        if (c.flag.load() == result)
            send_once(c.guard, c.item, result);
}

// The checks that have not passed, reported failed at the 30th pass.
void report_missing(void)
{
    report_checks(0);
    if (flag_tf_core.load() == 1)
        send_tf(box_file_exists(kTfDevice) ? 1 : 0);
}

int wait_readable(int fd, unsigned box_ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    const uint64_t us = static_cast<uint64_t>(box_ms) * g_second_ms.load();
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return select(fd + 1, &set, nullptr, nullptr, &tv);
}

void node_ended(void)
{
    std::lock_guard<std::mutex> lk(g_end_lock);
    g_node_running = false;
    g_end_cv.notify_all();
}

} // namespace

// ---- factory mode ----

int factory_mode_enter(void) { return flag_host_click_enter_test = 1; }

int factory_mode_exit(void) { return flag_host_click_enter_test = 0; }

int status_factory_mode(void) { return flag_host_click_enter_test.load(); }

// ---- the node ----

int test_node_init(void)
{
    if (g_node_running.exchange(true)) {
        ZARN_LOGW("test node is running already");
        return 0;
    }
    pthread_t tid;
    const int rc = zarn_pthread_create_detach(&tid, nullptr, monitor_node_test, nullptr, "monitor_node_test");
    if (rc != 0)
        node_ended();
    return rc;
}

void *monitor_node_test(void *)
{
    while (status_factory_mode() != 1)
        pause_ms(50);
    const int server = zarn_socket_tcp_server_create(ZARN_TEST_NODE_PORT, ZARN_TEST_NODE_BACKLOG);
    if (server < 0) {
        ZARN_LOGW("test node server on port %d could not start", ZARN_TEST_NODE_PORT);
        flag_test_node = TEST_IDLE;
        factory_mode_exit();
        node_ended();
        return nullptr;
    }
    ZARN_LOGI("\n********Host Test mode is activated********");
    host_led_factory_enter_api();

    flag_factory_init();
    int conn;
    do {
        conn = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    } while (conn < 0 && errno == EINTR);
    acceptfd = conn;
    flag_tf_core = 1;
    int passes = 0;
    bool by_tool = false;
    while (conn >= 0) {
        const int ready = wait_readable(conn, 3000);
        if (ready > 0) {
            char buf[kToolRead + 1] = {0};
            const ssize_t n = recv(conn, buf, kToolRead, 0);
            if (n > 0)
                tool_message(std::string(buf, static_cast<size_t>(n)));
            if (flag_test_node.load() == TEST_STOP || topicOfExitFactory.load() == 1) {
                by_tool = true;
                break;
            }
            if (n > 0 && flag_test_node.load() == TEST_START) {
                ZARN_LOGI("\n*********Start test mode!!!*********");
                test_exit_flag = 0;
                start_check_thread();
            }
        } else if (ready == 0) {
            ZARN_LOGI("select timeout!!!!");
        }
        ++passes;
        if (passes == kReportPass)
            report_missing();
        if (passes == kExitPass) {
            ZARN_LOGI("\n*********Exit test mode timeout!!!*********");
            break;
        }
        pause_ms(50);
    }
    leave_test_mode(server, by_tool);
    node_ended();
    return nullptr;
}

void *monitor_node_correspondence(void *)
{
    enter_pair_net_state();
    report(num_send_net_status, "net", 1);

    auto run = std::make_shared<check_run>();
    subscribe_on_bus(run, 0, "can/status", node_can_status_cb);
    subscribe_on_bus(run, 1, "485/status", node_485_status_cb);
    subscribe_on_bus(run, 2, "/fastcon/pair", node_ble_pair_cb);

    for (int i = 0; i < 2; ++i) {
        test_send_default_scene(2, 1);
        pause_ms(3000);
        test_send_default_scene(2, 2);
        pause_ms(3000);
    }
    tf_check();

    while (test_exit_flag.load() == 0) {
        if (flag_test_node.load() == TEST_START)
            report_checks(1);
        pause_ms(50);
    }
    for (std::atomic<uint8_t> &stop : run->stop)
        stop = 1;
    return nullptr;
}

int pub_data_fun(const char *t, const char *item, int result)
{
    pause_ms(800);
    zarn_json_ptr msg(cJSON_CreateObject());
    if (!msg || !cJSON_AddStringToObject(msg.get(), "t", t != nullptr ? t : ""))
        return -1;
    if (item != nullptr && result != -1) {
        cJSON_AddStringToObject(msg.get(), "opt", item);
        cJSON_AddNumberToObject(msg.get(), "p", result);
    }
    const std::string text = zarn_json_print(msg.get());
    const std::string key = zarn_default_aes_key();
    std::optional<std::string> sealed = zarn_aes_encrypt_str(key.c_str(), text);
    if (!sealed) {
        ZARN_LOGW("test_node encrypt failed");
        return -1;
    }
    const int fd = acceptfd.load();
    if (fd < 0 || zarn_socket_send(fd, sealed->data(), sealed->size()) != static_cast<int>(sealed->size()))
        return -1;
    return 0;
}

int test_send_default_scene(uint32_t scene, int action)
{
    if (action != 1 && action != 2) {
        ZARN_LOGW("sceneId is err, %d!", action);
        return -1;
    }
    // Every CAN and RS-485 unit at once: both bridges serve the whole home's default scene on
    // the scene broadcast (1 all on, 2 all off), as the host's own whole-home scene reaches
    // them. A device request would need a device id, which a whole bus has not.
    const std::string broadcast = "{\"linksceneid\":" + std::to_string(action) + "}";
    if (event_type_0_publish(kSceneBroadcastTopic, nullptr, nullptr, broadcast.c_str(), false) != 0) {
        ZARN_LOGW("default scene %u (%s) was not sent", static_cast<unsigned>(scene), action == 1 ? "on" : "off");
        return -1;
    }
    event_led_callback(EVENT_LED_CAN_TX);
    ZARN_LOGI("even_dev_ctrl_publish CAN is ok.");
    ZARN_LOGI("even_dev_ctrl_publish 485 ok.");
    return 0;
}

// ---- event bus callbacks ----

void node_can_status_cb(const char *)
{
    if (event_can_count.load() < 2 && ++event_can_count == 2)
        flag_can_corre = 1;
}

void node_485_status_cb(const char *)
{
    if (event_485_count.load() < 2 && ++event_485_count == 2)
        flag_485_corre = 1;
}

void node_ble_pair_cb(const char *msg)
{
    zarn_json_ptr event(cJSON_Parse(msg != nullptr ? msg : ""));
    const cJSON *r = cJSON_GetObjectItem(event.get(), "r");
    if (!cJSON_IsNumber(r) || r->valuedouble != 1) {
        ZARN_LOGW("subscript fail about topic of /host!!!");
        return;
    }
    const cJSON *data = cJSON_GetObjectItem(event.get(), "data");
    const cJSON *list = cJSON_GetObjectItem(data, "data");
    const cJSON *len = cJSON_GetObjectItem(data, "len");
    const char *payload = cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "payload"));
    if (!cJSON_IsArray(list) || !cJSON_IsNumber(len) || payload == nullptr) {
        ZARN_LOGW("fastcon pair event is incomplete");
        return;
    }
    const size_t n = strlen(payload);
    if (n > 64 * 1024) {
        ZARN_LOGW("fastcon pair payload is too long");
        return;
    }
    std::string decoded(n + 1, '\0');
    const int got = Base64Decode(payload, decoded.data(), static_cast<int>(n));
    decoded.resize(got > 0 ? static_cast<size_t>(got) : 0);
    zarn_json_ptr inner(cJSON_Parse(decoded.c_str()));
    const char *mac = cJSON_GetStringValue(cJSON_GetObjectItem(inner.get(), "Mac"));
    if (mac == nullptr || product_get_copy(product_get_mac_str) != mac) {
        ZARN_LOGW("fastcon pair event is not for this host");
        return;
    }
    const cJSON *plaintext = cJSON_GetObjectItem(inner.get(), "plaintext");
    const char *opt = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(plaintext, "opt"), 0));
    const char *p = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(plaintext, "p"), 0));
    if (opt == nullptr || strcmp(opt, "pair") != 0 || p == nullptr)
        return;
    if (strcmp(p, "fail") != 0) {
        flag_blue_core = 1;
        ZARN_LOGI("\n***********blue matching net success***********");
    } else {
        flag_blue_core = 0;
        ZARN_LOGI("\n***********blue matching net fail***********");
    }
}

// ---- test hooks ----

void zarn_test_node_second_ms_set(unsigned ms) { g_second_ms = ms; }

bool zarn_test_node_wait_ended(unsigned ms)
{
    std::unique_lock<std::mutex> lk(g_end_lock);
    return g_end_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return !g_node_running.load(); });
}
