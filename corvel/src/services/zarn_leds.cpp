// How it works. Two locks, never taken one inside the other on the same path in opposite
// orders:
//  - each queue set's lock guards that set's six priority stacks; every queue operation takes
//    it, and the queue step takes it only to decide what to show;
//  - the LED table lock (led_handle_sem) guards the four LEDs: the tick holds it while it steps
//    them, and showing a state (all off, then the pattern) is one change under it.
// Blink actions run inside the tick with the table lock held; they change LEDs through the
// primitives (which take no lock) and queues through the queue operations (set lock only). The
// queue step releases its set lock before it shows a state, so the table lock is never taken
// under a set lock.
//
// A setting is written for its first 5 ticks and then left alone, so a steady LED costs no
// writes.
//
// The LED thread ticks on a 10 ms grid but sleeps through the ticks that would change nothing
// but the LEDs' tick counts: with the queues settled, steady LEDs past their 5 writes and
// blinking LEDs between two edges, it sleeps until the next edge (or for good). The tick
// counts are caught up when it wakes, and before any pattern change from another thread, so
// every LED changes on the very tick it would have; a queue change or a pattern set from
// outside kicks the thread to its next grid point. Each brightness write goes to offset 0, which keeps a plain file (the box on a
// development machine) holding exactly the LED's current "0" or "1".
#include "zarn_leds.h"

#include "zarn_key.h"
#include "zarn_test_node.h"

#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds_host.h"

#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_process.h"
#include "zarn_product.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

#define LED_LOG(fmt, ...) ZARN_LOGC(LOGLEVEL_LED, fmt, ##__VA_ARGS__)

const char leds_path[LED_NUMBER_MAX][64] = {
    "/sys/class/leds/led_red0/brightness",
    "/sys/class/leds/led_yellow0/brightness",
    "/sys/class/leds/led_red1/brightness",
    "/sys/class/leds/led_yellow1/brightness",
};

const led_state_priority_t state_priority_map[HOST_MAX] = {
    PRIOPRITY_SYSTEM,   // HOST_POWEROFF
    PRIOPRITY_SYSTEM,   // HOST_SYS_START
    PRIOPRITY_SYSTEM,   // HOST_STARTING
    PRIOPRITY_SYSTEM,   // HOST_STARTED
    PRIOPRITY_RESET,    // HOST_RESETING
    PRIOPRITY_PAIRING,  // HOST_PAIRING
    PRIOPRITY_PAIRING,  // HOST_RESTORE_COMFIRM
    PRIOPRITY_PAIRING,  // HOST_BACKUP_COMFIRM
    PRIOPRITY_PAIRING,  // HOST_RESTORING
    PRIOPRITY_PAIRING,  // HOST_BACKUPING
    PRIOPRITY_UNPAIR,   // HOST_UNPAIR
    PRIOPRITY_PAIRING,  // HOST_RESTORE_SUCCESS
    PRIOPRITY_PAIRING,  // HOST_BACKUP_SUCCESS
    PRIOPRITY_PAIRING,  // HOST_RESTORE_FAIL
    PRIOPRITY_PAIRING,  // HOST_BACKUP_FAIL
    PRIOPRITY_ABNORMAL, // HOST_ABNORMAL_SYSTEM
    PRIOPRITY_ABNORMAL, // HOST_ABNORMAL_NET
    PRIOPRITY_ABNORMAL, // HOST_ABNORMAL_CAN
    PRIOPRITY_ABNORMAL, // HOST_ABNORMAL_485
    PRIOPRITY__NORMAL,  // HOST_NORMAL
    PRIOPRITY_RESET,    // HOST_FACTORY_ENTER
    PRIOPRITY_RESET,    // HOST_FACTORY_MODE
    PRIOPRITY_PAIRING,  // HOST_RESTORE_EXIT
    PRIOPRITY_PAIRING,  // HOST_BACKUP_EXIT
};

