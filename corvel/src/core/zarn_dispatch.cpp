// How it works. The inbound type table is a fixed array of REQUEST_HANDLES_MAX rows scanned in
// row order; a scan ends at the first row without a function, and the first row whose name
// matches the message's "t" (without regard to case) decides alone: either the key level of
// the request is strong enough for the row and its handler runs, or the request is refused
// without a log line. The table is filled at build time and only request_set_handle changes
// it, so a scan takes the table's lock only to stay correct should a registration ever run
// while requests are handled; the lock is never held while a handler runs. Names given to
// request_set_handle are copied, so a caller's text need not outlive the call.
#include "zarn_dispatch.h"

#include "zarn_handlers.h"
#include "zarn_json.h"
#include "zarn_log.h"

#include <cstring>
#include <mutex>
#include <strings.h>

// The send-by-name table of the outbound builders; its scan ends at the first row without a
// function.
extern const request_send_handle_t s_send_handles_list[];

namespace {

// The 40 inbound types; each row carries the weakest key level it accepts (0 a private key
// only, 1 also the default key, 2 also a request without envelope). Rows 7 and 8 share one
// handler, and so do rows 18 to 20: those handlers tell the types apart by the exact "t".
request_handle_t s_handles_list[REQUEST_HANDLES_MAX] = {
    {"UBind", 1, request_handle_UBind},
    {"syncDev", 0, request_handle_syncDev},
    {"syncDevList", 0, request_handle_syncDevList},
    {"status", 0, request_handle_status},
    {"binStatus", 2, request_handle_binStatus},
    {"dat", 2, request_handle_dat},
    {"connect", 2, request_handle_connect},
    {"cmd", 2, request_handle_jsonCmd},
    {"jsonCmd", 2, request_handle_jsonCmd},
    {"hb", 1, request_handle_hb},
    {"Utm", 0, request_handle_Utm},
    {"ret", 0, request_handle_ret},
    {"res", 0, request_handle_res},
    {"DevCheck", 0, request_handle_devCheck},
    {"upgrade", 2, request_handle_upgrade},
    {"upDevList", 0, request_handle_upDevList},
    {"jsonStatus", 0, request_handle_jsonStatus},
    {"configStatus", 0, request_handle_configStatus},
    {"AddTiming", 2, request_handle_time},
    {"DeleteTiming", 2, request_handle_time},
    {"UpdateTiming", 2, request_handle_time},
    {"upRoomInfo", 2, request_handle_upRoomInfo},
    {"checksub", 2, request_handle_checksub},
    {"devListPush", 0, request_handle_devListPush},
    {"roomListPush", 0, request_handle_roomListPush},
    {"DevOnlineRes", 0, request_handle_devOnlineRes},
    {"DevOnlineDone", 0, request_handle_devOnlineDone},
    {"CheckResRes", 0, request_handle_checkResRes},
    {"CheckResDone", 0, request_handle_checkResDone},
    {"binSubStatus", 1, request_handle_binSubStatus},
    {"binSubEvent", 1, request_handle_binSubEvent},
    {"syncPersistent", 0, request_handle_syncPersistent},
    {"devListPushRes", 0, request_handle_devListPushRes},
    {"485Configure", 0, request_handle_485Configure},
    {"sceneSinglepush", 0, request_handle_sceneSinglepush},
    {"switchBindPush", 2, request_handle_switchBindPush},
    {"activation", 0, request_handle_activation},
    {"CheckSceneExe", 0, request_handle_checkSceneExe},
    {"updownFlag", 0, request_handle_updown},
    {"getLoginInfo", 0, request_handle_getLoginInfo},
    {nullptr, 2, nullptr}, // terminator; the remaining slots are empty
};

std::mutex s_handles_lock;

request_get_func_t s_request_get_func = nullptr;
request_set_func_t s_request_set_func = nullptr;

// The row a type names: its function and key level; false when no row names it.
bool handles_lookup(const char *type, request_func_t &func, uint8_t &key_type)
{
    std::lock_guard<std::mutex> lk(s_handles_lock);
    for (const request_handle_t &row : s_handles_list) {
        if (row.func == nullptr)
            break;
        if (row.name != nullptr && strcasecmp(row.name, type) == 0) {
            func = row.func;
            key_type = row.key_type;
            return true;
        }
    }
    return false;
}

int dispatch_send(request_data_t *request_data, const zarn_subdev_ref &dev_list)
{
    request_data->rsp_size = 0;
    for (const request_send_handle_t *row = s_send_handles_list; row->func != nullptr; ++row) {
        if (row->name != nullptr && strcasecmp(row->name, request_data->req_data) == 0)
            return row->func(request_data, dev_list);
    }
    return -1;
}

int dispatch_parse(request_data_t *request_data, uint8_t aes_keytype, const zarn_subdev_ref &dev_list)
{
    zarn_json_ptr root(cJSON_ParseWithLength(request_data->req_data, request_data->req_size));
    if (!root) {
        ZARN_LOGW("packet is err!");
        return -1;
    }
    const cJSON *t = cJSON_GetObjectItem(root.get(), "t");
    if (t == nullptr) {
        if (zarn_log_level_get() >= ZARN_LOG_WARN)
            ZARN_LOGW("packet have not 't' key! string -> %s",
                      zarn_log_mask_json(request_data->req_data).c_str());
        return -1;
    }
    request_data->rsp_size = 0;
    // A "t" that is no text names no row.
    if (!cJSON_IsString(t))
        return -1;
    request_func_t func = nullptr;
    uint8_t key_type = AES_KEY_TYPE_NONE;
    if (!handles_lookup(t->valuestring, func, key_type))
        return -1;
    if (aes_keytype > key_type)
        return -1;
    return func(root.get(), request_data, dev_list);
}

} // namespace

