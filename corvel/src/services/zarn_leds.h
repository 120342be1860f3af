// Status LEDs: the four LEDs of the box driven through their brightness files. Other parts of
// the system queue host LED states, each with a fixed priority; one LED thread shows the state
// of highest priority, stacks the others and brings a preempted state back when the one above
// it ends, running each state's pattern on a 10 ms tick (and sleeping through the ticks that
// change nothing).
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

typedef enum {
    LED_RED = 0,
    LED_YELLOW = 1,
    LED_RED_SYS = 2,
    LED_YELLOW_SYS = 3,
    LED_NUMBER_MAX = 4,
} led_index;

typedef enum {
    LED_OFF = 0,
    LED_ON = 1,
} led_state_t;

typedef enum {
    LED_CLOSE = 0,
    LED_OPEN = 1,
    LED_BLINK_SINGLE = 2, // no behaviour
    LED_BLINK_LOOP = 3,   // endless
    LED_BLINK_TIMES = 4,  // counted
} led_ctrl_t;

typedef void (*led_blinkdone_cb_t)(void *ctx);

typedef struct led_class {
    led_state_t state;  // what was last written
    led_ctrl_t control;
    int period;         // length of the current phase in ticks
    int on_period;
    int off_period;
    int keeping;        // ticks since the current phase or setting began
    int blink_times;    // blinks left (LED_BLINK_TIMES)
    led_blinkdone_cb_t cb;
    int fp;             // descriptor of the brightness file, -1 when opening failed
    char path[64];      // the brightness file (a box path)
} led_class_t;

typedef struct {
    led_class_t led[LED_NUMBER_MAX];
} leds_class_t;

// Host LED states; their priorities are in state_priority_map (a smaller number is a higher
// priority).
typedef enum {
    HOST_POWEROFF = 0,
    HOST_SYS_START = 1,
    HOST_STARTING = 2,
    HOST_STARTED = 3,
    HOST_RESETING = 4,
    HOST_PAIRING = 5,
    HOST_RESTORE_COMFIRM = 6,
    HOST_BACKUP_COMFIRM = 7,
    HOST_RESTORING = 8,
    HOST_BACKUPING = 9,
    HOST_UNPAIR = 10,
    HOST_RESTORE_SUCCESS = 11,
    HOST_BACKUP_SUCCESS = 12,
    HOST_RESTORE_FAIL = 13,
    HOST_BACKUP_FAIL = 14,
    HOST_ABNORMAL_SYSTEM = 15,
    HOST_ABNORMAL_NET = 16,
    HOST_ABNORMAL_CAN = 17,
    HOST_ABNORMAL_485 = 18,
    HOST_NORMAL = 19,
    HOST_FACTORY_ENTER = 20,
    HOST_FACTORY_MODE = 21,
    HOST_RESTORE_EXIT = 22,
    HOST_BACKUP_EXIT = 23,
    HOST_MAX = 24,   // the first illegal state
    HOST_EMPTY = 25, // a free queue slot
} led_host_state_t;

typedef enum {
    PRIOPRITY_SYSTEM = 0,
    PRIOPRITY_RESET = 1,
    PRIOPRITY_PAIRING = 2,
    PRIOPRITY_ABNORMAL = 3,
    PRIOPRITY_UNPAIR = 4,
    PRIOPRITY__NORMAL = 5,
    PRIOPRITY_MAX = 6,
} led_state_priority_t;

extern const led_state_priority_t state_priority_map[HOST_MAX];

typedef enum {
    HABDLE_IDLE = 0,
    HANDLE_WAIT = 1,  // queued
    HANDLE_NOW = 2,   // shown
    HANDLE_BLOCK = 3, // preempted
    HANDLE_DONE = 4,  // finished
} handle_t;

typedef struct {
    led_host_state_t type;
    handle_t status;
} status_event_item_t;

// An ordered stack: slot 0 is the newest.
#define LED_EVENT_QUEUE_SIZE 24
typedef struct {
    int event_counts;
    status_event_item_t queue[LED_EVENT_QUEUE_SIZE];
} led_even_queue_t;

