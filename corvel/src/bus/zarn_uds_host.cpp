// Host state on the local bus.
//
// One handler serves every cols/dat topic of the host's state by the names in the list, not by
// the topic; the pairing it starts is a small state machine on the product record's match status
// (0 unpaired, 1 paired, 2/3 pairing from 1/0, 4/5 the same parked by a backup or restore). The
// 30-minute time-out is a one-shot software timer whose callback only posts event 4117, so the
// time-out itself runs on the event loop's thread like every other host reaction.
//
// The handlers run on the local event layer's receive thread, the time-out on the event loop and
// the parking on the LED engine's thread: every value here is an atomic or sits under the one
// module lock, which is never held while the bus or another module is called.
#include "bus/zarn_uds_host.h"

#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds.h"
#include "bus/zarn_uds_select.h"
#include "core/device_handle.h"
#include "core/zarn_host_status.h"
#include "core/zarn_scene.h"
#include "services/zarn_backend.h"
#include "services/zarn_file.h"
#include "services/zarn_ota.h"
#include "zarn_standby.h"

#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_params.h"
#include "zarn_product.h"
#include "zarn_timer.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

struct host_state {
    std::mutex lock;
    zarn_timer_t matching_timer = -1; // under lock
    std::string op_tokens;            // under lock; "" when none
    std::atomic<int> scene_lock{0};
    std::atomic<int> bind_result{2};
    std::atomic<int> mqtt_state{1};
};

host_state &hs()
{
    static host_state s;
    return s;
}

void matching_timeout_timer_create(void)
{
    host_state &s = hs();
    std::lock_guard<std::mutex> lk(s.lock);
    ZARN_LOGI("matching_timeout_timer is %d ", s.matching_timer);
    if (s.matching_timer != -1) {
        ZARN_LOGI("matching_timeout_timer  is alive");
        zarn_timer_start(s.matching_timer);
        return;
    }
    s.matching_timer = zarn_timer_create("matching_timeout", matching_timeout_timer_cb, ZARN_MATCHING_TIMEOUT_MS,
                                         nullptr, ZARN_TIMER_ONESHOT);
    ZARN_LOGI("create matching_timeout_timer is %d", s.matching_timer);
}

// "key": "matching": a pairing request. 0, 3 and 4 become 3; 1, 2 and 5 become 2.
void pairing_request(void)
{
    const uint8_t status = product_get_match_status();
    product_set_match_status(status == 0 || status == 3 || status == 4 ? 3 : 2);
    matching_timeout_timer_create();
}

void key_command(const char *value)
{
    if (strcmp(value, "matching") == 0) {
        pairing_request();
    } else if (strcmp(value, "reset") == 0) {
        product_set_active_status(0);
        hs().mqtt_state = 2;
        zarn_event_post_num(EVENT_MQTT_SERVER_CHANGE, 2);
    } else if (strcmp(value, "backup") == 0) {
        ZARN_LOGI("ready to backup");
        match_change_by_backup_restore(1);
        zarn_backup_nblocking(0);
    } else if (strcmp(value, "sdBackup") == 0) {
        ZARN_LOGI("sd card backup");
        match_change_by_backup_restore(1);
        zarn_backup_nblocking(1);
    } else if (strcmp(value, "webBackup") == 0) {
        ZARN_LOGI("web backup");
        match_change_by_backup_restore(1);
        zarn_backup_nblocking(2);
    } else if (strcmp(value, "sdRestore") == 0) {
        ZARN_LOGI("ready to sdrestore");
        match_change_by_backup_restore(1);
        zarn_sd_restore_nblocking(1, 0);
    } else if (strcmp(value, "webRestore") == 0) {
        ZARN_LOGI("ready to webrestore");
        zarn_sd_restore_nblocking(2, get_restore_touch_flag());
        match_change_by_backup_restore(1);
    }
}

void active_value(int value)
{
    const int before = product_get_active_status();
    product_set_active_status(value == 1 ? 1 : 0);
    if (value != before)
        zarn_info_save("active", &value, 4, TYPE_NUMBER);
    zarn_host_status_upload_mqtt();
}

void standby_value(int value)
{
    if (value == 2)
        return;
    const int level = zarn_get_standby_flag();
    if (level <= 0 && value == 1)
        zarn_set_standby_flag(1);
    else if (level > 0 && value > level)
        zarn_set_standby_flag(value);
}

void update_hid_check(void)
{
    const char *version = zarn_ota_version_check();
    event_type_1_publish("/checkRes", "updateHid", version != nullptr ? version : "fail", 0, nullptr);
}