namespace {

constexpr int kSets = 2;
constexpr int kWriteTicks = 5;

struct led_events_s {
    led_even_queue_t priority_queue[PRIOPRITY_MAX];
    std::mutex lock;
    int priority_running = 0; // the priority the queue step ran last
};

led_events_s led_events[kSets];
leds_class_t leds;
std::mutex led_handle_sem;

// The LED thread's grid, and what it has counted of it (under led_handle_sem): the ticks
// accounted for in the LEDs' counts, and the next tick that would change something.
zarn_step_grid &tick_grid()
{
    // Never destroyed: the thread that sleeps on it runs until the process ends.
    static zarn_step_grid *g = new zarn_step_grid(std::chrono::milliseconds(10));
    return *g;
}
bool g_grid_running = false;
uint64_t g_ticks_counted = 0;
uint64_t g_next_needed = 0;
constexpr int kCountCap = 1 << 30; // past their writes, steady LEDs' counts only need to stay large

std::atomic<int> auto_enter_pairing_flag{1};
std::atomic<bool> g_manual{false};
std::atomic<bool> g_thread_started{false};
// LEDs whose missing file has been reported (once each, not at every tick).
bool g_reported_missing[LED_NUMBER_MAX] = {};

// The reset pattern's alternation.
struct {
    int index = LED_RED_SYS;
    led_host_state_t state = HOST_EMPTY;
} g_alternate;

void queue_clear(led_even_queue_t &q)
{
    q.event_counts = 0;
    for (status_event_item_t &item : q.queue)
        item = {HOST_EMPTY, HABDLE_IDLE};
}

void queues_init(void)
{
    for (led_events_s &set : led_events) {
        std::lock_guard<std::mutex> lk(set.lock);
        for (led_even_queue_t &q : set.priority_queue)
            queue_clear(q);
        set.priority_running = 0;
    }
}

// Static start: the queues are empty before any thread can reach them.
const bool g_queues_ready = [] {
    queues_init();
    for (led_class_t &led : leds.led) {
        led = {};
        led.fp = -1;
    }
    return true;
}();

bool legal(led_host_state_t type)
{
    if (static_cast<int>(type) < 0 || type >= HOST_MAX) {
        LED_LOG("type %d is illegal\n", static_cast<int>(type));
        return false;
    }
    return true;
}

led_events_s *set_of(int set)
{
    if (set < 0 || set >= kSets)
        return nullptr;
    return &led_events[set];
}

// The slot of type in its queue; the caller holds the set's lock.
int find_locked(const led_events_s &set, led_host_state_t type)
{
    const led_even_queue_t &q = set.priority_queue[state_priority_map[type]];
    for (int i = 0; i < q.event_counts && i < LED_EVENT_QUEUE_SIZE; ++i)
        if (q.queue[i].type == type)
            return i;
    return -1;
}

// Takes slot i out of q and closes the gap; the caller holds the set's lock.
void remove_slot_locked(led_even_queue_t &q, int i)
{
    for (int k = i; k + 1 < q.event_counts; ++k)
        q.queue[k] = q.queue[k + 1];
    q.queue[q.event_counts - 1] = {HOST_EMPTY, HABDLE_IDLE};
    --q.event_counts;
}

// Puts item in front of q (slot 0); the one it displaces becomes BLOCK when it was shown.
void push_front_locked(led_even_queue_t &q, status_event_item_t item)
{
    if (q.event_counts > 0 && q.queue[0].status == HANDLE_NOW)
        q.queue[0].status = HANDLE_BLOCK;
    const int last = q.event_counts < LED_EVENT_QUEUE_SIZE ? q.event_counts : LED_EVENT_QUEUE_SIZE - 1;
    for (int k = last; k > 0; --k)
        q.queue[k] = q.queue[k - 1];
    q.queue[0] = item;
    if (q.event_counts < LED_EVENT_QUEUE_SIZE)
        ++q.event_counts;
}

// ---- writing the LEDs ----

void led_write(int index, const char *value)
{
    led_class_t &led = leds.led[index];
    if (led.fp < 0) {
        if (!g_reported_missing[index]) {
            g_reported_missing[index] = true;
            LED_LOG("led index %d, illegal\n", index);
        }
        return;
    }
    if (pwrite(led.fp, value, 1, 0) != 1) {
        if (value[0] == '0')
            LED_LOG("close failed,%d led\n", index);
        else
            LED_LOG("open failed,%d led\n", index);
    }
}

void led_switch_on(led_class_t &led, int index)
{
    led_write(index, "1");
    led.period = led.on_period;
    led.state = LED_ON;
}

void led_switch_off(led_class_t &led, int index)
{
    led_write(index, "0");
    led.period = led.off_period;
    led.state = LED_OFF;
}

// One tick of one LED; the caller holds the table lock.
void led_step(int index)
{
    // An LED without its file stays dark, but its pattern still runs, so the action at the
    // end of a counted blink (which ends its state) is not lost with it.
    led_class_t &led = leds.led[index];
    switch (led.control) {
    case LED_CLOSE:
        if (led.keeping < kWriteTicks) {
            led.state = LED_OFF;
            led_write(index, "0");
        }
        led.cb = nullptr;
        break;
    case LED_OPEN:
        if (led.keeping < kWriteTicks) {
            led.state = LED_ON;
            led_write(index, "1");
        }
        break;
    case LED_BLINK_SINGLE:
        break;
    case LED_BLINK_LOOP:
        if (led.keeping > led.period) {
            led.keeping = 0;
            if (led.state == LED_ON)
                led_switch_off(led, index);
            else
                led_switch_on(led, index);
        }
        break;
    case LED_BLINK_TIMES:
        if (led.keeping > led.period) {
            led.keeping = 0;
            if (led.state == LED_ON) {
                led_switch_off(led, index);
            } else {
                --led.blink_times;
                if (led.blink_times > 0)
                    led_switch_on(led, index);
            }
            if (led.blink_times <= 0) {
                led.control = LED_CLOSE;
                led.keeping = led.period = led.on_period = led.off_period = 0;
                led_blinkdone_cb_t cb = led.cb;
                led.cb = nullptr;
                if (cb != nullptr)
                    cb(nullptr);
            }
        }
        break;
    }
    if (led.keeping < kCountCap) // a steady LED's count only needs to stay past its writes
        ++led.keeping;
}

// n ticks that change nothing but the counts; the caller holds the table lock.
void leds_count_ticks_locked(uint64_t n)
{
    if (n == 0)
        return;
    for (led_class_t &led : leds.led) {
        const int64_t k = static_cast<int64_t>(led.keeping) + static_cast<int64_t>(std::min<uint64_t>(n, kCountCap));
        led.keeping = static_cast<int>(std::min<int64_t>(k, kCountCap));
    }
    g_ticks_counted += n;
}

// In how many ticks an LED next changes something (1: the next one), or 0 for never while
// nothing else changes it; the caller holds the table lock.
uint64_t led_ticks_to_change(const led_class_t &led)
{
    switch (led.control) {
    case LED_CLOSE:
        return led.keeping < kWriteTicks || led.cb != nullptr ? 1 : 0;
    case LED_OPEN:
        return led.keeping < kWriteTicks ? 1 : 0;
    case LED_BLINK_SINGLE:
        return 0;
    case LED_BLINK_LOOP:
    case LED_BLINK_TIMES:
        // The edge comes at the tick that sees keeping past the period.
        return led.keeping > led.period ? 1 : static_cast<uint64_t>(led.period - led.keeping) + 2;
    }
    return 1;
}

// Brings the LEDs' counts up to the grid's present before another thread changes a pattern,
// never past a tick that does something (the thread runs that one itself).
void leds_catch_up_locked(void)
{
    if (!g_grid_running)
        return;
    uint64_t upto = tick_grid().now_step();
    if (g_next_needed != 0 && upto > g_next_needed - 1)
        upto = g_next_needed - 1;
    if (upto > g_ticks_counted)
        leds_count_ticks_locked(upto - g_ticks_counted);
}

// Wakes the LED thread for a change made from outside it.
void leds_kick(void) { tick_grid().kick(); }

// ---- blink actions (run inside the tick) ----

void action_started_done(void *) { led_events_queue_resolve(0, HOST_STARTED); }

void action_backup_success_done(void *)
{
    led_events_queue_resolve(0, HOST_BACKUP_SUCCESS);
    match_change_by_backup_restore(0);
}

void action_restore_fail_done(void *)
{
    led_events_queue_resolve(0, HOST_RESTORE_FAIL);
    match_change_by_backup_restore(0);
}

void action_backup_fail_done(void *)
{
    led_events_queue_resolve(0, HOST_BACKUP_FAIL);
    match_change_by_backup_restore(0);
}

void action_factory_enter_done(void *)
{
    led_events_queue_resolve(0, HOST_FACTORY_ENTER);
    led_events_queue_add(0, HOST_FACTORY_MODE);
    led_events_queue_add(0, HOST_FACTORY_MODE);
}

void action_restore_exit_done(void *) { led_events_queue_resolve(0, HOST_RESTORE_EXIT); }
void action_backup_exit_done(void *) { led_events_queue_resolve(0, HOST_BACKUP_EXIT); }

// The confirmation window ran out: the key forgets the waiting restore (backup), a red blink
// says so, and the exit state stands in front while it runs.
void action_restore_window_cancel(void *)
{
    exit_ready_restore_state();
    led_set_blink(LED_RED, 100, 100, 3, action_restore_exit_done);
    led_events_queue_resolve(0, HOST_RESTORE_COMFIRM);
    led_events_queue_add(0, HOST_RESTORE_EXIT);
}

void action_backup_window_cancel(void *)
{
    exit_ready_backup_state();
    led_set_blink(LED_RED, 100, 100, 3, action_backup_exit_done);
    led_events_queue_resolve(0, HOST_BACKUP_COMFIRM);
    led_events_queue_add(0, HOST_BACKUP_EXIT);
}

void led_alternate_change(void *)
{
    g_alternate.index = g_alternate.index + 1 >= LED_NUMBER_MAX ? LED_RED_SYS : g_alternate.index + 1;
    led_set_blink(g_alternate.index, 5, 5, 1, led_alternate_change);
}

void all_close_locked(void)
{
    for (int i = 0; i < LED_NUMBER_MAX; ++i)
        led_close(i);
}

// The counted and endless blinks of the LED events: LED, on and off ticks, count (-1 endless)
// and the action at the end.
struct blink_row {
    led_event_t evt;
    int index;
    int on;
    int off;
    int times;
    led_blinkdone_cb_t cb;
};
const blink_row kBlinks[] = {
    {EVENT_LED_HOST_STARTED, LED_YELLOW_SYS, 300, 0, 1, action_started_done},
    {EVENT_LED_HOST_MATCHING, LED_YELLOW_SYS, 10, 10, -1, nullptr},
    {EVENT_LED_HOST_RESTORE_COMFIRM, LED_YELLOW, 200, 200, 3, action_restore_window_cancel},
    {EVENT_LED_HOST_BACKUP_COMFIRM, LED_YELLOW, 100, 100, 5, action_backup_window_cancel},
    {EVENT_LED_HOST_RESTORE_ENTER, LED_YELLOW, 10, 10, -1, nullptr},
    {EVENT_LED_HOST_BACKUP_ENTER, LED_YELLOW, 10, 10, -1, nullptr},
    {EVENT_LED_HOST_RESTORE_SUCCESS, LED_YELLOW, 500, 0, 1, nullptr},
    {EVENT_LED_HOST_BACKUP_SUCCESS, LED_YELLOW, 500, 0, 1, action_backup_success_done},
    {EVENT_LED_HOST_RESTORE_FAIL, LED_RED, 3000, 0, 1, action_restore_fail_done},
    {EVENT_LED_HOST_BACKUP_FAIL, LED_RED, 3000, 0, 1, action_backup_fail_done},
    {EVENT_LED_ETHERNET_UNCON, LED_RED_SYS, 50, 50, -1, nullptr},
    {EVENT_LED_CAN_FAULT, LED_RED_SYS, 150, 150, -1, nullptr},
    {EVENT_LED_485_FAULT, LED_RED_SYS, 250, 250, -1, nullptr},
};

// The pattern of an LED event; the caller holds the table lock.
void led_event_apply_locked(led_event_t evt)
{
    for (const blink_row &b : kBlinks) {
        if (b.evt == evt) {
            led_set_blink(b.index, b.on, b.off, b.times, b.cb);
            return;
        }
    }
    switch (evt) {
    case EVENT_LED_HOST_STARTING:
        led_open(LED_YELLOW_SYS);
        led_open(LED_RED_SYS);
        break;
    case EVENT_LED_HOST_RESET:
        led_set_alternate(HOST_RESETING);
        break;
    case EVENT_LED_HOST_MATCHING_UNMATCH:
        leds_close_all();
        // The first unpaired state since start starts pairing instead of blinking.
        if (auto_enter_pairing_flag.exchange(0) == 1)
            enter_pair_net_state();
        else
            led_set_blink(LED_YELLOW_SYS, 200, 200, -1, nullptr);
        break;
    case EVENT_LED_HOST_FAULT:
        led_open(LED_RED);
        break;
    case EVENT_LED_HOST_NORMAL:
        led_open(LED_YELLOW_SYS);
        break;
    case EVENT_LED_FACTORY_ENTER:
        led_set_blink(LED_RED, 50, 50, 5, action_factory_enter_done);
        led_set_blink(LED_YELLOW, 50, 50, 5, nullptr);
        break;
    case EVENT_LED_FACTORY_MODE:
    case EVENT_LED_HOST_MATCHING_SUCCESS:
    case EVENT_LED_HOST_MATCHING_FAIL:
    case EVENT_LED_HOST_MATCHING_MATCHED:
        leds_close_all();
        break;
    case EVENT_RESET_LED_ON:
        LED_LOG("EVENT_RESET_LED_ON...\n");
        for (int i = 0; i < LED_NUMBER_MAX; ++i)
            led_open(i);
        break;
    case EVENT_RESET_LED_DOWN:
        LED_LOG("EVENT_RESET_LED_DOWN...\n");
        all_close_locked();
        break;
    case EVENT_LED_HOST_BACKUP_EXIT:
    case EVENT_LED_HOST_RESTORE_EXIT:
        leds_close_all();
        led_open(LED_YELLOW_SYS);
        break;
    default:
        break; // bus activity, reset done, backup LED on and off: nothing to show
    }
}

// The LED event of each host state that shows one.
const std::pair<led_host_state_t, led_event_t> kStateEvents[] = {
    {HOST_STARTING, EVENT_LED_HOST_STARTING},
    {HOST_STARTED, EVENT_LED_HOST_STARTED},
    {HOST_RESETING, EVENT_LED_HOST_RESET},
    {HOST_PAIRING, EVENT_LED_HOST_MATCHING},
    {HOST_RESTORE_COMFIRM, EVENT_LED_HOST_RESTORE_COMFIRM},
    {HOST_BACKUP_COMFIRM, EVENT_LED_HOST_BACKUP_COMFIRM},
    {HOST_RESTORING, EVENT_LED_HOST_RESTORE_ENTER},
    {HOST_BACKUPING, EVENT_LED_HOST_BACKUP_ENTER},
    {HOST_UNPAIR, EVENT_LED_HOST_MATCHING_UNMATCH},
    {HOST_RESTORE_SUCCESS, EVENT_LED_HOST_RESTORE_SUCCESS},
    {HOST_BACKUP_SUCCESS, EVENT_LED_HOST_BACKUP_SUCCESS},
    {HOST_RESTORE_FAIL, EVENT_LED_HOST_RESTORE_FAIL},
    {HOST_BACKUP_FAIL, EVENT_LED_HOST_BACKUP_FAIL},
    {HOST_ABNORMAL_SYSTEM, EVENT_LED_HOST_FAULT},
    {HOST_ABNORMAL_NET, EVENT_LED_ETHERNET_UNCON},
    {HOST_ABNORMAL_CAN, EVENT_LED_CAN_FAULT},
    {HOST_ABNORMAL_485, EVENT_LED_485_FAULT},
    {HOST_NORMAL, EVENT_LED_HOST_NORMAL},
    {HOST_FACTORY_ENTER, EVENT_LED_FACTORY_ENTER},
    {HOST_FACTORY_MODE, EVENT_LED_FACTORY_MODE},
};

// Shows a state: all LEDs off (not for the exit states, which leave the cancel blink running),
// then its pattern, as one change under the table lock.
void led_events_handle_type(led_host_state_t type)
{
    std::lock_guard<std::mutex> lk(led_handle_sem);
    if (type != HOST_RESTORE_EXIT && type != HOST_BACKUP_EXIT)
        leds_close_all();
    for (const auto &[state, evt] : kStateEvents) {
        if (state == type) {
            led_event_apply_locked(evt);
            break;
        }
    }
}

// The first priority whose queue holds a state, or PRIOPRITY_MAX; the caller holds the lock.
int first_priority_locked(const led_events_s &set)
{
    int p = 0;
    while (p < PRIOPRITY_MAX && set.priority_queue[p].event_counts == 0)
        ++p;
    return p;
}

// One queue step of a set: what to show, decided under the set's lock.
led_host_state_t queue_step(led_events_s &set)
{
    std::lock_guard<std::mutex> lk(set.lock);
    const int p = first_priority_locked(set);
    if (p == PRIOPRITY_MAX)
        return HOST_EMPTY;
    if (p < set.priority_running) {
        status_event_item_t &running = set.priority_queue[set.priority_running].queue[0];
        LED_LOG("ready run pri: %d type: %d  ,running prio is %d ,it's status is %d ,led_index:%d \n", p,
                static_cast<int>(set.priority_queue[p].queue[0].type), set.priority_running,
                static_cast<int>(running.status), static_cast<int>(&set - led_events));
        if (set.priority_queue[set.priority_running].event_counts > 0 && running.status == HANDLE_NOW)
            running.status = HANDLE_BLOCK;
    }
    set.priority_running = p;
    led_even_queue_t &q = set.priority_queue[p];
    status_event_item_t &top = q.queue[0];
    switch (top.status) {
    case HANDLE_WAIT:
        top.status = HANDLE_NOW;
        LED_LOG("handle %d event\n", static_cast<int>(top.type));
        return top.type;
    case HANDLE_DONE:
        LED_LOG("handle done %d event\n", static_cast<int>(top.type));
        remove_slot_locked(q, 0);
        return HOST_EMPTY;
    case HANDLE_BLOCK:
        LED_LOG("the block event [%d] , will change to run\n", static_cast<int>(top.type));
        top.status = HANDLE_NOW;
        return top.type;
    default:
        return HOST_EMPTY;
    }
}

// Whether the next queue step of a set would change anything.
bool queue_settled(led_events_s &set)
{
    std::lock_guard<std::mutex> lk(set.lock);
    const int p = first_priority_locked(set);
    if (p == PRIOPRITY_MAX)
        return true;
    return p == set.priority_running && set.priority_queue[p].queue[0].status == HANDLE_NOW;
}

// The next tick that changes something, or kNone: the queues' next step when they are not
// settled, else the nearest LED change. The caller holds the table lock.
uint64_t next_needed_tick_locked(bool queues_settled)
{
    uint64_t next = zarn_step_grid::kNone;
    if (!queues_settled)
        next = std::max(g_ticks_counted, g_grid_running ? tick_grid().now_step() : 0) + 1;
    for (const led_class_t &led : leds.led) {
        const uint64_t in = led_ticks_to_change(led);
        if (in != 0)
            next = std::min(next, g_ticks_counted + in);
    }
    return next;
}

void *leds_handler(void *)
{
    zarn_step_grid &grid = tick_grid();
    {
        std::lock_guard<std::mutex> lk(led_handle_sem);
        grid.start();
        g_ticks_counted = 0;
        g_next_needed = 1;
        g_grid_running = true;
    }
    for (;;) {
        uint64_t target;
        {
            bool settled = true;
            for (led_events_s &set : led_events)
                settled = queue_settled(set) && settled;
            std::lock_guard<std::mutex> lk(led_handle_sem);
            g_next_needed = next_needed_tick_locked(settled);
            target = g_next_needed;
        }
        if (!grid.sleep_until(target))
            continue; // a change from outside: look again
        {
            std::lock_guard<std::mutex> lk(led_handle_sem);
            leds_count_ticks_locked(target - 1 - std::min(target - 1, g_ticks_counted));
        }
        leds_tick();
    }
    return nullptr;
}

const char *const kLedTopics[] = {"/key", "/host"};

void *host_event_subscription(void *)
{
    local_sub_topic_3("leds_server", kLedTopics, 2, event_mqtt_callback);
    // corvel tells its pairing state once, at the end of its start-up, and that message is not
    // kept by the broker: the services come up in their own time, so it may have gone out
    // before this subscription was made.
    leds_match_status_sync();
    return nullptr;
}

void sub_host_status_thread(void)
{
    pthread_t tid;
    zarn_pthread_create_detach(&tid, nullptr, host_event_subscription, nullptr, "host_event_subscription");
}

void key_event(const char *value)
{
    if (strcmp(value, "reset") == 0) {
        led_events_queue_add(0, HOST_RESETING);
    } else if (strcmp(value, "matching") == 0) {
        if (status_factory_mode() == 0)
            led_events_queue_add(0, HOST_PAIRING);
    } else if (strcmp(value, "backup") == 0 || strcmp(value, "sdBackup") == 0) {
        led_events_queue_resolve(0, HOST_BACKUP_COMFIRM);
        led_events_queue_add(0, HOST_BACKUPING);
    } else if (strcmp(value, "sdRestore") == 0 || strcmp(value, "webRestore") == 0) {
        led_events_queue_resolve(0, HOST_RESTORE_COMFIRM);
        led_events_queue_add(0, HOST_RESTORING);
    } else if (strcmp(value, "readyRestore") == 0) {
        led_events_queue_add(0, HOST_RESTORE_COMFIRM);
    } else if (strcmp(value, "readyBackup") == 0) {
        led_events_queue_add(0, HOST_BACKUP_COMFIRM);
    }
}

// "fault" adds the state, any other value resolves it.
void fault_event(const char *value, led_host_state_t state)
{
    if (strcmp(value, "fault") == 0)
        led_events_queue_add(0, state);
    else
        led_events_queue_resolve(0, state);
}

// A backup or restore outcome.
void outcome_event(const char *value, led_host_state_t success, led_host_state_t fail)
{
    if (strcmp(value, "success") == 0)
        led_events_queue_add(0, success);
    else if (strcmp(value, "fail") == 0)
        led_events_queue_add(0, fail);
    else if (strcmp(value, "interrupt") == 0)
        led_events_queue_resolve(0, fail);
}

// corvel says "unmatch" only while the host is unpaired; one heard after the host began to pair
// is its start-up word arriving after this service had read the state itself and opened
// pairing, and would put the unpaired blink over the pairing that runs.
void unmatch_event(void)
{
    const uint8_t status = product_get_match_status();
    if (status != 0) {
        ZARN_LOGI("matching unmatch heard while the match status is %d: left alone", status);
        return;
    }
    led_events_queue_add(0, HOST_UNPAIR);
}

void host_event(const char *column, const char *value)
{
    if (strcmp(column, "host") == 0) {
        fault_event(value, HOST_ABNORMAL_SYSTEM);
    } else if (strcmp(column, "net") == 0) {
        if (strcmp(value, "unconnect") == 0)
            led_events_queue_add(0, HOST_ABNORMAL_NET);
        else
            led_events_queue_resolve(0, HOST_ABNORMAL_NET);
    } else if (strcmp(column, "matching") == 0) {
        if (strcmp(value, "matched") == 0 || strcmp(value, "success") == 0)
            led_events_queue_resolve(0, HOST_PAIRING);
        else if (strcmp(value, "unmatch") == 0)
            unmatch_event();
    } else if (strcmp(column, "cannet") == 0) {
        fault_event(value, HOST_ABNORMAL_CAN);
    } else if (strcmp(column, "485net") == 0) {
        fault_event(value, HOST_ABNORMAL_485);
    } else if (strcmp(column, "backup") == 0) {
        outcome_event(value, HOST_BACKUP_SUCCESS, HOST_BACKUP_FAIL);
    } else if (strcmp(column, "restore") == 0) {
        outcome_event(value, HOST_RESTORE_SUCCESS, HOST_RESTORE_FAIL);
    } else if (strcmp(column, "reset") == 0) {
        if (strcmp(value, "done") == 0)
            led_events_queue_add(0, HOST_POWEROFF);
    }
}

} // namespace

