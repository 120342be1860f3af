// Status reports and status queries: "jsonStatus", "binStatus" and "dat" replace a device's
// status text (its last known state) as a whole, nothing merged; "status" answers with the
// host's own values or with what devices last reported.
//
// Registry fields are read and written under the registry's lock, in one step per change, so
// the status senders of the event loop and the bus publishers never see half a text. The
// converter plug-in of binary status runs outside the lock on copies, and writes into a
// scratch buffer of its own: it is given no size, so its output is taken only when it fits a
// status text, and a failed conversion leaves the stored text as it was.
#include "zarn_handlers_status.h"

#include "zarn_handlers.h"

#include "device_handle.h"
#include "services/json_hex_transfer.h"
#include "zarn_send_handles.h"
#include "zarn_udpdev_cmd.h"

#include "zarn_credentials.h"
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_timer.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// A status text is at most this long (the registry's buffer less its terminator).
constexpr size_t kStatusTextMax = ZARN_SUBDEV_DATA_SIZE - 1;
// The converter text buffer: made this much larger than the Base64 text, and made anew when
// it has no more than kBinParamSpare bytes beyond it.
constexpr size_t kBinParamSlack = 256;
constexpr size_t kBinParamSpare = 64;

std::atomic<zarn_status_converter_t> g_converter{nullptr};

zarn_status_converter_t converter(void)
{
    zarn_status_converter_t fn = g_converter.load();
    return fn != nullptr ? fn : hex_to_json;
}

struct dev_view {
    std::string mac, mid, ver, hid;
    dev_type_t type = DEV_TYPE_NONE;
    int RSSI = 0;
};

dev_view view_of(const zarn_subdev_ref &dev)
{
    dev_view v;
    zarn_subdev_access(dev, [&v](zarn_subdev_list_t &d) {
        v.mac = d.mac;
        v.mid = d.mid;
        v.ver = d.ver;
        v.hid = d.hid;
        v.type = d.dev_type;
        v.RSSI = d.RSSI;
    });
    return v;
}

std::string host_id(void)
{
    return product_get_copy(product_get_mac_str);
}

// Whether the record has had a status buffer made (an empty string that never held a text
// has no storage of its own).
bool status_buffer_made(const std::string &data)
{
    return !data.empty() || data.capacity() > std::string().capacity();
}

// Replaces the device's status text, making its buffer first when it has none. -1 (logged,
// the stored text kept) for a text longer than a status text can be.
int store_status(const zarn_subdev_ref &dev, const std::string &text, bool *created = nullptr)
{
    if (text.size() > kStatusTextMax) {
        ZARN_LOGW("status data is too long (%zu > %zu)\n", text.size(), kStatusTextMax);
        return -1;
    }
    bool made = false;
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) {
        if (!status_buffer_made(d.data)) {
            d.data.reserve(kStatusTextMax);
            made = true;
        }
        d.data.assign(text);
    });
    if (created != nullptr)
        *created = made;
    return 0;
}

// The message as the device sent it; a caller that gave no text gets the parsed tree printed.
std::string message_text(const cJSON *jroot, const request_data_t *data)
{
    if (data != nullptr && data->req_data != nullptr && data->req_size > 0)
        return std::string(data->req_data, strnlen(data->req_data, data->req_size));
    return zarn_json_print(jroot);
}

