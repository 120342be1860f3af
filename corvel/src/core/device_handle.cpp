// The event-loop dispatcher and the host timers.
//
// Threads other than the request engine never send: they post an event whose context is a
// heap holder (device_handle.h), and the loop's one thread runs zarn_event_loop_cb, which takes
// the holder over, turns the event into a message sent by name (a request record for the
// engine) or a publisher call, and deletes the holder when it returns. A registry reference in
// a holder keeps its record alive until then, so a device deleted meanwhile never dangles.
//
// The "syncDone" series re-posts itself: one posted 4103 gives ten sends, one per pass of the
// loop, so other events interleave with it. Its counter lives here and is shared by every
// series (a 4103 posted from outside during a series shortens it).
//
// Heartbeat ageing and the debounced upload run on the timer tick. Each keeps its state behind
// its own lock, taken before any timer call (the tick holds nothing while a callback runs), and
// writes a device's `online` through the registry's lock.
#include "device_handle.h"

#include "bus/zarn_event_publish.h"
#include "bus/zarn_publish_stub.h"
#include "mesh/fastcon_main.h"
#include "services/zarn_backend.h"
#include "zarn_dev_check.h"
#include "zarn_dev_monitor.h"
#include "zarn_host_status.h"
#include "zarn_request.h"
#include "zarn_request_engine.h"
#include "zarn_subdev_ctrl.h"

#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_timer.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// ---- timers ----

std::atomic<zarn_timer_t> hb_timeout_timer{-1};
std::atomic<zarn_timer_t> dev_scan_send_timer{-1};

// ---- dispatcher state (the "syncDone" series and the newly announced line buses) ----

std::mutex g_series_lock;
int syncDone_repeat = 0;
bool f_canSync = false;
bool f_485Sync = false;

std::atomic<uint8_t> first_send_hostStatus{0};

// ---- debounced connection-status upload ----

std::mutex g_upload_lock;
zarn_timer_t connect_upload_delay_timer = -1;
int delay_times = 0;

int post_holder(zarn_event_loop_t event, zarn_event_value_t value)
{
    auto holder = std::make_unique<zarn_event_ctx_t>();
    holder->value = std::move(value);
    if (zarn_event_loop_send(event, holder.get()) != 0)
        return -1; // refused: the holder stays ours and goes with it
    holder.release(); // the dispatcher owns it now
    return 0;
}

// What an event's holder carries, read without taking anything from it.
const zarn_subdev_ref *ctx_dev(const zarn_event_ctx_t *h)
{
    return h ? std::get_if<zarn_subdev_ref>(&h->value) : nullptr;
}

const char *ctx_text(const zarn_event_ctx_t *h)
{
    const std::string *s = h ? std::get_if<std::string>(&h->value) : nullptr;
    return s ? s->c_str() : nullptr;
}

const uint32_t *ctx_num(const zarn_event_ctx_t *h)
{
    return h ? std::get_if<uint32_t>(&h->value) : nullptr;
}

zarn_subdev_ref dev_or_none(const zarn_event_ctx_t *h)
{
    const zarn_subdev_ref *d = ctx_dev(h);
    return d ? *d : zarn_subdev_ref();
}

// A field of a record that other threads may change, read under the registry's lock while the
// record is registered (a deleted record is no longer written by anyone).
template <typename T, typename F> T read_field(const zarn_subdev_ref &dev, F get)
{
    T value{};
    if (!product_subdev_with(dev, [&](zarn_subdev_list_t &d) { value = get(d); }))
        value = get(*dev);
    return value;
}

// "Send": the dispatcher's one way of queueing a message by name.
int send_by_name(const char *name, connect_type_t type, const zarn_subdev_ref &dev)
{
    if (zarn_send_packet(name, type, dev) == -1) {
        ZARN_LOGW("zarn_send_packet '%s' is fail!", name);
        return -1;
    }
    return 0;
}

