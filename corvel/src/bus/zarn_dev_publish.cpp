// How it works. Each kind builds a plaintext, forms its topic and wraps either the plaintext
// itself (status and request topics, which peers read without an event payload) or the event
// payload around it in a pack envelope. A device command is encrypted with the device's own key
// and carried unchanged under "i" 0: when that key cannot encrypt, nothing is sent at all,
// neither in plain nor under another key.
#include "bus/zarn_dev_publish.h"

#include "bus/zarn_event_publish.h"
#include "core/zarn_send_handles.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_payload.h"
#include "zarn_product.h"
#include "zarn_timer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace {

std::string host_id() { return product_get_copy(product_get_mac_str); }

// What the kinds read of a device record.
struct dev_view {
    std::string mac;
    std::string mid;
    int dev_type = 0;
    std::string key;
    std::string data;
    std::string binCmd;
};

dev_view view_of(const zarn_subdev_ref &dev)
{
    dev_view v;
    zarn_subdev_access(dev, [&v](zarn_subdev_list_t &rec) {
        v.mac = rec.mac;
        v.mid = rec.mid;
        v.dev_type = rec.dev_type;
        v.key = rec.key;
        v.data = rec.data;
        v.binCmd = rec.binCmd;
    });
    return v;
}

// The calculated values a power gateway or mesh device reports, in the order they are sent.
const char *const kCalculationList[] = {"PVGenedPwt", "PSSGoCPwt", "PVPwtGen", "PSSPwtGen", "PSSPwtCons",
                                        "QuantityElectricity"};

bool in_calculation_list(const cJSON *name)
{
    if (!cJSON_IsString(name))
        return false;
    for (const char *n : kCalculationList)
        if (strcmp(name->valuestring, n) == 0)
            return true;
    return false;
}

// Adds a copy of item (nothing when it is missing).
void add_copy(cJSON *obj, const char *key, const cJSON *item)
{
    if (item != nullptr)
        cJSON_AddItemToObject(obj, key, cJSON_Duplicate(item, true));
}

// Encrypts text with a device's own key; nothing for an empty key (a device without a key has
// nothing that could read the message). The failure line never shows the key.
std::optional<std::string> seal_for_device(const std::string &key, const std::string &text)
{
    std::optional<std::string> sealed;
    if (!key.empty()) {
        char key16[17] = {0};
        memcpy(key16, key.data(), std::min<size_t>(key.size(), 16));
        sealed = zarn_aes_encrypt_str(zarn_aes_get_variant(), key16, text);
        memset(key16, 0, sizeof key16);
    }
    if (!sealed)
        ZARN_LOGW("aes encrypt fail,pack is %s,random_key is %s\n", zarn_log_mask_json(text.c_str()).c_str(),
                  zarn_log_mask(key.c_str()));
    return sealed;
}

// The status plaintext of kind 1: lists from "jsonStatus" when the status has one, "opt"/"p"
// when the status itself names "opt" (exact case), else "cols"/"dat".
cJSON *status_plaintext(const cJSON *data, const dev_view &dev)
{
    const cJSON *status = cJSON_GetObjectItem(data, "jsonStatus");
    if (status == nullptr)
        status = data;
    const bool opt_form = cJSON_GetObjectItemCaseSensitive(data, "opt") != nullptr;
    cJSON *p = cJSON_CreateObject();
    if (p == nullptr)
        return nullptr;
    add_copy(p, "cols", cJSON_GetObjectItem(status, opt_form ? "opt" : "cols"));
    add_copy(p, "dat", cJSON_GetObjectItem(status, opt_form ? "p" : "dat"));
    cJSON_AddNumberToObject(p, "r", 200);
    cJSON_AddStringToObject(p, "t", "dat");
    cJSON_AddStringToObject(p, "mid", dev.mid.c_str());
    cJSON_AddStringToObject(p, "mac", dev.mac.c_str());
    return p;
}

// The plaintext of kind 4, or null (-1 without a line when no listed value is present).
cJSON *calculation_plaintext(const cJSON *data, bool *logged)
{
    const cJSON *opt = cJSON_GetObjectItem(data, "opt");
    const cJSON *p = cJSON_GetObjectItem(data, "p");
    if (opt == nullptr || p == nullptr) {
        ZARN_LOGW("opt or  p json is NULL\n");
        *logged = true;
        return nullptr;
    }
    zarn_json_ptr cols(cJSON_CreateArray());
    zarn_json_ptr dat(cJSON_CreateArray());
    if (!cols || !dat)
        return nullptr;
    const int n = cJSON_GetArraySize(opt);
    for (int i = 0; i < n; ++i) {
        const cJSON *name = cJSON_GetArrayItem(opt, i);
        const cJSON *value = cJSON_GetArrayItem(p, i);
        if (name == nullptr || value == nullptr || !in_calculation_list(name))
            continue;
        cJSON_AddItemToArray(cols.get(), cJSON_CreateString(name->valuestring));
        if (cJSON_IsString(value))
            cJSON_AddItemToArray(dat.get(), cJSON_CreateString(value->valuestring));
        else if (cJSON_IsNumber(value))
            cJSON_AddItemToArray(dat.get(), cJSON_CreateNumber(value->valuedouble));
    }
    if (cJSON_GetArraySize(cols.get()) == 0)
        return nullptr;
    zarn_json_ptr plain(cJSON_CreateObject());
    if (!plain || !cJSON_AddStringToObject(plain.get(), "t", "dat") ||
        !cJSON_AddItemToObject(plain.get(), "cols", cols.get()))
        return nullptr;
    cols.release();
    if (!cJSON_AddItemToObject(plain.get(), "dat", dat.get()))
        return nullptr;
    dat.release();
    return plain.release();
}

