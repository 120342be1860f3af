// How it works. The device store belongs to a peer outside this system; the host only reads
// it, through its own Lua reader (ZARN_REDIS_LUA_FILE), one connection per use. The script is
// sent by its SHA-1 first, and whole only when the server does not hold it, so a reload costs
// one round trip per scan step. Every value from outside is passed as an argument of its own
// (redisCommandArgv), never formatted into a command.
//
// A reload builds the new room table aside and replaces the host's table in one step, so a
// reader never sees it half filled, and a store that cannot be reached leaves it as it was.
//
// A triggered scene leaves one predicted status per mesh device on a list, due 3 s later; the
// push thread sleeps on a condition variable until the head is due (or a node arrives), so a
// status leaves on time without the thread spinning while it waits.
#include "zarn_redis.h"

#include "bus/zarn_event_publish.h"
#include "core/device_handle.h"
#include "core/zarn_send_handles.h"

#include "zarn_command.h"
#include "zarn_process.h"

#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_utils.h"

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>

namespace {

// Connection attempts give up after 2 s and each command after 5 s, so a store that stops
// answering holds a caller at most that long per step instead of blocking it.
constexpr struct timeval kConnectTimeout = {2, 0};
constexpr struct timeval kCommandTimeout = {5, 0};
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// Each argument goes with its own length, so a value holding blanks, quotes or zero bytes stays
// one argument. The pointer vectors point into args, which outlive this synchronous call. The
// reply is null when the library returns none (a broken link or a time-out), and callers test it
// before reading.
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

// SHA-1 of the script as lowercase hex, the form EVALSHA expects: the 20 digest bytes give 40
// characters, each byte printed as two digits (0x0a becomes "0a"). Empty when the digest cannot be
// computed.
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
    // After the key count "0", the script gets three arguments: "0", the cursor and the pattern. A
    // null reply (no answer) is returned as it is and not retried here.
    zarn_redis_reply reply = command(c, {"EVALSHA", sha, "0", "0", cursor, pattern});
    // Only a NOSCRIPT error sends the whole script; any other error reply goes back to the caller
    // unchanged.
    if (reply && reply->type == REDIS_REPLY_ERROR && strncmp(reply->str, "NOSCRIPT", 8) == 0)
        reply = command(c, {"EVAL", script, "0", "0", cursor, pattern});
    return reply;
}

// A nil or missing element has no text to read; status and string replies both carry it in str.
bool reply_is_text(const redisReply *r)
{
    return r != nullptr && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS);
}

} // namespace

// On every failure below the unique pointer frees the context as null is returned.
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
    // An error or nil reply also fails here; str is tested before logging because a reply of
    // another kind may carry none.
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
    // Anything but the status "PONG" counts as a failed link, even a reply that is not an error.
    if (ping->type != REDIS_REPLY_STATUS || strcmp(ping->str, "PONG") != 0) {
        ZARN_LOGW("Unexpected reply type: %d", ping->type);
        return nullptr;
    }
    ZARN_LOGI("PING: %s", ping->str);
    return c;
}

// Only presence and the error type are judged; an array, nil or integer reply passes.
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
    // The buffer is handed to owned before rc is tested, so it is freed on every path; only rc 1
    // counts as read.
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
    // Trace: cursor "0" sends the first step; a reply {"17", text} hands text to the consumer and
    // sends "17" next; a reply {"0", text} still hands its text over, then the scan ends with 0.
    for (;;) {
        zarn_redis_reply reply = eval_step(c, script, sha, cursor, pattern);
        if (check_reply(reply.get()) != 0) {
            // One retry covers a single failed step; two failures in a row end the scan with -1,
            // after the consumer has already seen the earlier steps.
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
        // The cursor must be all digits: "12x" or "" ends the scan rather than continuing from a
        // misread cursor.
        if (end == reply->element[0]->str || *end != '\0') {
            ZARN_LOGW("scan cursor is not a number: %s", reply->element[0]->str);
            return -1;
        }
        // The consumer sees the step's text before the cursor is judged, so a false from it ends
        // the scan even when more steps remain.
        if (!consumer(reply->element[1]->str) || next == 0)
            return 0;
        cursor = std::to_string(next);
    }
}

