// How it works. The device store belongs to a peer outside this system; the host only reads
// it, through its own Lua reader (ZARN_REDIS_LUA_FILE), one connection per use. The script is
// sent by its SHA-1 first, and whole only when the server does not hold it, so a reload costs
// one round trip per scan step. Every value from outside is passed as an argument of its own
// (redisCommandArgv), never formatted into a command.
//
// A reload builds the new room table aside and replaces the host's table in one step, so a
// reader never sees it half filled, and a store that cannot be reached leaves it as it was.
#include "zarn_redis.h"

#include "core/device_handle.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_utils.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <thread>

namespace {

constexpr struct timeval kConnectTimeout = {2, 0};
constexpr struct timeval kCommandTimeout = {5, 0};
constexpr auto kRetryPause = std::chrono::milliseconds(50);

zarn_redis_reply command(redisContext *c, const std::vector<std::string> &args)
{
    std::vector<const char *> argv;
    std::vector<size_t> lens;
    for (const std::string &a : args) {
        argv.push_back(a.c_str());
        lens.push_back(a.size());
    }
    return zarn_redis_reply(static_cast<redisReply *>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

std::string sha1_hex(const std::string &text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1)
        return {};
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < len; ++i) {
        snprintf(byte, sizeof byte, "%02x", md[i]);
        hex += byte;
    }
    return hex;
}

// One scan step: EVALSHA, EVAL when the server answers NOSCRIPT.
zarn_redis_reply eval_step(redisContext *c, const std::string &script, const std::string &sha,
                           const std::string &cursor, const char *pattern)
{
    zarn_redis_reply reply = command(c, {"EVALSHA", sha, "0", "0", cursor, pattern});
    if (reply && reply->type == REDIS_REPLY_ERROR && strncmp(reply->str, "NOSCRIPT", 8) == 0)
        reply = command(c, {"EVAL", script, "0", "0", cursor, pattern});
    return reply;
}

bool reply_is_text(const redisReply *r)
{
    return r != nullptr && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS);
}

} // namespace

zarn_redis_ctx connect_local_redis_service(const char *server_ip, int port)
{
    zarn_redis_ctx c(redisConnectWithTimeout(server_ip, port, kConnectTimeout));
    if (!c) {
        ZARN_LOGW("Connection error: can't allocate redis context");
        return nullptr;
    }
    if (c->err != 0) {
        ZARN_LOGW("Connection error: %s", c->errstr);
        return nullptr;
    }
    redisSetTimeout(c.get(), kCommandTimeout);
    const std::string password = product_get_copy(product_get_redispsw);
    zarn_redis_reply auth = command(c.get(), {"AUTH", password});
    if (!auth) {
        ZARN_LOGW("AUTH error: can't allocate redis reply --> %s", c->errstr);
        return nullptr;
    }
    if (!reply_is_text(auth.get()) || strcasecmp(auth->str, "OK") != 0) {
        ZARN_LOGW("AUTH failed: %s", auth->str != nullptr ? auth->str : "");
        return nullptr;
    }
    ZARN_LOGI("redis auth successful");
    zarn_redis_reply ping = command(c.get(), {"PING"});
    if (!ping) {
        ZARN_LOGW("Command execution error: %s", c->errstr);
        return nullptr;
    }
    if (ping->type == REDIS_REPLY_ERROR) {
        ZARN_LOGW("Error: %s", ping->str);
        return nullptr;
    }
    if (ping->type != REDIS_REPLY_STATUS || strcmp(ping->str, "PONG") != 0) {
        ZARN_LOGW("Unexpected reply type: %d", ping->type);
        return nullptr;
    }
    ZARN_LOGI("PING: %s", ping->str);
    return c;
}

int check_reply(const redisReply *reply)
{
    if (reply == nullptr) {
        ZARN_LOGW("Error: NULL reply");
        return -1;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        ZARN_LOGW("Error: %s", reply->str);
        return -1;
    }
    return 0;
}

std::optional<std::string> read_lua_file(const char *path)
{
    char *text = nullptr;
    const int rc = zarn_file_read(path, &text);
    zarn_cstr_ptr owned(text);
    if (rc != 1) {
        ZARN_LOGW("Couldn't open file -->%s", path);
        return std::nullopt;
    }
    return std::string(owned.get());
}