// Answers under the device's own key (or the host random key).
int reply(request_data_t *data, const cJSON *msg)
{
    std::string text = zarn_json_print(msg);
    if (text.empty())
        return -1;
    return zarn_response_set(data, text, AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}

const char *text_of(const cJSON *item)
{
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The text of a query name that is not a text, for the log line that refuses it.
std::string printed(const cJSON *item)
{
    std::string text = zarn_json_print(item);
    return text.empty() ? std::string("?") : text;
}

// ---- binary status ----

// Writes the converter text for the Base64 text into the device's binParam, sizing it first,
// and makes the status buffer when the device has none. The converter text and the device's
// model id come back for the conversion.
void binParam_write(const zarn_subdev_ref &dev, const std::string &mac, const char *b64, size_t len,
                    std::string *param, std::string *mid)
{
    const std::string text =
        "{\"base64Param\":\"" + std::string(b64, len) + "\",\"originLength\":" + std::to_string(len) + "}";
    const size_t size = len + kBinParamSlack;
    bool created = false;
    bool replaced = false;
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) {
        // The buffer's capacity is its size: a buffer made for a long text is kept for the
        // shorter ones after it.
        if (d.binParam.empty() || d.binParam.capacity() <= len + kBinParamSpare) {
            created = d.binParam.empty();
            replaced = !created;
            std::string fresh;
            fresh.reserve(size);
            d.binParam.swap(fresh);
        } else {
            d.binParam.clear();
        }
        d.binParam.assign(text);
        if (!status_buffer_made(d.data))
            d.data.reserve(kStatusTextMax);
        *mid = d.mid;
    });
    if (created)
        ZARN_LOGI("'%s' applied for memory of binParam for the first time\n", mac.c_str());
    if (replaced)
        ZARN_LOGI("the raw size is too small,reallocate %d bytes\n", static_cast<int>(size));
    *param = text;
}

// Converts the device's binary status into its status text and sends it on. A failed or
// over-long conversion is logged and changes nothing.
void binStatus_convert(const zarn_subdev_ref &dev, const std::string &mid, const std::string &param)
{
    std::vector<char> scratch(ZARN_STATUS_CONVERT_SCRATCH, '\0');
    const int n = converter()(mid.c_str(), param.c_str(), scratch.data());
    if (n < 0) {
        ZARN_LOGW("hex_to_json is fail!\n");
        return;
    }
    if (static_cast<size_t>(n) > kStatusTextMax) {
        ZARN_LOGW("hex_to_json output is too long (%d > %zu), dropped!\n", n, kStatusTextMax);
        return;
    }
    const std::string text(scratch.data(), strnlen(scratch.data(), static_cast<size_t>(n)));
    if (store_status(dev, text) != 0)
        return;
    ZARN_LOGI("[%d]dev_list->data -> %s\n", n, zarn_log_mask_json(text.c_str()).c_str());
    zarn_event_post_dev(EVENT_JSON_STATUS, dev);
    // A device that still owes its switch-on scene gets it now that it is known to answer.
    zarn_udpdev_set_scene(dev, true, 1, 1, nullptr, nullptr);
}

// ---- status query ----

