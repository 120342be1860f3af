// The local device monitor. The status upload walks the registry slot by slot, reading the
// table again at every step (devices come and go while it runs) and handing each online device
// to the event loop, which sends its status to the cloud; its pause keeps the loop at ten
// events a second. One upload runs at a time: the run state is taken with a compare-exchange
// before the thread starts, so two cloud connections in quick succession cannot start two.
//
// The line-bus monitor keeps its counts and fault flags behind a lock of its own; the switch
// functions run on the request engine's thread and change records through the registry.
#include "zarn_dev_monitor.h"

#include "device_handle.h"
#include "zarn_send_handles.h"

#include "bus/zarn_event_publish.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_product.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// -1 while no upload runs, 0 while one runs.
std::atomic<int64_t> exit_flag{-1};
std::atomic<unsigned> g_upload_slot_ms{100};
std::atomic<unsigned> g_monitor_ms{10000};

struct bus_watch {
    int loss = 0;
    bool fault = false;
};

struct monitor_state {
    std::mutex lock;
    bus_watch can;
    bus_watch d485;
};

monitor_state &ms()
{
    static monitor_state s;
    return s;
}

const char *const kChannelNames[] = {"Sw1", "Sw2", "Sw3", "Sw4"};

void pause_ms(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void *mqtt_upload_all_devices_status(void *arg)
{
    auto *flag = static_cast<std::atomic<int64_t> *>(arg);
    const std::string host = product_get_copy(product_get_mac_str);
    for (uint32_t i = 0;; ++i) {
        const zarn_host_info_t registry = product_get_host_list();
        if (i >= registry.devCnt || i >= registry.subList.size())
            break;
        const zarn_subdev_ref &dev = registry.subList[i];
        if (!dev) {
            ZARN_LOGW("host_info->subList is NULL!");
            pause_ms(g_upload_slot_ms.load());
            continue;
        }
        std::string mac;
        dev_type_t type = DEV_TYPE_NONE;
        uint8_t online = 0;
        zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) {
            mac = d.mac;
            type = d.dev_type;
            online = d.online;
        });
        if (type == DEV_TYPE_MINIPRO || type == DEV_TYPE_NONE) {
            pause_ms(g_upload_slot_ms.load());
            continue;
        }
        if (mac == host) {
            ZARN_LOGW("index %u,type:%d;why the subList have host info %s??????", i, static_cast<int>(type),
                      mac.c_str());
            continue;
        }
        if (online == 1)
            zarn_event_post_dev(EVENT_JSON_STATUS_MQTT, dev);
        pause_ms(g_upload_slot_ms.load());
    }
    ZARN_LOGI("executing done!");
    flag->store(-1);
    return nullptr;
}

// One bus: a fault on the second check in a row that finds every unit offline, normal again on
// the first check that does not.
void watch_bus(bus_watch &w, uint32_t count, uint32_t offline, const char *name)
{
    if (count != 0 && offline >= count) {
        ++w.loss;
        if (w.loss >= 2 && !w.fault) {
            event_host_publish(name, "fault", 0);
            w.fault = true;
        }
        return;
    }
    w.loss = 0;
    if (w.fault) {
        event_host_publish(name, "normal", 0);
        w.fault = false;
    }
}

void *local_device_monitor(void *)
{
    for (;;) {
        if (product_get_host_counters().localCnt != 0)
            local_device_monitor_check();
        pause_ms(g_monitor_ms.load());
    }
    return nullptr;
}

// The status object a status text holds: its "jsonStatus" object when it has one.
const cJSON *status_object(const cJSON *root)
{
    const cJSON *inner = cJSON_GetObjectItem(root, "jsonStatus");
    if (cJSON_IsObject(inner)) {
        ZARN_LOGI("it's jsonStatus package!");
        return inner;
    }
    return root;
}

} // namespace

// ---- status upload ----

void mqtt_upload_all_devices_status_thread(void)
{
    ZARN_LOGI("%s", "");
    int64_t idle = -1;
    if (!exit_flag.compare_exchange_strong(idle, 0)) {
        ZARN_LOGW("the tid is exiting!!!return");
        return;
    }
    pthread_t tid;
    if (zarn_pthread_create_detach(&tid, nullptr, mqtt_upload_all_devices_status, &exit_flag,
                                   "mqtt_upload_all_devices_status") != 0)
        exit_flag.store(-1); // nothing runs: the next connection may start one
}

bool mqtt_upload_all_devices_running(void)
{
    return exit_flag.load() != -1;
}

// ---- line-bus monitor ----

