// How it works. The store is one list of device entries (creation order), each holding its
// timers, or for a multi-switch device its switch groups and their timers (insertion order).
// One non-recursive lock guards all of it; the public operations take it, and the helpers in
// the anonymous namespace (lookups, scheduling, the Timedat builder, the firing of one timer)
// never do, so an operation and the 20 s pass can use them under the lock they already hold.
//
// The scheduling clock is the host services' clock (zarn_app_clock.h): the system time plus
// 28800 s broken down as UTC, whatever the machine's time zone, as the box's other UTC+8 figures
// are. A timer fires in a pass whose
// minute (day of month, hour, minute) equals its next execution; it is then moved to another
// day or, once-timers, disabled, so the two or three passes of a minute fire it once.
//
// Firing sends through the device control of the host core while the lock is held; what it
// posts to the event loop (the timer list, the "UpdateTiming" broadcast) is copied there and
// published on the loop's thread.
#include "zarn_timer_app.h"

#include "zarn_app_clock.h"

#include "core/device_handle.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_registry.h"
#include "core/zarn_subdev_ctrl.h"

#include "zarn_credentials.h"
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_process.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <thread>

// The one store used by the service thread, the calibration hook and zarn_timer_app_empty; every
// other public operation takes the list to use as a parameter.
timer_app_list_t timer_app_list;