// Event 4103, one step of the "syncDone" series.
int sync_done_step(const zarn_subdev_ref &dev)
{
    bool first;
    int recheck = 0;
    {
        std::lock_guard<std::mutex> lk(g_series_lock);
        first = syncDone_repeat == 0;
        if (first) {
            if (f_canSync && f_485Sync) {
                recheck = DEV_TYPE_GROUP_CAN_485; // both flags stay set
            } else if (f_canSync) {
                recheck = DEV_TYPE_CAN;
                f_canSync = false;
            } else if (f_485Sync) {
                recheck = DEV_TYPE_485;
                f_485Sync = false;
            }
        }
    }
    if (first) {
        fastcon_all_refresh_list();
        event_room_set_delay_publish(nullptr, 1);
        event_subDevList_publish("upgrade", nullptr, 1);
        if (recheck != 0)
            sub_dev_status_sync_delay(5000, static_cast<dev_type_t>(recheck));
    }

    {
        std::lock_guard<std::mutex> lk(g_series_lock);
        ++syncDone_repeat;
    }
    ZARN_LOGI("send syncDone packet.");
    // A failed send is only reported: the series goes on regardless.
    int ret = send_by_name("syncDone", SOCKET_CONNECT_TYPE_UDP, dev);

    bool again;
    {
        std::lock_guard<std::mutex> lk(g_series_lock);
        again = syncDone_repeat <= 9;
        if (!again)
            syncDone_repeat = 0;
    }
    if (again && zarn_event_post_dev(EVENT_SYNC_DONE, dev) != 0) {
        // The series cannot go on; the next 4103 starts a new one with its actions.
        std::lock_guard<std::mutex> lk(g_series_lock);
        syncDone_repeat = 0;
    }
    return ret;
}

// Event 4120: a device announced as new.
void devinfo_newly(const zarn_subdev_ref &dev)
{
    if (event_sub_devinfo_publish(dev, 1) == 0)
        ZARN_LOGI("event_sub_devinfo_publish newly is ok.");
    dev_type_t type = read_field<dev_type_t>(dev, [](const zarn_subdev_list_t &d) { return d.dev_type; });
    if (type != DEV_TYPE_CAN && type != DEV_TYPE_485)
        return;
    std::string mac = read_field<std::string>(dev, [](const zarn_subdev_list_t &d) { return std::string(d.mac); });
    uds_subdev_status_check_publish(type, "online", mac.c_str());
    std::lock_guard<std::mutex> lk(g_series_lock);
    if (type == DEV_TYPE_CAN)
        f_canSync = true;
    else
        f_485Sync = true;
}

// Event 4122: the retained device record of a deleted device is cleared.
void http_devinfo_delete(const char *mac)
{
    std::string topic = "devInfoHttp/";
    topic += product_get_copy(product_get_mac_str);
    topic += "/";
    topic += mac;
    delete_mqtt_retain(topic.c_str());
}

// The two commands of a default scene: the short one switches power, the full one also the
// wall and floor heating of the CAN units.
std::string scene_command(uint32_t sceneId, bool with_scene, int value, bool full)
{
    zarn_json_ptr cmd(cJSON_CreateObject());
    if (!cmd)
        return std::string();
    cJSON_AddStringToObject(cmd.get(), "t", "cmd");
    if (with_scene)
        cJSON_AddNumberToObject(cmd.get(), "sceneId", sceneId);
    cJSON *opt = cJSON_AddArrayToObject(cmd.get(), "opt");
    cJSON *p = cJSON_AddArrayToObject(cmd.get(), "p");
    if (opt == nullptr || p == nullptr)
        return std::string();
    const char *const names[] = {"Pow", "WPow", "FPow"};
    for (int i = 0; i < (full ? 3 : 1); ++i) {
        cJSON_AddItemToArray(opt, cJSON_CreateString(names[i]));
        cJSON_AddItemToArray(p, cJSON_CreateNumber(value));
    }
    return zarn_json_print(cmd.get());
}

} // namespace

// ---- event contexts ----

int zarn_event_post(zarn_event_loop_t event)
{
    return zarn_event_loop_send(event, nullptr);
}

int zarn_event_post_dev(zarn_event_loop_t event, const zarn_subdev_ref &dev)
{
    if (!dev)
        return zarn_event_post(event);
    return post_holder(event, dev);
}

int zarn_event_post_text(zarn_event_loop_t event, const char *text)
{
    if (text == nullptr)
        return zarn_event_post(event);
    return post_holder(event, std::string(text));
}

int zarn_event_post_num(zarn_event_loop_t event, uint32_t value)
{
    return post_holder(event, value);
}