int local_device_monitor_thread(void)
{
    pthread_t tid;
    if (zarn_pthread_create_detach(&tid, nullptr, local_device_monitor, nullptr, "local_device_monitor") != 0) {
        ZARN_LOGW("local_device_monitor thread is fail!");
        return -1;
    }
    ZARN_LOGI("local_device_monitor thread is success!");
    return 0;
}

void zarn_linebus_offline_count(const zarn_host_info_t &registry, uint32_t *off_can, uint32_t *off_485)
{
    *off_can = 0;
    *off_485 = 0;
    if (registry.canCnt == 0 && registry.d485Cnt == 0)
        return;
    product_host_for_each_subdev(registry, [&](uint32_t, const zarn_subdev_ref &dev) {
        product_subdev_with(dev, [&](zarn_subdev_list_t &d) {
            if (d.online != 0)
                return;
            if (d.dev_type == DEV_TYPE_CAN)
                ++*off_can;
            else if (d.dev_type == DEV_TYPE_485)
                ++*off_485;
        });
    });
}

void local_device_monitor_check(void)
{
    const zarn_host_info_t registry = product_get_host_list();
    uint32_t off_can = 0;
    uint32_t off_485 = 0;
    zarn_linebus_offline_count(registry, &off_can, &off_485);
    monitor_state &s = ms();
    std::lock_guard<std::mutex> lk(s.lock);
    ZARN_LOGI("canCnt:%u ;  offcanCnt:%u ;   f_can_loss:%d;", registry.canCnt, off_can, s.can.fault ? 1 : 0);
    watch_bus(s.can, registry.canCnt, off_can, "cannet");
    ZARN_LOGI("485Cnt:%u ;  off485Cnt:%u ;   f_485_loss:%d;", registry.d485Cnt, off_485, s.d485.fault ? 1 : 0);
    watch_bus(s.d485, registry.d485Cnt, off_485, "485net");
}

// ---- multi-channel switches and firmware identity ----

namespace {

// The status text a sibling channel takes from the reporting one. A key panel's status as the
// mesh component reports it key by key names the key it is for in "currentIndex" (1 for "00"
// to 4 for "03"): the sibling's copy names the sibling, so that each channel keeps its own
// index. Any other status is copied as it stands.
std::string sibling_status(const cJSON *status, const std::string &text, int channel)
{
    const cJSON *opt = cJSON_GetObjectItem(status, "opt");
    const cJSON *p = cJSON_GetObjectItem(status, "p");
    int at = 0;
    const cJSON *name = nullptr;
    cJSON_ArrayForEach(name, opt)
    {
        if (cJSON_IsString(name) && strcmp(name->valuestring, "currentIndex") == 0)
            break;
        ++at;
    }
    if (name == nullptr || !cJSON_IsNumber(cJSON_GetArrayItem(p, at)))
        return text;
    zarn_json_ptr copy(cJSON_Duplicate(status, true));
    cJSON_ReplaceItemInArray(cJSON_GetObjectItem(copy.get(), "p"), at, cJSON_CreateNumber(channel + 1));
    return zarn_json_print(copy.get());
}

} // namespace

int fastcon_switch_status_sync(const zarn_subdev_ref &dev)
{
    if (!dev)
        return -1;
    std::string mac, data;
    dev_type_t type = DEV_TYPE_NONE;
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) {
        mac = d.mac;
        data = d.data;
        type = d.dev_type;
    });
    if (data.empty() || type != DEV_TYPE_FASTCON || mac.size() != 14)
        return 0;
    zarn_json_ptr status(cJSON_Parse(data.c_str()));
    if (!status) {
        ZARN_LOGW("dev_list -> data isn't json type");
        return -1;
    }
    const cJSON *opt = cJSON_GetObjectItem(status.get(), "opt");
    if (opt == nullptr) {
        ZARN_LOGW("opt_josn is null");
        return -1;
    }
    if (cJSON_GetArraySize(opt) == 0) {
        ZARN_LOGW("opt size is 0");
        return -1;
    }
    const cJSON *name = nullptr;
    cJSON_ArrayForEach(name, opt)
    {
        if (!cJSON_IsString(name))
            continue;
        for (int ch = 0; ch < 4; ++ch) {
            if (strcmp(name->valuestring, kChannelNames[ch]) != 0)
                continue;
            const std::string sibling_id = mac.substr(0, 12) + "0" + std::to_string(ch);
            zarn_subdev_ref sibling = product_get_subdev_form_host(sibling_id.c_str());
            if (!sibling) {
                ZARN_LOGW("have no this device,mac is %s", sibling_id.c_str());
                break;
            }
            if (sibling != dev &&
                product_subdev_set_data(sibling, sibling_status(status.get(), data, ch).c_str()) == 0)
                update_hid_from_dat(sibling);
            break;
        }
    }
    return 0;
}

