// How it works. The mini program's scene requests run on the request engine's thread and turn
// into messages for the scene engine, a peer on the local bus; its answers come back on three
// topics that client "demo_1" subscribes, each the first time a request needs it, and are
// handled on that client's dispatch thread. A create or delete request is pending until an
// answer with its id arrives; a newer request replaces it, so any other answer is a failure.
// Results wait in `tcp_json` for the file channel. Switch-binding elements go to the bridges,
// whose answers (through the local event layer) are gathered until the last element's arrives.
//
// The pending ids, the waiting result and the binding state are shared by these threads; one
// lock guards them, never held while anything is published. A subscription is made to stand
// before the first request that needs it is published (bounded wait), so the engine's answer
// to that request is not lost.
#include "zarn_scene.h"

#include "device_handle.h"
#include "zarn_handlers.h"
#include "zarn_miniapp.h"
#include "zarn_miniapp_file.h"
#include "zarn_send_handles.h"

#include "bus/zarn_event_publish.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_input.h"
#include "zarn_json_number.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_payload.h"
#include "zarn_process.h"
#include "zarn_product.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>

namespace {

// Client name passed to every answer subscription, so all five answer topics share this one
// client.
constexpr char kClient[] = "demo_1";
// An answer whose pack has this many characters or more is dropped before decryption; 1023 is the
// longest pack accepted.
constexpr size_t kAnswerPackMax = 1024;
// Upper bound on how long a request waits for its subscription to stand; after it the request is
// published anyway.
constexpr auto kSubscribeWait = std::chrono::seconds(3);

// Every field is read and written under lock. cv is signalled both when a subscription comes up
// and when a result lands in tcp_json, so each waiter rechecks its own predicate.
struct scene_state {
    std::mutex lock;
    std::condition_variable cv;
    // Id of the create or delete request now pending; empty means none, and is_pending then
    // matches no answer. Each new request overwrites it, so only the latest request's answer can
    // succeed.
    std::string reply_id_miniapp;
    // Result built from the latest create or delete answer, taken at most once by
    // scene_tcp_json_take; a later answer replaces one not yet taken.
    zarn_json_ptr tcp_json;
    // Switch binding.
    std::string bind_reqid;
    // reqId of the last config element of the latest push; the answer carrying it ends the
    // gathering and triggers the publish.
    std::string bind_end_reqid;
    // Number of config elements in the latest switchBindPush, stored even when the push is then
    // refused for having none.
    int magic_send_reply_size = 0;
    // isWaitReq of the latest switchBindPush; magic_answer reads it to decide whether bind answers
    // or unbind answers are gathered.
    int scene_bind_res_flag = 0;
    // Array of copies of gathered answer plaintexts; created by the first answer and handed to the
    // result when the last arrives, which leaves it null.
    zarn_json_ptr bind_reply_json;
};

scene_state &st()
{
    // Allocated and never freed, so the function-local static has no destructor and the mutex is
    // never destroyed at exit while a dispatch thread may still use it.
    static scene_state *s = new scene_state; // outlives the dispatch threads
    return *s;
}

// One answer subscription: started once per process; `up` once the broker acknowledged it.
struct answer_sub {
    const char *topic;
    subscribe_mqtt_cb cb;
    const char *thread_name;
    // Set under the lock before the caller waits, so only one subscribe thread is ever created per
    // topic, even when requests race.
    bool started = false;
    // Turns true only after the subscribe call has returned on its thread; waiters test it under
    // the lock.
    bool up = false;
};

// Each entry pairs a topic with its handler and thread name; these objects live for the whole
// process, so their addresses can be handed to the detached subscribe threads.
answer_sub g_create{"scene/create/resp", scene_create_resp, "host_subscribe_service_of_set_scene"};
answer_sub g_delete{"scene/delete/resp", scene_delete_resp, "host_subscribe_service_of_delete_scene"};
answer_sub g_check{"scene/checkExe/resp", scene_check_handle, "scene_check_rsp"};
answer_sub g_bind{"scene/bind/resp", magic_bind_resp, "magic_bind_scene"};
answer_sub g_unbind{"scene/unbind/resp", magic_unbind_resp, "magic_unbind_scene"};

void *subscribe_thread(void *arg)
{
    auto *sub = static_cast<answer_sub *>(arg);
    // Runs on its own detached thread, so start_subscription never waits on this call longer than
    // kSubscribeWait.
    mqtt_local_event_subscribe(kClient, sub->topic, sub->cb);
    scene_state &s = st();
    {
        // up is set under the lock so a waiter cannot miss it between its check and its sleep;
        // notify_all also wakes result waiters, which simply recheck.
        std::lock_guard<std::mutex> lk(s.lock);
        sub->up = true;
    }
    s.cv.notify_all();
    return nullptr;
}

// Starts the subscription once; with wait, the call that starts it returns once it stands (or
// after kSubscribeWait: a broker that is away holds up one request, not every one).
int start_subscription(answer_sub &sub, bool wait)
{
    scene_state &s = st();
    // The lock is held across thread creation and the wait; wait_for releases it while sleeping,
    // which lets subscribe_thread set up.
    std::unique_lock<std::mutex> lk(s.lock);
    // Second and later calls return 0 at once even when the subscription is not up yet; only the
    // call that starts it waits.
    if (sub.started)
        return 0;
    pthread_t tid;
    // On failure started stays false, so the next request tries to start the subscription again.
    if (zarn_pthread_create_detach(&tid, nullptr, subscribe_thread, &sub, sub.thread_name) != 0) {
        ZARN_LOGW("%s thread is fail!", sub.thread_name);
        return -1;
    }
    sub.started = true;
    // A timeout only logs: the caller still gets 0 and publishes its request.
    if (wait && !s.cv.wait_for(lk, kSubscribeWait, [&sub] { return sub.up; }))
        ZARN_LOGW("%s is not subscribed yet", sub.topic);
    return 0;
}

// Scene pushes and checks act only for a device record of the mini program type.
bool from_miniapp(const zarn_subdev_ref &dev) { return product_subdev_fields(dev).dev_type == DEV_TYPE_MINIPRO; }

// The host's MAC string, used as the envelope sender and as the id every engine answer must name.
std::string host_id() { return product_get_copy(product_get_mac_str); }

// Publishes a request for the scene engine: an event payload of the host in an envelope under
// the host random key. 0, or -1 when it cannot be built or queued.
int engine_publish(const char *topic, cJSON *plaintext, bool to_host)
{
    const std::string host = host_id();
    const std::string mid = product_get_copy(product_get_mid_str);
    // plaintext is deleted here only when the payload cannot be built; the caller never frees it
    // on any path.
    zarn_json_ptr payload(event_msg_payload_aseemble(host.c_str(), "", mid.c_str(), plaintext));
    if (!payload) {
        cJSON_Delete(plaintext);
        return -1;
    }
    const std::string text = zarn_json_print(payload.get());
    zarn_json_ptr env(
        event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_RANDOM, to_host ? host.c_str() : "", 0, text.c_str()));
    if (!env)
        return -1;
    // Any nonzero return of the publish becomes -1.
    return uds_envelope_publish(env.get(), topic, false, "-->") == 0 ? 0 : -1;
}