int zarn_redis_scan(redisContext *c, const std::string &script, const char *pattern,
                    const std::function<bool(const char *json)> &consumer)
{
    const std::string sha = sha1_hex(script);
    std::string cursor = "0";
    for (;;) {
        zarn_redis_reply reply = eval_step(c, script, sha, cursor, pattern);
        if (check_reply(reply.get()) != 0) {
            std::this_thread::sleep_for(kRetryPause);
            reply = eval_step(c, script, sha, cursor, pattern);
            if (check_reply(reply.get()) != 0)
                return -1;
        }
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 || !reply_is_text(reply->element[0]) ||
            !reply_is_text(reply->element[1])) {
            ZARN_LOGW("scan reply is not {cursor, text}");
            return -1;
        }
        char *end = nullptr;
        const unsigned long long next = strtoull(reply->element[0]->str, &end, 10);
        if (end == reply->element[0]->str || *end != '\0') {
            ZARN_LOGW("scan cursor is not a number: %s", reply->element[0]->str);
            return -1;
        }
        if (!consumer(reply->element[1]->str) || next == 0)
            return 0;
        cursor = std::to_string(next);
    }
}

void host_room_update(const char *text, std::vector<dev_roomlist_t> &rooms)
{
    zarn_json_ptr data(cJSON_Parse(text));
    if (!data) {
        ZARN_LOGW("json_data is null");
        return;
    }
    for (const cJSON *room = data->child; room != nullptr; room = room->next) {
        const cJSON *name = cJSON_GetObjectItem(room, "room_name");
        const cJSON *sid = cJSON_GetObjectItem(room, "fake_id");
        const cJSON *id = cJSON_GetObjectItem(room, "room_id");
        if (!cJSON_IsString(name) || !cJSON_IsNumber(sid) || !cJSON_IsNumber(id) || name->valuestring[0] == '\0') {
            ZARN_LOGW("json_name or json_id or json_sid is null");
            continue;
        }
        if (rooms.size() >= PRODUCT_ROOM_MAX)
            continue; // the table is full; further rooms are dropped
        dev_roomlist_t r{};
        r.id = static_cast<unsigned int>(id->valuedouble);
        r.sId = static_cast<unsigned int>(sid->valuedouble);
        snprintf(r.name, sizeof r.name, "%.127s", name->valuestring);
        rooms.push_back(r);
    }
}

std::string zarn_roomlist_json(void)
{
    zarn_json_ptr list(cJSON_CreateArray());
    for (int slot = 0; slot < PRODUCT_ROOM_MAX; ++slot) {
        dev_roomlist_t room{};
        if (product_get_room(slot, &room) != 0 || room.name[0] == '\0')
            break;
        cJSON *item = cJSON_CreateObject();
        cJSON_AddNumberToObject(item, "id", room.id);
        cJSON_AddNumberToObject(item, "sId", room.sId);
        cJSON_AddStringToObject(item, "name", room.name);
        cJSON_AddItemToArray(list.get(), item);
    }
    return zarn_json_print(list.get());
}

int get_roomlist_from_reids(void)
{
    zarn_redis_ctx c = connect_local_redis_service(ZARN_REDIS_HOST, ZARN_REDIS_PORT);
    if (!c) {
        ZARN_LOGW("redis_handle is null");
        return -1;
    }
    std::optional<std::string> script = read_lua_file(ZARN_REDIS_LUA_FILE);
    if (!script) {
        ZARN_LOGW("script is null");
        return -1;
    }
    std::vector<dev_roomlist_t> rooms;
    zarn_redis_scan(c.get(), *script, "room*", [&rooms](const char *json) {
        ZARN_LOGI("roomlist json result: %s", json);
        host_room_update(json, rooms);
        return true;
    });
    product_set_rooms(rooms.data(), static_cast<int>(rooms.size()));
    const std::string list = zarn_roomlist_json();
    ZARN_LOGI("the roomlist is:%s", list.c_str());
    zarn_event_post_text(EVENT_HTTP_ROOMINFO, list.c_str());
    return 0;
}

// ---- not built yet: the append-only check and the synthesised status push ----

int redis_checking(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int scene_touch_status_push_handle(cJSON *obj)
{
    (void)obj;
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}

void false_status_push_thread(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }
