// Scene requests of the mini program: scenes created, deleted and checked by the scene engine
// (a peer on the local bus, answering as client "demo_1" subscriptions), switch keys bound to
// scenes through the bridges with the answers gathered into one result, and the activation
// result pushed to the mini program.
#pragma once

#include "zarn_registry.h"

#include "zarn_json.h"

#include <cjson/cJSON.h>
#include <string>

// Field sizes of the request ids: the pending create/delete request, and the binding ids.
#define SCENE_REPLY_ID_MAX 30
#define SCENE_BIND_ID_MAX 63

// {"t":"sceneSingleSetRes","oper","sceneid","res","fastconId","requestId": the pending id}.
cJSON *tcp_host_publish_scene_set_rsp(int sceneid, int oper, int res, int fastconId);
// Stores the result text in the entry's status text and sends it to the entry by name
// ("sceneSingleSetRes", over UDP). 0 or -1. Nothing in the system calls it.
int host_publish_scene_set_rsp(const zarn_subdev_ref &dev, int sceneid, int oper, int res, int fastconId);
// {"t":"CheckSceneExeRes","reqId","sceneId","canExe"} to the "miniApp" entry through the
// mini-program resend (copies of the three values). 0 or -1.
int host_publish_scene_check_rsp(const cJSON *reqid, const cJSON *sceneid, const cJSON *check_exe);

// Publishes a create (oper 0, with the scene object) or delete (oper 1, with the scene id)
// request of type 1 (scene) or 0 (interactive) for the engine, with request_id (at most
// SCENE_REPLY_ID_MAX characters) as the pending id; the answer subscription of its kind is
// made to stand first. 0, or -1 ("scene_type is error", an id that does not fit, a failed
// publish). The mini program's request and its file channel's scene push both use it.
int scene_request_publish(int oper, int type, const char *request_id, const cJSON *scene);

// The scene engine's answers (topic, envelope text), on the "demo_1" dispatch thread.
void scene_create_resp(char *topic, char *message);
void scene_delete_resp(char *topic, char *message);
void scene_check_handle(char *topic, char *message);
// Each starts its answer subscription on a detached thread the first time it is asked; 0, or
// -1 when the thread cannot start (the next request tries again).
int start_subscribe_scene_create_resp_service(void);
int start_subscribe_scene_delete_resp_service(void);
int start_subscribe_scene_check_rsp(void);

// The last create or delete result, taken and cleared: the file channel's hand-off. With a
// timeout it waits up to timeout_ms for one; null when none came. A newer result replaces one
// not taken yet.
zarn_json_ptr scene_tcp_json_take(int timeout_ms = 0);
// Drops a result left from an earlier request.
void scene_tcp_json_clear(void);
// The pending create or delete request id ("" when none).
std::string scene_reply_id_get(void);

// Switch-binding answers from "scene/bind/resp" and "scene/unbind/resp" (the inner JSON): the
// "plaintext" of each is gathered; the answer to the request's last element publishes
// "switchBindRes" with all of them in arrival order.
void magic_bind_resp_payload_handle(const cJSON *inner);
void magic_unbind_resp_payload_handle(const cJSON *inner);
// The same gathering on a connection of its own (client "demo_1"), unwrapping the envelopes
// itself; nothing in the system starts it.
int magic_bind_scene_thread(void);
void magic_bind_resp(char *topic, char *message);
void magic_unbind_resp(char *topic, char *message);

// {"t":"activationPush","r":200 or 500} to the "miniApp" entry through the mini-program
// resend. 0, or -1 without that entry or when the message cannot be built.
int miniApp_activation_res_push(int success);

// Back to the start state: pending ids, binding state and waiting result cleared; the
// subscriptions, once started, stay (tests).
void zarn_scene_reset_for_test(void);
// Counts every answer subscription as standing without making one, so a request goes out at
// once and no subscriber thread is started (targets without a broker).
void zarn_scene_subscriptions_skip_for_test(void);
