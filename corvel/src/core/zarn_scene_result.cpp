// How it works. The answer callbacks run on the local-bus dispatch thread of client "demo_1";
// the file channel waits on its own connection thread. The pending request id and the result
// object are the hand-off between them, kept under one lock, and a condition variable wakes the
// waiting connection as soon as a result is left.
#include "zarn_scene_result.h"

#include "zarn_aes.h"
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_product.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

// A request id may hold at most 30 characters; the buffer below keeps one more byte for the
// terminator.
constexpr size_t kReplyIdMax = 30;
// An encrypted pack longer than 1023 characters is dropped before any decryption is tried.
constexpr size_t kPackMax = 1023;
constexpr const char kClientId[] = "demo_1";

// g_lock guards both reply_id_miniapp and tcp_json; g_cv is notified each time a result is left in
// tcp_json.
std::mutex g_lock;
std::condition_variable g_cv;
// The pending id is empty while no request is pending, and is_pending never matches an empty id.
char reply_id_miniapp[kReplyIdMax + 1];
// Holds at most one waiting result, owned here until tcp_json_take releases it to the caller.
zarn_json_ptr tcp_json;

// Each flag is set once its subscription thread has started, and cleared again only when the
// thread cannot be created.
std::atomic<bool> flag_subscribe_create{false};
std::atomic<bool> flag_subscribe_delete{false};

// Replaces and frees any result not yet taken. A null result from a failed builder just empties
// the slot, and a notified waiter keeps waiting because its predicate is still false.
void tcp_json_put(cJSON *result)
{
    {
        std::lock_guard<std::mutex> lk(g_lock);
        tcp_json.reset(result);
    }
    // The notify comes after the lock is released, so the woken waiter can take the lock at once.
    g_cv.notify_all();
}

// Steps 1 to 3 of an answer: its plaintext, from this host, under the default key.
zarn_json_ptr answer_plaintext(const char *msg)
{
    ZARN_LOGI("scene answer: %s\n", msg != nullptr ? msg : "");
    if (msg == nullptr) {
        ZARN_LOGW("evt_data is NULL\n");
        return nullptr;
    }
    zarn_json_ptr evt(cJSON_Parse(msg));
    if (!evt) {
        ZARN_LOGW("evt_json is NULL\n");
        return nullptr;
    }
    // The envelope needs a string "pack" and an "i" member; the value of "i" is never read.
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(evt.get(), "pack"));
    if (pack == nullptr || cJSON_GetObjectItem(evt.get(), "i") == nullptr) {
        ZARN_LOGW("pack_json or i_json is null\n");
        return nullptr;
    }
    if (strlen(pack) > kPackMax)
        return nullptr;
    // A pack that fails to decrypt under the default key, or whose plaintext is not JSON, is
    // dropped.
    const std::string key = product_get_copy(product_get_default_key);
    std::optional<std::string> plain = zarn_aes_decrypt_str(key.c_str(), pack);
    zarn_json_ptr payload(plain ? cJSON_Parse(plain->c_str()) : nullptr);
    if (!payload) {
        ZARN_LOGW("payload_json_s is NULL\n");
        return nullptr;
    }
    ZARN_LOGI("pack: %s\n", plain->c_str());
    const cJSON *mac = cJSON_GetObjectItem(payload.get(), "mac");
    cJSON *plaintext = cJSON_GetObjectItem(payload.get(), "plaintext");
    if (mac == nullptr || plaintext == nullptr) {
        ZARN_LOGW("plaintext_json or mac_json is NULL\n");
        return nullptr;
    }
    // An answer whose "mac" is not this host's MAC string is meant for another device and is
    // ignored.
    if (!cJSON_IsString(mac) || product_get_copy(product_get_mac_str) != mac->valuestring) {
        ZARN_LOGW("target device isn't host!!\n");
        return nullptr;
    }
    // Detaching lets the plaintext outlive payload; the caller owns what is returned.
    return zarn_json_ptr(cJSON_DetachItemViaPointer(payload.get(), plaintext));
}

bool is_pending(const cJSON *reqId)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return cJSON_IsString(reqId) && reply_id_miniapp[0] != '\0' && strcmp(reqId->valuestring, reply_id_miniapp) == 0;
}

// A missing or non-numeric item yields def. For example, an absent "r" gives 0, so the answer
// counts as a failure.
int number_of(const cJSON *item, int def) { return cJSON_IsNumber(item) ? item->valueint : def; }

// The result of an answer: the engine's success for the pending request, else a failure.
void leave_result(const char *family, const cJSON *reqId, const cJSON *r, const cJSON *sceneId, int oper,
                  int fastconId)
{
    // Success needs both a matching id and r == 200. For example, pending "a1" with reqId "a1", r
    // 200 and sceneId 7 gives sceneid 7 and res 200; anything else gives sceneid -1, res 500,
    // fastconId -1.
    if (is_pending(reqId) && number_of(r, 0) == 200) {
        tcp_json_put(tcp_host_publish_scene_set_rsp(number_of(sceneId, -1), oper, 200, fastconId));
        return;
    }
    ZARN_LOGW("%s data is error , reqId:[%s]\n", family, cJSON_IsString(reqId) ? reqId->valuestring : "");
    tcp_json_put(tcp_host_publish_scene_set_rsp(-1, oper, 500, -1));
}

