// How it works. Two threads share the one key: the capture thread blocks on the input device
// and stores the level of every key event of the key's code; the monitor thread owns the press
// machine, its counters and the decisions, and steps them on a 10 ms grid (key_monitor_step,
// which tests call directly instead of running the monitor). The level and the three service
// flags are atomics, because the capture thread, the LED service (which ends confirmation
// windows) and the bus thread touch them too.
//
// While the key is up, the machine idle and no series open, a step only counts idle ticks that
// nothing reads (a press starts its count from 0), so the monitor sleeps then; the capture of a
// key event kicks it, and it steps again from the next point of its grid, as it would have.
//
// A factory reset runs inside a step of the machine and ends in the reboot; the data it erases
// goes in-process (no shell globbing over box paths), the parameter files last, under their
// store's own lock.
#include "zarn_key.h"

#include "zarn_leds.h"
#include "zarn_test_node.h"

#include "bus/zarn_event_publish.h"
#include "core/zarn_host_cmd.h"

#include "zarn_command.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_params.h"
#include "zarn_path.h"
#include "zarn_process.h"
#include "zarn_product.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <linux/input.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#define KEY_LOG(fmt, ...) ZARN_LOGC(LOGLEVEL_KEY, fmt, ##__VA_ARGS__)

std::atomic<uint8_t> f_ready_backup{0};
std::atomic<uint8_t> f_ready_restore{0};
std::atomic<uint8_t> waiting_release{0};

namespace {

constexpr char kKeyDevice[] = "/dev/input/event0";
constexpr int kKeyCode = 240;
constexpr char kOperLog[] = "/data/taldero/data/system_oper.log";
constexpr char kTestConfig[] = "/data/taldero/data/test.config";
// Ticks of the machine (10 ms each).
constexpr int kPressTicks = 5;     // a press is accepted at the seventh tick down
constexpr int kSeriesEnd = 201;    // idle ticks after which an open series is dropped
constexpr int kDecisionIdle = 199; // idle ticks after which a series is decided
constexpr int kRestoreHold = 299;  // hold that confirms a waiting restore (3 s)
constexpr int kResetHold = 999;    // hold that resets the box (10 s)
constexpr uint32_t kResetBroadcastScene = 253;

std::atomic<unsigned> g_second_ms{1000};
std::atomic<bool> g_manual{false};

zarn_step_grid &monitor_grid()
{
    // Never destroyed: the thread that sleeps on it runs until the process ends.
    static zarn_step_grid *g = new zarn_step_grid(std::chrono::milliseconds(10));
    return *g;
}
std::atomic<bool> g_monitor_asleep{false};
// The machine's state after its last step, for other threads to look at.
std::atomic<int> g_state_seen{KEY_IDLE};

key_class_t key;

void init_key(key_class_t &k)
{
    snprintf(k.keyname, sizeof k.keyname, "%s", "configurationKey");
    k.state = KEY_IDLE;
    k.touch_continue_count = 0;
    k.state_keep_times = 0;
    snprintf(k.keyvalue_path, sizeof k.keyvalue_path, "%s", kKeyDevice);
    k.fp = -1;
    k.check_cmd[0] = '\0';
    k.key_handle_func = configuration_key_handler;
    k.eleLevel = KEY_LEVEL_LOW;
    k.code = kKeyCode;
}

const bool g_key_ready = [] {
    init_key(key);
    return true;
}();

void pause_seconds(unsigned seconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<uint64_t>(seconds) * g_second_ms.load()));
}

bool test_running(void) { return flag_test_node.load() == TEST_START; }

bool box_file_exists(const char *box_path)
{
    struct stat st {};
    return stat(zarn_path(box_path).c_str(), &st) == 0;
}

// Removes every entry of the box folder dir whose name matches the shell pattern, as
// "rm -r <dir>/<pattern>" would (a leading dot is never matched by a wildcard).
void remove_matching(const char *dir, const char *pattern)
{
    KEY_LOG("rm -r %s/%s\n", dir, pattern);
    const std::string host_dir = zarn_path(dir);
    DIR *d = opendir(host_dir.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && fnmatch(pattern, e->d_name, FNM_PERIOD) == 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string &name : names) {
        std::error_code ec;
        std::filesystem::remove_all(host_dir + "/" + name, ec);
        if (ec)
            ZARN_LOGW("remove %s/%s failed: %s", dir, name.c_str(), ec.message().c_str());
    }
}