// One device's values by name: {"mac":...,"cols":[...],"dat":[...],"t":"dat","r":200}.
int status_single(const cJSON *jroot, const char *name, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    const dev_view req = view_of(dev_list);
    const std::string host = host_id();
    ZARN_LOGI("mac %s , dev mac %s!\n", name, req.mac.c_str());

    dev_type_t kind = DEV_TYPE_NONE;
    if (req.mac == name)
        kind = req.type;
    else if (host == name)
        kind = DEV_TYPE_HOST;
    const bool is_host = kind == DEV_TYPE_HOST;

    dev_view target;
    if (!is_host) {
        zarn_subdev_ref entry = product_get_subdev_form_host(name);
        target = entry ? view_of(entry) : req;
    }

    zarn_json_ptr msg(cJSON_CreateObject());
    if (!msg)
        return -1;
    const std::string reply_mac = is_host ? host : (req.mac.empty() ? std::string(name) : req.mac);
    cJSON_AddStringToObject(msg.get(), "mac", reply_mac.c_str());
    cJSON *cols = cJSON_AddArrayToObject(msg.get(), "cols");
    cJSON *dat = cJSON_AddArrayToObject(msg.get(), "dat");
    if (cols == nullptr || dat == nullptr)
        return -1;

    const cJSON *wanted = cJSON_GetObjectItem(jroot, "cols");
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, wanted) {
        const char *col = text_of(item);
        if (col == nullptr) {
            ZARN_LOGW("'%s' is illegal!\n", printed(item).c_str());
            continue;
        }
        cJSON *value = nullptr;
        if (strcmp(col, "host") == 0) {
            value = cJSON_CreateString(product_get_copy(product_get_dis_host).c_str());
        } else if (strcmp(col, "ver") == 0) {
            const std::string ver = is_host ? product_get_copy(product_get_protocol_ver) : target.ver;
            value = cJSON_CreateString(ver.c_str());
        } else if (strcmp(col, "hid") == 0) {
            const std::string hid = is_host ? product_get_copy(product_get_hid) : target.hid;
            ZARN_LOGI("the %s hid is %s!\n", is_host ? host.c_str() : target.mac.c_str(), hid.c_str());
            value = cJSON_CreateString(hid.c_str());
        } else if (strcmp(col, "mid") == 0) {
            const std::string mid = is_host ? product_get_copy(product_get_mid_str) : target.mid;
            value = cJSON_CreateString(mid.c_str());
        } else if (strcmp(col, "rssi") == 0 && kind == DEV_TYPE_UDP) {
            value = cJSON_CreateNumber(target.RSSI);
        } else if (strcmp(col, "time") == 0) {
            value = cJSON_CreateString(product_get_systime_at(zarn_msg_clock_now()).c_str());
        } else if (strcmp(col, "active") == 0) {
            value = cJSON_CreateNumber(product_get_active_status());
        } else {
            ZARN_LOGW("'%s' is illegal!\n", col);
            continue;
        }
        if (value == nullptr)
            return -1;
        cJSON_AddItemToArray(cols, cJSON_CreateString(col));
        cJSON_AddItemToArray(dat, value);
    }
    cJSON_AddStringToObject(msg.get(), "t", "dat");
    cJSON_AddNumberToObject(msg.get(), "r", 200);
    return reply(data, msg.get());
}

void add_copy(cJSON *to, const char *name, const cJSON *item)
{
    if (item != nullptr)
        cJSON_AddItemToObject(to, name, cJSON_Duplicate(item, true));
}

// One element of a list answer from a device's stored status, or null (logged) when the
// device cannot be answered for.
cJSON *status_list_element(const cJSON *query)
{
    if (!cJSON_IsObject(query)) {
        ZARN_LOGW("jlist_temp is not object type!\n");
        return nullptr;
    }
    const char *name = text_of(cJSON_GetObjectItem(query, "mac"));
    if (name == nullptr) {
        ZARN_LOGW("jlist_mac or jlist_cols is NULL!\n");
        return nullptr;
    }
    zarn_subdev_ref dev = product_get_subdev_form_host(name);
    if (!dev) {
        ZARN_LOGW("'%s' is not Unbind!\n", name);
        return nullptr;
    }
    std::string id, text;
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) {
        id = d.mac;
        text = d.data;
    });
    if (text.empty()) {
        ZARN_LOGW("'%s' json data is NULL, Unable to query status!\n", name);
        return nullptr;
    }
    ZARN_LOGI("dev_info->data : %s\n", zarn_log_mask_json(text.c_str()).c_str());
    zarn_json_ptr stored(cJSON_Parse(text.c_str()));
    if (!stored) {
        ZARN_LOGW("jdata json is NULL!\n");
        return nullptr;
    }

    zarn_json_ptr element(cJSON_CreateObject());
    if (!element || !cJSON_AddStringToObject(element.get(), "mac", id.c_str()))
        return nullptr;
    const cJSON *wanted = cJSON_GetObjectItem(query, "cols");
    if (wanted != nullptr) {
        zarn_json_ptr pairs(cJSON_CreateObject());
        if (!pairs || zarn_cjson_array_to_keypair(stored.get(), pairs.get()) != 0) {
            ZARN_LOGW("zarn_cjson_array_to_keypair fail!\n");
            return nullptr;
        }
        cJSON *cols = cJSON_AddArrayToObject(element.get(), "cols");
        cJSON *dat = cJSON_AddArrayToObject(element.get(), "dat");
        if (cols == nullptr || dat == nullptr)
            return nullptr;
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, wanted) {
            const char *col = text_of(item);
            if (col == nullptr)
                continue;
            const cJSON *value = cJSON_GetObjectItem(pairs.get(), col);
            cJSON *copy = nullptr;
            if (cJSON_IsNumber(value))
                copy = zarn_device_int_value(col, value);
            else if (cJSON_IsString(value) || cJSON_IsArray(value) || cJSON_IsObject(value))
                copy = cJSON_Duplicate(value, true);
            // Anything else, or a number past an int, has no value to give; leaving its name out
            // keeps every value at the place of its name.
            if (copy == nullptr)
                continue;
            cJSON_AddItemToArray(cols, cJSON_CreateString(col));
            cJSON_AddItemToArray(dat, copy);
        }
    } else {
        ZARN_LOGI("jdata is %s!\n", zarn_log_mask_json(text.c_str()).c_str());
        if (cJSON_GetObjectItem(stored.get(), "cols") != nullptr) {
            add_copy(element.get(), "cols", cJSON_GetObjectItem(stored.get(), "cols"));
            add_copy(element.get(), "dat", cJSON_GetObjectItem(stored.get(), "dat"));
        } else {
            add_copy(element.get(), "cols", cJSON_GetObjectItem(stored.get(), "opt"));
            add_copy(element.get(), "dat", cJSON_GetObjectItem(stored.get(), "p"));
        }
    }
    return element.release();
}