std::unique_ptr<zarn_event_ctx_t> zarn_event_ctx_take(void *ctx)
{
    if (ctx == nullptr)
        return nullptr;
    auto *h = static_cast<zarn_event_ctx_t *>(ctx);
    if (h->magic != ZARN_EVENT_CTX_MAGIC) {
        ZARN_LOGW("event context %p is not an event holder, ignored", ctx);
        return nullptr;
    }
    return std::unique_ptr<zarn_event_ctx_t>(h);
}

// ---- the dispatcher ----

int zarn_event_loop_cb(zarn_event_loop_t event, void *ctx)
{
    ZARN_LOGI("event_loop_cb, event: %d", static_cast<int>(event));
    // Deleted on every way out, once the event has been handled.
    std::unique_ptr<zarn_event_ctx_t> holder = zarn_event_ctx_take(ctx);
    const zarn_event_ctx_t *h = holder.get();
    const zarn_subdev_ref dev = dev_or_none(h);
    const char *text = ctx_text(h);
    const uint32_t *num = ctx_num(h);

    int ret = 0;
    switch (event) {
    case EVENT_SYSTEM_RESTORE:
        ZARN_LOGW("Erase information saved in flash and system restart");
        break;
    case EVENT_SCAN_BROADCAST:
        ZARN_LOGI("boardcast scan packet.");
        ret = send_by_name("scan", SOCKET_CONNECT_TYPE_BROADCAST, nullptr);
        break;
    case EVENT_SYNC_DEV:
        ZARN_LOGI("send syncDev packet.");
        ret = send_by_name("syncDev", SOCKET_CONNECT_TYPE_UDP, dev);
        break;
    case EVENT_JSON_STATUS:
        ZARN_LOGI("send jsonStatus packet.");
        ret = send_by_name("jsonStatus", SOCKET_CONNECT_TYPE_MULTICAST, dev);
        break;
    case EVENT_BIN_CMD: {
        ZARN_LOGI("send binCmd packet.");
        connect_type_t link = SOCKET_CONNECT_TYPE_UDP;
        if (dev && read_field<connect_type_t>(dev, [](const zarn_subdev_list_t &d) { return d.dev_socket.type; }) ==
                       SOCKET_CONNECT_TYPE_TCP)
            link = SOCKET_CONNECT_TYPE_TCP;
        ret = send_by_name("binCmd", link, dev);
        break;
    }
    case EVENT_DEVINFO_PUBLISH:
        ZARN_LOGI("publish devinfo packet.");
        if (dev && event_sub_devinfo_publish(dev, 0) == 0)
            ZARN_LOGI("event_sub_devinfo_publish is ok.");
        break;
    case EVENT_SYNC_DONE:
        ret = sync_done_step(dev);
        break;
    case EVENT_DEFAULT_SCENE:
        ZARN_LOGI("Execute default scene...");
        if (num != nullptr && *num != 0) {
            ZARN_LOGI("sceneId -> 0x%06x", *num);
            zarn_send_default_scene(*num);
        }
        break;
    case EVENT_MQTT_SERVER_CHANGE:
        ZARN_LOGI("The mqtt server is change.");
        if (num != nullptr) {
            int state = static_cast<int>(*num);
            zarn_send_hoststatus_to_mqtt(&state);
        }
        break;
    case EVENT_MINIAPP_RESPONSE:
        ZARN_LOGI("send miniApp response packet.");
        ret = send_by_name("miniAppRes", SOCKET_CONNECT_TYPE_UDP, dev);
        break;
    case EVENT_JSON_STATUS_MQTT:
        ZARN_LOGI("send jsonStatus_mqtt packet.");
        ret = send_by_name("jsonStatus_mqtt", SOCKET_CONNECT_TYPE_MQTT, dev);
        break;
    case EVENT_BIN_STATUS:
        ret = send_by_name("binStatus", SOCKET_CONNECT_TYPE_MQTT, dev);
        break;
    case EVENT_ROOMLIST_PUBLISH:
        ZARN_LOGI("publish roomlist packet.");
        if (text != nullptr && event_roomListInfo_publish(text) == 0)
            ZARN_LOGI("event_roomListInfo_publish is ok. ");
        break;
    case EVENT_DEVINFO_DELETE:
        ZARN_LOGI("publish delete devinfo packet.");
        if (text != nullptr && even_dev_ctrl_publish(text, UDS_TYPE_DELETEDEVINFO) == 0)
            ZARN_LOGI("even_dev_ctrl_publish is ok. type -> %d", UDS_TYPE_DELETEDEVINFO);
        break;
    case EVENT_UP_DEVLIST:
        ZARN_LOGI("send upDevList packet.");
        ret = send_by_name("upDevList", SOCKET_CONNECT_TYPE_MULTICAST, dev);
        break;
    case EVENT_DEV_CHECKING:
        ZARN_LOGI("dev checking!");
        ret = dev_checking_handle(nullptr);
        if (ret == -1)
            ZARN_LOGW("dev_checking_handle is fail!");
        break;
    case EVENT_MULTICAST_TEST:
        ZARN_LOGI("send multicast test.");
        ret = send_by_name("mulcastTst", SOCKET_CONNECT_TYPE_MULTICAST, nullptr);
        break;
    case EVENT_TIMER_BROADCAST:
        ZARN_LOGI("send timer broadcast");
        ret = even_dev_ctrl_publish(text, UDS_TYPE_TIMER_BROACSAST);
        if (ret == -1)
            ZARN_LOGW("zarn_send_packet '%s' is fail!", "broadcast");
        break;
    case EVENT_TIMER_INFO:
        ZARN_LOGI("send timer timer info");
        ret = even_dev_ctrl_publish(text, UDS_TYPE_TIMERINFO);
        if (ret == -1)
            ZARN_LOGW("zarn_send_packet '%s' is fail!", "timeinfo");
        break;
    case EVENT_DEV_CONNECT_UPLOAD:
        ZARN_LOGI("the device connect status upload.");
        zarn_send_udpdev_connect(nullptr, nullptr);
        break;
    case EVENT_MATCHING_TIMEOUT:
        matching_timeout_handler();
        break;
    case EVENT_DEV_STATUS_SYNC:
        if (num != nullptr)
            sub_dev_status_sync_again(static_cast<dev_type_t>(*num));
        break;
    case EVENT_DEV_ONLINE_SYNC:
        if (num != nullptr)
            sub_dev_online_sync_again(static_cast<dev_type_t>(*num));
        break;
    case EVENT_DEVINFO_NEWLY:
        ZARN_LOGI("publish devinfo newly packet.");
        if (dev)
            devinfo_newly(dev);
        break;
    case EVENT_HTTP_DEVINFO:
        ZARN_LOGI("publish http_devinfo packet.");
        if (dev && event_pub_http_devinfo_publish(dev, 0) == 0)
            ZARN_LOGI("event_pub_http_devinfo_publish is ok.");
        break;
    case EVENT_HTTP_DEVINFO_DELETE:
        ZARN_LOGI("publish http_Deldevinfo packet.");
        if (text != nullptr)
            http_devinfo_delete(text);
        break;
    case EVENT_HTTP_DEVINFO_NEWLY:
        ZARN_LOGI("publish http_devinfo_newly packet.");
        if (dev && event_pub_http_devinfo_publish(dev, 1) == 0)
            ZARN_LOGI("event_pub_http_devinfo_publish_newly is ok.");
        break;
    case EVENT_HTTP_ROOMINFO:
        ZARN_LOGI("publish http_room_info packet.");
        if (text != nullptr && event_roomInfoHttp_publish(text) == 0)
            ZARN_LOGI("event_roomInfoHttp_publish is ok. ");
        break;
    default:
        break; // not one of ours
    }
    return ret;
}