// ---- the queues ----

static int queue_add(int set_index, led_host_state_t type)
{
    led_events_s *set = set_of(set_index);
    if (set == nullptr || !legal(type))
        return -1;
    // Any new state ends a failure indication.
    if (led_events_get(set_index, HOST_RESTORE_FAIL) >= 0 || led_events_get(set_index, HOST_BACKUP_FAIL) >= 0) {
        led_events_queue_rm(set_index, HOST_RESTORE_FAIL);
        led_events_queue_rm(set_index, HOST_BACKUP_FAIL);
    }
    const int prio = state_priority_map[type];
    if (prio == PRIOPRITY_SYSTEM) {
        std::lock_guard<std::mutex> lk(set->lock);
        led_even_queue_t &q = set->priority_queue[prio];
        queue_clear(q);
        q.queue[0] = {type, HANDLE_WAIT};
        q.event_counts = 1;
        return 0;
    }
    static const led_host_state_t kRestoreGroup[] = {HOST_RESTORING, HOST_RESTORE_SUCCESS, HOST_RESTORE_FAIL,
                                                     HOST_RESTORE_COMFIRM, HOST_RESTORE_EXIT};
    static const led_host_state_t kBackupGroup[] = {HOST_BACKUPING, HOST_BACKUP_SUCCESS, HOST_BACKUP_FAIL,
                                                    HOST_BACKUP_COMFIRM, HOST_BACKUP_EXIT};
    if (type == HOST_RESTORING || type == HOST_RESTORE_SUCCESS || type == HOST_RESTORE_FAIL) {
        for (led_host_state_t s : kRestoreGroup)
            if (led_events_get(set_index, s) >= 0)
                led_events_queue_rm(set_index, s);
    } else if (type == HOST_BACKUPING || type == HOST_BACKUP_SUCCESS || type == HOST_BACKUP_FAIL) {
        for (led_host_state_t s : kBackupGroup)
            if (led_events_get(set_index, s) >= 0)
                led_events_queue_rm(set_index, s);
    } else if (type == HOST_UNPAIR || type == HOST_PAIRING) {
        for (led_host_state_t s : {HOST_UNPAIR, HOST_PAIRING})
            if (led_events_get(set_index, s) >= 0)
                led_events_queue_rm(set_index, s);
    }

    std::lock_guard<std::mutex> lk(set->lock);
    led_even_queue_t &q = set->priority_queue[prio];
    const int i = find_locked(*set, type);
    if (i >= 0) {
        LED_LOG("repeat event %d type , at index %d\n", static_cast<int>(type), i);
        if (i >= 1) {
            remove_slot_locked(q, i);
            push_front_locked(q, {type, HANDLE_WAIT});
        }
        return 0;
    }
    push_front_locked(q, {type, HANDLE_WAIT});
    LED_LOG("new led event %d type , at index %d,led_index:%d,priority:%d\n", static_cast<int>(type), 0, set_index,
            prio);
    return 0;
}

