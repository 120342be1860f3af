// The publishers keep no state: each builds its inner JSON, wraps it in an envelope under the
// host random key and hands it to the local-bus client's lists, which do their own locking, so
// the MQTT callbacks, the request worker and the link tasks publish at the same time freely.
// The client's single publisher sends control messages before status messages, in queue order.
#include "opple_publish.h"

#include "opple_server.h"
#include "zarn_bridge_bus.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_payload.h"

#include <cstring>

namespace {

// Envelope under the host random key ("i" 0, uid 0, tcid the host id) around the inner JSON,
// logged (log_text, when given, stands in for the inner text in the line) and queued.
int envelope_publish(const char *topic, const char *cid, const cJSON *inner, const char *log_text = nullptr)
{
    const std::string text = zarn_json_print(inner);
    if (text.empty())
        return -1;
    if (zarn_set_log >= ZARN_LOG_INFO) {
        const std::string shown = log_text != nullptr ? log_text : zarn_log_mask_json(text.c_str());
        ZARN_LOGI("publish package:%d; %s", static_cast<int>(text.size()), shown.c_str());
    }
    return zarn_bridge_bus_publish(topic, cid, AES_KEY_TYPE_RANDOM, hostMac, 0, text.c_str(), 0);
}

// The cols/dat pair of types 1 and 5: both texts JSON arrays (used as they are), or neither
// (each wrapped in an array, the number standing in for a missing dat text). False when only
// one of them is an array.
bool cols_dat(const char *cols, const char *dat_text, int dat_number, zarn_json_ptr &c, zarn_json_ptr &d)
{
    zarn_json_ptr pc(cols != nullptr ? cJSON_Parse(cols) : nullptr);
    zarn_json_ptr pd(dat_text != nullptr ? cJSON_Parse(dat_text) : nullptr);
    const bool ca = cJSON_IsArray(pc.get()), da = cJSON_IsArray(pd.get());
    if (ca && da) {
        c = std::move(pc);
        d = std::move(pd);
        return true;
    }
    if (ca || da) {
        ZARN_LOGW("parameter type illegal");
        return false;
    }
    c.reset(cJSON_CreateArray());
    d.reset(cJSON_CreateArray());
    if (!c || !d)
        return false;
    cJSON_AddItemToArray(c.get(), cJSON_CreateString(cols != nullptr ? cols : ""));
    cJSON_AddItemToArray(d.get(), dat_text != nullptr ? cJSON_CreateString(dat_text)
                                                      : cJSON_CreateNumber(static_cast<double>(dat_number)));
    return true;
}

bool add_owned(cJSON *obj, const char *key, zarn_json_ptr &item)
{
    if (!item || !cJSON_AddItemToObject(obj, key, item.get()))
        return false;
    item.release();
    return true;
}

// The event payload {"mac": host id, "sub", "mid", "plaintext"}; plaintext is taken over.
zarn_json_ptr payload_of(const char *sub, const char *mid, zarn_json_ptr plaintext)
{
    if (!plaintext)
        return nullptr;
    zarn_json_ptr p(event_msg_payload_aseemble(hostMac, sub != nullptr ? sub : "", mid != nullptr ? mid : "",
                                               plaintext.get()));
    if (p)
        plaintext.release();
    return p;
}

int type_1(const char *topic, const char *cols, const char *dat_text, int dat_number, const char *sub,
           const char *mid, const char *log_text)
{
    zarn_json_ptr c, d;
    if (!cols_dat(cols, dat_text, dat_number, c, d))
        return -1;
    zarn_json_ptr plain(cJSON_CreateObject());
    if (!plain || !add_owned(plain.get(), "cols", c) || !add_owned(plain.get(), "dat", d) ||
        !cJSON_AddStringToObject(plain.get(), "t", "dat"))
        return -1;
    zarn_json_ptr payload = payload_of(sub, mid, std::move(plain));
    if (!payload)
        return -1;
    return envelope_publish(topic, "", payload.get(), log_text);
}

} // namespace

void local_mqtt_service_start(void) { zarn_bridge_bus_start(OPPLE_PUB_CLIENTID); }

std::string opple_host_randomkey(void) { return local_mqtt_host_randomkey(); }

cJSON *opple_pack_open(const char *payload) { return zarn_bridge_bus_open(payload, false); }

int third_event_type_1_publish(const char *topic, const char *cols, const char *dat_text, int dat_number,
                               const char *sub, const char *mid)
{
    return type_1(topic, cols, dat_text, dat_number, sub, mid, nullptr);
}

int event_type_4_publish(const char *online_id, const char *offline_id)
{
    if (online_id == nullptr && offline_id == nullptr) {
        ZARN_LOGW("online and offline id are NULL");
        return -1;
    }
    zarn_json_ptr on(online_id != nullptr ? cJSON_Parse(online_id) : nullptr);
    zarn_json_ptr off(offline_id != nullptr ? cJSON_Parse(offline_id) : nullptr);
    if (!cJSON_IsArray(on.get()) || !cJSON_IsArray(off.get())) {
        on.reset(cJSON_CreateArray());
        off.reset(cJSON_CreateArray());
        if (!on || !off)
            return -1;
        if (online_id != nullptr)
            cJSON_AddItemToArray(on.get(), cJSON_CreateString(online_id));
        if (offline_id != nullptr)
            cJSON_AddItemToArray(off.get(), cJSON_CreateString(offline_id));
    }
    zarn_json_ptr plain(cJSON_CreateObject());
    if (!plain || !cJSON_AddStringToObject(plain.get(), "t", "connect") || !add_owned(plain.get(), "onlineSub", on) ||
        !add_owned(plain.get(), "offlineSub", off))
        return -1;
    zarn_json_ptr payload = payload_of("", "", std::move(plain));
    if (!payload)
        return -1;
    return envelope_publish("/online", "", payload.get());
}