// One name and its value of a host-state list. A number no int holds is taken as no number.
void host_state_item(const char *name, const cJSON *value)
{
    host_state &s = hs();
    int number = 0;
    const bool is_number = zarn_json_int_as(value, &number);
    if (strcmp(name, "key") == 0) {
        if (cJSON_IsString(value))
            key_command(value->valuestring);
    } else if (strcmp(name, "active") == 0) {
        if (is_number)
            active_value(number);
    } else if (strcmp(name, "connect") == 0) {
        if (is_number && number == 1) {
            zarn_event_post(EVENT_DEV_CONNECT_UPLOAD);
            set_host_net(1);
        } else if (is_number && number == 0) {
            set_host_net(0);
        }
    } else if (strcmp(name, "scenelock") == 0) {
        if (is_number && zarn_get_standby_flag() > 1) {
            s.scene_lock = number;
            zarn_host_status_upload_mqtt();
        }
    } else if (strcmp(name, "standby") == 0) {
        if (is_number)
            standby_value(number);
    } else if (strcmp(name, "type") == 0) {
        if (cJSON_IsString(value) && strcmp(value->valuestring, "updateHid") == 0)
            update_hid_check();
    } else if (strcmp(name, "BindResult") == 0) {
        if (is_number) {
            s.bind_result = number;
            zarn_host_status_upload_mqtt();
        }
    } else if (strcmp(name, "opToken") == 0) {
        const std::string copy = zarn_json_print(value);
        {
            std::lock_guard<std::mutex> lk(s.lock);
            s.op_tokens = copy;
        }
        zarn_host_status_upload_mqtt();
    }
}

// The "cols"/"dat" (or "opt"/"p") pair of a list: both arrays of one size, else a warning.
bool list_pair(const cJSON *plaintext, const char *names_key, const char *values_key, const cJSON **names,
               const cJSON **values, const char *missing, const char *unequal)
{
    *names = cJSON_GetObjectItem(plaintext, names_key);
    *values = cJSON_GetObjectItem(plaintext, values_key);
    if (*names == nullptr || *values == nullptr) {
        ZARN_LOGW("%s", missing);
        return false;
    }
    if (cJSON_GetArraySize(*names) != cJSON_GetArraySize(*values)) {
        ZARN_LOGW("%s", unequal);
        return false;
    }
    return true;
}

} // namespace

int env_type_1_handle(cJSON *plaintext, const char *sub, const char *topic)
{
    (void)sub;
    ZARN_LOGI("topic : %s", topic != nullptr ? topic : "");
    const cJSON *cols = nullptr;
    const cJSON *dat = nullptr;
    if (!list_pair(plaintext, "cols", "dat", &cols, &dat, "cols_json or dat_json is NULL!",
                   "cols_num and dat_num are not equal!"))
        return -1;
    const int n = cJSON_GetArraySize(cols);
    for (int k = 0; k < n; ++k) {
        const cJSON *name = cJSON_GetArrayItem(cols, k);
        const cJSON *value = cJSON_GetArrayItem(dat, k);
        if (!cJSON_IsString(name) || value == nullptr)
            continue;
        host_state_item(name->valuestring, value);
    }
    return 0;
}

int env_type_5_handle(cJSON *plaintext, const char *sub, const char *topic)
{
    (void)sub;
    ZARN_LOGI("topic : %s", topic != nullptr ? topic : "");
    if (topic == nullptr || strncmp(topic, "/fastcon/pair", 13) != 0)
        return 0;
    const cJSON *opt = nullptr;
    const cJSON *p = nullptr;
    if (!list_pair(plaintext, "opt", "p", &opt, &p, "opt_json or p_json is NULL!", "opt_num and p_json are not equal!"))
        return -1;
    const int n = cJSON_GetArraySize(opt);
    for (int k = 0; k < n; ++k) {
        const cJSON *name = cJSON_GetArrayItem(opt, k);
        const cJSON *value = cJSON_GetArrayItem(p, k);
        if (!cJSON_IsString(name) || strcmp(name->valuestring, "pair") != 0 || !cJSON_IsString(value))
            continue;
        ZARN_LOGI("activation is %d", product_get_activation());
        if (product_get_activation() != 2 || strcmp(value->valuestring, "success") != 0)
            continue;
        const uint8_t status = product_get_match_status();
        ZARN_LOGI("match is %d", status);
        if (status != 2 && status != 3)
            continue;
        product_set_match_status(1);
        event_host_publish("matching", "success", 0);
        product_set_activation(1, 1);
        miniApp_activation_res_push(1);
        matching_timeout_timer_delete();
    }
    return 0;
}

