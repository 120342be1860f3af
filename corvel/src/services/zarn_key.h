// Configuration key: reads the box's push key from its input event device, turns level changes
// into presses, clicks and hold times with a 10 ms machine, and announces each decision as a key
// event on "/key" (pairing, backup and restore to the SD card, factory reset). It also listens
// on "/host" for the factory-test switch.
#pragma once

#include <atomic>
#include <cstdint>

typedef enum {
    KEY_IDLE = 0,
    KEY_READY_PRESS = 1,
    KEY_PRESS = 2,
    KEY_READY_RELEASE = 3,
    KEY_RELEASE = 4,
} key_state_t;

typedef enum {
    KEY_LEVEL_LOW = 0,  // released
    KEY_LEVEL_HIGH = 1, // pressed (any non-zero value counts)
} key_eleLevel_t;

typedef struct key_class {
    char keyname[128];
    key_state_t state;
    int touch_continue_count; // clicks counted in the current series
    int state_keep_times;     // 10 ms ticks spent in the current phase
    char keyvalue_path[128];  // the input device (a box path)
    std::atomic<int> fp;       // the device's descriptor while the capture thread reads it, else -1
    char check_cmd[128];
    void (*key_handle_func)(struct key_class *key);
    std::atomic<int> eleLevel; // value of the key's last input event; written by the capture thread
    int code;                  // input key code of the key
} key_class_t;

// Service flags, also cleared by the LED service when a confirmation window runs out.
extern std::atomic<uint8_t> f_ready_backup;
extern std::atomic<uint8_t> f_ready_restore;
extern std::atomic<uint8_t> waiting_release;

// Starts the detached thread key_init and the "key_server" subscription of "/host".
void server_key(void);
// Starts the capture and monitor threads (thread body; argument ignored).
void *key_init(void *arg);
// The capture thread: reads 24-byte input events from the key's device; a key event of the
// key's code sets its level. Ends when the device cannot be opened or a read comes up short.
void *key_event_capture_task(void *arg);
// The monitor thread: a step of the press machine and its decisions every 10 ms, asleep while
// the key is at rest.
void *key_monitor(void *arg);
// One step of the press machine, then the key's decision handler (the monitor's 10 ms body).
void key_value_reflush(key_class_t *key);
void key_monitor_step(void);
// The decision handler of the configuration key.
void configuration_key_handler(key_class_t *key);
// 1 while the key is released, 0 while it is pressed.
int key_get_value(const key_class_t *key);
// The one key.
key_class_t *zarn_key_object(void);

// ---- key events ----

int enter_pair_net_state(void);
int enter_ready_backup_state(void);
int enter_backup_state(void);
int enter_ready_restore_state(void);
int enter_restore_state(void);
int even_enter_reset(void);
int even_reset_done(void);
void exit_ready_backup_state(void);
void exit_ready_restore_state(void);
// The host event publisher of the key: a one-entry cols/dat list addressed to the host itself.
int event_type1_publish(const char *topic, const char *cols, const char *dat);

// Publishes "/key" "reset", shows the reset LEDs, waits 5 s, then removes the mesh and device
// databases and the device status folder and clears the parameter files; 0.
int factory_reset(void);

// The handler of the "key_server" client ("/host").
void mqttevent_cb_handler(char *topic, char *payload);

// ---- test hooks ----

// Length of one second of the service's waits in milliseconds (1000 on the box).
void zarn_key_second_ms_set(unsigned ms);
// With manual on, key_init starts no monitor thread: a test steps the machine with
// key_monitor_step.
void zarn_key_manual_set(bool manual);
// True while the monitor thread sleeps through a rest (no key held, no series open).
bool zarn_key_monitor_asleep(void);
// The press machine's state after its last step.
key_state_t zarn_key_state_seen(void);
// Puts the press machine, the key's level and the service flags back to their start.
void zarn_key_reset(void);
