// Host service requests. Answers to the mini program go through its resend (repeated until it
// acknowledges them); answers to the app service are local-bus messages.
//
// The mini program is the only sender whose answer the resend can carry, so the activation and
// the RS-485 configuration are taken from its entry only: from any other entry the answer would
// land in that device's status text, and any device that bound itself could rewrite the RS-485
// lines' configuration.
#include "zarn_host_service.h"

#include "zarn_handlers.h"
#include "zarn_miniapp.h"
#include "zarn_send_handles.h"

#include "bus/zarn_event_publish.h"
#include "services/zarn_file.h"

#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_params.h"
#include "zarn_product.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

// The up/down request id field holds 49 characters.
constexpr size_t kUpdownReqIdMax = 49;

// Duplicate detection compares only with the single last accepted id. The sequence A, B, A accepts
// A the second time.
struct updown_state {
    std::mutex lock;
    std::string reqid; // the last accepted request id
};

updown_state &us()
{
    // A function-local static is built on its first use, and C++ makes that first construction
    // thread-safe.
    static updown_state s;
    return s;
}

bool from_miniapp(const zarn_subdev_ref &dev, const char *what)
{
    if (zarn_subdev_type(dev) == DEV_TYPE_MINIPRO)
        return true;
    ZARN_LOGW("%s is only taken from the mini program", what);
    return false;
}

// The answer through the mini program's resend; the resend's result, -1 when it cannot be built.
int miniapp_answer(const zarn_subdev_ref &dev, cJSON *answer)
{
    // Ownership of answer passes in here and it is freed on every path, so callers may pass the
    // null result of a failed cJSON_CreateObject.
    zarn_json_ptr owned(answer);
    if (!owned) {
        ZARN_LOGW("ack_json is NULL!");
        return -1;
    }
    const std::string text = zarn_json_print(owned.get());
    if (text.empty()) {
        ZARN_LOGW("ack__str is NULL!");
        return -1;
    }
    return miniApp_retry_response_send(dev, text.c_str());
}

// missing is true only when "t" is absent. A "t" of another kind returns false with missing false,
// and t_text then logs it as "".
bool t_is(const cJSON *data, const char *want, bool *missing)
{
    const cJSON *t = cJSON_GetObjectItem(data, "t");
    *missing = t == nullptr;
    return cJSON_IsString(t) && strcmp(t->valuestring, want) == 0;
}

const char *t_text(const cJSON *data)
{
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItem(data, "t"));
    return t != nullptr ? t : "";
}

// Publishes one up/down element to a device on "/jsonRequest/<host>/<id>" (host random key).
void updown_publish(const std::string &host, const char *sub, const std::string &element)
{
    // sub becomes part of the topic. The caller publishes only for an id that uds_topic_id_ok
    // accepts and that names a known device.
    zarn_json_ptr env(event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_RANDOM, sub, 0, element.c_str()));
    if (!env) {
        ZARN_LOGW("create json failed");
        return;
    }
    const std::string topic = "/jsonRequest/" + host + "/" + sub;
    uds_envelope_publish(env.get(), topic.c_str(), false, "-->");
}

} // namespace

// State 0 with a key sends the key with 200 and moves activation to state 2. Any other case is
// still answered (200 when already activated, 500 when no key is held) and returns -1. Example:
// state 0 with an empty key sends 500 and returns -1.
int zarn_activation_handle(const cJSON *data, const zarn_subdev_ref &dev)
{
    (void)dev;
    if (data == nullptr) {
        ZARN_LOGW("devlist is NULL!");
        return -1;
    }
    bool missing = false;
    if (!t_is(data, "activation", &missing)) {
        if (missing)
            ZARN_LOGW("t_json is NULL!");
        else
            ZARN_LOGW("t is %s , which isn't activation!", t_text(data));
        return -1;
    }
    const std::string gnetkey = product_get_copy(product_get_Gnetkey);
    const int activation = product_get_activation();
    if (activation == 0 && !gnetkey.empty()) {
        const int ret = event_activationResHttp_send(gnetkey.c_str(), 200);
        if (ret == -1) {
            ZARN_LOGW("ack__str is NULL!");
            return ret;
        }
        ZARN_LOGI("change to activating!");
        return product_set_activation(2, 0);
    }
    ZARN_LOGW("host isn't need to activated!,%d,%d", activation, gnetkey.empty() ? 1 : 0);
    event_activationResHttp_send(gnetkey.c_str(), activation != 0 ? 200 : 500);
    return -1;
}

