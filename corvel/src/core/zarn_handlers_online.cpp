// Online lists and device commands: "connect" applies a peer's view of which devices came and
// went and answers with the host's own lists; "cmd" and "jsonCmd" hand a control command to
// the sub-device control fan-out and answer "res" without waiting for the device.
#include "zarn_handlers.h"

#include "bus/zarn_publish_stub.h"
#include "zarn_send_handles.h"
#include "zarn_subdev_ctrl.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <cstring>
#include <string>

namespace {

// Device ids in the peer's lists; items that are not texts name no device and are passed over.
const char *id_of(const cJSON *item)
{
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

void apply_offline(const cJSON *offline)
{
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, offline) {
        const char *id = id_of(item);
        if (id == nullptr)
            continue;
        ZARN_LOGI("'%s' is offline!\n", id);
        zarn_subdev_ref dev = product_get_subdev_form_host(id);
        if (dev)
            product_subdev_with(dev, [](zarn_subdev_list_t &d) { d.online = 0; });
        // The first lookup passes DEV_TYPE_NONE, and the type of the entry it finds is then used
        // both to remove it and to look it up again. If that second lookup still finds it, the
        // removal did not take.
        zarn_subdev_info_ref linked = product_linkinglist_dev_get(id, DEV_TYPE_NONE, true);
        if (!linked)
            continue;
        product_linkinglist_linedev_offline(id, linked->dev_type);
        if (product_linkinglist_dev_get(id, linked->dev_type, true))
            ZARN_LOGW("delete failure\n");
        else
            ZARN_LOGI("delete success\n");
    }
}

// An id missing from the host registry is skipped entirely, unlike the offline side, which still
// reaches the linking list for such ids.
void apply_online(const cJSON *online)
{
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, online) {
        const char *id = id_of(item);
        if (id == nullptr)
            continue;
        ZARN_LOGI("'%s' is online!\n", id);
        zarn_subdev_ref dev = product_get_subdev_form_host(id);
        if (!dev)
            continue;
        std::string mac;
        dev_type_t type = DEV_TYPE_NONE;
        // The online flag is set and the record's mac and type are read in one access. If
        // product_subdev_with returns false, the device is skipped and the linking list is left
        // untouched.
        if (!product_subdev_with(dev, [&](zarn_subdev_list_t &d) {
                d.online = 1;
                mac = d.mac;
                type = d.dev_type;
            }))
            continue;
        // The linking list is keyed by the record's own mac and type, not by the id text the peer
        // sent.
        product_linkinglist_linedev_online(mac.c_str(), type);
    }
}

// The host's lists: every registered device but the mini-program, blank entries, LAN and
// Wi-Fi devices and gateways, in slot order.
cJSON *host_online_lists(void)
{
    // The host mac is fetched once and used both as the answer's "mac" and to catch a registry
    // entry that carries the host itself.
    std::string host = product_get_copy(product_get_mac_str);
    zarn_json_ptr msg(cJSON_CreateObject());
    if (!msg || !cJSON_AddStringToObject(msg.get(), "t", "connect") || !cJSON_AddNumberToObject(msg.get(), "online", 1) ||
        !cJSON_AddStringToObject(msg.get(), "mac", host.c_str()))
        return nullptr;
    cJSON *on = cJSON_AddArrayToObject(msg.get(), "onlineSub");
    cJSON *off = cJSON_AddArrayToObject(msg.get(), "offlineSub");
    if (on == nullptr || off == nullptr)
        return nullptr;

    zarn_host_info_t registry = product_get_host_list();
    product_host_for_each_subdev(registry, [&](uint32_t i, const zarn_subdev_ref &entry) {
        std::string mac;
        dev_type_t type = DEV_TYPE_NONE;
        uint8_t online = 0;
        if (!product_subdev_with(entry, [&](zarn_subdev_list_t &d) {
                mac = d.mac;
                type = d.dev_type;
                online = d.online;
            }))
            return;
        // These device types never appear in either list, whatever their online flag says.
        if (type == DEV_TYPE_MINIPRO || type == DEV_TYPE_NONE || type == DEV_TYPE_UDP || type == DEV_TYPE_WIFI ||
            type == DEV_TYPE_GATEWAY)
            return;
        if (mac == host) {
            ZARN_LOGW("index %d,type:%d;why the subList have host info %s??????\n", static_cast<int>(i),
                      static_cast<int>(type), mac.c_str());
            return;
        }
        // Only an online value of exactly 1 counts as online. A record holding 0, or any other
        // value such as 2, is listed under offlineSub.
        cJSON_AddItemToArray(online == 1 ? on : off, cJSON_CreateString(mac.c_str()));
    });
    // The caller owns the returned tree. Any failed add above returns nullptr instead, with no
    // partial answer.
    return msg.release();
}

void add_copy(cJSON *to, const char *name, const cJSON *item)
{
    if (item != nullptr)
        cJSON_AddItemToObject(to, name, cJSON_Duplicate(item, true));
}

} // namespace