// An engine answer opened with the default key, checked to name this host; its "plaintext"
// (a copy), or null after the warning.
zarn_json_ptr engine_answer(const char *message)
{
    ZARN_LOGI("scene answer: %s", message != nullptr ? message : "");
    if (message == nullptr) {
        ZARN_LOGW("evt_data is NULL");
        return nullptr;
    }
    zarn_json_ptr env(cJSON_Parse(message));
    if (!env) {
        ZARN_LOGW("evt_json is NULL");
        return nullptr;
    }
    // Both pack and i must be present, though i's value is not used here: the default key is
    // always used, unlike magic_answer.
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
    if (pack == nullptr || cJSON_GetObjectItem(env.get(), "i") == nullptr) {
        ZARN_LOGW("pack_json or i_json is null");
        return nullptr;
    }
    // Length is checked before decrypting; e.g. a 1024-character pack is dropped while a
    // 1023-character one goes on.
    if (strlen(pack) >= kAnswerPackMax) {
        ZARN_LOGW("pack is too long (%zu > %zu), dropped", strlen(pack), kAnswerPackMax - 1);
        return nullptr;
    }
    const std::string key = product_get_copy(product_get_default_key);
    std::optional<std::string> inner = zarn_aes_decrypt_str(key.c_str(), pack);
    if (!inner) {
        ZARN_LOGW("payload_json_s is NULL");
        return nullptr;
    }
    ZARN_LOGI("pack: %s", inner->c_str());
    zarn_json_ptr payload(cJSON_Parse(inner->c_str()));
    if (!payload) {
        ZARN_LOGW("payload_json_s is NULL");
        return nullptr;
    }
    const char *mac = cJSON_GetStringValue(cJSON_GetObjectItem(payload.get(), "mac"));
    cJSON *plaintext = cJSON_GetObjectItem(payload.get(), "plaintext");
    if (mac == nullptr || plaintext == nullptr) {
        ZARN_LOGW("plaintext_json or mac_json is NULL");
        return nullptr;
    }
    // An answer naming another MAC is ignored without touching the pending id or the result.
    if (host_id() != mac) {
        ZARN_LOGW("target device isn't host!!");
        return nullptr;
    }
    // plaintext is detached from the parsed payload so it survives the payload's release on
    // return.
    return zarn_json_ptr(cJSON_DetachItemViaPointer(payload.get(), plaintext));
}