static int queue_rm(int set_index, led_host_state_t type)
{
    led_events_s *set = set_of(set_index);
    if (set == nullptr || !legal(type))
        return -1;
    std::lock_guard<std::mutex> lk(set->lock);
    led_even_queue_t &q = set->priority_queue[state_priority_map[type]];
    const int i = find_locked(*set, type);
    if (i < 0) {
        LED_LOG("type %d isn't  exist\n", static_cast<int>(type));
        return 0;
    }
    remove_slot_locked(q, i);
    LED_LOG("remove success,type %d  counts %d\n", static_cast<int>(type), q.event_counts);
    return 0;
}

static int queue_resolve(int set_index, led_host_state_t type)
{
    led_events_s *set = set_of(set_index);
    if (set == nullptr || !legal(type))
        return -1;
    std::lock_guard<std::mutex> lk(set->lock);
    const int i = find_locked(*set, type);
    if (i < 0) {
        LED_LOG("event %d is unexist\n", static_cast<int>(type));
        return 0;
    }
    set->priority_queue[state_priority_map[type]].queue[i].status = HANDLE_DONE;
    LED_LOG("event %d is done\n", static_cast<int>(type));
    return 0;
}

// Every queue change wakes the LED thread: it shows the change at its next tick.
int led_events_queue_add(int set_index, led_host_state_t type)
{
    const int rc = queue_add(set_index, type);
    leds_kick();
    return rc;
}

