// Mini-app answer resend and paged pushes.
//
// The mini-program talks over UDP, so an answer that it must acknowledge is repeated: it goes
// into the target entry's status buffer, event 4106 sends it at once, and the periodic
// "miniApp_resend_timer" posts 4106 again once a second until ten resends are done, the
// acknowledgement handler sets the counter to its end, or a newer answer replaces it. One
// answer is repeated at a time for the whole host. Each series keeps its own target entry
// (a registry reference held here), so a newer answer for another entry never sends the old
// entry's text.
//
// The resend state and the page states are guarded by one lock. The senders run on the engine
// and local-bus threads, the resend tick on the timer thread; the lock is taken before any
// timer call and the tick holds nothing while it runs a callback, so the order is always this
// lock, then the timer table.
#include "zarn_miniapp.h"

#include "bus/zarn_publish_stub.h"
#include "device_handle.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_timer.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Resends after the first send of an answer.
constexpr int kResendMax = 10;

std::mutex g_lock;

zarn_timer_t miniAppRes_retry_send_timer = -1;
int miniAppRes_repeat = 0;
zarn_subdev_ref g_resend_target;

struct page_state {
    int checkId = 0;
    int index_start = 0;
};
page_state g_online;
page_state g_checkres;
std::vector<std::string> faiDevBuf_json; // ids of the failed devices of the current check

zarn_subdev_ref miniapp_entry(void)
{
    return product_get_subdev_form_host("miniApp");
}

// Whether a registry place counts for the online and check lists. Empty places, the
// mini-program, untyped entries and the host itself never do.
bool listed_place(const zarn_subdev_ref &rec, const std::string &host_id, std::string *mac, uint8_t *online)
{
    if (!rec) {
        ZARN_LOGW("host_info->subList is NULL!");
        return false;
    }
    dev_type_t type = DEV_TYPE_NONE;
    product_subdev_with(rec, [&](zarn_subdev_list_t &d) {
        type = d.dev_type;
        *mac = d.mac;
        *online = d.online;
    });
    if (type == DEV_TYPE_MINIPRO || type == DEV_TYPE_NONE)
        return false;
    if (*mac == host_id) {
        ZARN_LOGW("why the subList have host info %s??????", mac->c_str());
        return false;
    }
    return true;
}

// Refuses a page position below the last one asked for. Lock held.
bool page_position(page_state &st, int start, int first)
{
    if (first) {
        ++st.checkId;
        st.index_start = 0;
        return true;
    }
    if (start < st.index_start) {
        ZARN_LOGW("send device index is error,old:%d,new:%d", st.index_start, start);
        return false;
    }
    st.index_start = start;
    return true;
}

cJSON *string_array(const std::vector<std::string> &ids, size_t from, size_t count)
{
    cJSON *arr = cJSON_CreateArray();
    if (arr == nullptr)
        return nullptr;
    for (size_t i = from; i < ids.size() && i - from < count; ++i)
        cJSON_AddItemToArray(arr, cJSON_CreateString(ids[i].c_str()));
    return arr;
}

} // namespace

// ---- resend ----

