// Read-only view of the host's Redis device store: every read is an EVAL of one of the air
// scene package's Lua scripts (testNew.lua for sets, keys and records, test002.lua for the
// conditional scan), read from disk at each call, with every argument sent as its own string.
// One object owns one connection for one piece of work; a failed connection gives empty results.
#pragma once

#include <hiredis/hiredis.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class MyRedis {
public:
    // 127.0.0.1:6379, password = host-info "redisPsw".
    MyRedis();
    MyRedis(const std::string &ip, int port);
    ~MyRedis();
    MyRedis(const MyRedis &) = delete;
    MyRedis &operator=(const MyRedis &) = delete;

    bool connected() const { return myRedis != nullptr || viaSource_; }
    // Reads that failed since the object was made (no connection, an error answer), as opposed
    // to keys that are simply missing: a caller that would treat "not found" as "gone" checks it.
    size_t failedReads() const { return failedReads_; }

    // Per key, the script's text answer for mode "zset" (a JSON array of the members).
    std::vector<std::string> getSet(const std::vector<std::string> &keys);
    // Per key, the script's text answer for mode "key".
    std::vector<std::string> getKeys(const std::vector<std::string> &keys);
    // Per id, the record prefix + ":" + id as a JSON object text; ids become the full keys.
    std::vector<std::string> getHash(std::vector<std::string> &ids, const std::string &prefix);
    // Per record, the requested fields it has (numbers as integer text); records without any
    // of them are left out; ids become the full keys.
    // recordKeys, when given, receives the key of each record returned, in the same order.
    std::vector<std::map<std::string, std::string>> getKeysFromHash(std::vector<std::string> &ids,
                                                                     const std::string &prefix,
                                                                     const std::vector<std::string> &fields,
                                                                     std::vector<std::string> *recordKeys = nullptr);
    // Records matching pattern whose fields equal the conditions (one field may be given several
    // values), each as a JSON object text of the requested fields (all fields when none asked).
    std::vector<std::string> scanDataWithConditions(const std::multimap<std::string, std::string> &conditions,
                                                    const std::string &pattern,
                                                    const std::vector<std::string> &fields);

    // A store that answers in the server's place, for fuzz targets (the programs never set one):
    // given a command's arguments (AUTH and PING first, as with a server), the reply in the
    // server's wire form, or "" for none, as a lost connection gives. Objects made while one is
    // set use it for their whole life; an empty function restores the server.
    using ReplySource = std::function<std::string(const std::vector<std::string> &args)>;
    static void setReplySource(ReplySource source);

    // The file's text, or "" when it cannot be read.
    static std::string loadLuaScript(const std::string &path);
    static void printArgvPtrs(const std::vector<const char *> &argv);

private:
    void connectServer();
    // answered, when given, receives the key of each text returned.
    std::vector<std::string> evalEach(const std::vector<std::string> &keys, const char *mode, const char *failText,
                                      std::vector<std::string> *answered = nullptr);

    // The source's reply to one command, parsed as hiredis parses the server's; null for none.
    redisReply *fromSource(const std::vector<std::string> &args) const;
    redisReply *send(const std::vector<std::string> &args) const;

    redisContext *myRedis = nullptr;
    ReplySource source_;
    bool viaSource_ = false;
    std::string myIp;
    int myPort = 6379;
    std::string myRedisKey;
    size_t failedReads_ = 0;
};

// The records of one of the home's lists ("all:room", "all:device"): the list's first answer as
// a JSON array of ids, and the record prefix + ":" + id of each, with the fields asked for (see
// getKeysFromHash). nullopt after noneLine (INFO, no list) or "dbManager: Failed to parse JSON"
// (ERROR, not JSON). recordKeys, when given, receives each record's key ("device:<id>").
std::optional<std::vector<std::map<std::string, std::string>>> readHomeRecords(
    MyRedis &redis, const std::string &listKey, const std::string &prefix, const std::vector<std::string> &fields,
    const std::string &noneLine, std::vector<std::string> *recordKeys = nullptr);