void update_hid_from_dat(const zarn_subdev_ref &dev)
{
    if (!dev)
        return;
    std::string mac, data;
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) {
        mac = d.mac;
        data = d.data;
    });
    if (data.empty()) {
        ZARN_LOGW("'%s' dev_list->data is NULL!", mac.c_str());
        return;
    }
    zarn_json_ptr root(cJSON_Parse(data.c_str()));
    if (!root) {
        ZARN_LOGW("json_raw_data is not a JSON!");
        return;
    }
    const cJSON *status = status_object(root.get());
    const cJSON *names = cJSON_GetObjectItem(status, "opt");
    const cJSON *values = cJSON_GetObjectItem(status, "p");
    if (names == nullptr) {
        names = cJSON_GetObjectItem(status, "cols");
        values = cJSON_GetObjectItem(status, "dat");
    }
    if (names == nullptr) {
        ZARN_LOGW("opt_json and cols_json is NULL!");
        ZARN_LOGW("data is %s!", data.c_str());
        return;
    }
    if (values == nullptr) {
        ZARN_LOGW("json_value is NULL");
        return;
    }
    const int size = cJSON_GetArraySize(names);
    if (size <= 0) {
        ZARN_LOGW("size is less than 0");
        return;
    }
    for (int i = 0; i < size; ++i) {
        const cJSON *name = cJSON_GetArrayItem(names, i);
        const cJSON *value = cJSON_GetArrayItem(values, i);
        if (!cJSON_IsString(name) || strcmp(name->valuestring, "hid") != 0 || !cJSON_IsString(value))
            continue;
        bool changed = false;
        zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) {
            // A value that does not fit the field is cut as the field takes it and compared so.
            char hid[sizeof d.hid];
            snprintf(hid, sizeof hid, "%s", value->valuestring);
            if (strcmp(d.hid, hid) != 0) {
                memcpy(d.hid, hid, sizeof d.hid);
                changed = true;
            }
        });
        if (changed)
            zarn_event_post_dev(EVENT_HTTP_DEVINFO, dev);
    }
}

int multi_switch_status_filter(const zarn_subdev_ref &dev, const cJSON *cols_src, const cJSON *dat_src,
                               cJSON **cols_target, cJSON **dat_target)
{
    if (!dev || cols_src == nullptr || dat_src == nullptr || cols_target == nullptr || dat_target == nullptr) {
        ZARN_LOGW("dev_list or cols_src or dat_src or cols_target or dat_taget is NULL");
        return -1;
    }
    *cols_target = nullptr;
    *dat_target = nullptr;
    std::string mac;
    zarn_subdev_access(dev, [&mac](zarn_subdev_list_t &d) { mac = d.mac; });
    const std::string channel = mac.size() >= 14 ? mac.substr(12, 2) : std::string();
    ZARN_LOGI("fileting switch number %s", channel.c_str());
    const int cols_size = cJSON_GetArraySize(cols_src);
    const int dat_size = cJSON_GetArraySize(dat_src);
    if (cols_size != dat_size || cols_size == 0) {
        ZARN_LOGW("cols_size is %d,dat_size is %d", cols_size, dat_size);
        return -1;
    }
    const char *wanted = nullptr;
    for (int ch = 0; ch < 4; ++ch)
        if (channel == "0" + std::to_string(ch))
            wanted = kChannelNames[ch];
    if (wanted == nullptr)
        return -1;
    for (int i = 0; i < cols_size; ++i) {
        const cJSON *name = cJSON_GetArrayItem(cols_src, i);
        if (!cJSON_IsString(name) || strcmp(name->valuestring, wanted) != 0)
            continue;
        const cJSON *value = cJSON_GetArrayItem(dat_src, i);
        if (!cJSON_IsNumber(value))
            return -1;
        zarn_json_ptr cols(cJSON_CreateArray());
        zarn_json_ptr dat(cJSON_CreateArray());
        if (!cols || !dat)
            return -1;
        cJSON_AddItemToArray(cols.get(), cJSON_CreateString(wanted));
        cJSON_AddItemToArray(dat.get(), cJSON_Duplicate(value, true));
        *cols_target = cols.release();
        *dat_target = dat.release();
        return 0;
    }
    return -1;
}

void local_device_monitor_pace_ms_set(unsigned upload_slot_ms, unsigned monitor_ms)
{
    g_upload_slot_ms.store(upload_slot_ms);
    g_monitor_ms.store(monitor_ms);
}

void local_device_monitor_reset_for_test(void)
{
    monitor_state &s = ms();
    std::lock_guard<std::mutex> lk(s.lock);
    s.can = bus_watch{};
    s.d485 = bus_watch{};
}
