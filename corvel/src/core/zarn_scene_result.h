// Results of the mini-program's scene create and delete requests: the request id of the pending
// request, the scene engine's answers on the local bus (client "demo_1") and the result object
// they leave for the mini-program's file channel to take.
#pragma once

#include <cjson/cJSON.h>
#include <string>

// The request id of the pending create or delete request (at most 30 characters; a longer one
// is refused with -1 and the pending id stays).
int reply_id_miniapp_set(const char *id);
std::string reply_id_miniapp_get(void);

// {"t":"sceneSingleSetRes","oper","sceneid","res","fastconId","requestId"} with the pending
// request id; the caller owns the object.
cJSON *tcp_host_publish_scene_set_rsp(int sceneid, int oper, int res, int fastconId);

// The engine's answers ("scene/create/resp", "scene/delete/resp"): each leaves the result of
// the pending request (res 500 when the answer is for another request) as the new tcp_json.
void scene_create_resp(char *topic, char *msg);
void scene_delete_resp(char *topic, char *msg);

// Starts the answer subscription of each family once per process, on a detached thread.
int start_subscribe_scene_create_resp_service(void);
int start_subscribe_scene_delete_resp_service(void);

// Takes the waiting result (the caller owns it), waiting up to timeout_ms for one; null when none
// came. A newer result replaces one not taken yet.
cJSON *tcp_json_take(int timeout_ms);
// Drops a result left from an earlier request.
void tcp_json_clear(void);