// The peer's lists change the host's registry, not the requesting device, so dev_list is not used.
int request_handle_connect(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    (void)dev_list;
    const cJSON *offline = cJSON_GetObjectItem(jroot, "offlineSub");
    if (!cJSON_IsArray(offline)) {
        ZARN_LOGW("connect packet have not 'joffline' key, or cjson type is err!\n");
        return -1;
    }
    // The offline list is applied before onlineSub is even checked. A packet whose onlineSub is
    // missing or not an array still takes its offline changes, yet returns -1.
    apply_offline(offline);

    const cJSON *online = cJSON_GetObjectItem(jroot, "onlineSub");
    if (!cJSON_IsArray(online)) {
        ZARN_LOGW("connect packet have not 'jonline' key, or cjson type is err!\n");
        return -1;
    }
    apply_online(online);

    // The lists are already applied by this point, so a failed build, print or response still
    // returns 0. A failed response set leaves rsp_size at 0.
    zarn_json_ptr answer(host_online_lists());
    if (!answer)
        return 0;
    std::string text = zarn_json_print(answer.get());
    if (text.empty())
        return 0;
    ZARN_LOGI("data->rsp_size = %zu;data->rsp_bufSize = %zu\n", text.size(), data->rsp_bufSize);
    if (zarn_response_set(data, text, AES_KEY_TYPE_DEFAULT) != 0) {
        data->rsp_size = 0;
        return 0;
    }
    // The publish runs only once the answer is in place, so a failed response set means no
    // publish.
    event_host_onlinesub_publish();
    return 0;
}

int request_handle_jsonCmd(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    const cJSON *t = cJSON_GetObjectItem(jroot, "t");
    const char *type_text = cJSON_IsString(t) && t->valuestring ? t->valuestring : "";
    // Only the exact "cmd" acts on the request's own device; every other spelling names its
    // target with "mac".
    bool is_cmd = strcmp(type_text, "cmd") == 0;
    const cJSON *mac = cJSON_GetObjectItem(jroot, "mac");
    const cJSON *sub = cJSON_GetObjectItem(jroot, "sub");
    const cJSON *opt = cJSON_GetObjectItem(jroot, "opt");
    const cJSON *p = cJSON_GetObjectItem(jroot, "p");

    zarn_subdev_ref target;
    // In cmd mode the target is always the requesting device, even when the request also carries a
    // "mac".
    if (is_cmd) {
        target = dev_list;
    } else {
        if (mac == nullptr) {
            ZARN_LOGW("jsonCmd packet have not 'mac' key!\n");
            return -1;
        }
        const char *id = id_of(mac);
        // A "mac" that is not a text leaves the target empty. The refusal comes only after the
        // command has been built, at the bound check below.
        target = id ? product_get_subdev_form_host(id) : nullptr;
    }

    zarn_json_ptr cmd(cJSON_CreateObject());
    if (!cmd || !cJSON_AddStringToObject(cmd.get(), "t", "cmd"))
        return -1;
    add_copy(cmd.get(), "opt", opt);
    add_copy(cmd.get(), "p", p);
    add_copy(cmd.get(), "sub", sub);
    add_copy(cmd.get(), "mid", cJSON_GetObjectItem(jroot, "mid"));
    add_copy(cmd.get(), "mac", mac);
    // For example, {"t":"cmd","mac":"A"} with no "sub" yields a command whose "mac" and "sub" are
    // both "A".
    if (mac != nullptr && sub == nullptr)
        add_copy(cmd.get(), "sub", mac);

    if (!target) {
        const char *id = id_of(mac);
        ZARN_LOGW("'%s' device is not bound!\n", id ? id : "");
        return -1;
    }
    std::string target_id;
    dev_type_t target_type = DEV_TYPE_NONE;
    uint8_t target_online = 0;
    zarn_subdev_access(target, [&](zarn_subdev_list_t &d) {
        target_id = d.mac;
        target_type = d.dev_type;
        target_online = d.online;
    });
    // A record whose type is DEV_TYPE_NONE or at or beyond DEV_TYPE_MAX is refused before anything
    // is handed to the control fan-out.
    if (target_type == DEV_TYPE_NONE || target_type >= DEV_TYPE_MAX) {
        ZARN_LOGW("device type error!\n");
        return -1;
    }

    std::string text = zarn_json_print(cmd.get());
    if (text.empty())
        return -1;
    // The command goes to the fan-out before the answer is built, and its outcome plays no part in
    // the answer.
    product_subdev_ctrl_handle(target, text.c_str(), text.size());

    zarn_json_ptr rsp(cJSON_CreateObject());
    if (!rsp || !cJSON_AddStringToObject(rsp.get(), "t", "res"))
        return -1;
    if (!is_cmd) {
        ZARN_LOGI("jsonCmd\n");
        // For a target named by "mac", "r" is always 200 and the answer carries the registry
        // record's mac.
        cJSON_AddNumberToObject(rsp.get(), "r", 200);
        cJSON_AddStringToObject(rsp.get(), "mac", target_id.c_str());
    } else {
        ZARN_LOGI("%s\n", type_text);
        // In cmd mode "r" follows the stored online flag: 200 when it is 1, and 405 otherwise. The
        // command has already been handed on in either case.
        cJSON_AddNumberToObject(rsp.get(), "r", target_online == 1 ? 200 : 405);
        // The answer echoes the request's "mac" first, then its "sub", and only then the record's
        // own mac.
        if (mac != nullptr)
            add_copy(rsp.get(), "mac", mac);
        else if (sub != nullptr)
            add_copy(rsp.get(), "sub", sub);
        else
            cJSON_AddStringToObject(rsp.get(), "mac", target_id.c_str());
        add_copy(rsp.get(), "opt", opt);
        add_copy(rsp.get(), "p", p);
    }
    std::string answer = zarn_json_print(rsp.get());
    if (answer.empty())
        return -1;
    if (is_cmd)
        ZARN_LOGI("rsp data : %s\n", answer.c_str());
    // Unlike the connect answer, this one is set under the random key, and a failed set returns
    // -1.
    return zarn_response_set(data, answer, AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}