// Steps 3 to 7 for every kind: payload or bare plaintext, envelope, publish. dev is empty for
// the kinds whose context is a text.
int publish_kind(uds_type_t kind, const dev_view &dev, zarn_json_ptr plaintext, const std::string &topic)
{
    const std::string host = host_id();
    if (!plaintext) {
        ZARN_LOGW("payload_json assemble fail !!!\n");
        return -1;
    }
    if (topic.size() > 63) {
        ZARN_LOGW("topic %s is too long\n", topic.c_str());
        return -1;
    }
    std::string inner;
    if (topic.compare(0, 11, "/jsonStatus") == 0 || topic.compare(0, 12, "/jsonRequest") == 0) {
        inner = zarn_json_print(plaintext.get());
    } else {
        zarn_json_ptr payload(
            event_msg_payload_aseemble(host.c_str(), dev.mac.c_str(), dev.mid.c_str(), plaintext.get()));
        if (!payload) {
            ZARN_LOGW("payload_json assemble fail !!!\n");
            return -1;
        }
        plaintext.release(); // now the payload's
        inner = zarn_json_print(payload.get());
    }
    if (inner.empty())
        return -1;

    zarn_json_ptr env;
    if (kind == UDS_TYPE_CTRL) {
        std::optional<std::string> sealed = seal_for_device(dev.key, inner);
        if (!sealed)
            return -1;
        env.reset(event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_NONE, dev.mac.c_str(), 0, sealed->c_str()));
    } else {
        env.reset(event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_RANDOM, dev.mac.c_str(), 0, inner.c_str()));
    }
    if (!env)
        return -1;
    return uds_envelope_publish(env.get(), topic.c_str(), kind == UDS_TYPE_TIMERINFO, "--> ");
}

} // namespace

int even_dev_ctrl_publish(const zarn_subdev_ref &dev_ref, uds_type_t kind)
{
    if (!dev_ref)
        return 0;
    if (kind != UDS_TYPE_STATUS && kind != UDS_TYPE_CTRL && kind != UDS_TYPE_CALCULATIONSTATUS &&
        kind != UDS_TYPE_STATUS_MQTT) {
        ZARN_LOGW("uds type %d is not a device kind\n", static_cast<int>(kind));
        return -1;
    }
    const dev_view dev = view_of(dev_ref);
    if (!uds_topic_id_ok(dev.mac.c_str()))
        return -1;
    const std::string host = host_id();

    if (kind == UDS_TYPE_CTRL) {
        if (dev.binCmd.empty()) {
            ZARN_LOGW("dev_info->binCmd is NULL!\n");
            return -1;
        }
        zarn_json_ptr cmd(cJSON_Parse(dev.binCmd.c_str()));
        if (!cmd) {
            ZARN_LOGW("plaintext_json parse is fail!\n");
            return -1;
        }
        return publish_kind(kind, dev, std::move(cmd), "/jsonRequest/" + host + "/" + dev.mac);
    }

    if (dev.data.empty()) {
        ZARN_LOGW("'%s' dev_info->data is NULL!\n", dev.mac.c_str());
        return -1;
    }
    zarn_json_ptr data(cJSON_Parse(dev.data.c_str()));
    if (!data) {
        ZARN_LOGW("plaintext_json parse is fail!\n");
        return -1;
    }
    switch (kind) {
    case UDS_TYPE_STATUS:
        return publish_kind(kind, dev, zarn_json_ptr(status_plaintext(data.get(), dev)),
                            "/jsonStatus/" + host + "/" + dev.mac);
    case UDS_TYPE_CALCULATIONSTATUS: {
        bool logged = false;
        zarn_json_ptr plain(calculation_plaintext(data.get(), &logged));
        if (!plain)
            return -1;
        return publish_kind(kind, dev, std::move(plain), "calculationstatus/" + dev.mac);
    }
    case UDS_TYPE_STATUS_MQTT: {
        zarn_json_ptr plain(cJSON_CreateObject());
        if (plain) {
            cJSON_AddStringToObject(plain.get(), "t", "dat");
            add_copy(plain.get(), "cols", cJSON_GetObjectItem(data.get(), "opt"));
            add_copy(plain.get(), "dat", cJSON_GetObjectItem(data.get(), "p"));
        }
        const std::string topic = dev.dev_type == DEV_TYPE_HOST ? "/jsonStatus/" + dev.mac
                                                                : "/jsonStatus/" + host + "/" + dev.mac;
        return publish_kind(kind, dev, std::move(plain), topic);
    }
    default:
        return -1;
    }
}