bool is_pending(const cJSON *reqId)
{
    const char *id = cJSON_GetStringValue(reqId);
    scene_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    // An empty pending id matches nothing, even an answer whose reqId is the empty string; a reqId
    // that is not a string also matches nothing.
    return id != nullptr && !s.reply_id_miniapp.empty() && s.reply_id_miniapp == id;
}

void set_result(int sceneid, int oper, int res, int fastconId)
{
    // The result is built before taking the lock because tcp_host_publish_scene_set_rsp takes the
    // same non-recursive lock to read the pending id.
    zarn_json_ptr result(tcp_host_publish_scene_set_rsp(sceneid, oper, res, fastconId));
    scene_state &s = st();
    {
        std::lock_guard<std::mutex> lk(s.lock);
        // Replaces any result not yet taken; notify_all then wakes scene_tcp_json_take waiters.
        s.tcp_json = std::move(result);
    }
    s.cv.notify_all();
}

// A number of the scene engine's answer; fallback when it is missing, of another kind or past an int.
int number_or(const cJSON *item, int fallback)
{
    int v = 0;
    return zarn_json_int_as(item, &v) ? v : fallback;
}

// ---- switch binding ----

// Gathers one answer; the last element's answer publishes the result.
void gather_bind_answer(const cJSON *plaintext, const char *no_plaintext, const char *no_reqid)
{
    // A null plaintext or a reqId that is not a string logs the caller's own message and gathers
    // nothing.
    if (plaintext == nullptr) {
        ZARN_LOGW("%s", no_plaintext);
        return;
    }
    const char *reqId = cJSON_GetStringValue(cJSON_GetObjectItem(plaintext, "reqId"));
    if (reqId == nullptr) {
        ZARN_LOGW("%s", no_reqid);
        return;
    }
    zarn_json_ptr result;
    {
        scene_state &s = st();
        std::lock_guard<std::mutex> lk(s.lock);
        // Every answer with a string reqId is appended, whether or not it matches an element of
        // the current push; a copy is stored because plaintext belongs to the caller's parsed
        // tree.
        if (!s.bind_reply_json)
            s.bind_reply_json.reset(cJSON_CreateArray());
        cJSON_AddItemToArray(s.bind_reply_json.get(), cJSON_Duplicate(plaintext, true));
        // Until the last element's id arrives the answers are only kept; an empty end id (no push
        // yet, or a last element without a string reqId) never completes.
        if (s.bind_end_reqid.empty() || s.bind_end_reqid != reqId)
            return;
        result.reset(cJSON_CreateObject());
        cJSON_AddStringToObject(result.get(), "t", "switchBindRes");
        cJSON_AddStringToObject(result.get(), "requestId", s.bind_reqid.c_str());
        // release hands the whole array to the result and leaves bind_reply_json null, so the next
        // answer starts a fresh array.
        cJSON_AddItemToObject(result.get(), "bindRes", s.bind_reply_json.release());
    }
    // Published after the lock is released, so no publish happens under the lock; result is freed
    // at scope end.
    event_switch_bind_publish(result.get());
}