int led_events_queue_rm(int set_index, led_host_state_t type)
{
    const int rc = queue_rm(set_index, type);
    leds_kick();
    return rc;
}

int led_events_queue_resolve(int set_index, led_host_state_t type)
{
    const int rc = queue_resolve(set_index, type);
    leds_kick();
    return rc;
}

int led_events_get(int set_index, led_host_state_t type)
{
    led_events_s *set = set_of(set_index);
    if (set == nullptr)
        return -1;
    if (static_cast<int>(type) < 0 || type >= HOST_MAX) {
        LED_LOG("type %d error\n", static_cast<int>(type));
        return -1;
    }
    std::lock_guard<std::mutex> lk(set->lock);
    return find_locked(*set, type);
}

// ---- calls for other parts ----

void host_led_starting_api(void) { led_events_queue_add(0, HOST_STARTING); }

void host_led_started_api(void)
{
    ZARN_LOGI("start-up is over");
    led_events_queue_resolve(0, HOST_STARTING);
    led_events_queue_add(0, HOST_NORMAL);
}

void host_led_reset_api(void) { led_events_queue_add(0, HOST_RESETING); }

void host_led_factory_enter_api(void) { led_events_queue_add(0, HOST_FACTORY_ENTER); }

void host_led_factory_exit_api(void)
{
    led_events_queue_resolve(0, HOST_FACTORY_ENTER);
    led_events_queue_resolve(0, HOST_FACTORY_MODE);
    led_events_queue_resolve(0, HOST_FACTORY_MODE);
}

