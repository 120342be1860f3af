// Persistent sync and the acknowledgements of paged lists.
//
// A persistent sync runs from "syncPersistent" "oper" 1 through the mini program's page
// acknowledgements ("devListPushRes") to the one that covers "sum"; each acknowledgement asks for
// the page that starts after the one acknowledged. Positions come from outside: a negative one,
// or one whose end would overflow, is refused before it names a page.
#include "zarn_sync_pages.h"

#include "zarn_handlers.h"
#include "zarn_miniapp.h"
#include "zarn_host_status.h"
#include "zarn_send_handles.h"

#include "bus/zarn_event_publish.h"

#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <climits>
#include <cstring>

namespace {

// Only three kinds map to a linking list, and both 485 kinds share one. Any other kind gives null,
// which sends the caller to the registry path.
zarn_subdev_info_list_t *list_of_kind(const zarn_host_info_t &host, int kind)
{
    switch (kind) {
    case ZARN_SYNC_KIND_LINE: return host.subLinkingList;
    case ZARN_SYNC_KIND_CAN: return host.list_can_linking;
    case ZARN_SYNC_KIND_485:
    case ZARN_SYNC_KIND_485_FROM_START: return host.list_485_linking;
    default: return nullptr;
    }
}

// "i" + "num" of an acknowledgement: both numbers from 0 on whose sum fits; -1 otherwise.
long next_position(const cJSON *ji, const cJSON *jnum)
{
    long i = 0, num = 0;
    // Example: i 40 and num 20 give 60, the next page's start. i equal to INT_MAX with num 1 goes
    // over INT_MAX and gives -1, as does a negative value.
    if (!zarn_json_int_as(ji, &i, 0, INT_MAX) || !zarn_json_int_as(jnum, &num, 0, INT_MAX) || i + num > INT_MAX) {
        ZARN_LOGW("i or num is not a position, refused");
        return -1;
    }
    return i + num;
}

// Starts a sync of a kind; its count into *sum. The push's result.
int sync_start(int kind, const zarn_subdev_ref &dev, bool from_bus, uint32_t *sum)
{
    // The host snapshot is taken before the kind is recorded; later acknowledgements read the kind
    // back from t_syncPersistent.
    zarn_host_info_t host = product_get_host_list();
    product_host_set_t_syncPersistent(static_cast<dev_type_t>(kind));
    // A sync that arrives over the bus first asks the line devices of that kind for their status.
    // The from-start 485 kind asks for none.
    if (from_bus) {
        if (kind == ZARN_SYNC_KIND_LINE) {
            uds_subdev_status_check_publish(DEV_TYPE_CAN, "status", "0");
            uds_subdev_status_check_publish(DEV_TYPE_485, "status", "0");
        } else if (kind == ZARN_SYNC_KIND_CAN) {
            uds_subdev_status_check_publish(DEV_TYPE_CAN, "status", "0");
        } else if (kind == ZARN_SYNC_KIND_485) {
            uds_subdev_status_check_publish(DEV_TYPE_485, "status", "0");
        }
    }
    // An Opple gateway sync is only a status check: the sum stays 0 and no page is pushed.
    if (kind == DEV_TYPE_OPGATEWAY) {
        uds_subdev_status_check_publish(DEV_TYPE_OPGATEWAY, "status", "0");
        *sum = 0;
        return 0;
    }
    zarn_subdev_info_list_t *list = list_of_kind(host, kind);
    // The from-start 485 kind uses its list only when it comes over the bus; from the mini program
    // it falls to the registry path.
    if (kind == ZARN_SYNC_KIND_485_FROM_START && !from_bus)
        list = nullptr;
    if (list != nullptr) {
        // The synced index is 0 for the from-start kind and all bits set (~0u) for the others.
        product_subdev_info_list_synced_index_set(list, kind == ZARN_SYNC_KIND_485_FROM_START ? 0 : ~0u);
        *sum = product_subdev_info_list_count(list);
        // A bus sync with no device is acknowledged as an HTTP event. Otherwise the first page,
        // from position 0, goes to the mini program.
        if (!dev && from_bus)
            return event_syncAckHttp_send(0, list, kind);
        return zarn_miniApp_devListPush_send(dev, MINIAPP_SRC_LINKING_LIST, 0, list, kind);
    }
    // The registry count is capped at the slot count; an empty registry gives sum 0 without
    // counting.
    const unsigned n = static_cast<unsigned>(std::min<size_t>(host.subList.size(), ZARN_SUBDEV_SLOTS));
    *sum = n > 0 ? product_subDevList_devType_count(host.subList.data(), n, kind) : 0;
    if (!dev && from_bus)
        return event_syncAckHttp_send(1, nullptr, kind);
    return zarn_miniApp_devListPush_send(dev, MINIAPP_SRC_REGISTRY, 0, &host, kind);
}

// The "t" of an acknowledgement must be the handler's own.
bool own_type(const cJSON *t, const char *type) { return cJSON_IsString(t) && strcmp(t->valuestring, type) == 0; }

// The next page starts right after the acknowledged one: i 0 and num 10 push from 10. A missing
// field, another "t" or a bad position stops before any push.
int page_ack(const cJSON *jroot, const zarn_subdev_ref &dev_list, const char *type, const char *not_it,
             int (*push)(const zarn_subdev_ref &, int, int))
{
    const cJSON *t = cJSON_GetObjectItem(jroot, "t");
    const cJSON *ji = cJSON_GetObjectItem(jroot, "i");
    const cJSON *jnum = cJSON_GetObjectItem(jroot, "num");
    if (t == nullptr || ji == nullptr || jnum == nullptr) {
        ZARN_LOGW("t_json or i_json or num_json t is NULL!");
        return -1;
    }
    if (!own_type(t, type)) {
        ZARN_LOGW("%s", not_it);
        return -1;
    }
    const long next = next_position(ji, jnum);
    if (next < 0)
        return -1;
    if (push(dev_list, static_cast<int>(next), 0) != 0) {
        ZARN_LOGW("%s push from %ld failed", type, next);
        return -1;
    }
    return 0;
}

// When count_check is set, the device count is compared with "sum" as doubles. A mismatch or a
// non-number "sum" is only logged, and pending retries are cancelled in every case that gets past
// the type check.
int page_done(const cJSON *jroot, const char *type, const char *not_it, bool count_check)
{
    const cJSON *t = cJSON_GetObjectItem(jroot, "t");
    const cJSON *jsum = cJSON_GetObjectItem(jroot, "sum");
    if (t == nullptr || jsum == nullptr) {
        ZARN_LOGW("t_json or sum_json t is NULL!");
        return -1;
    }
    if (!own_type(t, type)) {
        ZARN_LOGW("%s", not_it);
        return -1;
    }
    if (count_check) {
        const uint32_t count = product_get_host_counters().devCnt;
        if (!cJSON_IsNumber(jsum) || static_cast<double>(count) != jsum->valuedouble)
            ZARN_LOGW("devOnline push number failed!dev count is %d ,push number is %d", static_cast<int>(count),
                      jsum->valueint);
    }
    checkRes_send_retry_cansle();
    return 0;
}

// refused ends the handler with -1, end stops a sync, and start leaves the kind to sync.
enum class sync_oper_t { refused, end, start };

// "t", "oper" and (to start) "type" of a sync request; "oper" 0 ends the sync in progress here.
sync_oper_t sync_oper_read(const cJSON *msg, int *kind)
{
    const cJSON *oper = cJSON_GetObjectItem(msg, "oper");
    const cJSON *type = cJSON_GetObjectItem(msg, "type");
    if (cJSON_GetObjectItem(msg, "t") == nullptr || oper == nullptr) {
        ZARN_LOGW("t_json or oper_json is NULL!");
        return sync_oper_t::refused;
    }
    if (!cJSON_IsNumber(oper)) {
        ZARN_LOGW("oper_json isn't oper_json!");
        return sync_oper_t::refused;
    }
    // "oper" 0 clears the sync kind to DEV_TYPE_MAX whatever "type" holds.
    if (oper->valueint == 0) {
        ZARN_LOGI("oper_json->valueint == 0");
        product_host_set_t_syncPersistent(DEV_TYPE_MAX);
        return sync_oper_t::end;
    }
    // Only "oper" 1 starts a sync, and it needs "type".
    if (oper->valueint != 1 || type == nullptr) {
        ZARN_LOGW("value error!");
        return sync_oper_t::refused;
    }
    ZARN_LOGI("oper_json->valueint == %d ; type_json == %d", oper->valueint, type->valueint);
    // The kind is a device type (0, 1, 2 and 14 name lists of their own): a number no type can
    // be counts as no number.
    if (!zarn_json_int_as(type, kind, DEV_TYPE_NONE, DEV_TYPE_ALL_MAX - 1)) {
        ZARN_LOGW("type value error!");
        return sync_oper_t::refused;
    }
    return sync_oper_t::start;
}

bool args_ok(const cJSON *jroot, const request_data_t *data, const zarn_subdev_ref &dev, const char *what)
{
    if (jroot == nullptr || data == nullptr || !dev) {
        ZARN_LOGW("%s", what);
        return false;
    }
    return true;
}

} // namespace