// The subscriber pair's own unwrapping: "i" non-zero the default key, else the host key.
void magic_answer(const char *message, bool bind)
{
    zarn_json_ptr env(message != nullptr ? cJSON_Parse(message) : nullptr);
    if (!env) {
        ZARN_LOGW("evt_json is null");
        return;
    }
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
    if (pack == nullptr) {
        ZARN_LOGW("pack_json is null");
        return;
    }
    const cJSON *i = cJSON_GetObjectItem(env.get(), "i");
    if (!cJSON_IsNumber(i)) {
        ZARN_LOGW("i_json is null");
        return;
    }
    // i non-zero selects the default key, zero the random key; e.g. an answer with i 0 is opened
    // with the random key.
    const std::string key =
        product_get_copy(i->valueint != 0 ? product_get_default_key : product_get_random_key);
    std::optional<std::string> inner = zarn_aes_decrypt_str(key.c_str(), pack);
    zarn_json_ptr payload(inner ? cJSON_Parse(inner->c_str()) : nullptr);
    if (!payload) {
        ZARN_LOGW("payload_json is null");
        return;
    }
    const cJSON *plaintext = cJSON_GetObjectItem(payload.get(), "plaintext");
    if (plaintext == nullptr) {
        ZARN_LOGW("plaintext_json is null");
        return;
    }
    // reqId only needs to be present here; gather_bind_answer then requires it to be a string.
    if (cJSON_GetObjectItem(plaintext, "reqId") == nullptr) {
        ZARN_LOGW("magic bind  reqid_json is NULL");
        return;
    }
    // The flag is read under the lock and the lock dropped before gathering, which takes it again.
    int waiting = 0;
    {
        scene_state &s = st();
        std::lock_guard<std::mutex> lk(s.lock);
        waiting = s.scene_bind_res_flag;
    }
    // Bind answers are gathered only while the latest push had isWaitReq non-zero, unbind answers
    // only while it was zero; e.g. with flag 1 bind answers are kept and unbind answers dropped.
    if ((waiting != 0) == bind)
        gather_bind_answer(plaintext, "plaintext_json is null", "magic bind  reqid_json is NULL");
}

} // namespace

// ---- results ----

cJSON *tcp_host_publish_scene_set_rsp(int sceneid, int oper, int res, int fastconId)
{
    // The pending id is copied under the lock; callers must not hold the lock here, as it is not
    // recursive.
    std::string reqid;
    {
        scene_state &s = st();
        std::lock_guard<std::mutex> lk(s.lock);
        reqid = s.reply_id_miniapp;
    }
    cJSON *rsp = cJSON_CreateObject();
    cJSON_AddStringToObject(rsp, "t", "sceneSingleSetRes");
    cJSON_AddNumberToObject(rsp, "oper", oper);
    cJSON_AddNumberToObject(rsp, "sceneid", sceneid);
    cJSON_AddNumberToObject(rsp, "res", res);
    cJSON_AddNumberToObject(rsp, "fastconId", fastconId);
    // requestId is the id pending when the result is built, so a failure result for a stale answer
    // still carries the latest request's id.
    cJSON_AddStringToObject(rsp, "requestId", reqid.c_str());
    return rsp;
}

// A null device record gives -1 without building anything; otherwise the result text is stored on
// the record and then sent by UDP under the sceneSingleSetRes name.
int host_publish_scene_set_rsp(const zarn_subdev_ref &dev, int sceneid, int oper, int res, int fastconId)
{
    if (!dev)
        return -1;
    zarn_json_ptr rsp(tcp_host_publish_scene_set_rsp(sceneid, oper, res, fastconId));
    const std::string text = zarn_json_print(rsp.get());
    if (product_subdev_set_data(dev, text.c_str()) != 0)
        return -1;
    return zarn_send_packet("sceneSingleSetRes", SOCKET_CONNECT_TYPE_UDP, dev);
}

int host_publish_scene_check_rsp(const cJSON *reqid, const cJSON *sceneid, const cJSON *check_exe)
{
    zarn_json_ptr rsp(cJSON_CreateObject());
    cJSON_AddStringToObject(rsp.get(), "t", "CheckSceneExeRes");
    // The three values are copied as they came, whatever their JSON kinds.
    cJSON_AddItemToObject(rsp.get(), "reqId", cJSON_Duplicate(reqid, true));
    cJSON_AddItemToObject(rsp.get(), "sceneId", cJSON_Duplicate(sceneid, true));
    cJSON_AddItemToObject(rsp.get(), "canExe", cJSON_Duplicate(check_exe, true));
    const std::string text = zarn_json_print(rsp.get());
    ZARN_LOGI("CheckSceneExeRes is %s", text.c_str());
    // Sent to the host's miniApp sub-device; any nonzero return from the retry sender gives -1.
    if (miniApp_retry_response_send(product_get_subdev_form_host("miniApp"), text.c_str()) != 0) {
        ZARN_LOGW("CheckSceneExeRes send failed");
        return -1;
    }
    return 0;
}

// With timeout_ms zero or negative it does not wait and returns what is there, possibly null; the
// move empties tcp_json, so each result is taken once.
zarn_json_ptr scene_tcp_json_take(int timeout_ms)
{
    scene_state &s = st();
    std::unique_lock<std::mutex> lk(s.lock);
    // The predicate guards against spurious wakes and against wakes sent for subscriptions.
    if (timeout_ms > 0)
        s.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&s] { return s.tcp_json != nullptr; });
    return std::move(s.tcp_json);
}

