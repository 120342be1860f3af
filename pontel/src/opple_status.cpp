// How it works. A status item is handled in three short steps around the device list's lock:
// read the device (model id) and decide its connectivity, convert the item through the plug-in
// with no lock held, then merge the result into the shadow and print it, again under the lock;
// what is to be published is published after the lock is let go.
//
// A device's online flag is decided and written in one step under the list lock, and the online
// lock keeps each decision and its publication together, so an answer and the single-check
// cycle's offline decision never work on a stale flag and the bus hears the changes in the
// order they were made. An answer ends the device's pending check in the step that takes its
// connectivity; a report ends it last and takes its connectivity again in that step, so a
// check that ran out meanwhile does not leave a device offline against the report.
//
// The single-check cycle and the batch poll run on the server task only; their cursors are
// list positions, which stay valid because devices are never removed while the program runs.
// The one request of a cycle is queued with no lock held.
#include "opple_status.h"

#include "opple_gateway.h"
#include "opple_message.h"
#include "opple_publish.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_plugin.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace {

// State of the two pollers (the server task's own; atomic for the stop of tests).
std::atomic<int> g_cursor{-1};  // position of the single-check cycle, -1 for none
std::atomic<int> g_calls{0};    // calls of the batch poll since the last batch
std::atomic<int> g_batch_at{0}; // start of the next batch

enum class Origin { Answer, Report };

std::mutex g_online_lock; // one online decision and its publication at a time

// decide runs under the list lock and gives the flag the device is to have; a change is
// published before the next decision. False for a device that is not listed.
bool online_decide(const char *id, const std::function<int(op_device_t &)> &decide)
{
    std::lock_guard<std::mutex> lk(g_online_lock);
    int was = 0, now = 0;
    if (!dev_op_with(id, [&](op_device_t &d) {
            was = d.online;
            now = decide(d) == 1 ? 1 : 0;
            d.online = now;
        }))
        return false;
    if (now != was) {
        ZARN_LOGI("device %s change to %d", id, now);
        evt_opDevices_online_publish(id, now == 1);
    }
    return true;
}

void end_check(op_device_t &d)
{
    d.ifCheck = 0;
    d.counterCheck = 0;
    d.delayCheckTimer = 0;
}

int mark(const char *id, bool on, unsigned char delay)
{
    const bool found = dev_op_with(id, [&](op_device_t &d) {
        d.ifCheck = on ? 1 : 0;
        d.counterCheck = 0;
        d.delayCheckTimer = on ? delay : 0;
    });
    if (!found) {
        ZARN_LOGW("%s is not exist", id != nullptr ? id : "NULL");
        return -1;
    }
    return 0;
}

// The names of the announced attributes as a JSON array text ("" without any).
std::string attribute_names(const op_device_t &d)
{
    if (!cJSON_IsArray(d.attributesJsArray.get()))
        return "";
    zarn_json_ptr names(cJSON_CreateArray());
    const cJSON *a = nullptr;
    cJSON_ArrayForEach(a, d.attributesJsArray.get())
    {
        const char *n = cJSON_GetStringValue(cJSON_GetObjectItem(a, "Name"));
        if (n != nullptr)
            cJSON_AddItemToArray(names.get(), cJSON_CreateString(n));
    }
    return zarn_json_print(names.get());
}

int queue_request(const std::string &msg)
{
    if (msg.empty())
        return -1;
    std::unique_ptr<op_msg_t> frame = zarn_gateway_message_pack_opple(msg.c_str(), static_cast<int>(msg.size()));
    if (!frame)
        return -1;
    return zarn_send_packet("opMsgPassThrough", SOCKET_CONNECT_TYPE_TCP, std::move(frame->data));
}

