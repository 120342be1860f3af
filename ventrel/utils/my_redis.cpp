/*
 * Reads records from a Redis server, or from an installed reply source that stands in for one, for
 * the rest of the code. Each object connects once in connectServer: it authenticates with the
 * "redisPsw" host value and sends PING, and keeps the connection only if both answers are right.
 * Every later read goes through send, which is an EVAL of a Lua script read from disk at each
 * call. Null replies and error replies add to failedReads_. readHomeRecords chains getSet, JSON
 * parsing and getKeysFromHash into one lookup.
 */
#include "my_redis.h"

#include "host_info.h"
#include "my_logger.h"
#include "ventora_utils.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_path.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/time.h>

namespace {

constexpr const char kScriptNew[] = "/data/taldero/ventora/testNew.lua";
constexpr const char kScriptScan[] = "/data/taldero/ventora/test002.lua";

// Frees replies with freeReplyObject, so every early return in the readers releases its reply.
struct ReplyDeleter {
    void operator()(redisReply *r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Guards g_source. Each object copies the source once, in connectServer, so setReplySource affects
// only objects built after it.
std::mutex g_sourceLock;
MyRedis::ReplySource g_source;

// Uses the argv form with explicit lengths, so the script text and values containing NUL bytes are
// sent whole. A null context, left by a failed connect, gives a null reply just as a failed
// command does.
redisReply *command(redisContext *c, const std::vector<std::string> &args)
{
    if (c == nullptr)
        return nullptr;
    std::vector<const char *> argv;
    std::vector<size_t> lens;
    for (const std::string &a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    return static_cast<redisReply *>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
}

// Builds the text from len rather than from a terminator. It is called only for reply types that
// carry str.
std::string replyText(const redisReply *r) { return std::string(r->str, r->len); }

} // namespace

void MyRedis::setReplySource(ReplySource source)
{
    std::lock_guard<std::mutex> lk(g_sourceLock);
    g_source = std::move(source);
}

// The source answers in the wire protocol, and only its first complete reply is parsed. Text that
// is malformed or incomplete gives null, which callers treat like a failed command.
redisReply *MyRedis::fromSource(const std::vector<std::string> &args) const
{
    const std::string wire = source_(args);
    redisReader *reader = redisReaderCreate();
    if (reader == nullptr)
        return nullptr;
    void *reply = nullptr;
    if (redisReaderFeed(reader, wire.data(), wire.size()) != REDIS_OK || redisReaderGetReply(reader, &reply) != REDIS_OK)
        reply = nullptr;
    redisReaderFree(reader);
    return static_cast<redisReply *>(reply);
}

// viaSource_ is true only for a source that passed AUTH and PING. Otherwise myRedis is used, and
// it is null after a failed connect.
redisReply *MyRedis::send(const std::vector<std::string> &args) const
{
    return viaSource_ ? fromSource(args) : command(myRedis, args);
}

MyRedis::MyRedis() : myIp("127.0.0.1"), myPort(6379)
{
    connectServer();
    if (connected())
        VLOGI("redis client init success......");
    else
        VLOGE("redis client init failed......");
}

MyRedis::MyRedis(const std::string &ip, int port) : myIp(ip), myPort(port)
{
    connectServer();
    if (connected())
        VLOGI("connect redis success......");
    else
        VLOGE("redis client init failed......");
}

MyRedis::~MyRedis()
{
    if (myRedis != nullptr) {
        redisFree(myRedis);
        myRedis = nullptr;
        VLOGI("close redis success......");
    }
    VLOGI("disconnect redis success......");
}

void MyRedis::connectServer()
{
    myRedisKey = getHostInfo("redisPsw");
    {
        std::lock_guard<std::mutex> lk(g_sourceLock);
        source_ = g_source;
    }
    if (source_) {
        // The store in the server's place is asked what a server would be.
        const auto accepted = [this](const std::vector<std::string> &args, const char *answer) {
            ReplyPtr r(fromSource(args));
            return r && (r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_STRING) && replyText(r.get()) == answer;
        };
        // The && skips PING when AUTH fails. Either failure leaves viaSource_ false and myRedis
        // null, so every later send returns null.
        viaSource_ = accepted({"AUTH", myRedisKey}, "OK") && accepted({"PING"}, "PONG");
        return;
    }
    // A local server answers at once; the limits only keep a hung one from stalling a worker.
    const timeval tv{5, 0};
    redisContext *c = redisConnectWithTimeout(myIp.c_str(), myPort, tv);
    if (c == nullptr) {
        VLOGE("Connection error: can`t allocate redis context");
        return;
    }
    if (c->err) {
        VLOGE(std::string("Connection error: ") + c->errstr);
        redisFree(c);
        return;
    }
    // The connect time-out covers only the connect. This applies the same 5 s limit to each later
    // read and write.
    redisSetTimeout(c, tv);
    bool ok = false;
    // An error reply, such as one for a wrong password, is neither status nor string, so ok stays
    // false and the context is freed.
    if (ReplyPtr auth{command(c, {"AUTH", myRedisKey})}) {
        ok = (auth->type == REDIS_REPLY_STATUS || auth->type == REDIS_REPLY_STRING) && replyText(auth.get()) == "OK";
    } else {
        VLOGE("redis auth command failed");
    }
    if (ok) {
        ReplyPtr pong(command(c, {"PING"}));
        ok = pong && (pong->type == REDIS_REPLY_STATUS || pong->type == REDIS_REPLY_STRING) &&
             replyText(pong.get()) == "PONG";
    }
    if (!ok) {
        redisFree(c);
        return;
    }
    // myRedis is non-null only for a context that passed both AUTH and PING.
    myRedis = c;
}

// A missing or unreadable file gives an empty text.
std::string MyRedis::loadLuaScript(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void MyRedis::printArgvPtrs(const std::vector<const char *> &argv)
{
    for (const char *a : argv)
        zarn_log_raw("%s\n", a ? a : "nullptr");
}

// Loads the script once per call and sends one EVAL per key, with numkeys "0", so mode and key go
// as ARGV. Only string replies are kept; other replies, nil included, are logged as failText plus
// the key. When answered is given, it gets the key of each kept text, so answered[i] belongs to
// out[i].
std::vector<std::string> MyRedis::evalEach(const std::vector<std::string> &keys, const char *mode, const char *failText,
                                           std::vector<std::string> *answered)
{
    std::vector<std::string> out;
    const std::string script = loadLuaScript(zarn_path(kScriptNew));
    for (const std::string &key : keys) {
        ReplyPtr r(send({"EVAL", script, "0", mode, key}));
        if (!r) {
            ++failedReads_;
            VLOGE("Failed to execute EVAL command");
            continue;
        }
        if (r->type == REDIS_REPLY_ERROR)
            ++failedReads_;
        if (r->type == REDIS_REPLY_STRING) {
            out.push_back(replyText(r.get()));
            if (answered)
                answered->push_back(key);
        } else
            VLOGE(failText + key);
    }
    return out;
}

std::vector<std::string> MyRedis::getSet(const std::vector<std::string> &keys)
{
    return evalEach(keys, "zset", "Failed to get zset:");
}

std::vector<std::string> MyRedis::getKeys(const std::vector<std::string> &keys)
{
    return evalEach(keys, "key", "Failed to get key:");
}

// Rewrites the caller's ids in place: with prefix "home", id "7" becomes "home:7".
std::vector<std::string> MyRedis::getHash(std::vector<std::string> &ids, const std::string &prefix)
{
    for (std::string &id : ids)
        id = prefix + ":" + id;
    return evalEach(ids, "hash", "Failed to get Hash:");
}

std::vector<std::map<std::string, std::string>> MyRedis::getKeysFromHash(std::vector<std::string> &ids,
                                                                         const std::string &prefix,
                                                                         const std::vector<std::string> &fields,
                                                                         std::vector<std::string> *recordKeys)
{
    std::vector<std::map<std::string, std::string>> out;
    for (std::string &id : ids)
        id = prefix + ":" + id;
    std::vector<std::string> answered;
    const std::vector<std::string> texts = evalEach(ids, "hash", "Failed to get hashkey:", &answered);
    if (texts.empty()) {
        VLOGE("No keys in hash table");
        return out;
    }
    // A record that holds none of the fields is dropped together with its key, so recordKeys stays
    // parallel to out. Example: ids {"7","9"} with prefix "home"; if only home:9 has a wanted
    // field, out holds one map and recordKeys holds {"home:9"}.
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::map<std::string, std::string> record = cJsonStringToMap(texts[i]);
        std::map<std::string, std::string> kept;
        for (const std::string &f : fields) {
            auto it = record.find(f);
            if (it != record.end())
                kept[f] = it->second;
        }
        if (!kept.empty()) {
            out.push_back(std::move(kept));
            if (recordKeys)
                recordKeys->push_back(answered[i]);
        }
    }
    return out;
}

std::vector<std::string> MyRedis::scanDataWithConditions(const std::multimap<std::string, std::string> &conditions,
                                                         const std::string &pattern,
                                                         const std::vector<std::string> &fields)
{
    std::vector<std::string> results;
    // After the pattern, each condition goes as a name and value pair in multimap order, which is
    // sorted by name and keeps duplicate names.
    std::vector<std::string> args{"EVAL", loadLuaScript(zarn_path(kScriptScan)), "0", pattern};
    for (const auto &kv : conditions) {
        args.push_back(kv.first);
        args.push_back(kv.second);
    }
    ReplyPtr r(send(args));
    if (!r) {
        ++failedReads_;
        VLOGE("Failed to execute EVAL command");
        return results;
    }
    if (r->type == REDIS_REPLY_ERROR)
        ++failedReads_;
    // Two reply forms are read. One is an array, whose string and status elements are kept. The
    // other is a string holding a JSON array, whose string and number items are kept.
    if (r->type == REDIS_REPLY_ARRAY) {
        for (size_t i = 0; i < r->elements; ++i) {
            const redisReply *e = r->element[i];
            if (e != nullptr && (e->type == REDIS_REPLY_STRING || e->type == REDIS_REPLY_STATUS))
                results.push_back(replyText(e));
        }
    } else if (r->type == REDIS_REPLY_STRING) {
        zarn_json_ptr array(cJSON_Parse(replyText(r.get()).c_str()));
        // A parse failure is only logged; the array check below then fails on null and the results
        // come back empty.
        if (!array)
            VLOGI("CJSON PARSE FALSE...");
        if (!cJSON_IsArray(array.get()) || cJSON_GetArraySize(array.get()) == 0)
            return results;
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, array.get())
        {
            if (cJSON_IsString(item) && item->valuestring)
                results.emplace_back(item->valuestring);
            else if (cJSON_IsNumber(item))
                results.push_back(numberText(item));
        }
    }
    // With no fields, the texts are returned as they are. Otherwise each text is printed again as
    // a JSON object that holds only the named fields present, each value as a string. If an object
    // cannot be created, the unfiltered results are returned.
    if (fields.empty() || results.empty())
        return results;
    std::vector<std::string> picked;
    for (const std::string &text : results) {
        const std::map<std::string, std::string> record = cJsonStringToMap(text);
        zarn_json_ptr obj(cJSON_CreateObject());
        if (!obj) {
            VLOGE("keysMap is null");
            return results;
        }
        for (const std::string &f : fields) {
            auto it = record.find(f);
            if (it != record.end())
                cJSON_AddStringToObject(obj.get(), f.c_str(), it->second.c_str());
        }
        picked.push_back(zarn_json_print(obj.get()));
    }
    return picked;
}

// Returns nullopt when the list key gives no text or its text is not JSON. Otherwise it returns
// the records, which may be empty.
std::optional<std::vector<std::map<std::string, std::string>>> readHomeRecords(
    MyRedis &redis, const std::string &listKey, const std::string &prefix, const std::vector<std::string> &fields,
    const std::string &noneLine, std::vector<std::string> *recordKeys)
{
    const std::vector<std::string> list = redis.getSet({listKey});
    if (list.empty()) {
        VLOGI(noneLine);
        return std::nullopt;
    }
    zarn_json_ptr ids(cJSON_Parse(list.front().c_str()));
    if (!ids) {
        VLOGE("dbManager: Failed to parse JSON");
        return std::nullopt;
    }
    // The parsed ids are then prefixed in place by getKeysFromHash.
    std::vector<std::string> keys = cJsonArrayToVector(ids.get());
    return redis.getKeysFromHash(keys, prefix, fields, recordKeys);
}