int miniApp_retry_response_send(const zarn_subdev_ref &dev, const char *text)
{
    if (!dev || text == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(g_lock);
    if (miniAppRes_retry_send_timer != -1)
        zarn_timer_stop(miniAppRes_retry_send_timer);
    // The builder sends the entry's buffer as it stands; an answer that does not fit is
    // refused rather than sent cut.
    if (product_subdev_set_data(dev, text) != 0)
        return -1;
    miniAppRes_repeat = 0;
    g_resend_target = dev;

    zarn_event_post_dev(EVENT_MINIAPP_RESPONSE, dev);

    if (miniAppRes_retry_send_timer != -1) {
        zarn_timer_start(miniAppRes_retry_send_timer);
    } else {
        miniAppRes_retry_send_timer = zarn_timer_create("miniApp_resend_timer", miniAPP_send_retry_timer_cb, 1000,
                                                        nullptr, ZARN_TIMER_PERIODIC);
    }
    return 0;
}

void miniAPP_send_retry_timer_cb(void *)
{
    std::lock_guard<std::mutex> lk(g_lock);
    ZARN_LOGI("miniAppRes_repeat is %d", miniAppRes_repeat);
    if (miniAppRes_repeat >= kResendMax) {
        miniAppRes_repeat = 0;
        zarn_timer_stop(miniAppRes_retry_send_timer);
        return;
    }
    zarn_event_post_dev(EVENT_MINIAPP_RESPONSE, g_resend_target);
    ++miniAppRes_repeat;
}

void checkRes_send_retry_cansle(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    miniAppRes_repeat = kResendMax;
    ZARN_LOGI("miniAppRes_repeat is %d", miniAppRes_repeat);
}

// ---- device list pages ----

int zarn_miniApp_devListPush_send(const zarn_subdev_ref &dev, int src, int start, const void *list, int type)
{
    if (list == nullptr || (src != MINIAPP_SRC_LINKING_LIST && src != MINIAPP_SRC_REGISTRY)) {
        ZARN_LOGW("dev or list is NULL");
        return -1;
    }
    zarn_subdev_ref target = dev ? dev : miniapp_entry();
    if (!target) {
        ZARN_LOGW("miniApp get dev target failed");
        return -1;
    }
    cJSON *page;
    int sum;
    if (src == MINIAPP_SRC_REGISTRY) {
        const auto *registry = static_cast<const zarn_host_info_t *>(list);
        page = product_devList_subdev_jsonArry_get(registry, start, MINIAPP_DEVLIST_PAGE, type);
        unsigned n = static_cast<unsigned>(std::min<size_t>(registry->subList.size(), ZARN_SUBDEV_SLOTS));
        sum = static_cast<int>(product_subDevList_devType_count(registry->subList.data(), n, type));
    } else {
        auto *linking = static_cast<zarn_subdev_info_list_t *>(const_cast<void *>(list));
        page = product_devList_info_jsonArry_get(linking, start, MINIAPP_DEVLIST_PAGE, type);
        sum = static_cast<int>(product_subdev_info_list_count(linking));
    }
    if (page == nullptr)
        return 0;
    return miniApp_devListPush_Package_send(target, start, sum, page);
}

int miniApp_devListPush_Package_send(const zarn_subdev_ref &dev, int start, int sum, cJSON *page)
{
    zarn_json_ptr page_hold(page);
    zarn_subdev_ref target = dev ? dev : miniapp_entry();
    if (!target)
        return -1;
    zarn_json_ptr push(cJSON_CreateObject());
    if (!push || !page_hold) {
        ZARN_LOGW("json_push create fail!");
        return -1;
    }
    cJSON_AddStringToObject(push.get(), "t", "devListPush");
    cJSON_AddNumberToObject(push.get(), "i", start);
    cJSON_AddNumberToObject(push.get(), "sum", sum);
    cJSON_AddItemToObject(push.get(), "devList", page_hold.release());
    std::string text = zarn_json_print(push.get());
    if (text.empty()) {
        ZARN_LOGW("json_push create fail!");
        return -1;
    }
    return miniApp_retry_response_send(target, text.c_str());
}

// ---- online and check result pages ----

int checkRes_devOnlinePush_send(const zarn_subdev_ref &dev, int start, int first)
{
    if (!dev)
        return -1;
    const std::string host_id = product_get_copy(product_get_mac_str);
    zarn_host_info_t host = product_get_host_list();
    const int devCnt = static_cast<int>(host.devCnt);

    int index_start;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        if (!page_position(g_online, start, first))
            return 0;
        index_start = g_online.index_start;
    }
    // The count includes the mini-program's own entry.
    if (index_start >= devCnt - 1) {
        ZARN_LOGI("index_start:%d more than devCnt %d", index_start, devCnt);
        return 0;
    }

    std::vector<std::string> online;
    std::vector<std::string> offline;
    for (int i = index_start; i < devCnt && i - index_start < MINIAPP_ONLINE_PAGE; ++i) {
        std::string mac;
        uint8_t on = 0;
        if (static_cast<size_t>(i) >= host.subList.size() || !listed_place(host.subList[i], host_id, &mac, &on))
            continue;
        (on == 1 ? online : offline).push_back(mac);
    }

    zarn_json_ptr push(cJSON_CreateObject());
    cJSON *jonline = string_array(online, 0, online.size());
    cJSON *joffline = string_array(offline, 0, offline.size());
    if (!push || jonline == nullptr || joffline == nullptr) {
        cJSON_Delete(jonline);
        cJSON_Delete(joffline);
        ZARN_LOGW("onlie_json == NULL || failDev_json == NULL || jonline == NULL || joffline == NULL || jfailDev == "
                  "NULL ");
        return -1;
    }
    cJSON_AddStringToObject(push.get(), "t", "DevOnlinePush");
    cJSON_AddItemToObject(push.get(), "online", jonline);
    cJSON_AddItemToObject(push.get(), "offline", joffline);
    cJSON_AddNumberToObject(push.get(), "sum", devCnt - 1);
    cJSON_AddNumberToObject(push.get(), "i", index_start);
    std::string text = zarn_json_print(push.get());
    return miniApp_retry_response_send(dev, text.c_str());
}