// The "Connectivity" value among all "Values" elements, when there is one.
bool connectivity_of(const cJSON *item, int *value)
{
    const cJSON *v = nullptr;
    cJSON_ArrayForEach(v, cJSON_GetObjectItem(item, "Values"))
    {
        const cJSON *a = nullptr;
        cJSON_ArrayForEach(a, cJSON_GetObjectItem(v, "Attributes"))
        {
            const char *name = cJSON_GetStringValue(cJSON_GetObjectItem(a, "Name"));
            const cJSON *val = cJSON_GetObjectItem(a, "Value");
            if (name != nullptr && strcmp(name, "Connectivity") == 0 && val != nullptr) {
                // Only 1 means connected: a number or text past int counts as another value,
                // never wrapped or saturated onto 1.
                long long n = 0;
                if (cJSON_IsString(val))
                    n = opple_text_number(val->valuestring);
                else if (!zarn_json_int(val, INT_MIN, INT_MAX, &n))
                    n = 0;
                *value = n == 1 ? 1 : 0;
                return true;
            }
        }
    }
    return false;
}

// One status item of a device.
void status_item(const cJSON *item, const char *appId, Origin origin)
{
    std::string id, mid;
    if (!dev_op_with_appId(appId, [&](op_device_t &d) {
            id = d.mac;
            mid = d.mid;
        })) {
        ZARN_LOGW("ApplianceId : %s device isn't exist", appId);
        return;
    }
    int conn = 0;
    const bool has_conn = zarn_json_print(item).find("Connectivity") != std::string::npos && connectivity_of(item, &conn);
    // The flag the item gives the device: its connectivity when it has one, else as it is.
    auto connectivity = [has_conn, conn](const op_device_t &d) { return has_conn ? (conn == 1 ? 1 : 0) : d.online; };
    online_decide(id.c_str(), [&](op_device_t &d) {
        if (origin == Origin::Answer)
            end_check(d);
        return connectivity(d);
    });

    std::vector<char> out(ZARN_PLUGIN_RAWJSON_BUF + 1, '\0');
    const int rc = opple_zarn_status_transport(mid.c_str(), item, out.data(), out.size());
    std::string shadow;
    int changed = -1;
    if (rc != -1) {
        dev_op_with(id.c_str(), [&](op_device_t &d) {
            changed = opple_shadow_status_update(d, out.data());
            if (changed == 0)
                shadow = opple_shadow_status_zarn_transport(d, ZARN_PLUGIN_RAWJSON_BUF);
        });
    }
    if (changed == 0 && !shadow.empty())
        evt_opDevices_status_publish(id.c_str(), mid.c_str(), shadow.c_str());
    else if (origin == Origin::Answer)
        ZARN_LOGW("Doesn't update status and publish status");
    else
        ZARN_LOGW("haven't update status");
    if (origin == Origin::Report)
        online_decide(id.c_str(), [&](op_device_t &d) {
            end_check(d);
            return connectivity(d);
        });
}

const char *appId_of(const cJSON *item, bool either_case)
{
    const cJSON *a = cJSON_GetObjectItemCaseSensitive(item, "ApplianceId");
    if (a == nullptr && either_case)
        a = cJSON_GetObjectItemCaseSensitive(item, "applianceId");
    return cJSON_GetStringValue(a);
}

void status_items(const cJSON *items)
{
    ZARN_LOGI("items size is %d", cJSON_GetArraySize(items));
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, items)
    {
        const char *appId = appId_of(item, true);
        if (appId == nullptr) {
            ZARN_LOGW("haven't ApplianceId");
            continue;
        }
        status_item(item, appId, Origin::Report);
    }
}

} // namespace

int op_dev_status_check_delay(const char *id)
{
    if (mark(id, true, OPPLE_CHECK_DELAY_S) != 0)
        return -1;
    ZARN_LOGI("opple device [%s] will delay %d seconds to check", id, OPPLE_CHECK_DELAY_S);
    return 0;
}

int op_dev_status_check_quick(const char *id)
{
    if (mark(id, true, OPPLE_CHECK_QUICK_S) != 0)
        return -1;
    ZARN_LOGI("opple device [%s] will quickly  check", id);
    return 0;
}