int event_type_7_publish(const op_gateway_t *gw, const char *topic)
{
    if (gw == nullptr || topic == nullptr)
        return -1;
    zarn_json_ptr list(cJSON_CreateArray());
    if (!list)
        return -1;
    cJSON *l = list.get();
    cJSON_AddItemToArray(l, cJSON_CreateString(gw->mac));
    cJSON_AddItemToArray(l, cJSON_CreateString(gw->mid));
    cJSON_AddItemToArray(l, cJSON_CreateNumber(0));
    cJSON_AddItemToArray(l, cJSON_CreateNumber(DEV_TYPE_GATEWAY_OP));
    cJSON_AddItemToArray(l, cJSON_CreateNumber(0));
    cJSON_AddItemToArray(l, cJSON_CreateString(""));
    cJSON_AddItemToArray(l, cJSON_CreateString(gw->softVer));
    cJSON_AddItemToArray(l, cJSON_CreateString(""));
    cJSON_AddItemToArray(l, cJSON_CreateString(""));
    cJSON_AddItemToArray(l, cJSON_CreateString("欧普网关"));
    if (cJSON *answer = cJSON_Parse(gw->rspBuff))
        cJSON_AddItemToArray(l, answer);
    zarn_json_ptr plain(cJSON_CreateObject());
    if (!plain || !cJSON_AddStringToObject(plain.get(), "t", "devinfo") || !add_owned(plain.get(), "infolist", list))
        return -1;
    zarn_json_ptr payload = payload_of(gw->mac, gw->mid, std::move(plain));
    if (!payload)
        return -1;
    return envelope_publish(topic, "", payload.get());
}

int third_event_type_5_publish(const char *prefix, const char *opt, const char *p_text, int p_number,
                               const char *sub, const char *mid)
{
    if (prefix == nullptr || sub == nullptr || sub[0] == '\0') {
        ZARN_LOGW("topic_template, mac or submac is null");
        return -1;
    }
    if (strpbrk(sub, "/+#") != nullptr) {
        ZARN_LOGW("submac \"%s\" can't be a topic level", sub);
        return -1;
    }
    const std::string topic = std::string(prefix) + hostMac + "/" + sub;
    if (topic.size() >= 256) {
        ZARN_LOGW("topic of %s is too long", sub);
        return -1;
    }
    zarn_json_ptr c, d;
    if (!cols_dat(opt, p_text, p_number, c, d))
        return -1;
    zarn_json_ptr inner(cJSON_CreateObject());
    if (!inner || !add_owned(inner.get(), "cols", c) || !add_owned(inner.get(), "dat", d) ||
        !cJSON_AddStringToObject(inner.get(), "t", "dat") || !cJSON_AddStringToObject(inner.get(), "mac", sub) ||
        !cJSON_AddStringToObject(inner.get(), "mid", mid != nullptr ? mid : ""))
        return -1;
    return envelope_publish(topic.c_str(), sub, inner.get());
}

int evt_opGateway_info_publish(const op_gateway_t *gateway)
{
    if (gateway == nullptr) {
        ZARN_LOGW("gateway is NULL");
        return -1;
    }
    return event_type_7_publish(gateway, "opGateway/info");
}

int evt_opGateway_tokens_publish(void)
{
    zarn_json_ptr tokens(zarn_gateway_accessToken_take());
    if (!tokens)
        return -1;
    zarn_json_ptr dat(cJSON_CreateArray());
    zarn_json_ptr masked(cJSON_CreateArray());
    if (!dat || !masked)
        return -1;
    for (const cJSON *t = tokens->child; t != nullptr; t = t->next)
        cJSON_AddItemToArray(masked.get(), cJSON_CreateString(zarn_log_mask(cJSON_GetStringValue(t))));
    cJSON_AddItemToArray(dat.get(), tokens.release());
    // The line shows the message with every token masked.
    std::string shown = "{\"cols\":[\"opToken\"],\"dat\":[" + zarn_json_print(masked.get()) + "],\"t\":\"dat\"}";
    const std::string dat_text = zarn_json_print(dat.get());
    return type_1("opGateway/tokens", "[\"opToken\"]", dat_text.c_str(), 0, "", "", shown.c_str());
}

int evt_opDevices_status_publish(const char *id, const char *mid, const char *status)
{
    zarn_json_ptr j(status != nullptr ? cJSON_Parse(status) : nullptr);
    if (!j) {
        ZARN_LOGW("jdata is NULL,data:%s", status != nullptr ? status : "NULL");
        return -1;
    }
    const cJSON *opt = cJSON_GetObjectItem(j.get(), "opt");
    const cJSON *p = cJSON_GetObjectItem(j.get(), "p");
    if (opt == nullptr || p == nullptr) {
        ZARN_LOGW("j_cols is %s ,jdat is :%s", opt != nullptr ? "present" : "NULL", p != nullptr ? "present" : "NULL");
        return -1;
    }
    const std::string cols = zarn_json_print(opt), dat = zarn_json_print(p);
    // The answer is queued before the status: the publisher may take a message the moment it is
    // queued, and the answer must reach the host first.
    int rc = third_event_type_5_publish("/jsonResponse/", cols.c_str(), dat.c_str(), 0, id, mid);
    if (rc == 0)
        rc = third_event_type_5_publish("/jsonStatus/", cols.c_str(), dat.c_str(), 0, id, mid);
    return rc;
}

int evt_opDevices_online_publish(const char *id, bool online)
{
    return online ? event_type_4_publish(id, nullptr) : event_type_4_publish(nullptr, id);
}