// Stored values of a list of devices: {"mac":<host>,"list":[...],"t":"dat","r":200}, "r" 500
// when no device could be answered for.
int status_list(const cJSON *list, request_data_t *data)
{
    zarn_json_ptr msg(cJSON_CreateObject());
    if (!msg || !cJSON_AddStringToObject(msg.get(), "mac", host_id().c_str()))
        return -1;
    cJSON *out = cJSON_AddArrayToObject(msg.get(), "list");
    if (out == nullptr)
        return -1;
    const cJSON *query = nullptr;
    cJSON_ArrayForEach(query, list) {
        if (cJSON *element = status_list_element(query))
            cJSON_AddItemToArray(out, element);
    }
    cJSON_AddStringToObject(msg.get(), "t", "dat");
    cJSON_AddNumberToObject(msg.get(), "r", cJSON_GetArraySize(out) > 0 ? 200 : 500);
    return reply(data, msg.get());
}

} // namespace

void zarn_status_converter_set_for_test(zarn_status_converter_t fn)
{
    g_converter.store(fn);
}

int request_handle_jsonStatus(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    if (!dev_list)
        return -1;
    const std::string text = message_text(jroot, data);
    if (text.empty())
        return -1;
    bool created = false;
    if (store_status(dev_list, text, &created) != 0)
        return -1;
    const dev_view dev = view_of(dev_list);
    if (created)
        ZARN_LOGI("'%s' applied for memory of data for the first time\n", dev.mac.c_str());
    // Gateways and central controllers speak for many devices: their status goes to the cloud
    // and the LAN at once.
    if (dev.type == DEV_TYPE_PWRGATEWAY || dev.type == DEV_TYPE_CENTCTRL) {
        zarn_event_post_dev(EVENT_JSON_STATUS_MQTT, dev_list);
        zarn_event_post_dev(EVENT_JSON_STATUS, dev_list);
    }
    zarn_json_ptr rsp(cJSON_CreateObject());
    if (!rsp || !cJSON_AddStringToObject(rsp.get(), "t", "ret") || !cJSON_AddNumberToObject(rsp.get(), "r", 200))
        return -1;
    if (reply(data, rsp.get()) != 0)
        return -1;
    ZARN_LOGI("rsp data : %s\n", data->rsp_data);
    return 0;
}

