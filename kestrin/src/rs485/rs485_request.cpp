// The RS-485 side runs on four threads of its own besides the Modbus worker: its main thread
// (start, then idle), the first discovery, the maintenance walk and the short-lived subscriber;
// the request handlers run on the delivery thread of the "mqtt_485" connection. None of them
// exchanges frames itself: every exchange goes through the worker's queue, so the threads
// interleave only at exchange boundaries and a request waits for at most the exchanges queued
// before it (and for a poll of its own device already under way), never for a whole round.
//
// Requests from outside are checked before use: members read as text must be texts, numbers
// count only as ints (never wrapped onto one), the topic's device part is compared only within
// the string, and a check or scene broadcast naming another host is dropped.
#include "rs485_request.h"

#include "airmonitor_property_update.h"
#include "bridge_request.h"
#include "can2json.h"
#include "devlist_property_update.h"
#include "local_mqtt_event.h"
#include "modbus_queue.h"
#include "qxgateway_property_update.h"

#include "g_log.h"
#include "zarn_json.h"
#include "zarn_uart.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

const char *TAG = "can_and_485";

// "/jsonRequest/" + 16-character host id + "/": the device part starts here.
constexpr size_t CTRL_TOPIC_SUB_AT = 30;
// Only this many leading characters of the topic's device part are compared with a device's
// sub_mac_485.
constexpr size_t SUB_ID_LEN = 14;
constexpr int ADDRESS_LAST = 127;
constexpr int SWEEP_WINDOW = 20;
// The start of the last, short window: from 121 the sweep takes 127 - 121 + 1 = 7 addresses, so
// windows start at 1, 21, ..., 101, 121 and then wrap to 1.
constexpr int SWEEP_LAST_START = 121;

// Wait after temp_lock turns 1 before the maintenance walk and the subscriber start;
// rs485_start_pause_ms_set changes it.
std::atomic<unsigned> g_start_pause_ms{6000};
// Wait before a discovery round whose speed change failed is started again.
std::atomic<unsigned> g_speed_retry_ms{1000};

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Starts body on a detached thread with a null argument; true when the thread was created.
bool start_detached(void *(*body)(void *))
{
    pthread_attr_t attr;
    pthread_t tid;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&tid, &attr, body, nullptr);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

void flip(std::atomic<int> &inv) { inv = inv.load() ? 0 : 1; }

// Sets a line to a profile's speed; false (logged) when the port refuses it.
bool line_speed(int line, bool fast)
{
    // uart_speed_set returning 0 is taken as a refusal here; any line other than 1 means fd_2.
    if (uart_speed_set(line == 1 ? fd_1.load() : fd_2.load(), modbus_timing_profile(fast).baud) == 0) {
        G_LOGW(TAG, "set uart_speed_set faield");
        return false;
    }
    return true;
}

// Gives a line the timing of a profile and its speed.
bool line_set(int line, bool fast)
{
    // Timing before speed, as in lines_set.
    modbus_line_timing_set(line, fast);
    return line_speed(line, fast);
}

// Both lines' timing first, then both speeds.
bool lines_set(bool fast)
{
    modbus_line_timing_set(1, fast);
    modbus_line_timing_set(2, fast);
    return line_speed(1, fast) && line_speed(2, fast);
}

void log_line1_fast(void) { G_LOGI(TAG, "fd_1 38400 !!!!!!!!!!!!!!!!!!"); }