int checkRes_checkResPush_send(const zarn_subdev_ref &dev, int start, int first)
{
    if (!dev)
        return -1;
    std::vector<std::string> fresh;
    if (first) {
        const std::string host_id = product_get_copy(product_get_mac_str);
        zarn_host_info_t host = product_get_host_list();
        for (uint32_t i = 0; i < host.devCnt && i < host.subList.size(); ++i) {
            std::string mac;
            uint8_t on = 0;
            if (listed_place(host.subList[i], host_id, &mac, &on) && on == 0)
                fresh.push_back(mac);
        }
    }

    std::string text;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        if (!page_position(g_checkres, start, first))
            return 0;
        if (first)
            faiDevBuf_json = std::move(fresh);
        const int index_start = g_checkres.index_start;
        const int total = static_cast<int>(faiDevBuf_json.size());
        // An empty list is still answered, with an empty page.
        if (total > 0 && index_start >= total) {
            ZARN_LOGI("index_start:%d more than fail dev number %d", index_start, total);
            return 0;
        }
        zarn_json_ptr push(cJSON_CreateObject());
        cJSON *failDev = string_array(faiDevBuf_json, static_cast<size_t>(index_start), MINIAPP_CHECKRES_PAGE);
        if (!push || failDev == nullptr) {
            cJSON_Delete(failDev);
            ZARN_LOGW("checkRes_json == NULL || faiDevSend_json == NULL");
            return -1;
        }
        cJSON_AddStringToObject(push.get(), "t", "CheckResPush");
        cJSON_AddItemToObject(push.get(), "failDev", failDev);
        cJSON_AddNumberToObject(push.get(), "i", index_start);
        cJSON_AddNumberToObject(push.get(), "sum", total);
        cJSON_AddNumberToObject(push.get(), "checkId", g_checkres.checkId);
        text = zarn_json_print(push.get());
    }
    return miniApp_retry_response_send(dev, text.c_str());
}

// ---- persistent sync follow-up ----

int zarn_miniApp_syncDev_persistent(dev_type_t type)
{
    ZARN_LOGI("type is %s", product_get_subdev_type_str(type));
    zarn_host_info_t host = product_get_host_counters();
    zarn_subdev_info_list_t *list = nullptr;
    switch (host.t_syncPersistent) {
    case DEV_TYPE_NONE:
        list = host.subLinkingList;
        break;
    case DEV_TYPE_CAN:
        if (type == DEV_TYPE_CAN)
            list = host.list_can_linking;
        break;
    case DEV_TYPE_485:
        if (type == DEV_TYPE_485)
            list = host.list_485_linking;
        break;
    default:
        ZARN_LOGI("it's sysnc now");
        return 0;
    }
    if (list == nullptr)
        return -1;

    const unsigned count = product_subdev_info_list_count(list);
    const unsigned index = product_subdev_info_list_synced_index_get(list);
    ZARN_LOGI("index is %d ,subdev_count is %d", static_cast<int>(index), static_cast<int>(count));
    // Only the one entry the app service has not been given yet, and only one that exists: a
    // sync not started yet (index all ones) meets a list of one entry here too.
    if (count >= 2 && index == count - 2 && index != 0) {
        zarn_subdev_info_ref entry = product_subdev_info_list_at(list, index);
        if (entry) {
            event_syncAckHttp_subdev_info_publish(entry.get(), 0);
            product_subdev_info_list_synced_index_set(list, count - 1);
        }
    }
    return 0;
}

void zarn_miniapp_reset_for_test(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (miniAppRes_retry_send_timer != -1)
        zarn_timer_delete(&miniAppRes_retry_send_timer);
    miniAppRes_retry_send_timer = -1;
    miniAppRes_repeat = 0;
    g_resend_target.reset();
    g_online = page_state();
    g_checkres = page_state();
    faiDevBuf_json.clear();
}
