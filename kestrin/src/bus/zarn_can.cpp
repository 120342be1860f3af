// The CAN side's publishers. They keep no state: each builds its inner JSON from the caller's
// object, wraps it in an envelope and hands it to the local-bus client's queues, which do their
// own locking, so the timer thread and the request callbacks may publish at the same time.
#include "zarn_can.h"

#include "bridge_request.h"
#include "can2json.h"
#include "g_log.h"
#include "local_mqtt_event.h"
#include "zarn_json.h"
#include "zarn_payload.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

const char *TAG = "zarn_can";

// The queue function every publisher goes through; null means the client's mqtt_event_publish. It
// is atomic so zarn_can_set_queue can swap it while other threads publish.
std::atomic<zarn_can_queue_fn_t> s_queue{nullptr};

} // namespace

int zarn_bridge_queue_text(const char *topic, const char *text)
{
    // Loaded once per call, so a swap made at the same time cannot change fn between the null
    // check and the call.
    zarn_can_queue_fn_t fn = s_queue.load();
    if (fn == nullptr)
        fn = mqtt_event_publish;
    // The length is the text without its terminator, and the last argument is 0 for every message
    // queued here.
    return fn(topic, text, static_cast<int>(strlen(text)), 0);
}

namespace {

// The codes whose "mid" is written as four hexadecimal digits.
bool mid_written_as_code(uint16_t code)
{
    // These four are exactly the targets zarn_can_mid_map folds codes into, so any mapped code,
    // such as 0x608D, is written out as "6079".
    return code == 0x6079 || code == 0x6036 || code == 0x6200 || code == 0x609D;
}

// An optional minus sign and at least one decimal digit, nothing else.
bool wholly_decimal(const char *s)
{
    if (s == nullptr)
        return false;
    if (*s == '-')
        s++;
    // A lone "-" and an empty text are both rejected here.
    if (*s == '\0')
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// A sub id becomes a topic level: it must be a text without MQTT wildcards or level breaks.
const char *sub_id_of(const cJSON *obj)
{
    const cJSON *mac = cJSON_GetObjectItem(obj, "mac");
    if (!cJSON_IsString(mac) || mac->valuestring == nullptr || mac->valuestring[0] == '\0') {
        G_LOGW(TAG, "mac is NULL");
        return nullptr;
    }
    // Rejects ids such as "a/b", "x+" or "#", which would add levels to or widen the topic
    // "<prefix><host>/<sub>".
    if (strpbrk(mac->valuestring, "/+#") != nullptr) {
        G_LOGW(TAG, "mac \"%s\" can't be a topic level", mac->valuestring);
        return nullptr;
    }
    return mac->valuestring;
}

// The status-only additions; false when the message can't be built.
bool status_additions(uint16_t code, const std::string &mid_text, cJSON *cols, cJSON *dat)
{
    // Model 0x6045 gets a fixed HalfTemEn column with the value "1", placed before Mid.
    if (code == 0x6045) {
        cJSON_AddItemToArray(cols, cJSON_CreateString("HalfTemEn"));
        cJSON_AddItemToArray(dat, cJSON_CreateString("1"));
    } else if (code == 0x6200) {
        cJSON *second = cJSON_GetArrayItem(dat, 1);
        if (second == nullptr) {
            G_LOGW(TAG, "model 0x6200 without a second value");
            return false;
        }
        // A decimal text keeps its text: only a number is raised. A number beyond int has no
        // value to raise, as a text that is not decimal.
        int v = 0;
        if (bridge_int_of(second, &v)) {
            // Added in long long so that INT_MAX cannot overflow. A sum of 7 is clamped to 6, so 5
            // becomes 6 and 6 stays 6.
            long long raised = static_cast<long long>(v) + 1;
            if (raised == 7)
                raised = 6;
            cJSON_SetNumberValue(second, static_cast<double>(raised));
        } else if (!(cJSON_IsString(second) && wholly_decimal(second->valuestring))) {
            G_LOGW(TAG, "model 0x6200 second value isn't a number");
            return false;
        }
    }
    // Mid always comes last in both arrays, after any model change, so columns and values stay
    // paired by index.
    cJSON_AddItemToArray(cols, cJSON_CreateString("Mid"));
    cJSON_AddItemToArray(dat, cJSON_CreateString(mid_text.c_str()));
    return true;
}

int unit_publish(zarn_can_msg_kind_t kind, const char *topic_prefix, const cJSON *json_in,
                 const char *mid, const char *print_fmt)
{
    zarn_json_ptr msg(zarn_can_unit_msg_build(kind, json_in, mid));
    if (!msg)
        return -1;
    // A message that was built always holds the string "mac" taken from sub_id_of, so mac is not
    // null here.
    const cJSON *mac = cJSON_GetObjectItem(msg.get(), "mac");
    const char *sub = mac->valuestring;
    std::string topic = topic_prefix;
    // Factory messages go on the bare prefix; status and response topics get the host id and sub
    // id appended.
    if (kind != ZARN_CAN_MSG_FACTORY)
        topic += std::string(LOCAL_MAC) + "/" + sub;
    return zarn_bridge_envelope_publish(topic.c_str(), sub, msg.get(), print_fmt);
}

} // namespace

int zarn_bridge_envelope_publish(const char *topic, const char *cid, const cJSON *inner, const char *print_fmt)
{
    std::string text = zarn_json_print(inner);
    // An empty printed text counts as a failure before any envelope is made.
    if (text.empty())
        return -1;
    zarn_json_ptr env(event_msg_package_aseemble(cid, 0, LOCAL_MAC, 0, text.c_str()));
    if (!env)
        return -1;
    zarn_cstr_ptr env_text(cJSON_PrintUnformatted(env.get()));
    if (!env_text)
        return -1;
    // print_fmt receives the envelope text as its only argument, so each format passed in has one
    // %s.
    if (print_fmt != nullptr)
        printf(print_fmt, env_text.get());
    return zarn_bridge_queue_text(topic, env_text.get());
}

uint16_t zarn_can_mid_map(uint16_t code)
{
    // Several device codes fold into one model: 0x608D, 0x6091, 0x6099 and 0x60A9 all report as
    // 0x6079. Codes not listed pass through unchanged.
    switch (code) {
    case 0x6035:
        return 0x6036;
    case 0x608D:
    case 0x6091:
    case 0x6099:
    case 0x60A9:
        return 0x6079;
    case 0x60AB:
        return 0x6200;
    case 0x60B0:
        return 0x609D;
    default:
        return code;
    }
}

cJSON *zarn_can_unit_msg_build(zarn_can_msg_kind_t kind, const cJSON *json_in, const char *mid)
{
    // The checks run in this order: p, opt, mac, then mid. Each failure returns null before
    // anything is allocated.
    if (!cJSON_IsObject(json_in))
        return nullptr;
    const cJSON *p = cJSON_GetObjectItem(json_in, "p");
    const cJSON *opt = cJSON_GetObjectItem(json_in, "opt");
    if (!cJSON_IsArray(p) || cJSON_GetArraySize(p) == 0) {
        G_LOGW(TAG, "dat is NULL");
        return nullptr;
    }
    if (!cJSON_IsArray(opt)) {
        G_LOGW(TAG, "opt is NULL");
        return nullptr;
    }
    const char *sub = sub_id_of(json_in);
    if (sub == nullptr)
        return nullptr;

    const char *mid_read = nullptr;
    // A response takes its mid from the caller. Status and factory messages read it from the first
    // "p" value, which must be a text.
    if (kind == ZARN_CAN_MSG_RESPONSE) {
        mid_read = mid;
    } else {
        const cJSON *p0 = cJSON_GetArrayItem(p, 0);
        if (cJSON_IsString(p0))
            mid_read = p0->valuestring;
    }
    if (mid_read == nullptr) {
        G_LOGW(TAG, "sub_mid is not a text");
        return nullptr;
    }
    // Base-16 strtoul stops at the first character that is not hex and gives 0 when there is none.
    // The cast keeps only the low 16 bits, so "16035" becomes 0x6035, which maps to 0x6036.
    const uint16_t code = zarn_can_mid_map(static_cast<uint16_t>(strtoul(mid_read, nullptr, 16)));
    G_LOGI(TAG, "sub_mid_val is %04x", code);
    std::string mid_text = mid_read;
    // Only mapped codes are rewritten, as four lower-case digits: "608D" becomes "6079" and "60AB"
    // becomes "6200". Every other mid keeps the caller's exact text.
    if (mid_written_as_code(code)) {
        char buf[8];
        snprintf(buf, sizeof buf, "%04x", code);
        mid_text = buf;
    }

    // Copies are used, so the status additions never touch the caller's "opt" or "p".
    zarn_json_ptr cols(cJSON_Duplicate(opt, true));
    zarn_json_ptr dat(cJSON_Duplicate(p, true));
    if (!cols || !dat)
        return nullptr;
    // Only status messages get the additions; responses and factory messages carry "opt" and "p"
    // as they came.
    if (kind == ZARN_CAN_MSG_STATUS && !status_additions(code, mid_text, cols.get(), dat.get()))
        return nullptr;

    zarn_json_ptr out(cJSON_CreateObject());
    if (!out) {
        G_LOGW(TAG, "Failed to duplicate plaintext_json object.");
        return nullptr;
    }
    // The caller's other members first, in their order.
    for (const cJSON *item = json_in->child; item != nullptr; item = item->next) {
        const char *k = item->string;
        // The members read above are looked up without regard to case; so are these.
        if (k == nullptr || strcasecmp(k, "mac") == 0 || strcasecmp(k, "t") == 0 ||
            strcasecmp(k, "opt") == 0 || strcasecmp(k, "p") == 0)
            continue;
        cJSON *copy = cJSON_Duplicate(item, true);
        if (copy == nullptr || !cJSON_AddItemToObject(out.get(), k, copy)) {
            cJSON_Delete(copy);
            G_LOGW(TAG, "Failed to duplicate plaintext_json object.");
            return nullptr;
        }
    }
    // On success, out owns the array and the smart pointer lets go of it. On failure, the smart
    // pointer still owns the array and frees it.
    if (!cJSON_AddItemToObject(out.get(), "cols", cols.get()))
        return nullptr;
    cols.release();
    if (!cJSON_AddItemToObject(out.get(), "dat", dat.get()))
        return nullptr;
    dat.release();
    // "r" is always 200. If any of these additions fails, out's smart pointer frees the partly
    // built message.
    if (!cJSON_AddStringToObject(out.get(), "mid", mid_text.c_str()) ||
        !cJSON_AddStringToObject(out.get(), "mac", sub) ||
        !cJSON_AddNumberToObject(out.get(), "r", 200) || !cJSON_AddStringToObject(out.get(), "t", "dat"))
        return nullptr;
    return out.release();
}

cJSON *zarn_can_list_msg_build(const cJSON *online, const cJSON *offline)
{
    return zarn_bridge_list_msg_build(online, offline, ZARN_CAN_HOST_MID);
}

cJSON *zarn_bridge_list_msg_build(const cJSON *online, const cJSON *offline, const char *mid)
{
    zarn_json_ptr plain(cJSON_CreateObject());
    // A null list becomes an empty array, so "onlineSub" and "offlineSub" are both present.
    cJSON *on = online != nullptr ? cJSON_Duplicate(online, true) : cJSON_CreateArray();
    cJSON *off = offline != nullptr ? cJSON_Duplicate(offline, true) : cJSON_CreateArray();
    if (!plain || !cJSON_AddStringToObject(plain.get(), "t", "connect") || on == nullptr ||
        !cJSON_AddItemToObject(plain.get(), "onlineSub", on)) {
        cJSON_Delete(on);
        cJSON_Delete(off);
        return nullptr;
    }
    // By now on belongs to plain, so only off needs freeing if it cannot be attached.
    if (off == nullptr || !cJSON_AddItemToObject(plain.get(), "offlineSub", off)) {
        cJSON_Delete(off);
        return nullptr;
    }
    // plain is released only when a payload came back, which then holds it. With a null payload,
    // the smart pointer frees plain.
    cJSON *payload = event_msg_payload_aseemble(LOCAL_MAC, "", mid, plain.get());
    if (payload != nullptr)
        plain.release();
    return payload;
}

int can_status_publish(const cJSON *json_in)
{
    return unit_publish(ZARN_CAN_MSG_STATUS, ZARN_CAN_STATUS_TOPIC, json_in, nullptr,
                        "\nstatus_publish_data_msg_str: %s\n");
}

int can_res_publish(const char *mid, const cJSON *json_in)
{
    return unit_publish(ZARN_CAN_MSG_RESPONSE, ZARN_CAN_RESPONSE_TOPIC, json_in, mid,
                        "\nres_publish_data_msg_str: %s\n");
}

int factory_test_can_status_publish(const cJSON *json_in)
{
    return unit_publish(ZARN_CAN_MSG_FACTORY, ZARN_CAN_FACTORY_TOPIC, json_in, nullptr,
                        "\nfactory_test_status_publish_data_msg_str: %s\n");
}

int zarn_bridge_list_publish(const cJSON *online, const cJSON *offline, const char *mid, const char *tag,
                             const char *name, const char *build_fail)
{
    zarn_json_ptr payload(zarn_bridge_list_msg_build(online, offline, mid));
    // Without a build_fail text, a failed build falls through to the generic failure line below,
    // which is the path the CAN list takes.
    if (!payload && build_fail != nullptr) {
        printf("%s\n", build_fail);
        return -1;
    }
    std::string text = payload ? zarn_json_print(payload.get()) : std::string();
    zarn_json_ptr env(text.empty() ? nullptr : event_msg_package_aseemble("", 0, LOCAL_MAC, 0, text.c_str()));
    zarn_cstr_ptr env_text(env ? cJSON_PrintUnformatted(env.get()) : nullptr);
    if (!env_text) {
        printf("online pack pubish  fail !!!\n");
        return -1;
    }
    G_LOGI(tag, "%s -> %s", name, env_text.get());
    int rc = zarn_bridge_queue_text(ZARN_CAN_LIST_TOPIC, env_text.get());
    // A nonzero queueing result prints the failure line and is returned unchanged.
    if (rc != 0)
        printf("online pack pubish  fail !!!\n");
    return rc;
}

int dev_can_list_publish(const cJSON *online, const cJSON *offline)
{
    // The device count is logged even when it is zero; an empty list is not sent and returns 0.
    const int n = cJSON_GetArraySize(online) + cJSON_GetArraySize(offline);
    G_LOGI(TAG, "dev_num is:%d", n);
    if (n == 0) {
        G_LOGI(TAG, "CAN  device list is empty !!!");
        return 0;
    }
    return zarn_bridge_list_publish(online, offline, ZARN_CAN_HOST_MID, TAG, "msg_str", nullptr);
}

// Passing null restores the client's mqtt_event_publish as the queue.
void zarn_can_set_queue(zarn_can_queue_fn_t fn) { s_queue.store(fn); }