int op_dev_status_check_disable(const char *id) { return mark(id, false, 0); }

void zarn_opDevices_status_check_all(void)
{
    std::vector<std::string> ids;
    dev_op_for_each([&ids](op_device_t &d) { ids.emplace_back(d.mac); });
    for (const std::string &id : ids)
        op_dev_status_check_delay(id.c_str());
}

void opple_devices_status_delay_checker(void)
{
    dev_op_for_each([](op_device_t &d) {
        if (d.ifCheck && d.delayCheckTimer > 0)
            --d.delayCheckTimer;
    });
    int pos = 0, found = -1;
    const int start = std::max(g_cursor.load(), 0);
    std::string id, type, appId, names;
    dev_op_for_each([&](op_device_t &d) {
        if (found < 0 && pos >= start && d.ifCheck && d.delayCheckTimer == 0) {
            found = pos;
            id = d.mac;
            type = d.applianceType;
            appId = d.applianceId;
            names = attribute_names(d);
        }
        ++pos;
    });
    if (found < 0) {
        g_cursor = -1;
        return;
    }
    g_cursor = found;
    ZARN_LOGI("opple device [%s] checking ......", id.c_str());
    if (!proxy_is_connecting()) {
        ZARN_LOGW("proxy is unconnnect");
    } else if (names.empty()) {
        ZARN_LOGW("subdev->attributesJsArray is NULL");
    } else {
        const std::string token = proxy_access_token();
        queue_request(zarn_opGateway_attributesMsg_make(token.c_str(), type.c_str(), appId.c_str(), names.c_str()));
    }
    online_decide(id.c_str(), [](op_device_t &d) {
        if (!d.ifCheck)
            return d.online; // answered meanwhile
        if (++d.counterCheck < OPPLE_CHECK_TRIES) {
            d.delayCheckTimer = OPPLE_CHECK_RETRY_S;
            return d.online;
        }
        d.ifCheck = 0;
        d.counterCheck = 0;
        return 0;
    });
}

int opple_online_publish_current(const char *id)
{
    std::lock_guard<std::mutex> lk(g_online_lock);
    int online = -1;
    if (!dev_op_with(id, [&online](op_device_t &d) { online = d.online; }))
        return -1;
    return evt_opDevices_online_publish(id, online == 1);
}

int opple_devices_status_check_batch(int k)
{
    std::vector<std::string> appIds;
    dev_op_for_each([&appIds](op_device_t &d) { appIds.emplace_back(d.applianceId); });
    const int count = static_cast<int>(appIds.size());
    if (count == 0) {
        ZARN_LOGW("devlist is empty or devlist->subdev == NULL");
        return -1;
    }
    if (k < 0 || k >= count)
        k = 0;
    const int n = std::min(OPPLE_BATCH_MAX, count);
    if (!proxy_is_connecting()) {
        ZARN_LOGW("proxy is unconnnect");
        return -1;
    }
    zarn_json_ptr ids(cJSON_CreateArray());
    for (int i = 0; i < n; ++i)
        cJSON_AddItemToArray(ids.get(), cJSON_CreateString(appIds[static_cast<size_t>((k + i) % count)].c_str()));
    const std::string token = proxy_access_token(), list = zarn_json_print(ids.get());
    queue_request(zarn_opGateway_attributesMsg_batch_make(token.c_str(), list.c_str()));
    return (k + n) % count;
}

void opple_devices_status_period_checker(void)
{
    if (g_calls.load() <= OPPLE_BATCH_EVERY - 2) {
        ++g_calls;
        return;
    }
    g_calls = 0;
    const int k = g_batch_at.load();
    ZARN_LOGI("opple device batch checking start at %d", k);
    const int next = opple_devices_status_check_batch(k);
    if (next < 0)
        ZARN_LOGW("check failed,index = %d , devCnt = %d", k, dev_op_list_count());
    g_batch_at = next < 0 ? 0 : next;
}