// Drops a result not yet taken; a take after it gets null until the next answer stores one.
void scene_tcp_json_clear(void)
{
    scene_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    s.tcp_json.reset();
}

// Returns a copy, so the caller keeps no reference into the shared state.
std::string scene_reply_id_get(void)
{
    scene_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.reply_id_miniapp;
}

// ---- the engine's answers ----

void scene_create_resp(char *topic, char *message)
{
    (void)topic;
    // A failed open, parse or host check returns without storing a result, so a waiting take sees
    // nothing rather than a 500.
    zarn_json_ptr plain = engine_answer(message);
    if (!plain)
        return;
    const cJSON *reqId = cJSON_GetObjectItem(plain.get(), "reqId");
    if (reqId == nullptr) {
        ZARN_LOGW("reqId_json is null!!");
        return;
    }
    const cJSON *sceneId = cJSON_GetObjectItem(plain.get(), "sceneId");
    const cJSON *r = cJSON_GetObjectItem(plain.get(), "r");
    if (r == nullptr) {
        ZARN_LOGW("r_plain_json is null!!");
        return;
    }
    const cJSON *fastcon = cJSON_GetObjectItem(plain.get(), "fastconId");
    // A missing fastconId only logs; number_or later turns it into -1.
    if (fastcon == nullptr)
        ZARN_LOGW("fastconld_json is null!!");
    // Success needs both the pending id and r equal to 200; any other answer, even a stale id with
    // r 200, stores a 500 failure with sceneid -1 and oper 0.
    if (is_pending(reqId) && number_or(r, 0) == 200) {
        // With r 200 but no sceneId the result still reports 200, with sceneid -1.
        if (sceneId == nullptr)
            ZARN_LOGW("r=200,but sceneId_json is null");
        set_result(number_or(sceneId, -1), 0, 200, number_or(fastcon, -1));
    } else {
        const char *id = cJSON_GetStringValue(reqId);
        ZARN_LOGW("scene/create/resp data is error , reqId:[%s]", id != nullptr ? id : "");
        set_result(-1, 0, 500, -1);
    }
}

void scene_delete_resp(char *topic, char *message)
{
    (void)topic;
    zarn_json_ptr plain = engine_answer(message);
    if (!plain)
        return;
    const cJSON *reqId = cJSON_GetObjectItem(plain.get(), "reqId");
    const cJSON *sceneId = cJSON_GetObjectItem(plain.get(), "sceneId");
    const cJSON *r = cJSON_GetObjectItem(plain.get(), "r");
    // Unlike create, a missing reqId, sceneId or r stores no result at all and logs nothing.
    if (reqId == nullptr || sceneId == nullptr || r == nullptr)
        return;
    if (is_pending(reqId) && number_or(r, 0) == 200) {
        // oper 1 marks a delete; fastconId is always -1 for deletes.
        set_result(number_or(sceneId, -1), 1, 200, -1);
    } else {
        const char *id = cJSON_GetStringValue(reqId);
        ZARN_LOGW("scene/delete/resp data is error , reqId:[%s]", id != nullptr ? id : "");
        set_result(-1, 1, 500, -1);
    }
}

void scene_check_handle(char *topic, char *message)
{
    (void)topic;
    const std::string key = product_get_copy(product_get_default_key);
    // Opened with the default key; a null message or a failed opening leaves plain null, and each
    // lookup on null then gives null, failing the check below.
    zarn_json_ptr plain(message != nullptr ? local_mqtt_get_pack_str(message, key.c_str(), true) : nullptr);
    const cJSON *reqId = cJSON_GetObjectItem(plain.get(), "reqId");
    const cJSON *sceneId = cJSON_GetObjectItem(plain.get(), "sceneId");
    const cJSON *canExe = cJSON_GetObjectItem(plain.get(), "canExe");
    if (reqId == nullptr || sceneId == nullptr || canExe == nullptr) {
        ZARN_LOGW("reqId_json or sceneid or canExe is null!!");
        return;
    }
    // The answer is passed on without the pending-id check that creates and deletes use.
    host_publish_scene_check_rsp(reqId, sceneId, canExe);
}

// These start without waiting, unlike the request paths, which wait for their subscription to
// stand.
int start_subscribe_scene_create_resp_service(void) { return start_subscription(g_create, false); }
int start_subscribe_scene_delete_resp_service(void) { return start_subscription(g_delete, false); }
int start_subscribe_scene_check_rsp(void) { return start_subscription(g_check, false); }

// ---- requests of the mini program ----

