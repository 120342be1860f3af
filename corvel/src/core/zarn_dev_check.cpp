// The device check. Three threads meet here: the local-bus thread starts and stops a check,
// the timer tick only marks a step as due, and the step thread runs the due step. One lock
// covers the stage, the request id and the timer, and is held through a whole start, stop or
// step, so a stop that meets a step can no longer leave an extra report or scene behind.
//
// The stage is the check's own. The host's last default scene (which group control and the
// configuration key also broadcast) is kept apart from it, so those broadcasts neither block a
// check from starting nor derail one that runs.
#include "zarn_dev_check.h"

#include "zarn_handlers.h"
#include "zarn_host_cmd.h"
#include "zarn_host_status.h"
#include "device_handle.h"

#include "bus/zarn_event_publish.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_timer.h"
#include "zarn_utils.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <thread>

namespace {

// The request id field holds 63 characters.
constexpr size_t kReqIdMax = 63;

struct check_state {
    std::mutex lock;
    int stage = DEV_CHECK_IDLE;
    zarn_timer_t dev_checking_timer = -1;
    std::string check_reqid;
    bool thread_started = false;
};

check_state &cs()
{
    static check_state s;
    return s;
}

std::atomic<bool> f_dev_check_timer{false};
std::atomic<unsigned> g_poll_ms{1000};
std::atomic<unsigned> g_after_step_ms{5000};

void *dev_checking_oper_thread(void *)
{
    for (;;) {
        // The flag is taken before the step runs: a step that falls due while this one runs
        // stays due, where clearing it afterwards would drop it.
        if (f_dev_check_timer.exchange(false)) {
            dev_checking_handle(nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(g_after_step_ms.load()));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(g_poll_ms.load()));
        }
    }
    return nullptr;
}

// Caller holds the lock.
void start_check(check_state &s, const cJSON *data)
{
    const cJSON *jreqid = cJSON_GetObjectItem(data, "requestId");
    if (cJSON_IsString(jreqid) && strlen(jreqid->valuestring) <= kReqIdMax) {
        s.check_reqid = jreqid->valuestring;
    } else {
        // Also an id too long to be echoed whole: a cut one would name another request.
        ZARN_LOGW("jreqid is null or type error");
        s.check_reqid = "error";
    }
    event_failDevHttp_publish(0, s.check_reqid.c_str());
    zarn_fastcon_scene_broadcast(DEV_CHECK_ALL_OFF);
    s.stage = DEV_CHECK_ALL_OFF;

    const zarn_host_info_t counters = product_get_host_counters();
    if (counters.canCnt != 0)
        uds_subdev_status_check_publish(DEV_TYPE_CAN, "online", "0");
    if (counters.d485Cnt != 0)
        uds_subdev_status_check_publish(DEV_TYPE_485, "online", "0");
    if (counters.fastconCnt != 0)
        uds_subdev_status_check_publish(DEV_TYPE_FASTCON, "online", "0");
}

// Caller holds the lock. 0, or -1 when the thread could not start (the check goes on).
int arm_steps(check_state &s)
{
    int ret = 0;
    if (!s.thread_started) {
        pthread_t tid;
        if (zarn_pthread_create_detach(&tid, nullptr, dev_checking_oper_thread, nullptr,
                                       "dev_checking_oper_thread") != 0) {
            ZARN_LOGW("dev_checking_oper_thread careate failed");
            ret = -1;
        } else {
            s.thread_started = true;
        }
    }
    const unsigned long step = dev_checking_step_ms(product_get_host_counters().devCnt);
    ZARN_LOGI("t_dev_checking_cb delay [%lu] ms times", step * 2);
    if (s.dev_checking_timer == -1) {
        s.dev_checking_timer = zarn_timer_create("t_dev_checking", t_dev_checking_cb, step, nullptr, ZARN_TIMER_ONESHOT);
    } else {
        ZARN_LOGI("t_dev_checking start!");
        zarn_timer_change(s.dev_checking_timer, step);
    }
    return ret;
}

} // namespace

unsigned long dev_checking_step_ms(unsigned long dev_count)
{
    const unsigned long delay = std::clamp(dev_count * 600UL, 20000UL, 60000UL);
    return delay / 2;
}

int zarn_dev_checking_handle(const cJSON *data, const zarn_subdev_ref &dev)
{
    (void)dev;
    if (data == nullptr) {
        ZARN_LOGW("data  is NULL");
        return -1;
    }
    const cJSON *t = cJSON_GetObjectItem(data, "t");
    if (t == nullptr) {
        ZARN_LOGW("devChk_json is null!");
        return -1;
    }
    if (!cJSON_IsString(t) || strcmp(t->valuestring, "DevCheck") != 0) {
        ZARN_LOGW("t value isn't DevCheck");
        return -1;
    }
    const cJSON *oper = cJSON_GetObjectItem(data, "oper");
    if (oper == nullptr)
        return 0;

    check_state &s = cs();
    std::lock_guard<std::mutex> lk(s.lock);
    if (cJSON_IsNumber(oper) && oper->valueint == 0) {
        s.stage = DEV_CHECK_IDLE;
        if (s.dev_checking_timer != -1)
            zarn_timer_stop(s.dev_checking_timer);
        f_dev_check_timer.store(false);
        ZARN_LOGI("exit the self checking !!!");
        return 0;
    }
    if (s.stage != DEV_CHECK_IDLE) {
        ZARN_LOGI("Device checking now.Repeate enter  ,ignore!!!");
        return 0;
    }
    start_check(s, data);
    return arm_steps(s);
}

