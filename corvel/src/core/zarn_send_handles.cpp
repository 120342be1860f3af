// Outbound builders. A message sent by name reaches its builder through the dispatcher on the
// request engine's thread; the builder only fills the reply (text, length, key) and the engine
// wraps and sends it. The little state the builders keep between messages (the scan's
// allRange, the test counter, the waiting "upDevList" packet, the "syncDev" repeat) sits in one
// file-local object under a mutex: the repeat's timer callback runs on the timer tick and the
// plug-in report on the refresh thread, not on the engine's.
//
// The "syncDev" repeat follows the mini-program's paging: while the list is incomplete it
// prompts again for the page at miniprocurCnt one second after the last prompt left; a position
// that makes no progress is prompted for at most six times, then the repeat gives up until it
// is started again. A prompt leaves through the event loop, which hands events on 50 ms apart,
// so it may leave well after it was posted (a page of ten devices puts ten announcements ahead
// of it): the page time-out is therefore started again when the prompt is built on its way out,
// and a time-out that comes while a prompt still waits to leave posts no second one.
#include "zarn_send_handles.h"

#include "bus/zarn_publish_stub.h"
#include "device_handle.h"
#include "services/zarn_so.h"
#include "zarn_dev_monitor.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_timer.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace {

constexpr unsigned long kSyncDevRepeatMs = 1000;
constexpr int kSyncDevRepeatMax = 5;
constexpr size_t kExtrasIdSize = 64;

struct send_state {
    std::mutex lock;
    int allRange = 1;
    double test_count = 0;
    std::optional<std::string> upDevList_package;
    zarn_timer_t devsync_timeout_timer = -1;
    int sync_index_last = -1;
    int repeat_times = 0;
    // Started by syncDev_send_ack_check, ended when the repeat gives up or the list is whole.
    bool repeat_active = false;
    // A prompt was posted and has not left yet; overdue once a time-out has already let it be.
    bool prompt_waiting = false;
    bool prompt_overdue = false;
    // The mini-program entry the repeat prompts: the one of the latest start, so a record that
    // was replaced in the registry is not prompted through its stale copy.
    zarn_subdev_ref sync_dev;
};

send_state &state()
{
    static send_state s;
    return s;
}

std::atomic<time_t (*)(void)> g_clock{nullptr};
std::atomic<bool> g_so_refresh_running{false};
std::atomic<unsigned> g_so_refresh_starts{0};

std::string host_id()
{
    return product_get_copy(product_get_mac_str);
}

struct dev_view {
    std::string mac;
    dev_type_t dev_type = DEV_TYPE_NONE;
};

dev_view view_of(const zarn_subdev_ref &dev)
{
    dev_view v;
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) {
        v.mac = d.mac;
        v.dev_type = d.dev_type;
    });
    return v;
}

int print_reply(request_data_t *data, const cJSON *msg, aes_key_t key)
{
    std::string text = zarn_json_print(msg);
    if (text.empty())
        return -1;
    return zarn_response_set(data, text, key);
}

// The texts a mini-program target carries in its status buffer, sent as they stand.
int send_minipro_data(request_data_t *data, const zarn_subdev_ref &dev_list)
{
    if (!dev_list || view_of(dev_list).dev_type != DEV_TYPE_MINIPRO)
        return -1;
    std::string text = product_subdev_get_data(dev_list);
    if (text.empty())
        return 0;
    return zarn_response_set(data, text, AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}

bool is_text(const cJSON *item, const char *text)
{
    return cJSON_IsString(item) && item->valuestring != nullptr && strcmp(item->valuestring, text) == 0;
}

// Posts a "syncDev" prompt for dev. Caller holds s.lock.
int post_prompt(send_state &s, const zarn_subdev_ref &dev)
{
    const int ret = zarn_event_post_dev(EVENT_SYNC_DEV, dev);
    if (ret == 0) {
        s.prompt_waiting = true;
        s.prompt_overdue = false;
    }
    return ret;
}

} // namespace

// ---- shared helpers ----

void zarn_subdev_access(const zarn_subdev_ref &dev, const std::function<void(zarn_subdev_list_t &)> &fn)
{
    if (!dev || !fn)
        return;
    if (!product_subdev_with(dev, fn))
        fn(*dev);
}

dev_type_t zarn_subdev_type(const zarn_subdev_ref &dev)
{
    dev_type_t type = DEV_TYPE_NONE;
    zarn_subdev_access(dev, [&type](zarn_subdev_list_t &d) { type = d.dev_type; });
    return type;
}