int scene_request_publish(int oper, int type, const char *request_id, const cJSON *scene)
{
    // A null id or one longer than SCENE_REPLY_ID_MAX is refused before any state changes, so the
    // pending id always fits that bound.
    if (request_id == nullptr || strlen(request_id) > SCENE_REPLY_ID_MAX) {
        ZARN_LOGW("requestId is not a request id of at most %d characters", SCENE_REPLY_ID_MAX);
        return -1;
    }
    // Only 0 and 1 are accepted; the -1 handed in for a type that is not a number is refused here.
    if (type != 0 && type != 1) {
        ZARN_LOGW("scene_type is error");
        return -1;
    }
    // Any oper other than 0 is treated as a delete; e.g. oper 0 with type 1 goes to
    // scene/create/scene, oper 1 with type 0 to scene/delete/interactive.
    const bool create = oper == 0;
    const char *topic = create ? (type == 1 ? "scene/create/scene" : "scene/create/interactive")
                               : (type == 1 ? "scene/delete/scene" : "scene/delete/interactive");
    // The subscription is made to stand first and its return is ignored; a failure to start still
    // lets the request go out.
    start_subscription(create ? g_create : g_delete, true);
    {
        scene_state &s = st();
        std::lock_guard<std::mutex> lk(s.lock);
        // The id is set before publishing so an answer that comes back at once already finds it
        // pending; it replaces any earlier pending id.
        s.reply_id_miniapp = request_id;
    }
    cJSON *plaintext = cJSON_CreateObject();
    cJSON_AddStringToObject(plaintext, "reqId", request_id);
    // A create sends the scene under data, a delete sends the given value under sceneId.
    cJSON_AddItemToObject(plaintext, create ? "data" : "sceneId", cJSON_Duplicate(scene, true));
    // A failed publish leaves the new id pending.
    if (engine_publish(topic, plaintext, create) != 0) {
        ZARN_LOGW("scene id:[%s] publish failed", request_id);
        return -1;
    }
    return 0;
}

int request_handle_sceneSinglepush(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    // Records from other device types get 0 and no answer is set.
    if (!from_miniapp(dev_list))
        return 0;
    // After a factory clear a scene the old owner's app creates or deletes would be left to the
    // next owner: refused, as the same push on its file channel is.
    if (miniapp_refused_while_cleared(data != nullptr ? data->origin.ip_addr.sin_addr.s_addr : 0, "sceneSinglepush"))
        return -1;
    const cJSON *scene = cJSON_GetObjectItemCaseSensitive(jroot, "scene");
    const cJSON *oper = cJSON_GetObjectItemCaseSensitive(jroot, "oper");
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(jroot, "type");
    const cJSON *request_id = cJSON_GetObjectItemCaseSensitive(jroot, "requestId");
    if (scene == nullptr || oper == nullptr || type == nullptr || request_id == nullptr) {
        ZARN_LOGW("scene or oper or type or requestId of sceneSinglepush is null");
        return -1;
    }
    ZARN_LOGI("sceneSinglepush is accepted");
    // oper must be a number equal to 0 or 1; a type that is not a number becomes -1 and is refused
    // in scene_request_publish.
    if (!cJSON_IsNumber(oper) || (oper->valueint != 0 && oper->valueint != 1)) {
        ZARN_LOGW("oper value is error");
        return -1;
    }
    const int scene_type = cJSON_IsNumber(type) ? type->valueint : -1;
    const cJSON *what = scene;
    // For a delete the numeric sceneid field is sent instead of scene, though scene must still be
    // present above.
    if (oper->valueint == 1) {
        what = cJSON_GetObjectItem(jroot, "sceneid");
        if (!cJSON_IsNumber(what)) {
            ZARN_LOGW("sceneid of sceneSinglepush is null");
            return -1;
        }
    }
    // A requestId that is not a string gives null here, which scene_request_publish refuses.
    if (scene_request_publish(oper->valueint, scene_type, cJSON_GetStringValue(request_id), what) != 0)
        return -1;
    // The push is acknowledged at once with res 200; the scene engine's outcome comes later
    // through tcp_json.
    return zarn_response_set(data, "{\"t\":\"sceneSinglepushRes\",\"res\":200}", AES_KEY_TYPE_RANDOM);
}