// One round of discovery; false when a speed change failed (the round starts over).
bool find_round(bool *found)
{
    // Each round starts by flipping both inversions; a line that finds nothing is flipped back
    // below, so it ends the round as it began.
    flip(fd1_inv);
    flip(fd2_inv);
    if (!lines_set(false))
        return false;
    // Under the slow profile check_device_list, check_device_list2 and the gateway probes run;
    // under the fast one, lists 5 and 6.
    int r1 = check_device_list(1, ADDRESS_LAST);
    int r2 = check_device_list2(1, ADDRESS_LAST);
    int r3 = check_device_list3(1, QXGATEWAY_ADDRESS_LAST);
    int r4 = check_device_list4(1, QXGATEWAY_ADDRESS_LAST);
    if (!lines_set(true))
        return false;
    log_line1_fast();
    int r5 = check_device_list5(1, ADDRESS_LAST);
    int r6 = check_device_list6(1, ADDRESS_LAST);

    // A line on which no probe found anything is tried again with its inversion flipped back, slow
    // then fast; for example r1 = r3 = r5 = 0 undoes the flip made at the start of the round.
    if (!r1 && !r3 && !r5) {
        flip(fd1_inv);
        if (!line_set(1, false))
            return false;
        r1 = check_device_list(1, ADDRESS_LAST);
        r3 = check_device_list3(1, QXGATEWAY_ADDRESS_LAST);
        if (!line_set(1, true))
            return false;
        log_line1_fast();
        r5 = check_device_list5(1, ADDRESS_LAST);
    }
    if (!r2 && !r4 && !r6) {
        flip(fd2_inv);
        if (!line_set(2, false))
            return false;
        r2 = check_device_list2(1, ADDRESS_LAST);
        r4 = check_device_list4(1, QXGATEWAY_ADDRESS_LAST);
        if (!line_set(2, true))
            return false;
        r6 = check_device_list6(1, ADDRESS_LAST);
    }

    // Each line keeps the speed of what it found; the 9600-baud kinds win.
    if (r1 || r3) {
        if (!line_set(1, false))
            return false;
    } else if (r5) {
        if (!line_set(1, true))
            return false;
        log_line1_fast();
    }
    if (r2 || r4) {
        if (!line_set(2, false))
            return false;
    } else if (r6) {
        if (!line_set(2, true))
            return false;
    }
    *found = r1 || r2 || r3 || r4 || r5 || r6;
    return true;
}

void *discovery_thread(void *)
{
    G_LOGI(TAG, "Continuously scanning 485 devices...");
    // Discovery ends once a round finds something; dev_list_find is also run later by the
    // maintenance walk whenever the list is empty.
    dev_list_find();
    return nullptr;
}

// Polls one device by its kind and publishes what the poll calls for. -1 when it was removed.
int poll_and_publish(Device *device, bool first_pass)
{
    int r;
    // 6400 devices and air monitors publish on a change, and on the first pass even without one;
    // gateways publish only on a change. Unknown kinds are left unpolled and count as 0.
    switch (device->mid) {
    case RS485_MID_6400:
        r = check_6400_device_status_multiple_at_once(device);
        if (r == 1 || (r == 0 && first_pass))
            dev_status_query(device, 1);
        return r;
    case RS485_MID_QXGATEWAY_70801:
    case RS485_MID_QXGATEWAY_70802:
        r = check_qxgateway_device_status(device);
        if (r == 1)
            dev_status_query(device, 1);
        return r;
    case RS485_MID_AIRMONITOR_70901:
        r = check_airmonitor_device_status(device);
        if (r == 1 || (r == 0 && first_pass)) {
            dev_status_query(device, 1);
            // Air monitors also publish query 5 alongside query 1.
            dev_status_query(device, 5);
        }
        return r;
    default:
        return 0;
    }
}

// Runs one command list on every device in list order; false at the first that failed.
bool all_devices(const cJSON *list, bool factory)
{
    for (const device_ref &d : devlist_snapshot(&my_devlist)) {
        // Factory runs use option 3 for devices on fd_1 and 4 for the rest; other runs use 1. The
        // walk stops at the first failure, so the devices after it get nothing.
        const int option = factory ? (d->fd_to_use == fd_1.load() ? 3 : 4) : 1;
        if (update_device_status(d.get(), list, option) != 0)
            return false;
    }
    return true;
}

zarn_json_ptr pow_list(int v)
{
    // The list {"Pow": v}; it stays empty (null) when the object could not be made.
    zarn_json_ptr list(cJSON_CreateObject());
    if (list)
        cJSON_AddNumberToObject(list.get(), "Pow", v);
    return list;
}

} // namespace

// ---- start ----

