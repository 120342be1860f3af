#include "zarn_payload.h"

#include "zarn_json.h"
#include "zarn_log.h"

namespace {

// Adds an optional text member; a missing text leaves the key out. False only when memory ran out.
bool add_text(cJSON *obj, const char *key, const char *text)
{
    return text == nullptr || cJSON_AddStringToObject(obj, key, text) != nullptr;
}

// Links a child the caller hands over. On false the child was not linked and stays the caller's.
bool add_child(cJSON *obj, const char *key, cJSON *child)
{
    return child == nullptr || cJSON_AddItemToObject(obj, key, child);
}

// Gives a linked child back before its parent is freed, so a failed build never frees what
// the caller still owns.
void give_back(cJSON *obj, cJSON *child, bool linked)
{
    if (child != nullptr && linked)
        cJSON_DetachItemViaPointer(obj, child);
}

} // namespace

cJSON *event_msg_plaintext_aseemble(cJSON *cols, cJSON *dat)
{
    if (cols == nullptr || dat == nullptr) {
        ZARN_LOGC(LOGLEVEL_EVENT, "cols or  dat array json create fail!!!");
        return nullptr;
    }
    zarn_json_ptr obj(cJSON_CreateObject());
    bool cols_linked = obj && add_child(obj.get(), "cols", cols);
    if (!cols_linked || !add_child(obj.get(), "dat", dat)) {
        if (obj)
            give_back(obj.get(), cols, cols_linked);
        ZARN_LOGC(LOGLEVEL_EVENT, "plaintext  json create fail!!!");
        return nullptr;
    }
    return obj.release();
}

cJSON *event_msg_payload_aseemble(const char *mac, const char *sub, const char *mid, cJSON *plaintext)
{
    zarn_json_ptr obj(cJSON_CreateObject());
    if (!obj || !add_text(obj.get(), "mac", mac) || !add_text(obj.get(), "sub", sub) ||
        !add_text(obj.get(), "mid", mid) || !add_child(obj.get(), "plaintext", plaintext)) {
        ZARN_LOGC(LOGLEVEL_EVENT, "payload_json json create fail!!!");
        return nullptr;
    }
    return obj.release();
}

cJSON *event_msg_send_aseemble(int type, const char *topic, cJSON *payload, const char *source,
                               const char *cmd, int retain)
{
    zarn_json_ptr obj(cJSON_CreateObject());
    bool payload_linked = false;
    bool ok = obj && cJSON_AddNumberToObject(obj.get(), "type", type) != nullptr &&
              add_text(obj.get(), "topic", topic);
    ok = ok && (payload_linked = add_child(obj.get(), "payload", payload));
    ok = ok && add_text(obj.get(), "source", source) && add_text(obj.get(), "cmd", cmd) &&
         cJSON_AddBoolToObject(obj.get(), "retain", retain != 0) != nullptr;
    if (!ok) {
        if (obj)
            give_back(obj.get(), payload, payload_linked);
        ZARN_LOGC(LOGLEVEL_EVENT, "msg_send json create fail!!!");
        return nullptr;
    }
    return obj.release();
}