void matching_timeout_timer_cb(void *ctx)
{
    (void)ctx;
    zarn_event_post(EVENT_MATCHING_TIMEOUT);
}

void matching_timeout_timer_delete(void)
{
    host_state &s = hs();
    std::lock_guard<std::mutex> lk(s.lock);
    if (s.matching_timer != -1)
        zarn_timer_delete(&s.matching_timer);
}

void matching_timeout_handler(void)
{
    product_set_match_status(product_get_match_status() == 3 ? 0 : 1);
    event_host_publish("matching", "fail", 0);
    evn_host_match_status_sync();
    matching_timeout_timer_delete();
    if (product_get_activation() == 2) {
        product_set_activation(0, 0);
        miniApp_activation_res_push(0);
    }
}

void match_change_by_backup_restore(int starting)
{
    const uint8_t status = product_get_match_status();
    if (starting != 0) {
        if (status != 2 && status != 3)
            return;
        product_set_match_status(status == 3 ? 4 : 5);
        event_host_publish("matching", "fail", 0);
        return;
    }
    if (status != 4 && status != 5)
        return;
    product_set_match_status(status == 4 ? 0 : 1);
    // The host hears its own request on "/key" and opens the pairing again.
    event_type_1_publish("/key", "key", "matching", 0, nullptr);
}

// ---- standby ----

namespace {

constexpr int kStandbyMoves = 300;

std::atomic<int> waiting_standby_times_global{0};

void standby_exit_default(int code)
{
    fflush(stdout);
    // Detached threads are still running: no static destructors may run under them.
    _exit(code);
}

std::atomic<void (*)(int)> g_standby_exit{standby_exit_default};

// Waits until the level satisfies reached or the counter differs from seen. True when the level
// did; *now receives the counter either way.
bool standby_wait_move(int seen, bool (*reached)(int level), int *now)
{
    bool done = false;
    zarn_standby_wait([&](int level) {
        done = reached(level);
        *now = waiting_standby_times_global.load();
        return done || *now != seen;
    });
    return done;
}

} // namespace

void waiting_standby_counters(void)
{
    ++waiting_standby_times_global;
    zarn_standby_notify();
}

int zarn_uds_standby_block(void)
{
    waiting_standby_times_global = 0;
    sub_parameter_thread();
    int seen = 0;
    // The level only rises once it has left 0, so a level past 1 has been 1.
    while (!standby_wait_move(seen, [](int level) { return level >= 1; }, &seen)) {
        ZARN_LOGI("waiting CMD EXE standby .....[%d]", seen);
        if (seen >= kStandbyMoves) {
            ZARN_LOGW("waiting CMD EXE standby Timeout,exit!!!");
            g_standby_exit.load()(1);
            return -1;
        }
    }
    return 0;
}

int env_zarn_is_standby(void) { return event_parameter_publish("standby", nullptr, 2); }

int appTimer_sync_after_standby(void)
{
    const int start = waiting_standby_times_global.load();
    int seen = start;
    while (!standby_wait_move(seen, [](int level) { return level >= 3; }, &seen) && seen - start < kStandbyMoves)
        env_zarn_is_standby();
    if (env_select_timerList_handle() != 0) {
        ZARN_LOGW("timer list sync failed,maybe haven't any timer setted!!!!!!!");
        return -1;
    }
    return 0;
}

void zarn_uds_standby_exit_set(void (*exit_fn)(int code))
{
    g_standby_exit = exit_fn != nullptr ? exit_fn : standby_exit_default;
}

int zarn_host_scene_lock_get(void) { return hs().scene_lock.load(); }
int zarn_host_bind_result_get(void) { return hs().bind_result.load(); }
int zarn_host_mqtt_state_get(void) { return hs().mqtt_state.load(); }

std::string zarn_host_opGateway_tokens_get(void)
{
    host_state &s = hs();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.op_tokens;
}

int matching_timeout_timer_id(void)
{
    host_state &s = hs();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.matching_timer;
}

void zarn_uds_host_reset_for_test(void)
{
    matching_timeout_timer_delete();
    host_state &s = hs();
    std::lock_guard<std::mutex> lk(s.lock);
    s.op_tokens.clear();
    s.scene_lock = 0;
    s.bind_result = 2;
    s.mqtt_state = 1;
}