int rs485_main_thread(void)
{
    pthread_attr_t attr;
    pthread_t tid;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&tid, &attr, rs485_thread_function, nullptr);
    pthread_attr_destroy(&attr);
    // Returns pthread_create's result: 0 when the thread started.
    if (rc != 0)
        fprintf(stderr, "[%s %d] rs485_thread_function thread create fail!!!\n", __FILE__, __LINE__);
    return rc;
}

void *rs485_thread_function(void *arg)
{
    (void)arg;
    printf("\n\n+++++++++++++++RS485_START+++++++++++++++");
    // Both ports are set up with 9600 and the queue worker is started before any probe runs.
    get_sys_serial_port_fd(9600, 9600);
    modbus_init();
    if (!start_detached(discovery_thread))
        G_LOGI(TAG, "[%s %d] sub_dev_list_find_and_maintain_thread thread create fail!!!", __FILE__, __LINE__);
    // Polls temp_lock every 10 ms while discovery runs; the maintenance walk and the subscriber
    // start only after it reads 1 and the pause has passed.
    while (temp_lock.load() != 1)
        sleep_ms(10);
    sleep_ms(g_start_pause_ms.load());
    printf("\n\n\n\n\n");
    if (!start_detached(dev_status_maintenance))
        G_LOGI(TAG, "[%s %d] dev_status_maintenance thread create fail!!!", __FILE__, __LINE__);
    if (!start_detached(env_485_dev_common_subscribe))
        G_LOGI(TAG, "[%s %d] env_dev_ctrl_subscribe thread create fail!!!", __FILE__, __LINE__);
    // This thread then only idles.
    for (;;)
        sleep_ms(60000);
    return nullptr;
}

int dev_list_find(void)
{
    // Rounds repeat until one finds a device: a failed speed change waits g_speed_retry_ms first,
    // while a round that found nothing starts again at once. 0 is the only return.
    for (;;) {
        bool found = false;
        if (!find_round(&found)) {
            sleep_ms(g_speed_retry_ms.load());
            continue;
        }
        if (found)
            return 0;
    }
}

void address_poll_with_status_checks(int *address_start_check, int *address_len_once_check)
{
    const int s = *address_start_check;
    // One window per call: 20 addresses, or 7 when starting at 121; for example s = 101 covers 101
    // to 120 and sets the next start to 121, and s = 121 covers 121 to 127 and wraps to 1.
    const int n = s == SWEEP_LAST_START ? ADDRESS_LAST - SWEEP_LAST_START + 1 : SWEEP_WINDOW;
    *address_len_once_check = n;

    check_device_list(s, n);
    check_device_list5(s, n);
    // When the list holds no device on fd_1 after the probes, the inversion is flipped and the
    // window probed again; the flip is kept for the next call.
    if (!find_device_fd_in_list(&my_devlist, fd_1.load())) {
        flip(fd1_inv);
        check_device_list(s, n);
        check_device_list5(s, n);
    }
    check_device_list2(s, n);
    check_device_list6(s, n);
    if (!find_device_fd_in_list(&my_devlist, fd_2.load())) {
        flip(fd2_inv);
        check_device_list2(s, n);
        check_device_list6(s, n);
    }
    // Gateways are probed at 1 to 16 on every call, whatever the window.
    check_device_list3(1, QXGATEWAY_ADDRESS_LAST);
    if (!find_device_fd_in_list(&my_devlist, fd_1.load())) {
        flip(fd1_inv);
        check_device_list3(1, QXGATEWAY_ADDRESS_LAST);
    }
    check_device_list4(1, QXGATEWAY_ADDRESS_LAST);
    if (!find_device_fd_in_list(&my_devlist, fd_2.load())) {
        flip(fd2_inv);
        check_device_list4(1, QXGATEWAY_ADDRESS_LAST);
    }
    *address_start_check = s <= SWEEP_LAST_START - 1 ? s + n : 1;
}