void record_operation(const char *what) { zarn_record_log(kOperLog, what, strlen(what)); }

// Reset by a long hold: the box comes back in factory state.
void reset_by_hold(key_class_t *k)
{
    factory_reset();
    record_operation("reset");
    while (key_get_value(k) == 0)
        pause_seconds(1);
    pause_seconds(7);
    even_reset_done();
    zarn_reboot();
}

void press_step(key_class_t *k)
{
    const bool released = key_get_value(k) == 1;
    switch (k->state) {
    case KEY_IDLE:
        if (released) {
            ++k->state_keep_times;
            if (k->touch_continue_count >= 1 && k->state_keep_times >= kSeriesEnd && f_ready_backup.load() == 0 &&
                f_ready_restore.load() == 0)
                k->touch_continue_count = 0;
        } else {
            k->state = KEY_READY_PRESS;
            k->state_keep_times = 0;
        }
        break;
    case KEY_READY_PRESS:
        if (released) {
            k->state = KEY_IDLE; // a bounce
            k->state_keep_times = 0;
        } else if (k->state_keep_times < kPressTicks) {
            ++k->state_keep_times;
        } else {
            k->state = KEY_PRESS;
            k->state_keep_times = 0;
        }
        break;
    case KEY_PRESS:
        if (released)
            k->state = KEY_READY_RELEASE;
        else
            ++k->state_keep_times;
        break;
    case KEY_READY_RELEASE:
        if (released) {
            k->state = KEY_RELEASE;
            k->state_keep_times = 0;
            ++k->touch_continue_count;
        } else {
            k->state = KEY_PRESS;
            ++k->state_keep_times;
        }
        break;
    case KEY_RELEASE:
        if (released)
            KEY_LOG("touch one times!\n");
        k->state = KEY_IDLE;
        break;
    }
}

// A series decided after 2 s of idle time.
void series_decision(key_class_t *k)
{
    if (f_ready_backup.load() != 0) {
        KEY_LOG("enter_backup_state....\n");
        enter_backup_state();
        f_ready_backup = 0;
        k->touch_continue_count = 0;
    }
    const int clicks = k->touch_continue_count;
    const bool ready = f_ready_backup.load() != 0 || f_ready_restore.load() != 0;
    const bool busy = led_events_get(0, HOST_RESTORING) >= 0 || led_events_get(0, HOST_BACKUPING) >= 0;
    if (clicks == 2) {
        if (!ready && !busy) {
            enter_ready_backup_state();
            k->touch_continue_count = 0;
        }
    } else if (clicks == 3) {
        if (!ready && !busy) {
            enter_ready_restore_state();
            k->touch_continue_count = 0;
        }
    } else if (clicks == 0 || clicks == 1 || clicks == 4) {
        f_ready_backup = 0;
        f_ready_restore = 0;
    } else if (clicks >= 5 && clicks <= 17) {
        k->touch_continue_count = 0;
        zarn_log_raw("--------enter matching -------------\n");
        enter_pair_net_state();
    } else if (clicks >= 18 && box_file_exists(kTestConfig)) {
        k->touch_continue_count = 0;
        zarn_log_raw("--------enter reset broadcast -------------\n");
        zarn_fastcon_scene_broadcast(kResetBroadcastScene);
        pause_seconds(3);
        factory_reset();
        record_operation("reset Broadcast");
        pause_seconds(1);
        zarn_reboot();
    }
}

const char *const kKeyTopics[] = {"/host"};

void *env_backup_subscribe(void *)
{
    local_sub_topic_3("key_server", kKeyTopics, 1, mqttevent_cb_handler);
    return nullptr;
}