int opple_zarn_status_transport(const char *mid, const cJSON *item, char *dst, size_t dst_size)
{
    if (appId_of(item, true) == nullptr) {
        ZARN_LOGW("haven't ApplianceId");
        return 0;
    }
    const cJSON *values = cJSON_GetObjectItem(item, "Values");
    if (values == nullptr) {
        ZARN_LOGW("j_values is NULL");
        return 0;
    }
    const cJSON *first = cJSON_GetArrayItem(values, 0);
    if (first == nullptr) {
        ZARN_LOGW("jitem_values is NULL");
        return 0;
    }
    const cJSON *attrs = cJSON_GetObjectItem(first, "Attributes");
    if (attrs == nullptr) {
        ZARN_LOGW("jitem_attributes is NULL");
        return 0;
    }
    if (dst == nullptr || dst_size < ZARN_PLUGIN_RAWJSON_BUF)
        return -1;
    zarn_json_ptr in(cJSON_CreateObject());
    if (!in || !cJSON_AddItemToObject(in.get(), "Attributes", cJSON_Duplicate(attrs, true)))
        return -1;
    const std::string text = zarn_json_print(in.get());
    memset(dst, 0, dst_size);
    const int rc = rawjson_to_json(mid, text.c_str(), reinterpret_cast<unsigned char *>(dst));
    dst[dst_size - 1] = '\0';
    ZARN_LOGI("[opple] transport to [zarn] out put  : %s", dst);
    return rc;
}

int opple_shadow_status_update(op_device_t &dev, const char *status)
{
    zarn_json_ptr j(status != nullptr ? cJSON_Parse(status) : nullptr);
    if (!j) {
        ZARN_LOGW("j_status is no json");
        return -1;
    }
    const cJSON *opt = cJSON_GetObjectItem(j.get(), "opt");
    const cJSON *p = cJSON_GetObjectItem(j.get(), "p");
    if (opt == nullptr || p == nullptr) {
        ZARN_LOGW("j_opt or j_p is NULL");
        return -1;
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        ZARN_LOGW("j_opt or j_p isn't array");
        return -1;
    }
    if (cJSON_GetArraySize(opt) != cJSON_GetArraySize(p)) {
        ZARN_LOGW("opt p size isn't paired");
        return -1;
    }
    if (!dev.jshadow_status) {
        ZARN_LOGW("j_shadow json not exist");
        dev.jshadow_status.reset(cJSON_CreateObject());
        if (!dev.jshadow_status)
            return -1;
    }
    cJSON *shadow = dev.jshadow_status.get();
    bool changed = false;
    const cJSON *v = p->child;
    for (const cJSON *n = opt->child; n != nullptr && v != nullptr; n = n->next, v = v->next) {
        if (!cJSON_IsString(n) || (!cJSON_IsNumber(v) && !cJSON_IsString(v)))
            continue;
        // A device's values are ints, their fraction dropped; a number past int is none of them.
        int number = 0;
        if (cJSON_IsNumber(v) && !zarn_json_int_as<int>(v, &number)) {
            ZARN_LOGW("%s: %s is no integer, left out", n->valuestring, zarn_json_value_text(v).c_str());
            continue;
        }
        cJSON *item = cJSON_IsNumber(v) ? cJSON_CreateNumber(number) : cJSON_CreateString(v->valuestring);
        if (item == nullptr)
            continue;
        cJSON *old = cJSON_GetObjectItemCaseSensitive(shadow, n->valuestring);
        if (old == nullptr) {
            cJSON_AddItemToObject(shadow, n->valuestring, item);
            changed = true;
        } else {
            // The shadow holds only ints, so its number compares exactly.
            if (cJSON_IsNumber(v) && (!cJSON_IsNumber(old) || old->valuedouble != static_cast<double>(number)))
                changed = true;
            cJSON_ReplaceItemInObjectCaseSensitive(shadow, n->valuestring, item);
        }
    }
    return changed ? 0 : -1;
}

