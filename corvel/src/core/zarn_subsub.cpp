// Status and event reports of sub-sub-devices.
//
// A report names its parent ("mac"), which must be the registered device that the packet names as
// its sender ("cid"): one device cannot report for another. Both reports are taken under the
// default key, as the gateways send them, and that key is the same on every box: a default-key
// packet whose sender id is a registered gateway's is handled as that gateway's own report, so
// whoever knows the gateway's id can fill its three child places and publish its children's
// states. A status report of a new child adds the child under its parent first (so it stays
// registered even when the report then fails to decode); an event never creates one.
// The plug-in decodes into a large scratch buffer and only a result that fits the child's status
// text (or the event bound) is taken.
#include "zarn_subsub.h"

#include "zarn_handlers.h"
#include "zarn_send_handles.h"

#include "bus/zarn_dev_publish.h"
#include "bus/zarn_event_publish.h"
#include "services/json_hex_transfer.h"

#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_log.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::atomic<zarn_subsub_converter_t> g_converter{nullptr};

// Decodes text with the child's plug-in; the decoded text, or nothing (logged) when the decoder
// fails or its output is longer than max.
bool decode(const std::string &mid, const std::string &text, size_t max, std::string *out)
{
    zarn_subsub_converter_t fn = g_converter.load();
    std::vector<char> scratch(ZARN_SUBSUB_CONVERT_SCRATCH, '\0');
    const int n = (fn != nullptr ? fn : hex_to_json)(mid.c_str(), text.c_str(), scratch.data());
    if (n < 0) {
        ZARN_LOGW("hex_to_json failed!,mid:%s", mid.c_str());
        return false;
    }
    const size_t len = strnlen(scratch.data(), scratch.size());
    if (len > max) {
        ZARN_LOGW("hex_to_json output is too long (%zu > %zu), dropped!,mid:%s", len, max, mid.c_str());
        return false;
    }
    out->assign(scratch.data(), len);
    return true;
}

// The parent of a report: "mac" a text naming the registered sender itself.
zarn_subdev_ref report_parent(const cJSON *mac, const zarn_subdev_ref &dev_list, const char *type_name)
{
    zarn_subdev_list_t sender;
    const bool registered = product_subdev_snapshot(dev_list, &sender);
    zarn_subdev_ref parent = product_get_subdev_form_host(mac->valuestring);
    if (!parent || strcmp(parent->mac, mac->valuestring) != 0) {
        ZARN_LOGW("type isn't %s package or haven't %s sub device!", type_name, mac->valuestring);
        return nullptr;
    }
    if (!registered || parent != dev_list) {
        ZARN_LOGW("'%s' reports for '%s', refused", sender.mac, mac->valuestring);
        return nullptr;
    }
    return parent;
}

// The report object's four texts.
struct report_t {
    const char *t = nullptr;
    const char *mac = nullptr;
    const char *mid = nullptr;
    const char *body = nullptr;
};

bool report_read(const cJSON *obj, const char *body_key, const char *missing, const char *illegal, report_t *r)
{
    const cJSON *t = cJSON_GetObjectItem(obj, "t");
    const cJSON *mac = cJSON_GetObjectItem(obj, "mac");
    const cJSON *mid = cJSON_GetObjectItem(obj, "mid");
    const cJSON *body = cJSON_GetObjectItem(obj, body_key);
    if (t == nullptr || mac == nullptr || mid == nullptr || body == nullptr) {
        ZARN_LOGW("%s", missing);
        return false;
    }
    if (!cJSON_IsString(t) || !cJSON_IsString(mac) || !cJSON_IsString(mid) || !cJSON_IsString(body)) {
        ZARN_LOGW("%s", illegal);
        ZARN_LOGW("json_t->type [%d],json_mac->type [%d], json_mid->type [%d], json_body->type [%d]", t->type,
                  mac->type, mid->type, body->type);
        return false;
    }
    *r = report_t{t->valuestring, mac->valuestring, mid->valuestring, body->valuestring};
    return true;
}

// The envelope fields of a report: "t" (the expected type), "mac" a text, and the report object.
bool outer_read(const cJSON *jroot, const char *type, const char *inner_key, const char *illegal, const cJSON **mac,
                const cJSON **report)
{
    const cJSON *t = cJSON_GetObjectItem(jroot, "t");
    *mac = cJSON_GetObjectItem(jroot, "mac");
    *report = cJSON_GetObjectItem(jroot, inner_key);
    if (t == nullptr || *mac == nullptr || *report == nullptr) {
        ZARN_LOGW("t_json or mac_json or status_json is NULL!");
        return false;
    }
    if (!cJSON_IsString(t) || !cJSON_IsString(*mac) || !cJSON_IsObject(*report)) {
        ZARN_LOGW("%s", illegal);
        ZARN_LOGW("t_json->type [%d],mac_json->type [%d], status_json->type [%d]", t->type, (*mac)->type,
                  (*report)->type);
        return false;
    }
    if (strcmp(t->valuestring, type) != 0) {
        ZARN_LOGW("type isn't %s package or haven't %s sub device!", type, (*mac)->valuestring);
        return false;
    }
    return true;
}

