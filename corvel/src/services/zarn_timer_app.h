// User timers: each sub-device's schedules (a minute of the day on the days of a week mask, or
// once), kept in memory, fired every 20 s pass by sending the stored command through the normal
// device control, and made durable as the retained "TimerInfo" list the host publishes.
#pragma once

#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Day mask: bit n is weekday n (Sunday 0); 0 is a once-timer, 128 and above are illegal.
typedef enum {
    SINGLE = 0,
    SUNDAY = 1,
    MONDAY = 2,
    TUESDAY = 4,
    WEDNESDAY = 8,
    THURSDAY = 16,
    FRIDAY = 32,
    SATURDAY = 64,
    WORKDAY = 31,
    EVERYDAY = 127,
    PDAY_MAX = 128,
} timer_valid_pday_t;

typedef struct {
    int pday;
    int hour;
    int min;
} zarn_date_t;

// One timer. The next execution is broken down on the scheduling clock (UTC+8); only its day
// of month, hour and minute are compared when firing.
typedef struct timer_node {
    int timer_id = 0;
    zarn_date_t date_config{};
    struct tm date_active_next {};
    int enable = 0;
    std::string cmd; // the "action" object, printed unformatted
} timer_node_t;
using timer_node_ptr = std::unique_ptr<timer_node_t>;

// One switch group of a multi-switch device (central controller).
typedef struct timer_multi_node {
    std::string switch_name;
    int node_count = 0;
    int timers_max = 0;
    std::list<timer_node_ptr> node;
} timer_multi_node_t;

// One sub-device that ever had a timer; entries are never removed.
typedef struct dev_timer {
    char mac[17] = {0};
    int timer_count = 0;
    int timers_max = 0;
    char isMultiSwitchNode = 0;
    std::list<timer_node_ptr> node;
    std::list<timer_multi_node_t> multi_node;
} dev_timer_t;

// The one list. oper_lock guards every read and change of it; it is not recursive, and the
// functions below that take it say so.
typedef struct timer_app_list {
    int dev_timer_count = 0;
    std::list<dev_timer_t> dev_timer_list;
    std::mutex oper_lock;
} timer_app_list_t;

extern timer_app_list_t timer_app_list;

// Empties the list, installs the clock-calibration hook that recomputes every timer, and starts
// the timer thread "zarn_timer_app" (a pass every 20 s). Logs "%s thread is success!" or
// "%s thread is fail!".
void server_timer_app(void);
// Count 0, no device entry.
void timer_app_list_init(timer_app_list_t *list);
int timer_app_list_lock(timer_app_list_t *list);
int timer_app_list_unlock(timer_app_list_t *list);

// "timers_max" of the model's entry in the per-model settings, 5 when the entry has none; -1
// with a warning when no model is given, the settings are not loaded or the model has no entry.
int zarn_timer_max_quantity_get(const char *mid);

// A new timer, or null: no action ("action is NULL") or a day mask outside 0..127 ("pday is
// illegal").
timer_node_ptr timer_node_create(int tid, int pday, int hour, int min, int enable, const char *action);
// Adds the timer to the device under the list's lock and schedules it. 0; -1 invalid (missing
// list, node or id, limit not above 0, device kind mismatch, no switch name for a multi-switch
// device, an id that does not fit); -2 the id exists (in the device or its switch group); -3
// the limit is reached. The node is the list's on success and freed otherwise.
int timer_node_Add(timer_app_list_t *list, timer_node_ptr node, const char *mac, int isMultiSwitch, int timers_max);
// Replaces the command, day mask, time and enable of an existing timer under the list's lock
// (for a multi-switch device, in the group the new command names) and reschedules it when
// enabled. 0, or -1 (missing argument, no such timer or group, illegal day mask, no switch name).
int timer_node_Modify(timer_app_list_t *list, const char *mac, int tid, int pday, int hour, int min, int enable,
                      const char *action, int isMultiSwitch);
// Removes the device's timer with that id under the list's lock (for a multi-switch device the
// first one in any group, groups in creation order). 0, also when there is no such device or
// timer; -1 for a missing list or id.
int timer_app_delete(timer_app_list_t *list, const char *mac, int tid, int isMultiSwitch);
// Frees every timer (and switch group) of the device under the list's lock; the entry stays.
// Then posts the timer list (event 4115) when the list has a device entry. 0; -1 without id.
int zarn_timer_app_empty(const char *mac);
// Recomputes every timer's next execution under the list's lock. 0, or -1 when the list holds
// no device entry (or is missing: "list is NULL").
int timer_execute_time_refresh_all(timer_app_list_t *list);

// {"t":"Timedat","list":[...]} printed unformatted, taken under the list's lock; none ("list is
// empty") while the list has no device entry.
std::optional<std::string> timer_app_list_get_Timedat(timer_app_list_t *list);
// Posts the timer list (event 4115), built and posted under the list's lock, so that the lists
// of two threads leave in the order they were made (the last one retained is the newest).
// 0, or -1 when the list has no device entry or the post is refused.
int timer_app_list_post_Timedat(timer_app_list_t *list);
// Posts {"t":"UpdateTiming",...} of one timer as event 4114; nothing when the timer is not
// found. The caller holds the list's lock.
int timer_update_inform(timer_app_list_t *list, const char *mac, int isMulSwitch, const char *switchName, int tid);

// One pass of the timer thread under the list's lock: fires every enabled timer whose next
// execution is the current minute, moves it on, and posts the timer list after each. Tests
// drive the store with it and an injected clock.
void timer_node_refresh(timer_app_list_t *list);

// The group key a command names: the text of its "opt" array printed unformatted from the
// first "Sw" up to the next ',' (or ']'); "" when it names none (or one longer than 63
// characters).
std::string get_timer_node_switch_name(const char *cmd);

// env_select_timerList_handle, which fills the list from the timer list the socket event bus
// retains, is with the other queries of that bus in bus/zarn_uds_select.h.

// ---- the scheduling clock ----

// The timers read the host services' clock (zarn_app_clock.h: the system time plus 28800 s
// broken down as UTC); tests put their own in with zarn_app_clock_set_for_test.

// The list emptied, the clock restored (tests).
void timer_app_reset_for_test(void);