void *dev_status_maintenance(void *arg)
{
    (void)arg;
    // first_pass stays true only through the first walk of the list; end_of_pass clears it, sweeps
    // one address window and restarts at the head.
    bool first_pass = true;
    int address_start_check = 1;
    int address_len_once_check = SWEEP_WINDOW;
    size_t at = 0;
    auto end_of_pass = [&] {
        first_pass = false;
        address_poll_with_status_checks(&address_start_check, &address_len_once_check);
        at = 0;
    };
    for (;;) {
        device_ref device = devlist_at(&my_devlist, at);
        if (!device) {
            // An empty list at the head runs discovery again on this thread until something is
            // found; otherwise reaching the end of the list ends the pass.
            if (at == 0)
                dev_list_find();
            else
                end_of_pass();
            continue;
        }
        // A removed device restarts the walk, so devices before it are polled again in the same
        // pass.
        if (poll_and_publish(device.get(), first_pass) < 0) {
            // The walk starts again at the head; past the end, the pass ends first.
            if (!devlist_at(&my_devlist, at))
                end_of_pass();
            else
                at = 0;
            continue;
        }
        // Each device is polled once per pass in list order, with no pause between polls beyond
        // the exchanges themselves.
        at++;
    }
    return nullptr;
}

// ---- subscription ----

void *env_485_dev_common_subscribe(void *arg)
{
    (void)arg;
    // Subscribes with the check and factory topics and the dispatcher below; the thread ends when
    // this call returns.
    bridge_request_subscribe(RS485_REQUEST_CLIENTID, RS485_REQUEST_TOPIC_CHECK, RS485_REQUEST_TOPIC_FACTORY,
                             env_485_dev_common_callback_function);
    return nullptr;
}

void env_485_dev_common_callback_function(char *topic, char *payload)
{
    // Each topic goes to its handler; the table is built once, on the first call.
    static const bridge_request_route_t routes[] = {
        {RS485_REQUEST_TOPIC_CTRL, env_485_dev_ctrl_handle},
        {RS485_REQUEST_TOPIC_CHECK, env_485_dev_check_handle},
        {RS485_REQUEST_TOPIC_SCENE, env_485_dev_scenario_handle},
        {RS485_REQUEST_TOPIC_FACTORY, env_dev_485_factory_test_handle},
    };
    bridge_request_dispatch(routes, sizeof routes / sizeof routes[0], topic, payload);
}

// ---- control ----

void env_485_dev_ctrl_handle(const char *topic, const char *payload)
{
    // A topic shorter than the host part is dropped, so part always points inside the string.
    if (strlen(topic) < CTRL_TOPIC_SUB_AT) {
        G_LOGW(TAG, "This topic is not one I am subscribed to");
        return;
    }
    const char *part = topic + CTRL_TOPIC_SUB_AT;
    device_ref target;
    for (const device_ref &d : devlist_snapshot(&my_devlist)) {
        // strncmp stops at the end of a shorter (or empty) device part.
        if (strncmp(part, d->sub_mac_485, SUB_ID_LEN) == 0 || strncmp(part, LOCAL_MAC, 16) == 0) {
            target = d;
            break;
        }
    }
    if (!target)
        return;

    G_LOGI(TAG, "evt_data is -> %s", payload);
    zarn_json_ptr req(local_mqtt_event_pack_open(payload, false));
    if (!req) {
        G_LOGW(TAG, "payload_json is null");
        return;
    }
    // sub must be a non-empty text; its content is not used further.
    const char *sub = bridge_text_of(cJSON_GetObjectItem(req.get(), "sub"));
    if (sub == nullptr) {
        G_LOGW(TAG, "sub_json is null!!!!");
        return;
    }
    if (sub[0] == '\0') {
        G_LOGI(TAG, "no host mac or subdevice mac");
        return;
    }
    G_LOGI(TAG, "jsonRequest payload_json is -> %s", zarn_json_print(req.get()).c_str());
    const cJSON *t_json = cJSON_GetObjectItem(req.get(), "t");
    if (t_json == nullptr) {
        G_LOGI(TAG, "json_t is empty!");
        return;
    }
    const char *t = bridge_text_of(t_json);
    // Only "cmd" and "jsonCmd" requests are carried out.
    if (t == nullptr || (strcmp(t, "cmd") != 0 && strcmp(t, "jsonCmd") != 0)) {
        G_LOGI(TAG, "is not a cmd or jsonCmd");
        return;
    }
    const cJSON *opt = cJSON_GetObjectItem(req.get(), "opt");
    const cJSON *p = cJSON_GetObjectItem(req.get(), "p");
    if (opt == nullptr || p == nullptr) {
        G_LOGI(TAG, "[%s] opt or p is NULL", __func__);
        return;
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        G_LOGW(TAG, "opt or p is not array");
        return;
    }
    const int n = cJSON_GetArraySize(opt);
    // opt and p are paired by index: both non-empty and of equal length, so two options need two
    // values.
    if (n == 0 || n != cJSON_GetArraySize(p)) {
        G_LOGI(TAG, "error!!! the number of opt is not equal to p ,or opt or p is empty, cmd is wrong !!!");
        return;
    }
    bool stopped = false;
    // bridge_cmd_list turns the pairs into one command list; stopped is not read here.
    zarn_json_ptr list(bridge_cmd_list(opt, p, nullptr, &stopped));
    if (!list) {
        G_LOGI(TAG, "[%s] opt or p is NULL", __func__);
        return;
    }
    G_LOGI(TAG, "cmd_list: %s", zarn_json_print(list.get()).c_str());
    // Option 1, as for scenes; the result is not checked.
    update_device_status(target.get(), list.get(), 1);
}