// Bus entry: an end cancels retries only when a device is given, and a start runs with from_bus
// set. The sum is not used here.
int zarn_syncPersistent_handle(const cJSON *data, const zarn_subdev_ref &dev)
{
    if (data == nullptr) {
        ZARN_LOGW("data is NULL!");
        return -1;
    }
    int kind = 0;
    const sync_oper_t oper = sync_oper_read(data, &kind);
    if (oper == sync_oper_t::refused)
        return -1;
    if (oper == sync_oper_t::end) {
        if (dev)
            checkRes_send_retry_cansle();
        return 0;
    }
    uint32_t sum = 0;
    return sync_start(kind, dev, true, &sum);
}

ZARN_HANDLER(request_handle_syncPersistent)
{
    if (!args_ok(jroot, data, dev_list, "jroot or data or devlist is NULL!"))
        return -1;
    int kind = 0;
    const sync_oper_t oper = sync_oper_read(jroot, &kind);
    if (oper == sync_oper_t::refused)
        return -1;
    // From the mini program, an end always cancels pending retries.
    if (oper == sync_oper_t::end) {
        checkRes_send_retry_cansle();
        return 0;
    }
    uint32_t sum = 0;
    // The reply with the sum is built after the push and is sent even when the push failed. In
    // that case the push's result is still returned, unless the reply itself cannot be set.
    const int ret = sync_start(kind, dev_list, false, &sum);
    zarn_json_ptr reply(cJSON_CreateObject());
    if (!reply) {
        ZARN_LOGW("json_res is NULL");
        return -1;
    }
    cJSON_AddStringToObject(reply.get(), "t", "syncPersistentAck");
    cJSON_AddStringToObject(reply.get(), "mac", product_get_copy(product_get_mac_str).c_str());
    cJSON_AddNumberToObject(reply.get(), "sum", sum);
    // The reply goes back encrypted with a random key.
    if (zarn_response_set(data, zarn_json_print(reply.get()), AES_KEY_TYPE_RANDOM) != 0)
        return -1;
    return ret;
}