void host_backup_fail_interrupt_api(void) { led_events_queue_resolve(0, HOST_BACKUP_FAIL); }

void host_restore_fail_interrupt_api(void) { led_events_queue_resolve(0, HOST_RESTORE_FAIL); }

void event_led_callback(led_event_t evt)
{
    {
        std::lock_guard<std::mutex> lk(led_handle_sem);
        leds_catch_up_locked();
        led_event_apply_locked(evt);
    }
    leds_kick();
}

void ble_led_blink(void) {}

// ---- pattern primitives ----

void led_open(int index)
{
    if (index < 0 || index >= LED_NUMBER_MAX)
        return;
    led_class_t &led = leds.led[index];
    if (led.control != LED_OPEN) {
        led.control = LED_OPEN;
        led.keeping = 0;
        led.period = 0;
    }
}

void led_close(int index)
{
    if (index < 0 || index >= LED_NUMBER_MAX)
        return;
    led_class_t &led = leds.led[index];
    if (led.control != LED_CLOSE) {
        led.control = LED_CLOSE;
        led.keeping = 0;
        led.period = 0;
    }
}

void led_set_blink(int index, int on_period, int off_period, int blink_times, led_blinkdone_cb_t cb)
{
    if (index < 0 || index >= LED_NUMBER_MAX) {
        LED_LOG("[zarn_leds]led_set_blink:have no this led!index is %d \n", index);
        return;
    }
    if (blink_times == 0 || blink_times < -1)
        return;
    led_class_t &led = leds.led[index];
    if (blink_times == -1) {
        led.control = LED_BLINK_LOOP;
    } else {
        led.control = LED_BLINK_TIMES;
        led.blink_times = blink_times;
    }
    led.state = LED_ON;
    led.period = led.on_period = on_period;
    led.off_period = off_period;
    led.keeping = 0;
    led.cb = cb;
    led_write(index, "1");
}