// LED events, the argument of event_led_callback.
typedef enum {
    EVENT_LED_RS485_RX = 0,
    EVENT_LED_RS485_TX = 1,
    EVENT_LED_CAN_RX = 2,
    EVENT_LED_CAN_TX = 3,
    EVENT_LED_CAN_EX_RX = 4,
    EVENT_LED_CAN_EX_TX = 5,
    EVENT_LED_BLE = 6,
    EVENT_LED_HOST_NORMAL = 7,
    EVENT_LED_ETHERNET_UNCON = 8,
    EVENT_LED_CAN_FAULT = 9,
    EVENT_LED_485_FAULT = 10,
    EVENT_LED_HOST_FAULT = 11,
    EVENT_LED_HOST_MATCHING = 12,
    EVENT_LED_HOST_RESET = 13,
    EVENT_LED_HOST_RESET_DONE = 14,
    EVENT_LED_HOST_MATCHING_SUCCESS = 15,
    EVENT_LED_HOST_MATCHING_FAIL = 16,
    EVENT_LED_HOST_MATCHING_UNMATCH = 17,
    EVENT_LED_HOST_MATCHING_MATCHED = 18,
    EVENT_LED_HOST_BACKUP_ENTER = 19,
    EVENT_LED_HOST_BACKUP_EXIT = 20,
    EVENT_LED_HOST_BACKUP_SUCCESS = 21,
    EVENT_LED_HOST_BACKUP_FAIL = 22,
    EVENT_LED_HOST_RESTORE_ENTER = 23,
    EVENT_LED_HOST_RESTORE_EXIT = 24,
    EVENT_LED_HOST_RESTORE_SUCCESS = 25,
    EVENT_LED_HOST_RESTORE_FAIL = 26,
    EVENT_LED_HOST_STARTING = 27,
    EVENT_LED_HOST_STARTED = 28,
    EVENT_LED_HOST_RESTORE_COMFIRM = 29,
    EVENT_LED_HOST_BACKUP_COMFIRM = 30,
    EVENT_BACKUP_LED_ON = 31,
    EVENT_BACKUP_LED_DOWN = 32,
    EVENT_RESET_LED_ON = 33,
    EVENT_RESET_LED_DOWN = 34,
    EVENT_LED_FACTORY_ENTER = 35,
    EVENT_LED_FACTORY_MODE = 36,
    EVENT_LED_MAX = 37,
} led_event_t;

// The brightness files (box paths), by LED index.
extern const char leds_path[LED_NUMBER_MAX][64];

// ---- start ----

// Starts the detached thread leds_init, then the "leds_server" subscription of "/key" and
// "/host" on its own thread.
void server_leds(void);
// Opens the brightness files, starts the LED thread and queues HOST_STARTING (thread body;
// argument ignored).
void *leds_init(void *arg);

// ---- the queues (first argument the set, always 0) ----

// 0, or -1 with "type %d is illegal" for a state of HOST_MAX or more.
int led_events_queue_add(int set, led_host_state_t type);
int led_events_queue_rm(int set, led_host_state_t type);
int led_events_queue_resolve(int set, led_host_state_t type);
// The slot of the state in its priority's queue, or -1.
int led_events_get(int set, led_host_state_t type);

// ---- calls for other parts ----

void host_led_starting_api(void);
void host_led_started_api(void);
void host_led_reset_api(void);
void host_led_factory_enter_api(void);
void host_led_factory_exit_api(void);
void host_backup_fail_interrupt_api(void);
void host_restore_fail_interrupt_api(void);
// Shows an LED event at once, bypassing the queues.
void event_led_callback(led_event_t evt);
// The mesh-activity hook of the radio's frame senders and receivers: no light of its own.
void ble_led_blink(void);

// ---- pattern primitives (callers hold the LED table lock: the tick and the patterns) ----

void led_open(int index);
void led_close(int index);
void led_set_blink(int index, int on_period, int off_period, int blink_times, led_blinkdone_cb_t cb);
void leds_close_all(void);
void led_set_alternate(led_host_state_t state);

// The handler of the "leds_server" client ("/key" and "/host").
void event_mqtt_callback(char *topic, char *payload);
// Run once the "leds_server" subscription stands: reads the host's pairing state itself, so an
// unpaired host (not in factory mode) shows its unpaired state, and the first since start opens
// pairing, also when corvel's one word of it at start went out before the subscription was made.
// Does nothing when that word was heard already.
void leds_match_status_sync(void);

// ---- the tick ----

// One step of both queue sets.
void led_events_queue_handler(void);
// One 10 ms tick without its sleep: a queue step, then one step of every LED.
void leds_tick(void);

// ---- test hooks ----

// With manual on, leds_init starts no LED thread: a test steps the LEDs with leds_tick.
void zarn_leds_manual_set(bool manual);
// Without the LED thread: how many of the coming ticks would change nothing but the LEDs' tick
// counts (UINT64_MAX: all of them until a change from outside), and those ticks counted at once,
// as the thread sleeps through them.
uint64_t zarn_leds_quiet_ticks(void);
void zarn_leds_skip_ticks(uint64_t n);
// While the LED thread runs: in how many ticks it next steps (UINT64_MAX: not before a change
// from outside); 1 without the thread.
uint64_t zarn_leds_next_tick_in(void);
// Closes the files, empties the queues and puts every LED and flag back to its start.
void zarn_leds_reset(void);