int zarn_send_packet(const char *name, connect_type_t type, const zarn_subdev_ref &dev)
{
    request_type_t req;
    req.data_type = DATA_TYPE_ONLY_SEND;
    req.data = name ? name : "";
    req.sockinfo.fd = ZARN_SOCKET_INVALID_FD;
    req.sockinfo.type = type;
    if (dev)
        req.ctx = dev;
    if (zarn_request_queue_send(&req) != 0) {
        ZARN_LOGW("zarn_send_packet queue send is fail!");
        return -1;
    }
    return 0;
}

int zarn_send_udpdev_connect(cJSON *online, cJSON *offline)
{
    zarn_json_ptr on(online ? online : cJSON_CreateArray());
    zarn_json_ptr off(offline ? offline : cJSON_CreateArray());
    zarn_json_ptr root(cJSON_CreateObject());
    if (!root || !on || !off)
        return -1;
    cJSON_AddStringToObject(root.get(), "t", "connect");
    cJSON_AddItemToObject(root.get(), "onlineSub", on.release());
    cJSON_AddItemToObject(root.get(), "offlineSub", off.release());

    request_type_t req;
    req.data_type = DATA_TYPE_NEED_PARSE;
    req.data = zarn_json_print(root.get());
    req.sockinfo.fd = ZARN_SOCKET_INVALID_FD;
    req.sockinfo.type = SOCKET_CONNECT_TYPE_MQTT;
    if (req.data.empty() || zarn_request_queue_send(&req) != 0) {
        ZARN_LOGW("zarn_request_queue_send is fail!");
        return -1;
    }
    return 0;
}