void host_room_update(const char *text, std::vector<dev_roomlist_t> &rooms)
{
    // The text may hold an object or an array; data->child walks its members either way.
    zarn_json_ptr data(cJSON_Parse(text));
    if (!data) {
        ZARN_LOGW("json_data is null");
        return;
    }
    for (const cJSON *room = data->child; room != nullptr; room = room->next) {
        const cJSON *name = cJSON_GetObjectItem(room, "room_name");
        const cJSON *sid = cJSON_GetObjectItem(room, "fake_id");
        const cJSON *id = cJSON_GetObjectItem(room, "room_id");
        dev_roomlist_t r{};
        // An empty name is refused because zarn_roomlist_json stops at the first slot with an
        // empty name, so one stored would hide every room after it.
        if (!cJSON_IsString(name) || !zarn_json_int_as(sid, &r.sId) || !zarn_json_int_as(id, &r.id) ||
            name->valuestring[0] == '\0') {
            ZARN_LOGW("json_name or json_id or json_sid is null");
            continue;
        }
        // Once PRODUCT_ROOM_MAX rooms are held, every later valid member of this and later steps
        // is passed over.
        if (rooms.size() >= PRODUCT_ROOM_MAX)
            continue; // the table is full; further rooms are dropped
        // The name is cut to 127 characters or to the size of r.name, whichever is smaller, and is
        // always terminated.
        snprintf(r.name, sizeof r.name, "%.127s", name->valuestring);
        rooms.push_back(r);
    }
}

std::string zarn_roomlist_json(void)
{
    zarn_json_ptr list(cJSON_CreateArray());
    // Slots are read in order; the first one that cannot be read or has an empty name ends the
    // list.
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
    // The consumer never stops the scan, and the scan's result is not checked: the rooms of the
    // steps that arrived before a scan ended early form the new table.
    zarn_redis_scan(c.get(), *script, "room*", [&rooms](const char *json) {
        ZARN_LOGI("roomlist json result: %s", json);
        host_room_update(json, rooms);
        return true;
    });
    // With no room records at all the table is set empty.
    product_set_rooms(rooms.data(), static_cast<int>(rooms.size()));
    const std::string list = zarn_roomlist_json();
    ZARN_LOGI("the roomlist is:%s", list.c_str());
    zarn_event_post_text(EVENT_HTTP_ROOMINFO, list.c_str());
    return 0;
}


// ---- the append-only file ----

int redis_checking(void)
{
    const std::string manifest = zarn_path(ZARN_REDIS_AOF_MANIFEST);
    struct stat st {};
    if (stat(manifest.c_str(), &st) != 0) {
        ZARN_LOGI("no append-only file to check");
        return 0;
    }
    std::string out;
    const int status = zarn_run_argv({"redis-check-aof", manifest}, &out);
    // The installed tool words a damaged file "... is not valid" and ends with status 1; some
    // damage it calls an "error". A tool that did not run (status -1) finds nothing.
    const bool damaged = status > 0 || out.find("error") != std::string::npos ||
                         out.find("not valid") != std::string::npos;
    if (!damaged) {
        ZARN_LOGI("append-only file is sound");
        return 0;
    }
    ZARN_LOGW("redis  aof  file is error!!!");
    // The repair asks for confirmation before it cuts the file; this answer is written to its
    // input.
    const std::string answer = "y \n";
    std::string fix;
    const int fixed = zarn_run_argv({"redis-check-aof", "--fix", manifest}, &fix, false, &answer);
    ZARN_LOGI("execute %s", ("redis-check-aof --fix " + manifest).c_str());
    if (!fix.empty())
        ZARN_LOGI("execute  result %s", fix.c_str());
    // Both the exit status 0 and the tool's "Successfully" message are needed; either alone counts
    // as a failed repair.
    if (fixed == 0 && fix.find("Successfully") != std::string::npos) {
        ZARN_LOGI("fix successful");
        return 0;
    }
    ZARN_LOGW("fix failure");
    return -1;
}

// ---- synthesised mesh status ----

struct fastcon_false_list {
    // Guards every member below; the push thread holds it except while it publishes a node.
    std::mutex sem;
    // Signalled by an insert, by a stop request and by the push thread as it ends.
    std::condition_variable changed;
    std::list<std::unique_ptr<fastcon_false_status_t>> nodes;
    // Kept equal to the number of nodes by every change made under the lock.
    int num = 0;
    // True from the start request until the push thread leaves its loop; false_status_push_stop
    // waits for it to fall.
    bool running = false;
    // Asks the push thread to leave its loop at its next wake.
    bool stop = false;
};

// Never destroyed: the detached push thread may still wait on it while the process exits, and
// a condition variable destroyed under a waiter blocks the exit.
fastcon_false_list_t &false_status_list = *new fastcon_false_list_t;