std::string opple_shadow_status_zarn_transport(const op_device_t &dev, size_t dst_size)
{
    if (!dev.jshadow_status) {
        ZARN_LOGW("jshadow_status is NULL");
        return "";
    }
    zarn_json_ptr out(cJSON_CreateObject());
    cJSON *opt = cJSON_AddArrayToObject(out.get(), "opt");
    cJSON *p = cJSON_AddArrayToObject(out.get(), "p");
    if (opt == nullptr || p == nullptr)
        return "";
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, dev.jshadow_status.get())
    {
        cJSON_AddItemToArray(opt, cJSON_CreateString(item->string));
        if (cJSON_IsNumber(item))
            cJSON_AddItemToArray(p, cJSON_CreateNumber(item->valuedouble));
        else
            cJSON_AddItemToArray(p, cJSON_CreateString(cJSON_IsString(item) ? item->valuestring : ""));
    }
    std::string text = zarn_json_print(out.get());
    ZARN_LOGI("shadow status transport: %s", text.c_str());
    if (text.size() >= dst_size) {
        ZARN_LOGW("the dst size is too small");
        return "";
    }
    return text;
}

int zarn_opple_devices_status_upload(const char *id)
{
    std::string mid, shadow;
    bool has = false;
    if (!dev_op_with(id, [&](op_device_t &d) {
            mid = d.mid;
            has = static_cast<bool>(d.jshadow_status);
            if (has)
                shadow = opple_shadow_status_zarn_transport(d, ZARN_PLUGIN_RAWJSON_BUF);
        }))
        return -1;
    if (!has) {
        ZARN_LOGW("haven't any status");
        return -1;
    }
    if (shadow.empty())
        return -1;
    return evt_opDevices_status_publish(id, mid.c_str(), shadow.c_str());
}

int tcp_attributes_responese_handle(cJSON *root, request_data_t *, void *)
{
    const cJSON *payload = cJSON_GetObjectItem(root, "Payload");
    if (payload == nullptr) {
        ZARN_LOGW("jpayload is NULL");
        return -1;
    }
    const char *appId = appId_of(payload, false);
    if (appId == nullptr) {
        ZARN_LOGW("j_appId is NULL");
        return -1;
    }
    status_item(payload, appId, Origin::Answer);
    return 0;
}

int tcp_devices_attributes_responese_handle(cJSON *root, request_data_t *, void *)
{
    const cJSON *payload = cJSON_GetObjectItem(root, "Payload");
    if (payload == nullptr) {
        ZARN_LOGW("jpayload is NULL");
        return -1;
    }
    auto one = [](const cJSON *item) {
        const char *appId = appId_of(item, false);
        if (appId == nullptr) {
            ZARN_LOGW("j_appId is NULL");
            return;
        }
        status_item(item, appId, Origin::Answer);
    };
    if (cJSON_IsArray(payload)) {
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, payload) one(item);
    } else {
        one(payload);
    }
    return 0;
}

int tcp_deviceStatus_report_handle(cJSON *root, request_data_t *, void *)
{
    const cJSON *payload = cJSON_GetObjectItem(root, "Payload");
    if (payload == nullptr) {
        ZARN_LOGW("j_payloadis NULL");
        return -1;
    }
    const cJSON *items = cJSON_GetObjectItem(payload, "DeviceStatus");
    if (items == nullptr) {
        ZARN_LOGW("j_devStatus NULL");
        return -1;
    }
    if (!cJSON_IsArray(items)) {
        ZARN_LOGW("j_devStatus  tyep isn't array");
        return -1;
    }
    status_items(items);
    return 0;
}

int opple_status_response_handle(cJSON *items)
{
    if (!cJSON_IsArray(items))
        return -1;
    status_items(items);
    return 0;
}

void opple_status_stop(void)
{
    g_cursor = -1;
    g_calls = 0;
    g_batch_at = 0;
}