// ---- presence check ----

void env_485_dev_check_handle(const char *topic, const char *payload)
{
    (void)topic;
    zarn_json_ptr req(local_mqtt_event_pack_open(payload, false));
    if (!req) {
        G_LOGW(TAG, "payload_json is null");
        return;
    }
    const char *mac = bridge_text_of(cJSON_GetObjectItem(req.get(), "mac"));
    const char *sub = bridge_text_of(cJSON_GetObjectItem(req.get(), "sub"));
    // mid must be present, but its value is not used.
    const cJSON *mid = cJSON_GetObjectItem(req.get(), "mid");
    const cJSON *plain = cJSON_GetObjectItem(req.get(), "plaintext");
    if (mac == nullptr || sub == nullptr || mid == nullptr || plain == nullptr) {
        G_LOGW(TAG, "mac_json or sub_json or plaintext_json or mid is null");
        return;
    }
    if (mac[0] == '\0' || sub[0] == '\0') {
        G_LOGI(TAG, "no host mac or subdevice mac");
        return;
    }
    G_LOGI(TAG, "plaintext_json is -> %s", zarn_json_print(plain).c_str());
    if (!bridge_is_this_host(mac)) {
        G_LOGW(TAG, "the target isn't this machine!");
        return;
    }
    const cJSON *cols = cJSON_GetObjectItem(plain, "cols");
    const cJSON *dat = cJSON_GetObjectItem(plain, "dat");
    if (cols == nullptr || dat == nullptr) {
        G_LOGI(TAG, "opt or p is empty");
        return;
    }
    const int n = cJSON_GetArraySize(cols);
    if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat) || n < 1 || n != cJSON_GetArraySize(dat))
        return;
    // Only the last pair counts.
    const char *name = bridge_text_of(cJSON_GetArrayItem(cols, n - 1));
    int value = 0;
    // For example cols ["status", "online"] with dat [0, 1] runs the presence query; the value
    // must be the int 1.
    if (name == nullptr || !bridge_int_of(cJSON_GetArrayItem(dat, n - 1), &value) || value != 1)
        return;
    if (strcmp(name, "online") == 0) {
        all_dev_online_and_offline_query(&my_devlist);
    } else if (strcmp(name, "status") == 0) {
        // Status query 1 is published for each device in the snapshot, without polling it first.
        for (const device_ref &d : devlist_snapshot(&my_devlist))
            dev_status_query(d.get(), 1);
    }
}

// ---- scene broadcast ----