void leds_close_all(void)
{
    for (int i = 0; i < LED_NUMBER_MAX; ++i) {
        led_class_t &led = leds.led[i];
        led.control = LED_CLOSE;
        led.period = 0;
        led.keeping = 0;
        led.state = LED_OFF;
        led.cb = nullptr;
        if (led.fp >= 0)
            led_write(i, "0");
    }
}

void led_set_alternate(led_host_state_t state)
{
    g_alternate.state = state;
    g_alternate.index = LED_RED_SYS;
    led_set_blink(g_alternate.index, 5, 5, 1, led_alternate_change);
}

// ---- the tick ----

void led_events_queue_handler(void)
{
    for (led_events_s &set : led_events) {
        const led_host_state_t show = queue_step(set);
        if (show != HOST_EMPTY)
            led_events_handle_type(show);
    }
}

void leds_tick(void)
{
    led_events_queue_handler();
    std::lock_guard<std::mutex> lk(led_handle_sem);
    for (int i = 0; i < LED_NUMBER_MAX; ++i)
        led_step(i);
    ++g_ticks_counted;
}

// ---- start ----

void *leds_init(void *)
{
    {
        std::lock_guard<std::mutex> lk(led_handle_sem);
        for (int i = 0; i < LED_NUMBER_MAX; ++i) {
            led_class_t &led = leds.led[i];
            snprintf(led.path, sizeof led.path, "%.63s", leds_path[i]);
            if (led.fp >= 0)
                close(led.fp);
            led.fp = open(zarn_path(led.path).c_str(), O_RDWR | O_CLOEXEC);
            LED_LOG("led_fp = %d\n", led.fp);
            if (led.fp < 0)
                LED_LOG("leds driver file [%s] open failed\n", led.path);
        }
    }
    bool started = g_manual.load();
    if (!started && !g_thread_started.exchange(true)) {
        pthread_t tid;
        started = zarn_pthread_create_detach(&tid, nullptr, leds_handler, const_cast<char *>("zarn_leds"),
                                             "leds_handler") == 0;
    }
    if (started)
        host_led_starting_api();
    return nullptr;
}