void key_sub_event_thread(void)
{
    pthread_t tid;
    zarn_pthread_create_detach(&tid, nullptr, env_backup_subscribe, nullptr, "env_backup_subscribe");
}

// One fixed command, by argument vector; its exit status is only logged.
void run_fixed(const std::vector<std::string> &argv)
{
    const int rc = zarn_run_argv(argv);
    if (rc != 0)
        ZARN_LOGW("%s ended with %d", argv[0].c_str(), rc);
}

} // namespace

key_class_t *zarn_key_object(void) { return &key; }

int key_get_value(const key_class_t *k) { return k->eleLevel.load() == KEY_LEVEL_LOW ? 1 : 0; }

// ---- key events ----

int event_type1_publish(const char *topic, const char *cols, const char *dat)
{
    const std::string host = product_get_copy(product_get_mac_str);
    return event_type_1_publish_to(topic, cols, dat, 0, "", host.c_str());
}

int enter_pair_net_state(void) { return event_type1_publish("/key", "key", "matching"); }

int enter_ready_backup_state(void)
{
    f_ready_backup = 1;
    return event_type1_publish("/key", "key", "readyBackup");
}

int enter_backup_state(void) { return event_type1_publish("/key", "key", "backup"); }

int enter_ready_restore_state(void)
{
    f_ready_restore = 1;
    return event_type1_publish("/key", "key", "readyRestore");
}

int enter_restore_state(void) { return event_type1_publish("/key", "key", "sdRestore"); }

int even_enter_reset(void) { return event_type1_publish("/key", "key", "reset"); }

int even_reset_done(void) { return event_type1_publish("/host", "reset", "done"); }

void exit_ready_backup_state(void) { f_ready_backup = 0; }

void exit_ready_restore_state(void) { f_ready_restore = 0; }

int factory_reset(void)
{
    if (even_enter_reset() == 0)
        KEY_LOG("key event publish success\n");
    else
        KEY_LOG("key event publish failure\n");
    host_led_reset_api();
    pause_seconds(5);
    remove_matching("/data/taldero", "*.db");
    remove_matching("/data/taldero/data/database", "fastcon_*.db");
    remove_matching("/data/taldero", "deviceStatus");
    remove_matching("/data/taldero", "sqlite*.*");
    zarn_info_clear();
    return 0;
}

// ---- the machine ----

void key_value_reflush(key_class_t *k) { press_step(k); }

void configuration_key_handler(key_class_t *k)
{
    if (k->state == KEY_PRESS) {
        if (test_running()) {
            event_led_callback(EVENT_RESET_LED_ON);
        } else if (k->state_keep_times > kResetHold) {
            reset_by_hold(k);
            return;
        }
        if (k->state_keep_times > kRestoreHold && f_ready_restore.load() != 0) {
            enter_restore_state();
            f_ready_restore = 0;
            record_operation("restore");
            k->touch_continue_count = 0;
            waiting_release = 1;
        }
    } else if (k->state == KEY_RELEASE) {
        if (test_running()) {
            event_led_callback(EVENT_RESET_LED_DOWN);
        } else if (f_ready_backup.load() == 0 && f_ready_restore.load() == 0 && waiting_release.load() == 0 &&
                   (led_events_get(0, HOST_RESTORE_FAIL) >= 0 || led_events_get(0, HOST_BACKUP_FAIL) >= 0)) {
            // The click only ends the failure indication.
            host_restore_fail_interrupt_api();
            host_backup_fail_interrupt_api();
            k->touch_continue_count = 0;
        }
        // The release that follows a confirming hold is not a click.
        if (waiting_release.exchange(0) != 0)
            k->touch_continue_count = 0;
    }
    if (k->state == KEY_IDLE && k->state_keep_times > kDecisionIdle && k->touch_continue_count >= 1 &&
        !test_running())
        series_decision(k);
}

void key_monitor_step(void)
{
    key_value_reflush(&key);
    if (key.key_handle_func != nullptr)
        key.key_handle_func(&key);
    g_state_seen = key.state;
}

// ---- threads ----