// ---- timers ----

void hb_timeout_timer_cb(void *)
{
    const unsigned long now = static_cast<unsigned long>(zarn_get_ticks());
    ZARN_LOGI("currticks -> %ld", static_cast<long>(now));

    zarn_host_info_t host = product_get_host_list();
    std::vector<std::string> gone;
    bool changed = false;
    for (uint32_t i = 0; i < host.devCnt && i < host.subList.size(); ++i) {
        const zarn_subdev_ref &dev = host.subList[i];
        if (!dev)
            continue;
        product_subdev_with(dev, [&](zarn_subdev_list_t &d) {
            switch (d.dev_type) {
            case DEV_TYPE_UDP:
            case DEV_TYPE_PWRGATEWAY:
            case DEV_TYPE_WIFI:
            case DEV_TYPE_GATEWAY:
            case DEV_TYPE_CENTCTRL:
                break;
            default:
                return;
            }
            if (d.hb_ticks == ZARN_HB_TICKS_NEVER)
                return;
            if (now - d.hb_ticks <= ZARN_HB_TIMEOUT_TICKS) {
                if (d.online == 0) {
                    d.online = 1;
                    changed = true;
                }
            } else if (d.online == 1) {
                d.online = 0;
                changed = true;
                gone.emplace_back(d.mac);
            }
        });
    }
    for (const std::string &mac : gone)
        ZARN_LOGW("dev '%s' is hb timeout, set off-line!", mac.c_str());
    if (changed)
        zarn_event_post(EVENT_DEV_CONNECT_UPLOAD);
}

void scan_period_timer_cb(void *)
{
    zarn_event_post(EVENT_SCAN_BROADCAST);
}

void connect_upload_timer_cb(void *)
{
    zarn_send_udpdev_connect(nullptr, nullptr);
}

int scan_period_timer_start(void)
{
    dev_scan_send_timer.store(
        zarn_timer_create("scan_timeout", scan_period_timer_cb, 50000, nullptr, ZARN_TIMER_PERIODIC));
    return 1;
}

int zarn_connect_upload_delay(void)
{
    std::lock_guard<std::mutex> lk(g_upload_lock);
    if (connect_upload_delay_timer == -1) {
        // Counting starts at creation. A timer that could not be made is tried again next time,
        // so uploads resume once a slot is free.
        connect_upload_delay_timer = zarn_timer_create("connect_upload_delay", connect_upload_timer_cb, 2000,
                                                       nullptr, ZARN_TIMER_ONESHOT);
        return 0;
    }
    if (zarn_timer_get_state(connect_upload_delay_timer) == TIMER_START) {
        if (++delay_times > 19) {
            // A stream that never pauses still gets its upload every 20 requests.
            zarn_send_udpdev_connect(nullptr, nullptr);
            delay_times = 0;
        }
    } else {
        delay_times = 0;
    }
    zarn_timer_start(connect_upload_delay_timer);
    return 0;
}

// ---- default scene and cloud link ----

namespace {
constexpr const char *DEFAULT_SCENE_BROADCAST_TOPIC = "/vexa2/scenebroadcast";
} // namespace