// "env" only has to be present; its text, or null when it is not a string, is passed on as given.
int zarn_cloudbackup_handle(const cJSON *data, const zarn_subdev_ref &dev)
{
    (void)dev;
    const cJSON *json_id = cJSON_GetObjectItem(data, "fileId");
    const cJSON *json_mac = cJSON_GetObjectItem(data, "hostMac");
    const cJSON *json_env = cJSON_GetObjectItem(data, "env");
    if (json_id == nullptr || json_mac == nullptr || json_env == nullptr) {
        ZARN_LOGW("json_id or json_mac or json_env is null");
        return -1;
    }
    // A number no file id can hold is refused like one of another kind (as the host command's
    // "restore_id" is), never turned into the nearest id a restore would then fetch.
    int file_id = 0;
    if (!zarn_json_int_as(json_id, &file_id)) {
        ZARN_LOGW("id type is error");
        return -1;
    }
    if (!cJSON_IsString(json_mac)) {
        ZARN_LOGW("hostMac type is error");
        return -1;
    }
    // All the restore fields are set before the webRestore key event is published.
    set_restore_file_id(file_id);
    set_restore_file_mac(json_mac->valuestring);
    set_restore_file_download_flag(cJSON_GetStringValue(json_env));
    set_restore_touch_flag(1);
    event_type_1_publish("/key", "key", "webRestore", 0, nullptr);
    return 0;
}