namespace {

// Seconds in a day. Next executions are moved by whole days on the shifted seconds before they are
// broken down again.
constexpr time_t kDay = 86400;
constexpr int kDefaultTimersMax = 5;
// With a 20 s period, each minute holds two or three passes, so a due timer is seen at least once
// in its minute.
constexpr auto kPassPeriod = std::chrono::seconds(20);
// Longest switch name get_timer_node_switch_name accepts; a longer one is refused rather than cut.
constexpr size_t kSwitchNameMax = 63;

// Now on the scheduling clock, as seconds and broken down.
struct sched_now {
    // Shifted seconds: the system time plus ZARN_APP_ZONE_OFFSET. gmtime_r of this value plus
    // whole days gives dates on the same clock as tm.
    time_t t;
    struct tm tm;
};

// Reads the clock once, so the seconds and the broken-down time describe the same instant.
sched_now sched_clock(void)
{
    const time_t now = zarn_app_now();
    return sched_now{now + ZARN_APP_ZONE_OFFSET, zarn_app_local(now)};
}

bool pday_ok(int pday) { return pday >= SINGLE && pday < PDAY_MAX; }

// Bit n of a weekly mask stands for tm_wday n, with 0 being Sunday in struct tm.
bool weekday_in(int pday, int wday) { return (pday & (1 << wday)) != 0; }

// Only the first format prints the timer id; the firing path passes false, so its log line carries
// no id.
void log_next(bool with_tid, int tid, const struct tm &tm)
{
    if (with_tid)
        ZARN_LOGI("tid [%d] will execute at %4d-%2d-%2d %2d:%2d:%2d,Weenk %d", tid, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday);
    else
        ZARN_LOGI("will execute at %4d-%2d-%2d %2d:%2d:%2d,Weenk %d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday);
}

// Next execution from now: today when the time of day has not passed (an equal minute has
// not), else the next day of the mask; a once-timer today or tomorrow.
int timer_execute_time_set(timer_node_t &node)
{
    const zarn_date_t &d = node.date_config;
    if (!pday_ok(d.pday)) {
        ZARN_LOGW("pday is illegal,%d", d.pday);
        return -1;
    }
    const sched_now now = sched_clock();
    // Passed is decided by hour and minute only. A timer set for the current minute still counts
    // as today, so a pass later in this minute fires it.
    const bool passed = now.tm.tm_hour > d.hour || (now.tm.tm_hour == d.hour && now.tm.tm_min > d.min);
    time_t next = now.t;
    if (d.pday == SINGLE) {
        if (passed)
            next += kDay;
    } else {
        int days = 7;
        for (int i = passed ? 1 : 0; i < 7; ++i) {
            if (weekday_in(d.pday, (now.tm.tm_wday + i) % 7)) {
                days = i;
                break;
            }
        }
        next += days * kDay;
    }
    // The seconds and weekday come from now shifted by whole days. Only hour and minute are then
    // replaced with the configured ones; due() never compares seconds.
    gmtime_r(&next, &node.date_active_next);
    node.date_active_next.tm_hour = d.hour;
    node.date_active_next.tm_min = d.min;
    log_next(true, node.timer_id, node.date_active_next);
    return 0;
}

// ---- lookups (the caller holds the lock) ----

dev_timer_t *timer_dev_timer_get(timer_app_list_t *list, const char *mac)
{
    // Linear search by strcmp, so mac must be NUL-terminated. The first matching entry wins.
    for (dev_timer_t &dev : list->dev_timer_list)
        if (strcmp(dev.mac, mac) == 0)
            return &dev;
    return nullptr;
}

// Returns the first timer with that id, or nullptr. The node stays owned by its list.
timer_node_t *node_in(std::list<timer_node_ptr> &nodes, int tid)
{
    for (timer_node_ptr &n : nodes)
        if (n->timer_id == tid)
            return n.get();
    return nullptr;
}

timer_node_t *timer_dev_timer_node_get(timer_app_list_t *list, const char *mac, int tid)
{
    dev_timer_t *dev = timer_dev_timer_get(list, mac);
    return dev != nullptr ? node_in(dev->node, tid) : nullptr;
}

// Logs and returns nullptr for a single-switch device, and returns nullptr when no group has that
// exact name.
timer_multi_node_t *timer_dev_timer_multiNode_get(dev_timer_t *dev, const std::string &switch_name)
{
    if (dev->isMultiSwitchNode == 0) {
        ZARN_LOGW("%s isn't multi switch device", dev->mac);
        return nullptr;
    }
    for (timer_multi_node_t &group : dev->multi_node)
        if (group.switch_name == switch_name)
            return &group;
    return nullptr;
}

timer_node_t *timer_dev_timer_multiNode_node_get(dev_timer_t *dev, const std::string &switch_name, int tid)
{
    timer_multi_node_t *group = timer_dev_timer_multiNode_get(dev, switch_name);
    return group != nullptr ? node_in(group->node, tid) : nullptr;
}

// ---- output (the caller holds the lock) ----

cJSON *timer_json(const char *mac, const timer_node_t &node)
{
    // The stored command text is parsed back, so "action" is a JSON object. Text that does not
    // parse gives a JSON null instead of a string.
    cJSON *item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "mac", mac);
    cJSON_AddNumberToObject(item, "timeid", node.timer_id);
    cJSON *action = cJSON_Parse(node.cmd.c_str());
    cJSON_AddItemToObject(item, "action", action != nullptr ? action : cJSON_CreateNull());
    cJSON_AddNumberToObject(item, "mday", node.date_config.pday);
    cJSON_AddNumberToObject(item, "hour", node.date_config.hour);
    cJSON_AddNumberToObject(item, "min", node.date_config.min);
    cJSON_AddNumberToObject(item, "enable", node.enable);
    return item;
}

// nullopt when there are no device entries. Entries whose timers were all removed still count, and
// then yield a Timedat with an empty "list". For each device, its plain timers come first, then
// each switch group in insertion order.
std::optional<std::string> timedat_locked(timer_app_list_t *list)
{
    if (list->dev_timer_count == 0 || list->dev_timer_list.empty()) {
        ZARN_LOGW("list is empty");
        return std::nullopt;
    }
    zarn_json_ptr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "t", "Timedat");
    cJSON *items = cJSON_AddArrayToObject(root.get(), "list");
    for (const dev_timer_t &dev : list->dev_timer_list) {
        for (const timer_node_ptr &n : dev.node)
            cJSON_AddItemToArray(items, timer_json(dev.mac, *n));
        for (const timer_multi_node_t &group : dev.multi_node)
            for (const timer_node_ptr &n : group.node)
                cJSON_AddItemToArray(items, timer_json(dev.mac, *n));
    }
    return zarn_json_print(root.get());
}

