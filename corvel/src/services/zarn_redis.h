// Redis store: connections to the local device store (authenticated, one per use), the host's
// Lua reader of it, the room list reloaded from the store's room records; the start-up check of
// the append-only file and the synthesised mesh status push of a scene.
#pragma once

#include "core/zarn_registry.h"

#include "zarn_json.h"
#include "zarn_product.h"

#include <cjson/cJSON.h>
#include <hiredis/hiredis.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#define ZARN_REDIS_HOST "127.0.0.1"
#define ZARN_REDIS_PORT 6379
// The store's reader script (a box path), read whole at every use.
#define ZARN_REDIS_LUA_FILE "/data/taldero/host.lua"

struct zarn_redis_ctx_deleter {
    void operator()(redisContext *c) const { redisFree(c); }
};
using zarn_redis_ctx = std::unique_ptr<redisContext, zarn_redis_ctx_deleter>;

struct zarn_redis_reply_deleter {
    void operator()(redisReply *r) const { freeReplyObject(r); }
};
using zarn_redis_reply = std::unique_ptr<redisReply, zarn_redis_reply_deleter>;

// Connects, authenticates with the local Redis password of the product record and checks the
// link with PING; null after a warning (never naming the password). Connect and command
// time-outs keep a dead server from holding the caller.
zarn_redis_ctx connect_local_redis_service(const char *server_ip, int port);
// 0 for a reply that can be read; -1 with "Error: NULL reply" or "Error: %s" for none or an
// error reply (the caller still owns and frees it).
int check_reply(const redisReply *reply);
// The whole file (a box path), or none with "Couldn't open file -->%s".
std::optional<std::string> read_lua_file(const char *path);

// Runs the reader script over the keys matching pattern in database 0, one scan step at a time
// (EVALSHA, and EVAL when the server does not hold the script yet): each step's JSON text goes
// to consumer, which returns false to stop. A failed step is sent once more after 50 ms; when
// that fails too, or the reply is not the script's {cursor, text}, the scan ends. 0 when the
// scan reached its end or the consumer stopped it, -1 when it ended early.
int zarn_redis_scan(redisContext *c, const std::string &script, const char *pattern,
                    const std::function<bool(const char *json)> &consumer);

// Adds the rooms of one scan step ({"room_name", "fake_id", "room_id"} members) to rooms,
// up to PRODUCT_ROOM_MAX; a member without all three (or of the wrong kinds) is skipped.
void host_room_update(const char *text, std::vector<dev_roomlist_t> &rooms);
// Reloads the room table from the store's "room*" records and posts event 4124 with the new
// list ([{"id","sId","name"}...]). 0, or -1 when the store ("redis_handle is null") or the
// script ("script is null") cannot be reached; the table is then left as it was.
int get_roomlist_from_reids(void);

// The room table as the host publishes it: [{"id","sId","name"}, ...] in slot order.
std::string zarn_roomlist_json(void);

// ---- the append-only file ----

// The store's append-only manifest (a box path).
#define ZARN_REDIS_AOF_MANIFEST "/data/taldero/data/appendonlydir/host.aof.manifest"
// Checks the append-only file with redis-check-aof and repairs it when the check finds it
// damaged: the repair cuts the file at the damage and keeps what lies before it. 0 when the
// manifest is absent, the files are sound or the repair succeeded; -1 when it failed.
int redis_checking(void);

// ---- synthesised mesh status ----

// A predicted status waiting to be published: the device, when it is due (milliseconds since
// the epoch) and its property names and values.
typedef struct fastcon_false_status {
    char mac[20];
    int64_t timeamp;
    zarn_json_ptr jopt;
    zarn_json_ptr jp;
    bool isTrueStatus;
} fastcon_false_status_t;

// The waiting statuses in due-time order (every node is due the same 3000 ms after its
// creation), one per device; guarded by its own lock.
struct fastcon_false_list;
typedef struct fastcon_false_list fastcon_false_list_t;
extern fastcon_false_list_t &false_status_list;

// Milliseconds since the epoch (seconds times 1000 plus microseconds divided by 1000).
int64_t gettimeMilliseconds(void);
// A node for mac with copies of opt and p, due 3000 ms after base_ms (3300 for a true status).
std::unique_ptr<fastcon_false_status_t> create_statsus_node(const char *mac, const cJSON *opt, const cJSON *p,
                                                            int64_t base_ms, bool isTrueStatus);
int false_status_list_init(fastcon_false_list_t *list);
// Appends the node, replacing a waiting one of the same device; 0, or -1 for no node.
int false_status_list_insert(std::unique_ptr<fastcon_false_status_t> node);
// Takes the head off the list into *out; 0, or -1 when the list is empty.
int getFalseStatusListHead(fastcon_false_list_t *list, std::unique_ptr<fastcon_false_status_t> *out);
// Removes the waiting node of that device; 0, or -1 when there is none.
int deleteFalseStatusListNode(fastcon_false_list_t *list, const char *mac);
// The head's due time, or -1 when the list is empty.
int64_t getFalseStatusListHeadTime(fastcon_false_list_t *list);
int getFalseStatusListSzie(fastcon_false_list_t *list);

// The first scene of the step's JSON text whose first sub-scene has the "FakeId" fakeid: a copy
// of that sub-scene, or null.
cJSON *sub_sceneid_judgment(int fakeid, const char *text);
// The predicted status of a mesh device on "/fakeStatus/<host>/<device>", under the host random
// key: {"cols","dat","mac","mid","r":200,"t":"dat","fakeStatus":1}; 0 when queued, -1 when an
// argument is missing.
int publish_false_fastcon_status(const zarn_subdev_ref &dev, const cJSON *cols, const cJSON *dat);
// A scene was triggered ("subSceneID", or "linksceneid" when absent): every mesh device of the
// scene found in the store (model "70711" excepted) gets its predicted status 3 s later. 0, or
// -1 when the object is missing or the store or the scene items cannot be read.
int scene_touch_status_push_handle(cJSON *obj);
// Initialises the list and starts the push thread.
void false_status_push_thread(void);
// Ends the push thread and empties the list (tests).
void false_status_push_stop(void);