int zarn_send_default_scene(uint32_t sceneId)
{
    const unsigned room = (sceneId >> 16) & 0xff;
    const unsigned cls = (sceneId >> 8) & 0xff;
    const unsigned scene = sceneId & 0xff;
    if (cls != 0) {
        ZARN_LOGW("classId control");
        return -1;
    }
    int value;
    if (scene == 1) {
        value = 1;
    } else if (scene == 2) {
        value = 0;
    } else {
        ZARN_LOGW("sceneId is err, %d!", static_cast<int>(scene));
        return -1;
    }
    const std::string shortCmd = scene_command(sceneId, room == 0, value, false);
    const std::string fullCmd = scene_command(sceneId, room == 0, value, true);
    if (shortCmd.empty() || fullCmd.empty())
        return -1;

    if (room == 0) {
        // The whole home's CAN and RS-485 units: the bridges serve a whole-home scene on the
        // scene broadcast (a device request needs a device id, which a whole bus has not).
        const std::string broadcast = "{\"linksceneid\":" + std::to_string(sceneId) + "}";
        if (event_type_0_publish(DEFAULT_SCENE_BROADCAST_TOPIC, nullptr, nullptr, broadcast.c_str(), false) == 0) {
            ZARN_LOGI("even_dev_ctrl_publish CAN is ok.");
            ZARN_LOGI("even_dev_ctrl_publish 485 ok.");
        }
        subdev_ctrl_batch_by_type(DEV_TYPE_WIFI, shortCmd.c_str());
        subdev_ctrl_batch_by_type(DEV_TYPE_OPGATEWAY, shortCmd.c_str());
        ZARN_LOGI("send to DEV_TYPE_OPGATEWAY");
    } else {
        subdev_ctrl_batch_by_roomid_devType(room, DEV_TYPE_485, shortCmd.c_str());
        subdev_ctrl_batch_by_roomid_devType(room, DEV_TYPE_CAN, fullCmd.c_str());
        subdev_ctrl_batch_by_roomid_devType(room, DEV_TYPE_WIFI, shortCmd.c_str());
        subdev_ctrl_batch_by_roomid_devType(room, DEV_TYPE_OPDEV, shortCmd.c_str());
        ZARN_LOGI("send to DEV_TYPE_OPDEV");
    }
    return 0;
}

int zarn_send_hoststatus_to_mqtt(const int *state)
{
    if (state == nullptr)
        return -1;
    if (*state == 0) {
        ZARN_LOGW("The mqtt server is disconnected!");
        return -1;
    }
    if (*state == 2) {
        ZARN_LOGW("The mqtt server is connected.");
        zarn_event_post(EVENT_DEV_CONNECT_UPLOAD);
        mqtt_upload_all_devices_status_thread();
    }
    set_host_run_info();
    update_host_mqtt_status(product_get_restore_download(), 0);
    first_send_hostStatus.store(1);
    return 0;
}

uint8_t first_send_hostStatus_get(void)
{
    return first_send_hostStatus.load();
}

// ---- start-up ----

int device_handle_queues_create(void)
{
    const int request = zarn_request_queue_create(); // the existing one's id when it is there
    const int event = zarn_event_loop_queue_create();
    return request == -1 || event == -1 ? -1 : 0;
}

int device_handle_create(void)
{
    device_handle_queues_create();

    int ret = request_engine_start();
    if (ret != 0)
        return ret; // without the engine nothing else is started

    zarn_event_loop_init(zarn_event_loop_cb);

    zarn_timer_t id = zarn_timer_create("hb_timeout", hb_timeout_timer_cb, 46000, nullptr, ZARN_TIMER_PERIODIC);
    hb_timeout_timer.store(id);
    if (id < 0) {
        ZARN_LOGW("hb_timeout timer is fail!");
        return -1;
    }
    ZARN_LOGI("hb_timeout timer is success, id : %d", id);
    return 0;
}

void device_handle_reset_for_test(void)
{
    {
        std::lock_guard<std::mutex> lk(g_series_lock);
        syncDone_repeat = 0;
        f_canSync = false;
        f_485Sync = false;
    }
    first_send_hostStatus.store(0);
    {
        std::lock_guard<std::mutex> lk(g_upload_lock);
        if (connect_upload_delay_timer != -1)
            zarn_timer_delete(&connect_upload_delay_timer);
        connect_upload_delay_timer = -1;
        delay_times = 0;
    }
    zarn_timer_t id = hb_timeout_timer.exchange(-1);
    if (id != -1)
        zarn_timer_delete(&id);
    id = dev_scan_send_timer.exchange(-1);
    if (id != -1)
        zarn_timer_delete(&id);
}