int request_handle_binStatus(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    if (!dev_list)
        return -1;
    const dev_view dev = view_of(dev_list);
    // Any word from a LAN device shows it is alive, whatever else is wrong with the packet.
    if (dev.type == DEV_TYPE_UDP) {
        const long ticks = static_cast<long>(zarn_get_ticks());
        zarn_subdev_access(dev_list,
                           [ticks](zarn_subdev_list_t &d) { d.hb_ticks = static_cast<unsigned long>(ticks); });
        ZARN_LOGI("update %s device hb_ticks to %ld\n", dev.mac.c_str(), ticks);
    }

    const cJSON *mac = cJSON_GetObjectItem(jroot, "mac");
    if (mac == nullptr) {
        ZARN_LOGW("lack mac key!\n");
        return -1;
    }
    const char *mac_text = text_of(mac);
    if (mac_text == nullptr || dev.mac != mac_text) {
        ZARN_LOGW("status packet mac is err!\n");
        return -1;
    }

    const char *b64 = text_of(cJSON_GetObjectItemCaseSensitive(jroot, "binStatus"));
    if (b64 != nullptr) {
        const size_t len = strlen(b64);
        if (len > ZARN_BINSTATUS_B64_MAX) {
            ZARN_LOGW("binStatus is too long (%zu > %u), refused!\n", len, ZARN_BINSTATUS_B64_MAX);
            return -1;
        }
        // The Base64 text goes into the converter text between quotes as it stands.
        if (!zarn_input_fits_between_quotes(b64)) {
            ZARN_LOGW("binStatus holds a quote, backslash or control character, refused!\n");
            return -1;
        }
        std::string param, mid;
        binParam_write(dev_list, dev.mac, b64, len, &param, &mid);
        ZARN_LOGI("dev_list->binParam -> %s\n", param.c_str());
        binStatus_convert(dev_list, mid, param);
    }

    zarn_json_ptr rsp(cJSON_CreateObject());
    if (!rsp || !cJSON_AddStringToObject(rsp.get(), "t", "ret") || !cJSON_AddNumberToObject(rsp.get(), "r", 200) ||
        !cJSON_AddStringToObject(rsp.get(), "mac", host_id().c_str()))
        return -1;
    return reply(data, rsp.get());
}

int request_handle_dat(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    (void)data;
    if (!dev_list)
        return -1;
    const dev_view dev = view_of(dev_list);
    if (dev.type < DEV_TYPE_CAN || dev.type >= DEV_TYPE_MAX) {
        ZARN_LOGW("illegal deveice type :%d \n", static_cast<int>(dev.type));
        return -1;
    }
    if (dev.mac.empty()) {
        ZARN_LOGW("dev_list->mac length is 0 \n");
        return -1;
    }

    const cJSON *names = cJSON_GetObjectItemCaseSensitive(jroot, "opt");
    const cJSON *values = cJSON_GetObjectItemCaseSensitive(jroot, "p");
    if (names == nullptr || values == nullptr) {
        names = cJSON_GetObjectItemCaseSensitive(jroot, "cols");
        values = cJSON_GetObjectItemCaseSensitive(jroot, "dat");
    }
    if (names == nullptr || values == nullptr)
        return 0;

    zarn_json_ptr status(cJSON_CreateObject());
    if (!status)
        return -1;
    add_copy(status.get(), "opt", names);
    add_copy(status.get(), "p", values);
    cJSON_AddStringToObject(status.get(), "t", "dat");
    const std::string text = zarn_json_print(status.get());
    if (text.empty() || store_status(dev_list, text) != 0)
        return -1;
    ZARN_LOGI("[%d]dev_list->data -> %s\n", static_cast<int>(text.size()), zarn_log_mask_json(text.c_str()).c_str());
    zarn_jsonStatus_handle(dev_list);
    return 0;
}

int request_handle_status(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    if (!dev_list)
        return -1;
    const cJSON *mac = cJSON_GetObjectItem(jroot, "mac");
    const cJSON *named = mac != nullptr ? mac : cJSON_GetObjectItem(jroot, "sub");
    if (named == nullptr) {
        const cJSON *list = cJSON_GetObjectItem(jroot, "list");
        if (list == nullptr) {
            ZARN_LOGW("status packet have not 'mac' or 'list' key!\n");
            return -1;
        }
        return status_list(list, data);
    }
    const char *name = text_of(named);
    if (name == nullptr) {
        ZARN_LOGW("status packet mac is not a text!\n");
        return -1;
    }
    return status_single(jroot, name, data, dev_list);
}