void t_dev_checking_cb(void *)
{
    f_dev_check_timer.store(true);
}

int dev_checking_handle(void *)
{
    check_state &s = cs();
    std::lock_guard<std::mutex> lk(s.lock);
    ZARN_LOGI("scene_id_default is %d", s.stage);
    zarn_host_status_upload_mqtt();
    if (s.stage == DEV_CHECK_ALL_OFF) {
        ZARN_LOGI("scene  is DEFAULT_SCENE_OFF");
        zarn_fastcon_scene_broadcast(DEV_CHECK_ALL_ON);
        if (s.dev_checking_timer != -1)
            zarn_timer_start(s.dev_checking_timer);
        s.stage = DEV_CHECK_ALL_ON;
    } else if (s.stage == DEV_CHECK_ALL_ON) {
        event_failDevHttp_publish(1, s.check_reqid.c_str());
        s.stage = DEV_CHECK_IDLE;
        zarn_event_post(EVENT_DEV_CONNECT_UPLOAD);
    }
    return 0;
}

int dev_checking_stage_get(void)
{
    check_state &s = cs();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.stage;
}

int get_dev_pow_status(const char *status)
{
    if (status == nullptr)
        return -1;
    zarn_json_ptr j(cJSON_Parse(status));
    if (!j)
        return -1;
    const cJSON *names = cJSON_GetObjectItem(j.get(), "cols");
    const cJSON *values = cJSON_GetObjectItem(j.get(), "dat");
    if (names == nullptr || values == nullptr) {
        names = cJSON_GetObjectItem(j.get(), "opt");
        values = cJSON_GetObjectItem(j.get(), "p");
    }
    if (!cJSON_IsArray(names) || !cJSON_IsArray(values))
        return -1;
    int found = -1;
    const int n = std::min(cJSON_GetArraySize(names), cJSON_GetArraySize(values));
    for (int i = 0; i < n; ++i) {
        const cJSON *name = cJSON_GetArrayItem(names, i);
        const cJSON *value = cJSON_GetArrayItem(values, i);
        if (!cJSON_IsString(name) || !cJSON_IsNumber(value))
            continue;
        if (strcmp(name->valuestring, "Pow") == 0 || strncasecmp(name->valuestring, "SW", 2) == 0)
            found = value->valueint;
    }
    return found;
}

int dev_checking_status(int kind, cJSON *list)
{
    if (list == nullptr || (kind != 1 && kind != 2)) {
        ZARN_LOGW("fail_json is NULL or scene_id is invalid!");
        return -1;
    }
    const zarn_host_info_t host = product_get_host_list();
    product_host_for_each_subdev(host, [&](uint32_t, const zarn_subdev_ref &dev) {
        std::string mac, data;
        dev_type_t type = DEV_TYPE_NONE;
        if (!product_subdev_with(dev, [&](zarn_subdev_list_t &d) {
                mac = d.mac;
                data = d.data;
                type = d.dev_type;
            }))
            return;
        if (type == DEV_TYPE_NONE || type == DEV_TYPE_MINIPRO || type == DEV_TYPE_CENTCTRL || type == DEV_TYPE_HOST)
            return;
        const int pow = get_dev_pow_status(data.c_str());
        const bool failed = pow == -1 || (kind == 2 ? pow == 1 : pow == 0);
        if (failed && array_contains_string(list, mac.c_str()) < 0)
            cJSON_AddItemToArray(list, cJSON_CreateString(mac.c_str()));
    });
    return 0;
}

ZARN_HANDLER(request_handle_devCheck)
{
    (void)jroot;
    (void)data;
    (void)dev_list;
    ZARN_LOGI("request_handle_devCheck");
    return 0;
}

void dev_checking_pace_ms_set(unsigned poll_ms, unsigned after_step_ms)
{
    g_poll_ms.store(poll_ms);
    g_after_step_ms.store(after_step_ms);
}

void zarn_dev_check_reset_for_test(void)
{
    check_state &s = cs();
    std::lock_guard<std::mutex> lk(s.lock);
    s.stage = DEV_CHECK_IDLE;
    if (s.dev_checking_timer != -1)
        zarn_timer_delete(&s.dev_checking_timer);
    s.dev_checking_timer = -1;
    s.check_reqid.clear();
    f_dev_check_timer.store(false);
}