// -1 when there is nothing to post; otherwise the event loop's result for queuing the text.
int post_timedat_locked(timer_app_list_t *list)
{
    std::optional<std::string> text = timedat_locked(list);
    return text ? zarn_event_post_text(EVENT_TIMER_INFO, text->c_str()) : -1;
}

// Announces a single timer; the firing path sends it only when a once-timer has been disabled.
int post_update_timing(const char *mac, const timer_node_t &node)
{
    zarn_json_ptr msg(cJSON_CreateObject());
    cJSON_AddStringToObject(msg.get(), "t", "UpdateTiming");
    cJSON_AddStringToObject(msg.get(), "mac", mac);
    cJSON_AddNumberToObject(msg.get(), "timeid", node.timer_id);
    cJSON_AddNumberToObject(msg.get(), "mday", node.date_config.pday);
    cJSON_AddNumberToObject(msg.get(), "hour", node.date_config.hour);
    cJSON_AddNumberToObject(msg.get(), "min", node.date_config.min);
    cJSON_AddNumberToObject(msg.get(), "enable", node.enable);
    cJSON *action = cJSON_Parse(node.cmd.c_str());
    cJSON_AddItemToObject(msg.get(), "action", action != nullptr ? action : cJSON_CreateNull());
    return zarn_event_post_text(EVENT_TIMER_BROADCAST, zarn_json_print(msg.get()).c_str());
}

// ---- firing (the caller holds the lock) ----

// Moves a fired timer on: a once-timer is disabled and announced, a weekly one goes to the
// next day of its mask (the hour and minute are the firing minute's).
int timer_executed_time_update(timer_app_list_t *list, dev_timer_t &dev, const std::string &switch_name,
                               timer_node_t &node)
{
    if (!pday_ok(node.date_config.pday))
        return -1;
    if (node.date_config.pday == SINGLE) {
        node.enable = 0;
        // Called with the lock already held; timer_update_inform does not take it.
        timer_update_inform(list, dev.mac, dev.isMultiSwitchNode, switch_name.c_str(), node.timer_id);
        return 0;
    }
    const sched_now now = sched_clock();
    int days = 7;
    for (int i = 1; i < 7; ++i) {
        if (weekday_in(node.date_config.pday, (now.tm.tm_wday + i) % 7)) {
            days = i;
            break;
        }
    }
    // The hour and minute are now's, and they equal the configured ones because the timer was due
    // in this minute.
    const time_t next = now.t + days * kDay;
    gmtime_r(&next, &node.date_active_next);
    log_next(false, node.timer_id, node.date_active_next);
    return 0;
}

// Sends the timer's command to its device as the app would: {"t":"cmd","opt","p","mac","sub",
// "mid"}, a 14-character mesh id cut to its 12-character mesh address.
void timer_node_operate(const char *mac, const timer_node_t &node)
{
    zarn_subdev_ref dev = product_get_subdev_form_host(mac);
    if (!dev) {
        ZARN_LOGW("[%s]haven't this device in devilist", mac);
        return;
    }
    zarn_json_ptr cmd(cJSON_Parse(node.cmd.c_str()));
    if (!cmd) {
        ZARN_LOGW("json_cmd is NULL,cmd:%s", node.cmd.c_str());
        return;
    }
    const zarn_subdev_fields_t f = product_subdev_fields(dev);
    std::string id = mac;
    // Only FASTCON devices with a 14-character id are cut, keeping the first 12 characters. Both
    // "mac" and "sub" carry the same resulting id.
    if (f.dev_type == DEV_TYPE_FASTCON && id.size() == 14)
        id.resize(12);
    zarn_json_ptr out(cJSON_CreateObject());
    cJSON_AddStringToObject(out.get(), "t", "cmd");
    if (const cJSON *opt = cJSON_GetObjectItem(cmd.get(), "opt"))
        cJSON_AddItemToObject(out.get(), "opt", cJSON_Duplicate(opt, true));
    if (const cJSON *p = cJSON_GetObjectItem(cmd.get(), "p"))
        cJSON_AddItemToObject(out.get(), "p", cJSON_Duplicate(p, true));
    cJSON_AddStringToObject(out.get(), "mac", id.c_str());
    cJSON_AddStringToObject(out.get(), "sub", id.c_str());
    cJSON_AddStringToObject(out.get(), "mid", f.mid.c_str());
    const std::string text = zarn_json_print(out.get());
    ZARN_LOGI("************timer running*******************");
    ZARN_LOGI("operate command:%s", text.c_str());
    ZARN_LOGI("************timer run done*******************");
    // Runs with the store lock held, so the control handler must not call back into the public
    // timer operations.
    product_subdev_ctrl_handle(dev, text.c_str(), text.size());
}