int even_dev_ctrl_publish(const char *text, uds_type_t kind)
{
    if (text == nullptr)
        return 0;
    const std::string host = host_id();
    const dev_view none;
    switch (kind) {
    case UDS_TYPE_DELETEDEVINFO:
        if (!uds_topic_id_ok(text))
            return -1;
        return publish_kind(kind, none, zarn_json_ptr(cJSON_CreateObject()), std::string("/notice/") + text);
    case UDS_TYPE_TIMER_BROACSAST: {
        ZARN_LOGI("-broadcast:%s -\n", text);
        zarn_json_ptr plain(cJSON_Parse(text));
        if (!plain)
            ZARN_LOGW("the broadcast text cjson parse fail!!!!!!!!!!!!!\n");
        return publish_kind(kind, none, std::move(plain), "TimerBroadcast/" + host);
    }
    case UDS_TYPE_TIMERINFO:
        return publish_kind(kind, none, zarn_json_ptr(cJSON_Parse(text)), "TimerInfo/" + host);
    default:
        ZARN_LOGW("uds type %d is not a text kind\n", static_cast<int>(kind));
        return -1;
    }
}

int event_hb_handle(const cJSON *hb)
{
    ZARN_LOGI("hb handle.......\n");
    const cJSON *cid = cJSON_GetObjectItem(hb, "cid");
    if (!cJSON_IsString(cid)) {
        ZARN_LOGW("pack packet have not 'cid' key!\n");
        return -1;
    }
    zarn_subdev_ref dev = product_get_subdev_form_host(cid->valuestring);
    if (!dev)
        return -1;
    // A signal strength no int holds is no reading: the last one stays.
    int strength = 0;
    const bool has_rssi = zarn_json_int_as(cJSON_GetObjectItem(hb, "RSSI"), &strength);
    bool answered = false;
    std::string key;
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &rec) {
        if (rec.dev_type != DEV_TYPE_UDP && rec.dev_type != DEV_TYPE_CENTCTRL)
            return;
        answered = true;
        rec.hb_ticks = static_cast<unsigned long>(zarn_get_ticks());
        if (has_rssi)
            rec.RSSI = strength;
        key = rec.key;
    });
    if (!answered)
        return 0;
    if (!uds_topic_id_ok(cid->valuestring))
        return -1;
    // At most 64 characters of the answer are encrypted (it is shorter).
    std::string text;
    {
        zarn_json_ptr ok(cJSON_CreateObject());
        if (ok && cJSON_AddStringToObject(ok.get(), "t", "hbok"))
            text = zarn_json_print(ok.get());
    }
    if (text.size() > 64)
        text.resize(64);
    std::optional<std::string> sealed = text.empty() ? std::nullopt : seal_for_device(key, text);
    if (!sealed)
        return -1;
    const std::string host = host_id();
    zarn_json_ptr env(event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_NONE, cid->valuestring, 0, sealed->c_str()));
    if (!env)
        return -1;
    const std::string topic = "/hbok/" + host + "/" + cid->valuestring;
    uds_envelope_publish(env.get(), topic.c_str(), false, "--> ");
    return 0;
}

int event_sub_subdev_status_publish(const zarn_subdev_ref &parent, const zarn_subdev_ref &child)
{
    if (!parent || !child) {
        ZARN_LOGW("dev or subdev is NULL\n");
        return -1;
    }
    const dev_view p = view_of(parent);
    const dev_view c = view_of(child);
    zarn_json_ptr data(c.data.empty() ? nullptr : cJSON_Parse(c.data.c_str()));
    if (!data) {
        ZARN_LOGW("ptext_json is NULL\n");
        return -1;
    }
    zarn_json_ptr payload(event_msg_payload_aseemble(p.mac.c_str(), c.mac.c_str(), c.mid.c_str(), data.get()));
    if (!payload) {
        ZARN_LOGW("pload_json is NULL\n");
        return -1;
    }
    data.release(); // now the payload's
    const std::string inner = zarn_json_print(payload.get());
    // The parent, not the host, is the sender of a lock's status.
    zarn_json_ptr env(inner.empty() ? nullptr
                                    : event_msg_package_aseemble(p.mac.c_str(), AES_KEY_TYPE_RANDOM, "", 0,
                                                                 inner.c_str()));
    if (!env) {
        ZARN_LOGW("msg_json is NULL\n");
        return -1;
    }
    return uds_envelope_publish(env.get(), "lock/status", false, "--> ");
}