namespace {

// Every predicted status is due this long after the scene trigger; a node marked as a true status
// waits kTrueExtraMs more.
constexpr int64_t kFalseDelayMs = 3000;
constexpr int64_t kTrueExtraMs = 300;
// Devices of this model get no predicted status.
constexpr char kNoFalseStatusMid[] = "70711";

// A mesh device of the registry whose status is predicted: its id and model, or nothing.
bool predicted_device(const char *sub, std::string *mid)
{
    zarn_subdev_ref dev = product_get_subdev_form_host(sub);
    if (!dev)
        return false;
    bool mesh = false;
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) {
        mesh = d.dev_type == DEV_TYPE_FASTCON;
        *mid = d.mid;
    });
    // The model is written to *mid even for a device outside the mesh; only a mesh device of
    // another model gives true.
    return mesh && *mid != kNoFalseStatusMid;
}

void false_status_push(void)
{
    fastcon_false_list_t &list = false_status_list;
    std::unique_lock<std::mutex> lk(list.sem);
    // stop is read only under the lock, so a request made while a node is being published takes
    // effect right after it.
    while (!list.stop) {
        if (list.nodes.empty()) {
            list.changed.wait(lk);
            continue;
        }
        const int64_t due = list.nodes.front()->timeamp;
        const int64_t now = gettimeMilliseconds();
        // Example: head due at 10000 and now 9990 give an 11 ms wait, waking at 10001 when now >
        // due holds; an insert or a stop request ends the wait early, and the loop then reads the
        // head again.
        if (now <= due) {
            list.changed.wait_for(lk, std::chrono::milliseconds(due - now + 1));
            continue;
        }
        std::unique_ptr<fastcon_false_status_t> node = std::move(list.nodes.front());
        list.nodes.pop_front();
        const int remaining = --list.num;
        // The lock is released while publishing, so inserts and stop requests are not held up by
        // the lookup, encryption and publish.
        lk.unlock();
        // The device is looked up again at due time; one removed since the trigger gives a null
        // reference, which publish refuses with -1.
        zarn_subdev_ref dev = product_get_subdev_form_host(node->mac);
        publish_false_fastcon_status(dev, node->jopt.get(), node->jp.get());
        ZARN_LOGI("fasle status remaining num is %d", remaining);
        lk.lock();
    }
    // Set under the lock and announced, which lets the wait in false_status_push_stop return.
    list.running = false;
    list.changed.notify_all();
}

} // namespace