// Month and year are not compared: a next execution matches any date with the same day of month,
// hour and minute.
bool due(const timer_node_t &node, const struct tm &now)
{
    return node.enable != 0 && node.date_active_next.tm_mday == now.tm_mday &&
           node.date_active_next.tm_hour == now.tm_hour && node.date_active_next.tm_min == now.tm_min;
}

// The order matters. The command is sent first, then the timer is moved on (disabled, or at least
// one day later, so its day of month changes and later passes in the same minute miss it), and
// only then is the whole list posted so it shows the new state.
void fire_if_due(timer_app_list_t *list, dev_timer_t &dev, const std::string &switch_name, timer_node_t &node,
                 const struct tm &now)
{
    if (!due(node, now))
        return;
    timer_node_operate(dev.mac, node);
    timer_executed_time_update(list, dev, switch_name, node);
    post_timedat_locked(list);
}

// The sleep happens outside the lock; each pass takes the lock only inside timer_node_refresh.
void *timer_app_server_thread(void *)
{
    for (;;) {
        timer_node_refresh(&timer_app_list);
        std::this_thread::sleep_for(kPassPeriod);
    }
    return nullptr;
}

// Runs when the box's clock is calibrated and recomputes every next execution under the lock, so
// it must not be called while the lock is held.
void refresh_all_on_calibration(void) { timer_execute_time_refresh_all(&timer_app_list); }

// Removes the first timer with that id from nodes; true when one was there.
bool remove_node(std::list<timer_node_ptr> &nodes, int tid)
{
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        if ((*it)->timer_id == tid) {
            nodes.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace

// ---- service and lock ----

void server_timer_app(void)
{
    timer_app_list_init(&timer_app_list);
    product_set_calibration_hook(refresh_all_on_calibration);
    pthread_t tid;
    if (zarn_pthread_create_detach(&tid, nullptr, timer_app_server_thread, nullptr, "zarn_timer_app") != 0)
        ZARN_LOGW("%s thread is fail!", "zarn_timer_app");
    else
        ZARN_LOGI("%s thread is success!", "zarn_timer_app");
}

void timer_app_list_init(timer_app_list_t *list)
{
    if (list == nullptr)
        return;
    std::lock_guard<std::mutex> lk(list->oper_lock);
    list->dev_timer_count = 0;
    list->dev_timer_list.clear();
}

// For callers outside this file. The mutex is not recursive, so a caller holding it must not call
// any public operation that locks, such as add, modify, delete, empty or the Timedat output.
int timer_app_list_lock(timer_app_list_t *list)
{
    if (list == nullptr) {
        ZARN_LOGW("list is NULL");
        return -1;
    }
    list->oper_lock.lock();
    return 0;
}

int timer_app_list_unlock(timer_app_list_t *list)
{
    if (list == nullptr) {
        ZARN_LOGW("list is NULL");
        return -1;
    }
    list->oper_lock.unlock();
    return 0;
}

// ---- limits ----

int zarn_timer_max_quantity_get(const char *mid)
{
    if (mid == nullptr) {
        ZARN_LOGW("mid is NULL");
        return -1;
    }
    std::shared_ptr<const cJSON> tree = get_mid_config_json();
    if (!tree) {
        ZARN_LOGW("mid config json is NULL");
        return -1;
    }
    const cJSON *entry = cJSON_GetObjectItemCaseSensitive(tree.get(), mid);
    if (entry == nullptr) {
        ZARN_LOGW("mid config json haven't mid[%s] key-value", mid);
        return -1;
    }
    // A limit an int cannot hold counts as none given.
    int max = kDefaultTimersMax;
    zarn_json_int_as(cJSON_GetObjectItem(entry, "timers_max"), &max);
    return max;
}

// ---- building and changing timers ----

timer_node_ptr timer_node_create(int tid, int pday, int hour, int min, int enable, const char *action)
{
    if (action == nullptr) {
        ZARN_LOGW("action is NULL");
        return nullptr;
    }
    if (!pday_ok(pday)) {
        ZARN_LOGW("pday is illegal");
        return nullptr;
    }
    auto node = std::make_unique<timer_node_t>();
    node->timer_id = tid;
    node->date_config = {pday, hour, min};
    node->enable = enable;
    node->cmd = action;
    return node;
}

// The name is the printed opt array's text from its first "Sw" up to, but not including, the next
// comma, or the next ']' when no comma follows. Add and modify use the same cut, so a command is
// matched to the same group both times.
std::string get_timer_node_switch_name(const char *cmd)
{
    zarn_json_ptr root(cmd != nullptr ? cJSON_Parse(cmd) : nullptr);
    if (!root) {
        ZARN_LOGW("node->cmd isn't JSON");
        return {};
    }
    const cJSON *opt = cJSON_GetObjectItem(root.get(), "opt");
    if (opt == nullptr) {
        ZARN_LOGW("node->cmd haven't opt");
        return {};
    }
    if (!cJSON_IsArray(opt)) {
        ZARN_LOGW("opt type isn't ARRAY JSON");
        return {};
    }
    const std::string printed = zarn_json_print(opt);
    const size_t start = printed.find("Sw");
    if (start == std::string::npos) {
        ZARN_LOGW("Not include 'Sw'");
        return {};
    }
    size_t end = printed.find(',', start);
    if (end == std::string::npos)
        end = printed.find(']', start);
    std::string name = printed.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Two long names cut to the same prefix would share a group: refused, never cut.
    if (name.size() > kSwitchNameMax) {
        ZARN_LOGW("switch name is too long (%zu > %zu)", name.size(), kSwitchNameMax);
        return {};
    }
    return name;
}

// Returns 0, or -1 for bad arguments, a mac longer than the field, a missing switch name or a kind
// differing from the stored device; -2 for a duplicate id; -3 when full. The node is passed in by
// value, so on any failure it is destroyed here.
int timer_node_Add(timer_app_list_t *list, timer_node_ptr node, const char *mac, int isMultiSwitch, int timers_max)
{
    if (list == nullptr || !node || mac == nullptr || timers_max <= 0) {
        ZARN_LOGW("list or node or mac is NULL,timers_max <= 0");
        return -1;
    }
    // The bounded copy makes id fit the field exactly, which lets the whole buffer be copied with
    // memcpy below.
    char id[sizeof(dev_timer_t::mac)];
    if (zarn_copy_bounded(id, mac, "mac") != 0)
        return -1;
    const bool multi = isMultiSwitch != 0;
    std::lock_guard<std::mutex> lk(list->oper_lock);
    std::string switch_name;
    if (multi) {
        switch_name = get_timer_node_switch_name(node->cmd.c_str());
        if (switch_name.empty()) {
            ZARN_LOGW("the node haven't legal switch name");
            return -1;
        }
    }
    // Taken before the node is moved into a list, so the next execution can still be set
    // afterwards.
    timer_node_t *added = node.get();
    dev_timer_t *dev = timer_dev_timer_get(list, id);
    if (dev == nullptr) {
        // A new device takes its first timer without any limit check. The timers_max given here is
        // kept for all later adds to this device.
        dev_timer_t &fresh = list->dev_timer_list.emplace_back();
        memcpy(fresh.mac, id, sizeof fresh.mac);
        fresh.timers_max = timers_max;
        fresh.isMultiSwitchNode = multi ? 1 : 0;
        list->dev_timer_count++;
        if (multi) {
            timer_multi_node_t &group = fresh.multi_node.emplace_back();
            group.switch_name = switch_name;
            group.timers_max = timers_max;
            group.node_count = 1;
            group.node.push_back(std::move(node));
        } else {
            fresh.node.push_back(std::move(node));
        }
        fresh.timer_count++;
    } else {
        if (dev->isMultiSwitchNode != (multi ? 1 : 0)) {
            ZARN_LOGW("dev_timer->isMultiSwitchNode is %d,but the parameter is %d", dev->isMultiSwitchNode,
                      isMultiSwitch);
            return -1;
        }
        if (multi) {
            // Multi-switch limits apply per group, using group->timers_max, while timer_count
            // still counts every timer of the device. A newly made group takes its first timer
            // without the duplicate or limit check.
            timer_multi_node_t *group = timer_dev_timer_multiNode_get(dev, switch_name);
            if (group == nullptr) {
                group = &dev->multi_node.emplace_back();
                group->switch_name = switch_name;
                group->timers_max = timers_max;
            } else if (node_in(group->node, node->timer_id) != nullptr) {
                ZARN_LOGW("the %s dev %d timer is exist", id, node->timer_id);
                return -2;
            } else if (group->node_count >= group->timers_max) {
                ZARN_LOGW("the %s dev %s timer count is %d", id, switch_name.c_str(), group->node_count);
                return -3;
            }
            group->node.push_back(std::move(node));
            group->node_count++;
        } else {
            if (node_in(dev->node, node->timer_id) != nullptr) {
                ZARN_LOGW("the %s dev %d timer is exist", id, node->timer_id);
                return -2;
            }
            if (dev->timer_count >= dev->timers_max) {
                ZARN_LOGW("the %s dev timer count is %d", id, dev->timer_count);
                return -3;
            }
            dev->node.push_back(std::move(node));
        }
        dev->timer_count++;
    }
    // Computed even for a disabled timer; a disabled timer is simply never due.
    timer_execute_time_set(*added);
    return 0;
}

// The device is found by the mac as given, without the bounded copy. For a multi-switch device,
// the group is chosen by the switch name in the new action, so an action naming a different switch
// finds nothing and returns -1.
int timer_node_Modify(timer_app_list_t *list, const char *mac, int tid, int pday, int hour, int min, int enable,
                      const char *action, int isMultiSwitch)
{
    if (list == nullptr || mac == nullptr || action == nullptr) {
        ZARN_LOGW("list or mac or action is NULL");
        return -1;
    }
    if (!pday_ok(pday)) {
        ZARN_LOGW("pday is illegal,%d", pday);
        return -1;
    }
    std::lock_guard<std::mutex> lk(list->oper_lock);
    timer_node_t *node = nullptr;
    if (isMultiSwitch != 0) {
        const std::string switch_name = get_timer_node_switch_name(action);
        dev_timer_t *dev = timer_dev_timer_get(list, mac);
        if (!switch_name.empty() && dev != nullptr)
            node = timer_dev_timer_multiNode_node_get(dev, switch_name, tid);
    } else {
        node = timer_dev_timer_node_get(list, mac, tid);
    }
    if (node == nullptr) {
        ZARN_LOGW("haven't this timer node,mac is %s,timer id is %d", mac, tid);
        return -1;
    }
    node->cmd = action;
    node->date_config = {pday, hour, min};
    node->enable = enable;
    // A disabled timer keeps its old next execution; due() ignores it while enable is 0.
    if (enable != 0)
        timer_execute_time_set(*node);
    return 0;
}

// Only the first timer with that id is removed. A missing device or id still returns 0. The device
// entry and dev_timer_count stay even when its last timer goes.
int timer_app_delete(timer_app_list_t *list, const char *mac, int tid, int isMultiSwitch)
{
    (void)isMultiSwitch; // the device entry knows its kind
    if (list == nullptr || mac == nullptr) {
        ZARN_LOGW("list or mac is NULL");
        return -1;
    }
    std::lock_guard<std::mutex> lk(list->oper_lock);
    dev_timer_t *dev = timer_dev_timer_get(list, mac);
    if (dev == nullptr) {
        ZARN_LOGW("this mac haven't any timer!");
        return 0;
    }
    bool removed = remove_node(dev->node, tid);
    for (auto it = dev->multi_node.begin(); !removed && it != dev->multi_node.end(); ++it) {
        if (remove_node(it->node, tid)) {
            removed = true;
            it->node_count--;
        }
    }
    if (!removed) {
        ZARN_LOGW("this mac haven't this id timer!");
        return 0;
    }
    dev->timer_count--;
    return 0;
}

// Keeps the device entry, so the Timedat posted afterwards may hold an empty list. Returns 0 even
// when the mac has no entry.
int zarn_timer_app_empty(const char *mac)
{
    if (mac == nullptr) {
        ZARN_LOGW("mac is NULL");
        return -1;
    }
    timer_app_list_t *list = &timer_app_list;
    std::lock_guard<std::mutex> lk(list->oper_lock);
    if (dev_timer_t *dev = timer_dev_timer_get(list, mac)) {
        dev->node.clear();
        dev->multi_node.clear();
        dev->timer_count = 0;
    }
    if (list->dev_timer_count != 0)
        post_timedat_locked(list);
    ZARN_LOGI("%s devices times clear successfully", mac);
    return 0;
}

// Returns -1 when no device entry exists. Disabled timers are recomputed too.
int timer_execute_time_refresh_all(timer_app_list_t *list)
{
    if (list == nullptr) {
        ZARN_LOGW("list is NULL");
        return -1;
    }
    std::lock_guard<std::mutex> lk(list->oper_lock);
    if (list->dev_timer_list.empty())
        return -1;
    for (dev_timer_t &dev : list->dev_timer_list) {
        for (timer_node_ptr &n : dev.node)
            timer_execute_time_set(*n);
        for (timer_multi_node_t &group : dev.multi_node)
            for (timer_node_ptr &n : group.node)
                timer_execute_time_set(*n);
    }
    return 0;
}

// ---- output ----

std::optional<std::string> timer_app_list_get_Timedat(timer_app_list_t *list)
{
    if (list == nullptr)
        return std::nullopt;
    std::lock_guard<std::mutex> lk(list->oper_lock);
    return timedat_locked(list);
}

int timer_app_list_post_Timedat(timer_app_list_t *list)
{
    if (list == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(list->oper_lock);
    return post_timedat_locked(list);
}

// Takes no lock: the caller must already hold it, as the firing path does. A null switchName is
// looked up as the empty name, which matches no group.
int timer_update_inform(timer_app_list_t *list, const char *mac, int isMulSwitch, const char *switchName, int tid)
{
    if (list == nullptr || mac == nullptr)
        return -1;
    dev_timer_t *dev = timer_dev_timer_get(list, mac);
    timer_node_t *node = nullptr;
    if (dev != nullptr)
        node = isMulSwitch != 0 ? timer_dev_timer_multiNode_node_get(dev, switchName ? switchName : "", tid)
                                : node_in(dev->node, tid);
    if (node == nullptr) {
        ZARN_LOGW("haven't this timer:mac :%s , switchName :%s, tid:%d", mac, switchName ? switchName : "", tid);
        return -1;
    }
    return post_update_timing(mac, *node);
}

// One clock reading serves the whole pass, so every timer is compared against the same minute.
void timer_node_refresh(timer_app_list_t *list)
{
    if (list == nullptr)
        return;
    std::lock_guard<std::mutex> lk(list->oper_lock);
    if (list->dev_timer_count == 0)
        return;
    const sched_now now = sched_clock();
    for (dev_timer_t &dev : list->dev_timer_list) {
        for (timer_node_ptr &n : dev.node)
            fire_if_due(list, dev, std::string(), *n, now.tm);
        for (timer_multi_node_t &group : dev.multi_node)
            for (timer_node_ptr &n : group.node)
                fire_if_due(list, dev, group.switch_name, *n, now.tm);
    }
}

// ---- the scheduling clock ----

void timer_app_reset_for_test(void)
{
    timer_app_list_init(&timer_app_list);
    zarn_app_clock_set_for_test(nullptr);
}
