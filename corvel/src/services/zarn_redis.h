// Redis store: connections to the local device store (authenticated, one per use), the host's
// Lua reader of it, the room list reloaded from the store's room records; the start-up check of
// the append-only file and the synthesised mesh status push of a scene.
#pragma once

#include "zarn_product.h"

#include <cjson/cJSON.h>
#include <hiredis/hiredis.h>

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

int redis_checking(void);
int scene_touch_status_push_handle(cJSON *obj);
void false_status_push_thread(void);