ZARN_HANDLER(request_handle_devListPushRes)
{
    if (!args_ok(jroot, data, dev_list, "jroot or data or devlist is NULL!"))
        return -1;
    const cJSON *ji = cJSON_GetObjectItem(jroot, "i");
    const cJSON *jnum = cJSON_GetObjectItem(jroot, "num");
    const cJSON *jsum = cJSON_GetObjectItem(jroot, "sum");
    if (cJSON_GetObjectItem(jroot, "t") == nullptr || ji == nullptr || jnum == nullptr || jsum == nullptr) {
        ZARN_LOGW("t_json or i_json or num_json or sum_json is NULL!");
        return -1;
    }
    if (!cJSON_IsNumber(ji) || !cJSON_IsNumber(jnum) || !cJSON_IsNumber(jsum)) {
        ZARN_LOGW("type isn't oper_json!");
        return -1;
    }
    const long next = next_position(ji, jnum);
    if (next < 0)
        return -1;
    zarn_host_info_t host = product_get_host_list();
    // The kind recorded when the sync started picks the list. The from-start 485 kind and registry
    // kinds get none, so their pages come from the registry.
    const int kind = host.t_syncPersistent;
    zarn_subdev_info_list_t *list =
        kind == ZARN_SYNC_KIND_LINE || kind == ZARN_SYNC_KIND_CAN || kind == ZARN_SYNC_KIND_485 ? list_of_kind(host, kind)
                                                                                                 : nullptr;
    // Example: "sum" 25 with i 20 and num 10 gives next 30, so the sync is done and retries are
    // cancelled. It still pushes on when the linking list holds more than 25 entries.
    if (jsum->valuedouble <= static_cast<double>(next)) {
        ZARN_LOGI("sync done!");
        checkRes_send_retry_cansle();
        // Compared as numbers: a "sum" below 0 covers no entry.
        if (list == nullptr || static_cast<double>(product_subdev_info_list_count(list)) <= jsum->valuedouble)
            return 0;
    }
    if (list != nullptr) {
        // The start is clamped to the list size: with 12 entries and next 30, the push starts at
        // 12.
        const unsigned at = std::min<unsigned>(product_subdev_info_list_count(list), static_cast<unsigned>(next));
        product_subdev_info_list_synced_index_set(list, at);
        return zarn_miniApp_devListPush_send(dev_list, MINIAPP_SRC_LINKING_LIST, static_cast<int>(at), list, kind);
    }
    return zarn_miniApp_devListPush_send(dev_list, MINIAPP_SRC_REGISTRY, static_cast<int>(next), &host, kind);
}