int request_handle(request_data_t *request_data, uint8_t aes_keytype, const zarn_subdev_ref &dev_list)
{
    ZARN_CHECK_ARG(request_data);
    if (request_data->req_data == nullptr)
        return -1;
    switch (request_data->data_type) {
    case DATA_TYPE_ONLY_SEND:
        return dispatch_send(request_data, dev_list);
    case DATA_TYPE_NEED_PARSE:
        return dispatch_parse(request_data, aes_keytype, dev_list);
    default:
        ZARN_LOGW("request_data.data_type is error! type -> %d", static_cast<int>(request_data->data_type));
        return -1;
    }
}

int request_set_handle(const char *name, request_func_t func)
{
    ZARN_CHECK_ARG(name);
    ZARN_CHECK_ARG(func);
    std::lock_guard<std::mutex> lk(s_handles_lock);
    int i = 0;
    for (; i < REQUEST_HANDLES_MAX && s_handles_list[i].name != nullptr; ++i) {
        if (strcasecmp(s_handles_list[i].name, name) == 0) {
            s_handles_list[i].func = func;
            return 0;
        }
    }
    if (i >= REQUEST_HANDLES_MAX) {
        ZARN_LOGW("<%d> Mlink handles list is full", -1);
        return -1;
    }
    // A new row keeps the key level its slot holds (2 in the terminator, 0 in empty slots).
    // Its name lives as long as the table: registrations are few and never undone.
    char *copy = strdup(name);
    if (copy == nullptr)
        ZARN_NOMEM(strlen(name) + 1);
    s_handles_list[i].name = copy;
    s_handles_list[i].func = func;
    return 0;
}

int request_set_operate(request_get_func_t get_func, request_set_func_t set_func)
{
    ZARN_CHECK_ARG(get_func);
    ZARN_CHECK_ARG(set_func);
    std::lock_guard<std::mutex> lk(s_handles_lock);
    s_request_get_func = get_func;
    s_request_set_func = set_func;
    return 0;
}

bool request_plain_from_lan(const request_data_t *data)
{
    return data != nullptr && data->key_level == AES_KEY_TYPE_NONE &&
           (data->link == SOCKET_CONNECT_TYPE_UDP || data->link == SOCKET_CONNECT_TYPE_TCP);
}