int request_handle_checkSceneExe(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    (void)data;
    // Started before the device check, so a request from any device type starts the answer
    // subscription.
    start_subscription(g_check, true);
    if (!from_miniapp(dev_list))
        return 0;
    const cJSON *reqId = cJSON_GetObjectItem(jroot, "reqId");
    const cJSON *sceneId = cJSON_GetObjectItem(jroot, "sceneId");
    if (reqId == nullptr || sceneId == nullptr) {
        ZARN_LOGW("json_reqid or json_sceneid is null");
        return -1;
    }
    zarn_json_ptr plaintext(cJSON_CreateObject());
    cJSON_AddItemToObject(plaintext.get(), "reqId", cJSON_Duplicate(reqId, true));
    cJSON_AddItemToObject(plaintext.get(), "sceneId", cJSON_Duplicate(sceneId, true));
    // Published without waiting for the answer; the answer reaches scene_check_handle, which sends
    // CheckSceneExeRes to the mini program.
    event_type_0_publish("scene/checkExe", nullptr, nullptr, zarn_json_print(plaintext.get()).c_str(), false);
    return 0;
}

int request_handle_switchBindPush(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    (void)dev_list;
    // A record for which request_plain_from_lan is true is refused before any shared state
    // changes.
    if (request_plain_from_lan(data)) {
        ZARN_LOGW("switchBindPush without envelope from the LAN, refused");
        return -1;
    }
    const cJSON *type = cJSON_GetObjectItem(jroot, "type");
    const cJSON *config = cJSON_GetObjectItem(jroot, "config");
    const char *request_id = cJSON_GetStringValue(cJSON_GetObjectItem(jroot, "requestId"));
    const cJSON *wait = cJSON_GetObjectItem(jroot, "isWaitReq");
    // isWaitReq must be a number; type and config need only be present here, config's array kind
    // being checked below.
    if (type == nullptr || config == nullptr || request_id == nullptr || !cJSON_IsNumber(wait)) {
        ZARN_LOGW("type  or config or json_reqId or  json_reqflag of switchbindpush is null");
        return -1;
    }
    // The id is bounded before it is stored as bind_reqid.
    if (strlen(request_id) > SCENE_BIND_ID_MAX) {
        ZARN_LOGW("requestId of switchbindpush is longer than %d characters", SCENE_BIND_ID_MAX);
        return -1;
    }
    const int waiting = wait->valueint;
    // A config that is not an array counts as 0 elements.
    const int count = cJSON_IsArray(config) ? cJSON_GetArraySize(config) : 0;
    // The last element's id is the one its answer is known by; it must fit its field.
    const char *last_id = count > 0 ? cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetArrayItem(config, count - 1),
                                                                                "reqId"))
                                    : nullptr;
    if (last_id != nullptr && strlen(last_id) > SCENE_BIND_ID_MAX) {
        ZARN_LOGW("reqId of switchbindpush is longer than %d characters", SCENE_BIND_ID_MAX);
        return -1;
    }
    {
        scene_state &s = st();
        std::lock_guard<std::mutex> lk(s.lock);
        // The flag is stored before the duplicate and count checks, so even a refused push changes
        // which answers magic_answer gathers.
        s.scene_bind_res_flag = waiting;
        // With isWaitReq 1 a push repeating the current requestId is refused, and the answers
        // gathered so far are kept.
        if (waiting == 1 && s.bind_reqid == request_id) {
            ZARN_LOGW("json_reqId is same");
            return -1;
        }
        // Earlier answers are dropped and the new id and count stored before the count check; e.g.
        // an empty config still clears them and then returns -1.
        s.bind_reply_json.reset();
        s.bind_reqid = request_id;
        s.magic_send_reply_size = count;
        if (count < 1) {
            ZARN_LOGW("json_config format is error");
            return -1;
        }
        // If the last element has no string reqId the end id is empty, and gather_bind_answer
        // never completes this push.
        s.bind_end_reqid = last_id != nullptr ? last_id : "";
    }
    if (last_id != nullptr)
        ZARN_LOGI("bind_end_reqid is %s", last_id);

    const std::string host = host_id();
    zarn_json_ptr results(cJSON_CreateArray());
    // Elements are sent in array order; with isWaitReq 0 each element that has a reqId gets an
    // immediate r 200 entry.
    for (const cJSON *element = config->child; element != nullptr; element = element->next) {
        const char *element_type = cJSON_GetStringValue(cJSON_GetObjectItem(element, "type"));
        const cJSON *reqId = cJSON_GetObjectItem(element, "reqId");
        const char *sub = cJSON_GetStringValue(cJSON_GetObjectItem(element, "subMac"));
        if (waiting == 0 && reqId != nullptr) {
            cJSON *r = cJSON_CreateObject();
            cJSON_AddItemToObject(r, "reqId", cJSON_Duplicate(reqId, true));
            cJSON_AddNumberToObject(r, "r", 200);
            cJSON_AddItemToArray(results.get(), r);
        } else {
            ZARN_LOGW("json_config_reqid is null or isWaitReq is not 0");
        }
        // Both name topic levels of the bridge's topic.
        if (element_type == nullptr || !zarn_input_id_ok(element_type, SCENE_BIND_ID_MAX)) {
            ZARN_LOGW("type valuestring of switchbindpush is failed format");
            return -1;
        }
        if (sub == nullptr || !zarn_input_id_ok(sub, ZARN_ENVELOPE_ID_MAX)) {
            ZARN_LOGW("subMac of switchbindpush is failed format");
            return -1;
        }
        const std::string text = zarn_json_print(element);
        zarn_json_ptr env(event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_RANDOM, host.c_str(), 0, text.c_str()));
        if (!env) {
            ZARN_LOGW("switch bind/unbind is error,event_cjson is null");
            // A failed envelope ends the loop with 0, and the immediate result is not published
            // even for isWaitReq 0.
            return 0;
        }
        // e.g. type bind and subMac AA11 give the topic scene/bind/AA11.
        const std::string topic = std::string("scene/") + element_type + "/" + sub;
        ZARN_LOGI("switch bind element %s --> %s", text.c_str(), topic.c_str());
        // The publish return is not checked; the loop goes on to the next element either way.
        uds_envelope_publish(env.get(), topic.c_str(), false, "-->");
    }
    // With isWaitReq 0 the result is published here from the built entries; otherwise it comes
    // from gather_bind_answer once the last element's answer arrives.
    if (waiting == 0) {
        zarn_json_ptr res(cJSON_CreateObject());
        cJSON_AddStringToObject(res.get(), "t", "switchBindRes");
        cJSON_AddStringToObject(res.get(), "requestId", request_id);
        cJSON_AddItemToObject(res.get(), "bindRes", results.release());
        event_switch_bind_publish(res.get());
    }
    return 0;
}