void env_485_dev_scenario_handle(const char *topic, const char *payload)
{
    (void)topic;
    zarn_json_ptr req(local_mqtt_event_pack_open(payload, false));
    if (!req) {
        G_LOGW(TAG, "payload_json is null");
        return;
    }
    const char *mac = bridge_text_of(cJSON_GetObjectItem(req.get(), "mac"));
    const cJSON *plain = cJSON_GetObjectItem(req.get(), "plaintext");
    if (mac == nullptr || plain == nullptr) {
        G_LOGW(TAG, "mac_json or plaintext_json is null");
        return;
    }
    if (mac[0] == '\0') {
        G_LOGI(TAG, "no host mac");
        return;
    }
    if (!bridge_is_this_host(mac)) {
        G_LOGW(TAG, "the target isn't this machine!");
        return;
    }
    G_LOGI(TAG, "plaintext_json is -> %s", zarn_json_print(plain).c_str());
    const cJSON *scene = cJSON_GetObjectItem(plain, "linksceneid");
    if (scene == nullptr) {
        G_LOGI(TAG, "linksceneid is empty");
        return;
    }
    if (!cJSON_IsNumber(scene)) {
        G_LOGI(TAG, "linksceneid isn't a number");
        return;
    }
    // A number beyond int is no scene: it is not wrapped onto one.
    int id = 0;
    const bool known = bridge_int_of(scene, &id);
    zarn_json_ptr list;
    // Scene 1 switches every device on (Pow 1) and scene 2 off (Pow 0); any other id, or a number
    // that is no int, changes nothing.
    if (known && id == 1) {
        list = pow_list(1);
        G_LOGI(TAG, "\nwhen linksceneid is 1, cmd_list: %s\n", zarn_json_print(list.get()).c_str());
    } else if (known && id == 2) {
        list = pow_list(0);
        G_LOGI(TAG, "\nwhen linksceneid is 2, cmd_list: %s\n", zarn_json_print(list.get()).c_str());
    } else {
        G_LOGW(TAG, "\nSet dev all device fail\n");
        return;
    }
    if (!all_devices(list.get(), false)) {
        G_LOGW(TAG, "\nSet dev all device fail\n");
        return;
    }
    // Only scene 1 logs its success.
    if (id == 1)
        G_LOGI(TAG, "\nAll devices turned on\n");
}

// ---- factory test ----

void env_dev_485_factory_test_handle(const char *topic, const char *payload)
{
    (void)topic;
    zarn_json_ptr req(local_mqtt_event_pack_open(payload, false));
    if (!req) {
        G_LOGW(TAG, "485_factory_test payload_json is null");
        return;
    }
    const cJSON *plain = cJSON_GetObjectItem(req.get(), "plaintext");
    if (plain == nullptr) {
        G_LOGW(TAG, "485_factory_test plaintext_json is null");
        return;
    }
    G_LOGI(TAG, "485_factory_test plaintext_json is -> %s", zarn_json_print(plain).c_str());
    const cJSON *t_json = cJSON_GetObjectItem(plain, "t");
    if (t_json == nullptr) {
        G_LOGI(TAG, "485_factory_test t is empty");
        return;
    }
    const char *t = bridge_text_of(t_json);
    if (t == nullptr) {
        G_LOGI(TAG, "485_factory_test t isn't a string");
        return;
    }
    zarn_json_ptr list;
    // Prefix matches: "on" and "onward" both switch on; "off" is checked only when the text does
    // not start with "on".
    const bool on = strncmp(t, "on", 2) == 0;
    if (on)
        list = pow_list(1);
    else if (strncmp(t, "off", 3) == 0)
        list = pow_list(0);
    else {
        G_LOGW(TAG, "Set dev all 485 device fail --factory_test");
        return;
    }
    G_LOGI(TAG, "485_factory_test cmd_list: %s", zarn_json_print(list.get()).c_str());
    // The factory option differs per line and is set by all_devices.
    if (!all_devices(list.get(), true)) {
        G_LOGW(TAG, "Set dev all 485 device fail --factory_test");
        return;
    }
    if (on)
        G_LOGI(TAG, "All 485 devices turned on --factory_test");
}

// ---- test knobs ----

void rs485_start_pause_ms_set(unsigned ms) { g_start_pause_ms = ms; }
// Test setters: the pause is read once, after temp_lock turns 1; the retry wait is read before
// each repeated round.
void rs485_speed_retry_ms_set(unsigned ms) { g_speed_retry_ms = ms; }