void leds_match_status_sync(void)
{
    if (status_factory_mode() != 0 || product_get_match_status() != 0)
        return;
    // corvel's word came first: it queued the unpaired state, which has shown (and opened
    // pairing) or is about to.
    if (auto_enter_pairing_flag.load() == 0 || led_events_get(0, HOST_UNPAIR) >= 0 ||
        led_events_get(0, HOST_PAIRING) >= 0)
        return;
    ZARN_LOGI("host unpaired at start: unpaired state queued");
    led_events_queue_add(0, HOST_UNPAIR);
}

void server_leds(void)
{
    pthread_t tid;
    zarn_pthread_create_detach(&tid, nullptr, leds_init, const_cast<char *>("zarn_leds"), "leds_init");
    sub_host_status_thread();
    ZARN_LOGI("LED service started");
}

// ---- bus events ----

void event_mqtt_callback(char *topic, char *payload)
{
    if (topic == nullptr || payload == nullptr)
        return;
    const std::string key = product_get_copy(product_get_random_key);
    std::string column, value;
    const event_type_1_read_t got = event_type_1_read(payload, key.c_str(), &column, &value);
    if (got != EVENT_TYPE_1_OK) {
        LED_LOG("%s", got == EVENT_TYPE_1_NO_PLAINTEXT ? "plaintext is NULL\n" : "cols or dat is NULL\n");
        return;
    }
    if (strcmp(topic, "/key") == 0) {
        if (column == "key")
            key_event(value.c_str());
    } else if (strcmp(topic, "/host") == 0) {
        host_event(column.c_str(), value.c_str());
    } else {
        LED_LOG("topic unpaired!\n");
    }
}

// ---- test hooks ----

void zarn_leds_manual_set(bool manual) { g_manual = manual; }

uint64_t zarn_leds_quiet_ticks(void)
{
    bool settled = true;
    for (led_events_s &set : led_events)
        settled = queue_settled(set) && settled;
    std::lock_guard<std::mutex> lk(led_handle_sem);
    const uint64_t next = next_needed_tick_locked(settled);
    return next == zarn_step_grid::kNone ? next : next - 1 - g_ticks_counted;
}

void zarn_leds_skip_ticks(uint64_t n)
{
    std::lock_guard<std::mutex> lk(led_handle_sem);
    leds_count_ticks_locked(n);
}

uint64_t zarn_leds_next_tick_in(void)
{
    std::lock_guard<std::mutex> lk(led_handle_sem);
    if (!g_grid_running)
        return 1;
    if (g_next_needed == zarn_step_grid::kNone)
        return zarn_step_grid::kNone;
    const uint64_t now = std::max(g_ticks_counted, tick_grid().now_step());
    return g_next_needed > now ? g_next_needed - now : 1;
}

void zarn_leds_reset(void)
{
    {
        std::lock_guard<std::mutex> lk(led_handle_sem);
        for (led_class_t &led : leds.led) {
            if (led.fp >= 0)
                close(led.fp);
            led = {};
            led.fp = -1;
        }
        for (bool &r : g_reported_missing)
            r = false;
        g_alternate.index = LED_RED_SYS;
        g_alternate.state = HOST_EMPTY;
    }
    queues_init();
    auto_enter_pairing_flag = 1;
    leds_kick();
}