void *key_event_capture_task(void *)
{
    const std::string path = zarn_path(key.keyvalue_path);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KEY_LOG("!!!!!!!!!! Failed to open key event file !!!!!!!!\n");
        return nullptr;
    }
    key.fp = fd;
    struct input_event ev {};
    for (;;) {
        size_t got = 0;
        while (got < sizeof ev) {
            const ssize_t n = read(fd, reinterpret_cast<char *>(&ev) + got, sizeof ev - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got != sizeof ev) {
            KEY_LOG("Failed to read\n");
            break;
        }
        if (ev.type == EV_KEY) {
            if (ev.code == key.code) {
                key.eleLevel = ev.value;
                monitor_grid().kick();
            }
        } else {
            KEY_LOG("other event:%d\n", ev.type);
        }
    }
    close(fd);
    key.fp = -1;
    return nullptr;
}

// Whether the next steps can be slept through: the key up, the machine idle, no series open.
bool key_at_rest(void)
{
    return key.state == KEY_IDLE && key.touch_continue_count == 0 && key_get_value(&key) == 1;
}

void *key_monitor(void *)
{
    zarn_step_grid &grid = monitor_grid();
    grid.start();
    uint64_t step = 0;
    for (;;) {
        if (key_at_rest()) {
            g_monitor_asleep = true;
            // A key event may have come between the look and the sleep: its kick is kept.
            grid.sleep_until(zarn_step_grid::kNone);
            g_monitor_asleep = false;
            step = grid.now_step();
        }
        if (!grid.sleep_until(step + 1)) {
            continue;
        }
        ++step;
        key_monitor_step();
    }
    return nullptr;
}

void *key_init(void *)
{
    pthread_t tid;
    zarn_pthread_create_detach(&tid, nullptr, key_event_capture_task, const_cast<char *>("zarn_key"),
                               "key_event_capture_task");
    if (!g_manual.load())
        zarn_pthread_create_detach(&tid, nullptr, key_monitor, const_cast<char *>("zarn_key"), "key_monitor");
    return nullptr;
}

void server_key(void)
{
    pthread_t tid;
    zarn_pthread_create_detach(&tid, nullptr, key_init, nullptr, "key_init");
    key_sub_event_thread();
    ZARN_LOGI("configuration key service started");
}

// ---- the factory switch ----

void mqttevent_cb_handler(char *topic, char *payload)
{
    if (topic == nullptr || payload == nullptr)
        return;
    static const char *const kMissing[] = {"", "ec_plaintext is NULL\n", "ec_cols is NULL\n", "ec_dat is NULL\n",
                                           "class_array is NULL\n", "state_array is NULL\n"};
    const std::string random_key = product_get_copy(product_get_random_key);
    std::string name, value;
    const event_type_1_read_t got = event_type_1_read(payload, random_key.c_str(), &name, &value);
    if (got != EVENT_TYPE_1_OK) {
        KEY_LOG("%s", kMissing[got]);
        return;
    }
    if (name != "factory")
        return;
    if (value == "enter") {
        topicOfExitFactory = 0;
        factory_mode_enter();
        test_node_init();
        run_fixed({"killall", "udhcpc"});
        pause_seconds(3);
        run_fixed({"ifconfig", "eth0", "192.168.0.100"});
        pause_seconds(3);
        run_fixed({"ifconfig", "eth1", "172.21.43.200"});
    } else if (value == "exit") {
        topicOfExitFactory = 1;
    }
}

// ---- test hooks ----

void zarn_key_second_ms_set(unsigned ms) { g_second_ms = ms; }

void zarn_key_manual_set(bool manual) { g_manual = manual; }

bool zarn_key_monitor_asleep(void) { return g_monitor_asleep.load(); }

key_state_t zarn_key_state_seen(void) { return static_cast<key_state_t>(g_state_seen.load()); }

void zarn_key_reset(void)
{
    key.state = KEY_IDLE;
    key.touch_continue_count = 0;
    key.state_keep_times = 0;
    key.eleLevel = KEY_LEVEL_LOW;
    g_state_seen = KEY_IDLE;
    f_ready_backup = 0;
    f_ready_restore = 0;
    waiting_release = 0;
}