int64_t gettimeMilliseconds(void)
{
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    // Example: 1 s and 2500 µs give 1002. This is wall-clock time, so setting the clock shifts
    // every waiting node's due time relative to now.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

std::unique_ptr<fastcon_false_status_t> create_statsus_node(const char *mac, const cJSON *opt, const cJSON *p,
                                                            int64_t base_ms, bool isTrueStatus)
{
    auto node = std::unique_ptr<fastcon_false_status_t>(new (std::nothrow) fastcon_false_status_t());
    if (!node) {
        ZARN_NOMEM(sizeof(fastcon_false_status_t));
    }
    snprintf(node->mac, sizeof node->mac, "%s", mac != nullptr ? mac : "");
    // A missing "opt" or "p" member duplicates to null, which makes publish refuse the node when
    // it falls due.
    node->jopt.reset(cJSON_Duplicate(opt, true));
    node->jp.reset(cJSON_Duplicate(p, true));
    node->isTrueStatus = isTrueStatus;
    // Example: base_ms 1000 gives 4000, or 4300 for a true status.
    node->timeamp = base_ms + kFalseDelayMs + (isTrueStatus ? kTrueExtraMs : 0);
    return node;
}

int false_status_list_init(fastcon_false_list_t *list)
{
    if (list == nullptr)
        return -1;
    // Only the nodes and the count are reset; running and stop stay as they are.
    std::lock_guard<std::mutex> lk(list->sem);
    list->nodes.clear();
    list->num = 0;
    return 0;
}

int false_status_list_insert(std::unique_ptr<fastcon_false_status_t> node)
{
    if (!node) {
        ZARN_LOGW("new_node is null");
        return -1;
    }
    fastcon_false_list_t &list = false_status_list;
    std::lock_guard<std::mutex> lk(list.sem);
    // At most one node per device is ever waiting, so the first match is the only one; the new
    // node goes to the back with its own due time instead of taking the old one's place.
    for (auto it = list.nodes.begin(); it != list.nodes.end(); ++it) {
        if (strcmp((*it)->mac, node->mac) == 0) {
            ZARN_LOGI("device %s status isreplaced", node->mac);
            list.nodes.erase(it);
            --list.num;
            break;
        }
    }
    list.nodes.push_back(std::move(node));
    ++list.num;
    ZARN_LOGI("list is %d", list.num);
    // Wakes the push thread to read the head again, which matters when the list was empty and it
    // waits without a time-out.
    list.changed.notify_all();
    return 0;
}

int getFalseStatusListHead(fastcon_false_list_t *list, std::unique_ptr<fastcon_false_status_t> *out)
{
    if (list == nullptr || out == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(list->sem);
    if (list->nodes.empty())
        return -1;
    *out = std::move(list->nodes.front());
    list->nodes.pop_front();
    --list->num;
    return 0;
}

int deleteFalseStatusListNode(fastcon_false_list_t *list, const char *mac)
{
    if (list == nullptr || mac == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(list->sem);
    for (auto it = list->nodes.begin(); it != list->nodes.end(); ++it) {
        if (strcmp((*it)->mac, mac) == 0) {
            list->nodes.erase(it);
            --list->num;
            return 0;
        }
    }
    return -1;
}

int64_t getFalseStatusListHeadTime(fastcon_false_list_t *list)
{
    if (list == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(list->sem);
    return list->nodes.empty() ? -1 : list->nodes.front()->timeamp;
}

int getFalseStatusListSzie(fastcon_false_list_t *list)
{
    if (list == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(list->sem);
    return list->num;
}

cJSON *sub_sceneid_judgment(int fakeid, const char *text)
{
    // Null text parses as "", which fails, so null text gives null.
    zarn_json_ptr data(cJSON_Parse(text != nullptr ? text : ""));
    if (!data) {
        zarn_log_raw("json_data is null\n");
        return nullptr;
    }
    for (const cJSON *scene = data->child; scene != nullptr; scene = scene->next) {
        const cJSON *subs = cJSON_GetObjectItem(scene, "sub_scenes");
        if (!cJSON_IsArray(subs)) {
            ZARN_LOGW("json_sub_array_scenes is null");
            continue;
        }
        // Only the first sub-scene of each scene is compared.
        const cJSON *first = cJSON_GetArrayItem(subs, 0);
        if (first == nullptr) {
            ZARN_LOGW("json_sub_scenes_data is null");
            continue;
        }
        const cJSON *id = cJSON_GetObjectItem(first, "FakeId");
        if (id == nullptr) {
            ZARN_LOGW("json_fakeid is null");
            continue;
        }
        // A FakeId of 5 or 5.0 matches fakeid 5; 5.5 or the string "5" never does. The returned
        // copy belongs to the caller.
        if (cJSON_IsNumber(id) && id->valuedouble == fakeid)
            return cJSON_Duplicate(first, true);
    }
    return nullptr;
}

int publish_false_fastcon_status(const zarn_subdev_ref &dev, const cJSON *cols, const cJSON *dat)
{
    if (cols == nullptr || dat == nullptr) {
        ZARN_LOGW("json_clos or json_dat is null");
        return -1;
    }
    if (!dev) {
        ZARN_LOGW("dev_list is null");
        return -1;
    }
    std::string mac, mid;
    // mac and mid are copied inside the access call, so the registry entry is not read after it
    // returns.
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) {
        mac = d.mac;
        mid = d.mid;
    });
    // The device id becomes part of the topic, so one that uds_topic_id_ok refuses ends here with
    // -1.
    if (!uds_topic_id_ok(mac.c_str()))
        return -1;
    zarn_json_ptr inner(cJSON_CreateObject());
    cJSON_AddItemToObject(inner.get(), "cols", cJSON_Duplicate(cols, true));
    cJSON_AddItemToObject(inner.get(), "dat", cJSON_Duplicate(dat, true));
    cJSON_AddStringToObject(inner.get(), "mac", mac.c_str());
    cJSON_AddStringToObject(inner.get(), "mid", mid.c_str());
    cJSON_AddNumberToObject(inner.get(), "r", 200);
    cJSON_AddStringToObject(inner.get(), "t", "dat");
    cJSON_AddNumberToObject(inner.get(), "fakeStatus", 1);
    const std::string text = zarn_json_print(inner.get());
    const std::string key = product_get_copy(product_get_random_key);
    // Empty printed text and a failed encryption both end with -1.
    std::optional<std::string> pack = text.empty() ? std::nullopt : zarn_aes_encrypt_str(key.c_str(), text);
    if (!pack) {
        ZARN_LOGW("fake status encrypt failed");
        return -1;
    }
    const std::string host = product_get_copy(product_get_mac_str);
    // The envelope's own member order.
    zarn_json_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "cid", host.c_str());
    cJSON_AddNumberToObject(env.get(), "i", 0);
    cJSON_AddNumberToObject(env.get(), "uid", 0);
    cJSON_AddStringToObject(env.get(), "pack", pack->c_str());
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddStringToObject(env.get(), "tcid", "0");
    // Example: host "AA" and device "BB" give "/fakeStatus/AA/BB".
    const std::string topic = "/fakeStatus/" + host + "/" + mac;
    return uds_envelope_publish(env.get(), topic.c_str(), false, "--> ");
}

int scene_touch_status_push_handle(cJSON *obj)
{
    if (obj == nullptr) {
        ZARN_LOGW("payload or plaintxt is null");
        return -1;
    }
    const cJSON *id = cJSON_GetObjectItem(obj, "subSceneID");
    if (id == nullptr)
        id = cJSON_GetObjectItem(obj, "linksceneid");
    // The script is read before the id is judged, so a missing script gives -1 even for scenes 1
    // and 2.
    std::optional<std::string> script = read_lua_file(ZARN_REDIS_LUA_FILE);
    if (!script)
        return -1;
    // A number no scene id can be counts as no id.
    int scene_id = 0;
    const bool has_id = zarn_json_int_as(id, &scene_id);
    // Scene ids 1 and 2 never get predicted statuses.
    if (has_id && (scene_id == 1 || scene_id == 2)) {
        ZARN_LOGI("default scene need ignore");
        return 0;
    }
    // The trigger time is taken before the store is queried, so every node of the scene counts its
    // 3 s from the trigger, not from the end of the scan, and all fall due together.
    const int64_t trigger = gettimeMilliseconds();
    ZARN_LOGI("timeamp is %ld", static_cast<long>(trigger));
    if (!has_id)
        return 0;
    zarn_redis_ctx c = connect_local_redis_service(ZARN_REDIS_HOST, ZARN_REDIS_PORT);
    if (!c) {
        ZARN_LOGW("redis_handle is null");
        return -1;
    }
    zarn_json_ptr scene;
    // Each step replaces scene with that step's match; returning !scene stops the scan at the
    // first match, so the sub-scene found is the one kept. A scene found in no step leaves it
    // null.
    zarn_redis_scan(c.get(), *script, "scene*", [&scene, scene_id](const char *json) {
        ZARN_LOGI("scene json result: %s", json);
        scene.reset(sub_sceneid_judgment(scene_id, json));
        return !scene;
    });
    if (!scene) {
        ZARN_LOGW("%d sceneId  not found", scene_id);
        return 0;
    }
    const cJSON *items = cJSON_GetObjectItem(scene.get(), "SceneItems");
    if (items == nullptr) {
        ZARN_LOGW("json_subitem is null");
        return -1;
    }
    ZARN_LOGI("start to push virtual fastcon status");
    // Each item needs a "CmdPlaintext" holding a string "sub"; items without one are skipped with
    // a warning, not failed.
    for (const cJSON *item = items->child; item != nullptr; item = item->next) {
        const cJSON *cmd = cJSON_GetObjectItem(item, "CmdPlaintext");
        if (cmd == nullptr) {
            ZARN_LOGW("json_cmd is null");
            continue;
        }
        const char *sub = cJSON_GetStringValue(cJSON_GetObjectItem(cmd, "sub"));
        if (sub == nullptr) {
            ZARN_LOGW("json_sub is null");
            continue;
        }
        std::string mid;
        if (!predicted_device(sub, &mid))
            continue;
        false_status_list_insert(create_statsus_node(sub, cJSON_GetObjectItem(cmd, "opt"),
                                                     cJSON_GetObjectItem(cmd, "p"), trigger, false));
    }
    return 0;
}

void false_status_push_thread(void)
{
    // The list is emptied before running is tested, so every call drops the waiting nodes, even
    // when a thread already runs.
    false_status_list_init(&false_status_list);
    {
        std::lock_guard<std::mutex> lk(false_status_list.sem);
        // A second call while a thread runs starts no other.
        if (false_status_list.running)
            return;
        false_status_list.running = true;
        false_status_list.stop = false;
    }
    // The thread is detached; false_status_push_stop waits on running instead of a join.
    std::thread(false_status_push).detach();
    ZARN_LOGI("synthesised status push started");
}

void false_status_push_stop(void)
{
    std::unique_lock<std::mutex> lk(false_status_list.sem);
    false_status_list.stop = true;
    false_status_list.changed.notify_all();
    // Returns at once when no thread runs, since running is then false; waiting releases the lock
    // so the thread can finish its current publish and take the lock to clear running.
    false_status_list.changed.wait(lk, [] { return !false_status_list.running; });
    // Cleared only after the thread has left, so no node is taken from under it.
    false_status_list.nodes.clear();
    false_status_list.num = 0;
}