// Unlike zarn_activation_handle, nothing is answered when no activation is needed. Activation
// moves to state 2 once an answer object exists.
ZARN_HANDLER(request_handle_activation)
{
    if (jroot == nullptr || data == nullptr || !dev_list) {
        ZARN_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    bool missing = false;
    if (!t_is(jroot, "activation", &missing)) {
        if (missing)
            ZARN_LOGW("t_json is NULL!");
        else
            ZARN_LOGW("t is %s , which isn't activation!", t_text(jroot));
        return -1;
    }
    if (!from_miniapp(dev_list, "activation"))
        return -1;
    const std::string gnetkey = product_get_copy(product_get_Gnetkey);
    if (product_get_activation() != 0 || gnetkey.empty()) {
        ZARN_LOGW("host isn't need to activated!");
        return -1;
    }
    cJSON *ack = cJSON_CreateObject();
    if (ack != nullptr) {
        cJSON_AddStringToObject(ack, "t", "activationRes");
        cJSON_AddStringToObject(ack, "Gnetkey", gnetkey.c_str());
    }
    const int ret = miniapp_answer(dev_list, ack);
    if (ack != nullptr)
        product_set_activation(2, 0);
    return ret;
}

ZARN_HANDLER(request_handle_485Configure)
{
    if (jroot == nullptr || data == nullptr || !dev_list) {
        ZARN_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    // "t" only has to exist; its value is not compared.
    const cJSON *cfg = cJSON_GetObjectItem(jroot, "configure");
    if (cJSON_GetObjectItem(jroot, "t") == nullptr || cfg == nullptr) {
        ZARN_LOGW("t_json or cfg_json is NULL!");
        return -1;
    }
    if (!from_miniapp(dev_list, "485Configure"))
        return -1;
    const std::string text = zarn_json_print(cfg);
    // Written whole or not at all: the RS-485 side never reads half a configuration.
    if (!text.empty() && save_file(ZARN_485_CONFIG_FILE, text.c_str()) == 0)
        event_host_publish("485Config", "upgrade", -1);
    cJSON *ack = cJSON_CreateObject();
    if (ack != nullptr) {
        cJSON_AddStringToObject(ack, "t", "485ConfigureAck");
        cJSON_AddNumberToObject(ack, "r", 200);
    }
    return miniapp_answer(dev_list, ack);
}

// Only a device whose entry is registered gets an answer.
ZARN_HANDLER(request_handle_getLoginInfo)
{
    ZARN_LOGI("will handle getLoginInfo");
    if (jroot == nullptr || data == nullptr || !dev_list)
        return -1;
    register_flag_t reg = SERVER_UNREGISTER;
    zarn_subdev_access(dev_list, [&reg](zarn_subdev_list_t &d) { reg = d.f_register; });
    if (reg != SERVER_REGISTERED) {
        ZARN_LOGW("dev_list is not register ");
        return -1;
    }
    const cJSON *login = cJSON_GetObjectItem(jroot, "loginInfo");
    if (login == nullptr) {
        ZARN_LOGW("json_login is NULL");
        return -1;
    }
    if (!cJSON_IsArray(login)) {
        ZARN_LOGW("getLoginInfo type isn't cjson_array");
        return -1;
    }
    zarn_json_ptr reply(cJSON_CreateObject());
    cJSON *info = nullptr;
    if (!reply || !cJSON_AddStringToObject(reply.get(), "t", "loginInfoRes") ||
        (info = cJSON_AddObjectToObject(reply.get(), "loginInfo")) == nullptr)
        return -1;
    // From a factory clear until the restart the passwords in memory are the ones the clear made
    // for the next owner's start: nobody is told them before it.
    const bool resetting = zarn_info_cleared();
    const cJSON *item = nullptr;
    // Names that are not strings, and repeats of a name already added, are skipped. Answer keys
    // keep the order of their first request: ["mqttPort","mqttUser","mqttPort"] gives mqttPort
    // then mqttUser. During a reset, mqttUser and mqttPort are still told.
    cJSON_ArrayForEach(item, login)
    {
        // Only these four are told; anything else asked for (another secret among them) is not.
        const char *name = cJSON_GetStringValue(item);
        if (name == nullptr || cJSON_GetObjectItemCaseSensitive(info, name) != nullptr)
            continue;
        if (resetting && (strcmp(name, "mqttPsw") == 0 || strcmp(name, "redisPsw") == 0)) {
            ZARN_LOGW("the host is being reset: %s is not handed out until the restart", name);
            continue;
        }
        if (strcmp(name, "mqttUser") == 0)
            cJSON_AddStringToObject(info, name, product_get_copy(product_get_mqttuser).c_str());
        else if (strcmp(name, "mqttPsw") == 0)
            cJSON_AddStringToObject(info, name, product_get_copy(product_get_mqttpsw).c_str());
        else if (strcmp(name, "redisPsw") == 0)
            cJSON_AddStringToObject(info, name, product_get_copy(product_get_redispsw).c_str());
        else if (strcmp(name, "mqttPort") == 0)
            cJSON_AddNumberToObject(info, name, 1883);
    }
    return zarn_response_set(data, zarn_json_print(reply.get()), AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}

ZARN_HANDLER(request_handle_updown)
{
    (void)data;
    // Any sender other than the mini program gets 0 and no answer, not an error.
    if (jroot == nullptr || !dev_list || zarn_subdev_type(dev_list) != DEV_TYPE_MINIPRO)
        return 0;
    const char *reqid = cJSON_GetStringValue(cJSON_GetObjectItem(jroot, "requestId"));
    if (reqid == nullptr) {
        ZARN_LOGW("updown flag reqid is NULL");
        return -1;
    }
    if (strlen(reqid) > kUpdownReqIdMax) {
        ZARN_LOGW("updown flag reqid is too long");
        return -1;
    }
    {
        // The lock covers only the compare-and-store, so publishing runs unlocked. The id is
        // recorded before "config" is checked, so a request refused for its config cannot be
        // retried under the same id.
        updown_state &s = us();
        std::lock_guard<std::mutex> lk(s.lock);
        if (s.reqid == reqid) {
            ZARN_LOGW("updown info  reqid is same");
            return -1;
        }
        s.reqid = reqid;
    }
    const cJSON *config = cJSON_GetObjectItem(jroot, "config");
    if (!cJSON_IsArray(config) || cJSON_GetArraySize(config) == 0) {
        ZARN_LOGW("config parameter is null or empty");
        return -1;
    }
    ZARN_LOGI("set_num is %d", cJSON_GetArraySize(config));

    const std::string host = product_get_copy(product_get_mac_str);
    zarn_json_ptr results(cJSON_CreateArray());
    if (!results)
        return -1;
    const cJSON *element = nullptr;
    cJSON_ArrayForEach(element, config)
    {
        const std::string printed = zarn_json_print(element);
        ZARN_LOGI("bl updown info is %s", printed.c_str());
        const char *sub = cJSON_GetStringValue(cJSON_GetObjectItem(element, "sub"));
        if (sub == nullptr) {
            ZARN_LOGW("updown sub is null");
            continue;
        }
        // Every element with a "sub" is answered 200, whether or not it was published. An element
        // without "sub" is left out of the results.
        if (uds_topic_id_ok(sub) && product_get_subdev_form_host(sub))
            updown_publish(host, sub, printed);
        cJSON *res = cJSON_CreateObject();
        if (res == nullptr)
            return -1;
        cJSON_AddStringToObject(res, "mac", sub);
        cJSON_AddNumberToObject(res, "r", 200);
        const cJSON *req = cJSON_GetObjectItem(element, "reqId");
        if (req != nullptr)
            cJSON_AddItemToObject(res, "reqId", cJSON_Duplicate(req, true));
        cJSON_AddItemToArray(results.get(), res);
    }
    cJSON *answer = cJSON_CreateObject();
    if (answer != nullptr) {
        cJSON_AddStringToObject(answer, "t", "updownFlagRes");
        // release happens only once answer exists; if answer could not be made, results still owns
        // the array and frees it.
        cJSON_AddItemToObject(answer, "r", results.release());
        ZARN_LOGI("updwownFlagRes is %s", zarn_json_print(answer).c_str());
    }
    const int ret = miniapp_answer(dev_list, answer);
    if (ret != 0)
        ZARN_LOGW("updwownRes reply send failed");
    return ret;
}

// Clearing the last id lets a test send the same request id again.
void zarn_host_service_reset_for_test(void)
{
    updown_state &s = us();
    std::lock_guard<std::mutex> lk(s.lock);
    s.reqid.clear();
}