void *subscribe_thread(void *arg)
{
    // Only whether arg is null matters. create_tag is static, so the pointer passed to the thread
    // stays valid after start_once returns.
    const bool create = arg != nullptr;
    mqtt_local_event_subscribe(kClientId, create ? "scene/create/resp" : "scene/delete/resp",
                               create ? scene_create_resp : scene_delete_resp);
    return nullptr;
}

int start_once(std::atomic<bool> &flag, bool create, const char *name)
{
    // The exchange lets a single caller start the thread; every later caller returns 0 without
    // starting another.
    bool idle = false;
    if (!flag.compare_exchange_strong(idle, true))
        return 0;
    pthread_t tid;
    static int create_tag = 1;
    if (zarn_pthread_create_detach(&tid, nullptr, subscribe_thread, create ? &create_tag : nullptr, name) != 0) {
        // Clearing the flag lets the next request try to start the subscription again.
        flag = false;
        return -1;
    }
    return 0;
}

} // namespace

int reply_id_miniapp_set(const char *id)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return zarn_copy_bounded(reply_id_miniapp, id, "requestId");
}

std::string reply_id_miniapp_get(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return reply_id_miniapp;
}

cJSON *tcp_host_publish_scene_set_rsp(int sceneid, int oper, int res, int fastconId)
{
    zarn_json_ptr r(cJSON_CreateObject());
    // This takes g_lock, so callers must not hold it; leave_result releases the lock after
    // is_pending before calling here.
    const std::string id = reply_id_miniapp_get();
    // If any field fails, null is returned and r frees the partly built object.
    if (!r || !cJSON_AddStringToObject(r.get(), "t", "sceneSingleSetRes") ||
        !cJSON_AddNumberToObject(r.get(), "oper", oper) || !cJSON_AddNumberToObject(r.get(), "sceneid", sceneid) ||
        !cJSON_AddNumberToObject(r.get(), "res", res) || !cJSON_AddNumberToObject(r.get(), "fastconId", fastconId) ||
        !cJSON_AddStringToObject(r.get(), "requestId", id.c_str()))
        return nullptr;
    return r.release();
}

void scene_create_resp(char *topic, char *msg)
{
    (void)topic;
    zarn_json_ptr plain = answer_plaintext(msg);
    if (!plain)
        return;
    const cJSON *reqId = cJSON_GetObjectItem(plain.get(), "reqId");
    const cJSON *sceneId = cJSON_GetObjectItem(plain.get(), "sceneId");
    const cJSON *r = cJSON_GetObjectItem(plain.get(), "r");
    const cJSON *fastconId = cJSON_GetObjectItem(plain.get(), "fastconId");
    if (reqId == nullptr) {
        ZARN_LOGW("reqId_json is null!!\n");
        return;
    }
    if (r == nullptr) {
        ZARN_LOGW("r_plain_json is null!!\n");
        return;
    }
    // A missing fastconId is only logged and is reported as -1.
    if (fastconId == nullptr)
        ZARN_LOGW("fastconld_json is null!!\n");
    // A success without a sceneId is still reported as success, with sceneid -1.
    if (is_pending(reqId) && number_of(r, 0) == 200 && sceneId == nullptr)
        ZARN_LOGW("r=200,but sceneId_json is null\n");
    leave_result("scene/create/resp", reqId, r, sceneId, 0, number_of(fastconId, -1));
}

void scene_delete_resp(char *topic, char *msg)
{
    (void)topic;
    zarn_json_ptr plain = answer_plaintext(msg);
    if (!plain)
        return;
    const cJSON *reqId = cJSON_GetObjectItem(plain.get(), "reqId");
    const cJSON *sceneId = cJSON_GetObjectItem(plain.get(), "sceneId");
    const cJSON *r = cJSON_GetObjectItem(plain.get(), "r");
    // A delete answer lacking any of the three fields leaves no result, so a waiting taker times
    // out.
    if (reqId == nullptr || sceneId == nullptr || r == nullptr)
        return;
    leave_result("scene/delete/resp", reqId, r, sceneId, 1, -1);
}

int start_subscribe_scene_create_resp_service(void)
{
    return start_once(flag_subscribe_create, true, "host_subscribe_service_of_set_scene");
}

int start_subscribe_scene_delete_resp_service(void)
{
    return start_once(flag_subscribe_delete, false, "host_subscribe_service_of_delete_scene");
}

cJSON *tcp_json_take(int timeout_ms)
{
    std::unique_lock<std::mutex> lk(g_lock);
    // A timeout of 0 checks once and returns at once. After a timeout the slot is still null, so
    // null is returned.
    g_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [] { return tcp_json != nullptr; });
    return tcp_json.release();
}

void tcp_json_clear(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    tcp_json.reset();
}