// ---- switch-binding answers ----

void magic_bind_resp_payload_handle(const cJSON *inner)
{
    // The caller passes an already opened payload; only its plaintext is gathered, with no flag
    // check as in magic_answer.
    gather_bind_answer(cJSON_GetObjectItem(inner, "plaintext"), "bindresp plaintext_json is null",
                       "bindresp reqid_json is NULL");
}

void magic_unbind_resp_payload_handle(const cJSON *inner)
{
    gather_bind_answer(cJSON_GetObjectItem(inner, "plaintext"), "unbindresp plaintext_json is null",
                       "unbindresp reqid_json is NULL");
}

int magic_bind_scene_thread(void)
{
    // Both starts are tried even when the first fails; -1 if either failed.
    const int a = start_subscription(g_bind, false);
    const int b = start_subscription(g_unbind, false);
    return a == 0 && b == 0 ? 0 : -1;
}

void magic_bind_resp(char *topic, char *message)
{
    (void)topic;
    // true: gathered only while the latest push waits for answers.
    magic_answer(message, true);
}

void magic_unbind_resp(char *topic, char *message)
{
    (void)topic;
    // false: gathered only while the latest push did not wait for answers.
    magic_answer(message, false);
}

// ---- activation ----

int miniApp_activation_res_push(int success)
{
    // -1 when the host has no miniApp sub-device.
    zarn_subdev_ref miniapp = product_get_subdev_form_host("miniApp");
    if (!miniapp)
        return -1;
    zarn_json_ptr ack(cJSON_CreateObject());
    if (!ack || !cJSON_AddStringToObject(ack.get(), "t", "activationPush") ||
        !cJSON_AddNumberToObject(ack.get(), "r", success ? 200 : 500)) {
        ZARN_LOGW("ack_json is NULL");
        return -1;
    }
    // The send return is ignored; 0 means only that the message was built.
    miniApp_retry_response_send(miniapp, zarn_json_print(ack.get()).c_str());
    return 0;
}

// Clears every shared field but leaves the subscription flags as they are.
void zarn_scene_reset_for_test(void)
{
    scene_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    s.reply_id_miniapp.clear();
    s.tcp_json.reset();
    s.bind_reqid.clear();
    s.bind_end_reqid.clear();
    s.magic_send_reply_size = 0;
    s.scene_bind_res_flag = 0;
    s.bind_reply_json.reset();
}

void zarn_scene_subscriptions_skip_for_test(void)
{
    scene_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    // Marking all five as started and up makes start_subscription return at once, without creating
    // threads or waiting.
    for (answer_sub *sub : {&g_create, &g_delete, &g_check, &g_bind, &g_unbind}) {
        sub->started = true;
        sub->up = true;
    }
}