int zarn_response_set(request_data_t *data, const std::string &text, aes_key_t key)
{
    if (data == nullptr || request_buffer_expand(data, text.size()) != 0)
        return -1;
    memcpy(data->rsp_data, text.data(), text.size());
    data->rsp_data[text.size()] = '\0';
    data->rsp_size = text.size();
    data->rsp_key = key;
    return 0;
}

time_t zarn_msg_clock_now(void)
{
    time_t (*clock)(void) = g_clock.load();
    return clock ? clock() : time(nullptr);
}

void zarn_msg_clock_set_for_test(time_t (*clock)(void))
{
    g_clock.store(clock);
}

// ---- builders ----

int zarn_send_scan(request_data_t *data, const zarn_subdev_ref &dev_list)
{
    (void)dev_list;
    send_state &s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    zarn_json_ptr msg(cJSON_CreateObject());
    if (!msg || !cJSON_AddStringToObject(msg.get(), "t", "scan") ||
        !cJSON_AddNumberToObject(msg.get(), "allRange", s.allRange))
        return 0;
    s.allRange = 0;
    return print_reply(data, msg.get(), AES_KEY_TYPE_DEFAULT) == 0 ? 0 : -1;
}

// Only the scan command goes under the default key (a device that lost its key must still
// be able to answer it); any other command keeps the device's own key, whatever its values.
int zarn_send_binCmd(request_data_t *data, const zarn_subdev_ref &dev_list)
{
    std::string mac, cmd;
    zarn_subdev_access(dev_list, [&](zarn_subdev_list_t &d) {
        mac = d.mac;
        cmd = d.binCmd;
    });
    if (cmd.empty()) {
        ZARN_LOGW("'%s' dev_list->binCmd is NULL!\n", mac.c_str());
        return -1;
    }
    zarn_json_ptr parsed(cJSON_Parse(cmd.c_str()));
    bool scan = parsed && is_text(cJSON_GetObjectItemCaseSensitive(parsed.get(), "t"), "scan");
    return zarn_response_set(data, cmd, scan ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}

int zarn_send_jsonStatus(request_data_t *data, const zarn_subdev_ref &dev_list)
{
    (void)data;
    return zarn_jsonStatus_handle(dev_list);
}

int zarn_send_syncDev(request_data_t *data, const zarn_subdev_ref &dev_list)
{
    (void)dev_list;
    zarn_host_info_t counters = product_get_host_counters();
    zarn_json_ptr msg(cJSON_CreateObject());
    if (!msg || !cJSON_AddStringToObject(msg.get(), "t", "syncDev") ||
        !cJSON_AddStringToObject(msg.get(), "cid", host_id().c_str()) ||
        !cJSON_AddNumberToObject(msg.get(), "i", counters.miniprocurCnt))
        return 0;
    if (print_reply(data, msg.get(), AES_KEY_TYPE_RANDOM) != 0)
        return -1;
    // The prompt leaves now: the page time-out counts its full period from here.
    send_state &s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    s.prompt_waiting = false;
    s.prompt_overdue = false;
    if (s.repeat_active && s.devsync_timeout_timer != -1)
        zarn_timer_start(s.devsync_timeout_timer);
    return 0;
}

int zarn_send_miniAppRsp(request_data_t *data, const zarn_subdev_ref &dev_list)
{
    return send_minipro_data(data, dev_list);
}

int zarn_send_binStatus(request_data_t *data, const zarn_subdev_ref &dev_list)
{
    std::string param;
    zarn_subdev_access(dev_list, [&](zarn_subdev_list_t &d) { param = d.binParam; });
    if (param.empty())
        return -1;
    return zarn_response_set(data, param, AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}

int zarn_send_upDevList(request_data_t *data, const zarn_subdev_ref &dev_list)
{
    (void)dev_list;
    std::optional<std::string> package;
    {
        send_state &s = state();
        std::lock_guard<std::mutex> lk(s.lock);
        package.swap(s.upDevList_package);
    }
    if (!package)
        return -1;
    return zarn_response_set(data, *package, AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}

int zarn_send_jsonStatus_mqtt(request_data_t *data, const zarn_subdev_ref &dev_list)
{
    dev_view dev = view_of(dev_list);
    std::string text = product_subdev_get_data(dev_list);
    if (text.empty()) {
        ZARN_LOGW("'%s' dev_list->data is NULL!\n", dev.mac.c_str());
        return 0;
    }
    zarn_json_ptr status(cJSON_Parse(text.c_str()));
    if (!status) {
        ZARN_LOGW("jso_dat is not a JSON!\n");
        ZARN_LOGW("'%s' dev_list->data is NULL!\n", dev.mac.c_str());
        return 0;
    }

    const cJSON *names = nullptr;
    const cJSON *values = nullptr;
    if (is_text(cJSON_GetObjectItem(status.get(), "t"), "jsonStatus")) {
        const cJSON *inner = cJSON_GetObjectItem(status.get(), "jsonStatus");
        if (!cJSON_IsObject(inner)) {
            ZARN_LOGW("'%s' dev_list->data is NULL!\n", dev.mac.c_str());
            return 0;
        }
        names = cJSON_GetObjectItem(inner, "cols");
        values = cJSON_GetObjectItem(inner, "dat");
    } else if (cJSON_GetObjectItem(status.get(), "cols")) {
        names = cJSON_GetObjectItem(status.get(), "cols");
        values = cJSON_GetObjectItem(status.get(), "dat");
    } else if (cJSON_GetObjectItem(status.get(), "opt")) {
        names = cJSON_GetObjectItem(status.get(), "opt");
        values = cJSON_GetObjectItem(status.get(), "p");
    }
    // A status with names but no values (or the reverse) is as unusable as one with neither.
    if (names == nullptr || values == nullptr) {
        ZARN_LOGW("'%s' haven't cols and opt!\n", dev.mac.c_str());
        ZARN_LOGW("data is %s\n", zarn_log_mask_json(text.c_str()).c_str());
        return 0;
    }

    zarn_json_ptr cols, dat;
    if (dev.dev_type == DEV_TYPE_FASTCON && dev.mac.size() == 14) {
        cJSON *cols_out = nullptr;
        cJSON *dat_out = nullptr;
        int rc = multi_switch_status_filter(dev_list, names, values, &cols_out, &dat_out);
        cols.reset(cols_out);
        dat.reset(dat_out);
        if (rc == -1 || !cols || !dat) {
            ZARN_LOGW("multi_switch_status_filter filted failed!\n");
            return 0;
        }
    } else {
        cols.reset(cJSON_Duplicate(names, true));
        dat.reset(cJSON_Duplicate(values, true));
        if (!cols || !dat)
            return 0;
    }

    zarn_json_ptr msg(cJSON_CreateObject());
    if (!msg || !cJSON_AddItemToObject(msg.get(), "cols", cols.get()))
        return 0;
    cols.release();
    if (!cJSON_AddItemToObject(msg.get(), "dat", dat.get()))
        return 0;
    dat.release();
    if (!cJSON_AddStringToObject(msg.get(), "t", "dat") || !cJSON_AddStringToObject(msg.get(), "mac", dev.mac.c_str()))
        return 0;
    print_reply(data, msg.get(), AES_KEY_TYPE_RANDOM);
    return 0;
}

int zarn_send_multicast_test(request_data_t *data, const zarn_subdev_ref &dev_list)
{
    (void)dev_list;
    send_state &s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    zarn_json_ptr msg(cJSON_CreateObject());
    if (!msg || !cJSON_AddStringToObject(msg.get(), "t", "mulcastTst") ||
        !cJSON_AddNumberToObject(msg.get(), "i", s.test_count))
        return 0;
    s.test_count += 1;
    return print_reply(data, msg.get(), AES_KEY_TYPE_NONE) == 0 ? 0 : -1;
}

int zarn_send_syncDone(request_data_t *data, const zarn_subdev_ref &dev_list)
{
    (void)dev_list;
    zarn_host_info_t counters = product_get_host_counters();
    if (counters.miniprocurCnt < counters.miniproCnt)
        return 0;
    zarn_json_ptr msg(cJSON_CreateObject());
    if (!msg || !cJSON_AddStringToObject(msg.get(), "t", "syncDone") ||
        !cJSON_AddStringToObject(msg.get(), "mac", host_id().c_str()) ||
        !cJSON_AddNumberToObject(msg.get(), "sum", counters.miniprocurCnt))
        return -1;
    std::string text = zarn_json_print(msg.get());
    if (text.empty())
        return -1;
    ZARN_LOGI("send syncDone :%s\n", text.c_str());
    return zarn_response_set(data, text, AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}

int zarn_send_sceneSingleSetRes(request_data_t *data, const zarn_subdev_ref &dev_list)
{
    ZARN_LOGI("send sceneSingleSetRes packet.\n");
    return send_minipro_data(data, dev_list);
}

int zarn_send_soLoadState(request_data_t *data, const zarn_subdev_ref &dev_list)
{
    ZARN_LOGI("send soLoadState packet.\n");
    return send_minipro_data(data, dev_list);
}

const request_send_handle_t s_send_handles_list[] = {
    {"scan", zarn_send_scan},
    {"binCmd", zarn_send_binCmd},
    {"jsonStatus", zarn_send_jsonStatus},
    {"syncDev", zarn_send_syncDev},
    {"miniAppRes", zarn_send_miniAppRsp},
    {"binStatus", zarn_send_binStatus},
    {"upDevList", zarn_send_upDevList},
    {"jsonStatus_mqtt", zarn_send_jsonStatus_mqtt},
    {"mulcastTst", zarn_send_multicast_test},
    {"syncDone", zarn_send_syncDone},
    {"sceneSingleSetRes", zarn_send_sceneSingleSetRes},
    {"soLoadState", zarn_send_soLoadState},
    {nullptr, nullptr},
};

// ---- operations of these messages ----

bool zarn_upDevList_package_set(const char *text)
{
    if (text == nullptr)
        return false;
    send_state &s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    if (s.upDevList_package)
        return false;
    s.upDevList_package = text;
    return true;
}

int zarn_jsonStatus_handle(const zarn_subdev_ref &dev_list)
{
    if (!dev_list)
        return 0;
    dev_view dev = view_of(dev_list);
    if (dev.dev_type == DEV_TYPE_PWRGATEWAY || dev.dev_type == DEV_TYPE_FASTCON)
        even_dev_ctrl_publish(dev_list, UDS_TYPE_CALCULATIONSTATUS);
    if (dev.dev_type == DEV_TYPE_FASTCON && dev.mac.size() == 14)
        fastcon_switch_status_sync(dev_list);
    if (dev.dev_type == DEV_TYPE_UDP || dev.dev_type == DEV_TYPE_PWRGATEWAY)
        even_dev_ctrl_publish(dev_list, UDS_TYPE_STATUS);
    if (dev.dev_type == DEV_TYPE_FASTCON || dev.dev_type == DEV_TYPE_CENTCTRL)
        update_hid_from_dat(dev_list);
    return 0;
}

int syncDev_prompt_post(const zarn_subdev_ref &dev_list)
{
    send_state &s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    return post_prompt(s, dev_list);
}

void syncDev_send_ack_check(const zarn_subdev_ref &dev_list)
{
    send_state &s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    s.sync_dev = dev_list;
    s.repeat_active = true;
    if (s.devsync_timeout_timer != -1) {
        zarn_timer_start(s.devsync_timeout_timer);
        return;
    }
    s.devsync_timeout_timer = zarn_timer_create("t_syncdevlist_timeout", t_devsync_timeout_cb, kSyncDevRepeatMs,
                                                nullptr, ZARN_TIMER_ONESHOT);
}

void t_devsync_timeout_cb(void *context)
{
    (void)context; // the entry is the repeat's own (see send_state::sync_dev)
    zarn_host_info_t counters = product_get_host_counters();
    send_state &s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    // Started again between its expiry and this call (a prompt left, or a new page came): that
    // later start decides when the next repeat is due.
    if (zarn_timer_get_state(s.devsync_timeout_timer) == TIMER_START)
        return;
    if (counters.miniprocurCnt < counters.miniproCnt && s.repeat_times < kSyncDevRepeatMax) {
        if (s.prompt_waiting && !s.prompt_overdue) {
            // The last prompt has not left yet; its own time-out starts when it does. Should it
            // still be waiting a period on, it was lost and the next time-out prompts anew.
            s.prompt_overdue = true;
            zarn_timer_start(s.devsync_timeout_timer);
            return;
        }
        if (static_cast<int>(counters.miniprocurCnt) != s.sync_index_last) {
            s.sync_index_last = static_cast<int>(counters.miniprocurCnt);
            s.repeat_times = 0;
        } else {
            s.repeat_times++;
        }
        post_prompt(s, s.sync_dev);
        zarn_timer_start(s.devsync_timeout_timer);
    } else {
        zarn_timer_stop(s.devsync_timeout_timer);
        s.repeat_times = 0;
        s.sync_index_last = -1;
        s.repeat_active = false;
    }
}

cJSON *zarn_sceneTag_extras_res(const char *src)
{
    if (src == nullptr) {
        ZARN_LOGW("src is NULL!\n");
        return nullptr;
    }
    zarn_json_ptr root(cJSON_Parse(src));
    if (!cJSON_IsObject(root.get())) {
        ZARN_LOGW("src isn't cJSON_Object!\n");
        return nullptr;
    }
    const cJSON *opt = cJSON_GetObjectItem(root.get(), "opt");
    const cJSON *p = cJSON_GetObjectItem(root.get(), "p");
    if (opt == nullptr || p == nullptr) {
        ZARN_LOGW("json_opt or json_p is NULL!\n");
        return nullptr;
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        ZARN_LOGW("json_opt or json_p isn't ARRAY!\n");
        return nullptr;
    }
    if (cJSON_GetArraySize(opt) == 0) {
        ZARN_LOGW("array error!\n");
        return nullptr;
    }
    bool scene_tag = false;
    const cJSON *name = nullptr;
    cJSON_ArrayForEach(name, opt) {
        if (is_text(name, "SceneTag")) {
            scene_tag = true;
            break;
        }
    }
    if (!scene_tag)
        return nullptr;

    zarn_json_ptr extras(cJSON_CreateObject());
    cJSON *offline = nullptr;
    if (!extras || !cJSON_AddNumberToObject(extras.get(), "dev", 1) ||
        (offline = cJSON_AddArrayToObject(extras.get(), "offline")) == nullptr) {
        ZARN_LOGW("json_extras or json_offline create failed!\n");
        return nullptr;
    }

    std::string host = host_id();
    zarn_host_info_t registry = product_get_host_list();
    product_host_for_each_subdev(registry, [&](uint32_t, const zarn_subdev_ref &entry) {
        char id[kExtrasIdSize] = {0};
        bool listed = false;
        product_subdev_with(entry, [&](zarn_subdev_list_t &d) {
            if (d.dev_type == DEV_TYPE_MINIPRO || d.dev_type == DEV_TYPE_NONE || d.dev_type == DEV_TYPE_HOST ||
                d.online == 1)
                return;
            if (d.dev_type == DEV_TYPE_UDP || d.dev_type == DEV_TYPE_PWRGATEWAY || d.dev_type == DEV_TYPE_GATEWAY ||
                d.dev_type == DEV_TYPE_WIFI)
                snprintf(id, sizeof id, "%s", d.mac);
            else
                snprintf(id, sizeof id, "%s@%s", d.mac, host.c_str());
            listed = true;
        });
        if (listed)
            cJSON_AddItemToArray(offline, cJSON_CreateString(id));
    });
    return extras.release();
}

int custom_dowload_so_service(void *context)
{
    bool idle = false;
    if (!g_so_refresh_running.compare_exchange_strong(idle, true)) {
        ZARN_LOGW("so_refresh_server is running!\n");
        return -1;
    }
    try {
        std::thread worker([context] {
            pthread_setname_np(pthread_self(), "so_refresh_server");
            so_refresh_server(context);
            g_so_refresh_running.store(false);
        });
        worker.detach();
    } catch (const std::system_error &) {
        g_so_refresh_running.store(false);
        ZARN_LOGW("create %s thread failed!!!\n", "so_refresh_server");
        return -1;
    }
    g_so_refresh_starts.fetch_add(1);
    return 0;
}

unsigned custom_dowload_so_service_starts(void) { return g_so_refresh_starts.load(); }

void custom_dowload_so_res(int *status)
{
    if (status == nullptr)
        return;
    zarn_json_ptr msg(cJSON_CreateObject());
    if (!msg || !cJSON_AddStringToObject(msg.get(), "t", "soLoadState") ||
        !cJSON_AddNumberToObject(msg.get(), "r", *status == 2 ? 200 : 500) ||
        !cJSON_AddNumberToObject(msg.get(), "time", static_cast<double>(zarn_msg_clock_now())))
        return;
    zarn_subdev_ref miniapp = product_get_subdev_form_host("miniApp");
    if (!miniapp) {
        ZARN_LOGW("miniapp is NULL\n");
        return;
    }
    std::string text = zarn_json_print(msg.get());
    if (text.empty() || product_subdev_set_data(miniapp, text.c_str()) != 0)
        return;

    request_type_t req;
    req.data_type = DATA_TYPE_ONLY_SEND;
    req.data = "soLoadState";
    req.sockinfo.fd = -1;
    req.sockinfo.type = SOCKET_CONNECT_TYPE_UDP;
    req.ctx = miniapp;
    if (zarn_request_queue_send(&req) != 0) {
        ZARN_LOGW("soLoadState request send failed!\n");
        return;
    }
    *status = 0;
}

void zarn_send_handles_reset_for_test(void)
{
    send_state &s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    s.allRange = 1;
    s.test_count = 0;
    s.upDevList_package.reset();
    if (s.devsync_timeout_timer != -1)
        zarn_timer_delete(&s.devsync_timeout_timer);
    s.devsync_timeout_timer = -1;
    s.sync_index_last = -1;
    s.repeat_times = 0;
    s.repeat_active = false;
    s.prompt_waiting = false;
    s.prompt_overdue = false;
    s.sync_dev.reset();
}