ZARN_HANDLER(request_handle_devOnlineRes)
{
    if (!args_ok(jroot, data, dev_list, "jroot or data or dev_lis t is NULL!"))
        return -1;
    return page_ack(jroot, dev_list, "DevOnlineRes", "it's no DevOnlineRes package!", checkRes_devOnlinePush_send);
}

ZARN_HANDLER(request_handle_checkResRes)
{
    if (!args_ok(jroot, data, dev_list, "jroot or data or dev_lis t is NULL!"))
        return -1;
    return page_ack(jroot, dev_list, "CheckResRes", "it's no CheckResRes package!", checkRes_checkResPush_send);
}

ZARN_HANDLER(request_handle_devOnlineDone)
{
    if (!args_ok(jroot, data, dev_list, "jroot or data or dev_lis t is NULL!"))
        return -1;
    return page_done(jroot, "DevOnlineDone", "It's not DevOnlineDone Package!", true);
}

ZARN_HANDLER(request_handle_checkResDone)
{
    if (!args_ok(jroot, data, dev_list, "jroot or data or dev_lis t is NULL!"))
        return -1;
    return page_done(jroot, "CheckResDone", "It's not CheckResDone Package!", false);
}

ZARN_HANDLER(request_handle_checksub)
{
    (void)data;
    (void)dev_list;
    // A request with "mac" uploads the host status and asks for status and online checks of every
    // mesh device. CAN and 485 devices are asked only when the host counts some.
    if (cJSON_GetObjectItem(jroot, "mac") != nullptr) {
        zarn_host_status_upload_mqtt();
        uds_subdev_status_check_publish(DEV_TYPE_FASTCON, "status", "0");
        uds_subdev_status_check_publish(DEV_TYPE_FASTCON, "online", "0");
        const zarn_host_info_t counters = product_get_host_counters();
        if (counters.canCnt != 0) {
            uds_subdev_status_check_publish(DEV_TYPE_CAN, "online", "0");
            uds_subdev_status_check_publish(DEV_TYPE_CAN, "status", "0");
        }
        if (counters.d485Cnt != 0) {
            uds_subdev_status_check_publish(DEV_TYPE_485, "online", "0");
            uds_subdev_status_check_publish(DEV_TYPE_485, "status", "0");
        }
        return 0;
    }
    const cJSON *sub = cJSON_GetObjectItem(jroot, "sub");
    // Without "mac" or "sub" the request is refused. A non-string or unknown "sub" still returns 0
    // and does nothing.
    if (sub == nullptr)
        return -1;
    if (!cJSON_IsString(sub))
        return 0;
    zarn_subdev_ref dev = product_get_subdev_form_host(sub->valuestring);
    if (!dev)
        return 0;
    dev_type_t type = DEV_TYPE_NONE;
    std::string id;
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) {
        type = d.dev_type;
        id = d.mac;
    });
    // A single device is checked under its own type and id.
    uds_subdev_status_check_publish(type, "status", id.c_str());
    uds_subdev_status_check_publish(type, "online", id.c_str());
    return 0;
}