std::string mid_of(const zarn_subdev_ref &dev)
{
    std::string mid;
    zarn_subdev_access(dev, [&mid](zarn_subdev_list_t &d) { mid = d.mid; });
    return mid;
}

} // namespace

ZARN_HANDLER(request_handle_binSubStatus)
{
    ZARN_LOGI("handle binStatus Now!!!!!");
    if (jroot == nullptr || data == nullptr || !dev_list) {
        ZARN_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    const cJSON *mac = nullptr;
    const cJSON *obj = nullptr;
    if (!outer_read(jroot, "binSubStatus", "binSubStatus", "t_json or mac_json or status_json type illegal!", &mac, &obj))
        return -1;
    zarn_subdev_ref parent = report_parent(mac, dev_list, "binSubStatus");
    if (!parent)
        return -1;
    report_t r;
    if (!report_read(obj, "binStatus", "json_t or json_mac or json_mid or json_status is NULL!",
                     "json_t or json_mac or json_mid or  json_status type illegal!", &r))
        return -1;
    if (strcmp(r.t, "binStatus") != 0) {
        ZARN_LOGW("type isn't binStatus package!");
        return -1;
    }
    const std::string report = zarn_json_print(obj);
    zarn_subdev_ref child = product_get_subsubdev_form_host(parent->mac, r.mac);
    if (!child) {
        if (!zarn_input_id_ok(r.mac, 16) || !zarn_input_mid_ok(r.mid)) {
            ZARN_LOGW("sub-subdevice id or mid is not valid, refused");
            return -1;
        }
        zarn_subdev_list_t rec;
        zarn_copy_bounded(rec.mac, r.mac, "mac");
        zarn_copy_bounded(rec.mid, r.mid, "mid");
        zarn_subdev_list_t parent_rec;
        product_subdev_snapshot(parent, &parent_rec);
        child = product_add_subsubdev_to_host(&parent_rec, &rec);
        if (!child) {
            ZARN_LOGW("product_add_subsubdev_to_host failed!");
            return -1;
        }
        ZARN_LOGI("input %s", report.c_str());
    }
    std::string status;
    if (!decode(mid_of(child), report, ZARN_SUBDEV_DATA_SIZE - 1, &status))
        return -1;
    if (product_subdev_set_data(child, status.c_str()) != 0)
        return -1;
    ZARN_LOGI("so output :%s", status.c_str());
    if (event_sub_subdev_status_publish(parent, child) != 0)
        ZARN_LOGW("event_event_persistent_publish failed");
    return 0;
}

ZARN_HANDLER(request_handle_binSubEvent)
{
    if (jroot == nullptr || data == nullptr || !dev_list) {
        ZARN_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    const cJSON *mac = nullptr;
    const cJSON *obj = nullptr;
    if (!outer_read(jroot, "binSubEvent", "binSubEvent", "t_json or mac_json or event_json type illegal!", &mac, &obj))
        return -1;
    zarn_subdev_ref parent = report_parent(mac, dev_list, "binSubEvent");
    if (!parent)
        return -1;
    report_t r;
    if (!report_read(obj, "binEvent", "json_t or json_mac or json_mid or json_event is NULL!",
                     "json_t or json_mac or json_mid or  json_event type illegal!", &r))
        return -1;
    zarn_subdev_ref child = product_get_subsubdev_form_host(parent->mac, r.mac);
    if (!child) {
        ZARN_LOGW("the sub-subdevice dose not exist!");
        return -1;
    }
    bool has_queue = false;
    zarn_subdev_access(child, [&has_queue](zarn_subdev_list_t &d) { has_queue = d.event_list != nullptr; });
    if (!has_queue)
        return 0;
    const std::string report = zarn_json_print(obj);
    ZARN_LOGI("input %s", report.c_str());
    std::string event;
    if (!decode(mid_of(child), report, ZARN_SUBSUB_EVENT_MAX, &event))
        return -1;
    ZARN_LOGI("so output :%s", event.c_str());
    if (event_device_event_publish(parent, child, event.c_str()) != 0)
        ZARN_LOGW("event:%s, publish failed!", event.c_str());
    const int ret = product_subsubdev_event_insert(parent, child, event.c_str(), true);
    if (ret != 0)
        ZARN_LOGW("event:%s, insert failed!", event.c_str());
    return ret;
}

void zarn_subsub_converter_set_for_test(zarn_subsub_converter_t converter) { g_converter.store(converter); }
