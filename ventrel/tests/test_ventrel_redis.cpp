// The Redis reader against a real redis-server with requirepass and the package's Lua scripts:
// both answer forms of the scan, records and fields, missing keys, a stopped server and a wrong
// password.
#include "my_redis.h"
#include "ventrel_testkit.h"
#include "zarn_testbox.h"

#include <gtest/gtest.h>

using ventrel_test::LogLines;

namespace {

// Each test gets a new store box built from the host settings and seeded with the same data. That
// data is a scored room set, room hashes with and without the asked fields, four device hashes and
// one plain string key.
class Redis : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        store_ = std::make_unique<ventrel_test::StoreBox>(ventrel_test::hostJson());
        // The scores 1, 2 and 3 keep the members in the order 1, 2, 10. The scan returns them in
        // that order even though "10" would sort before "2" as text.
        cli("ZADD all:room 1 1 2 2 3 10");
        cli("HSET room:1 room_id 1 room_name Living");
        cli("HSET room:2 room_id 2 room_name Bed fake_id 12");
        // room:9 has neither room_id nor fake_id, so a field read that asks for those fields
        // yields nothing for it.
        cli("HSET room:9 other x");
        // The mid and room_id values are chosen so that the conditional scan matches only some
        // devices. Devices aa (room 1) and dd (mid 9) each fail one condition; bb and cc pass
        // both.
        cli("HSET device:Mac_aa mac aa mid 6036 room_id 1 name A");
        cli("HSET device:Mac_bb mac bb mid 6037 room_id 2 name B");
        cli("HSET device:Mac_cc mac cc mid 6036 room_id 2 name C");
        cli("HSET device:Mac_dd mac dd mid 9 room_id 2 name D");
        cli("SET kv:plain hello");
    }
    std::string cli(const std::string &args) { return store_->cli(args); }

    std::unique_ptr<ventrel_test::StoreBox> store_;
    LogLines log_;
};

TEST_F(Redis, SetsKeysAndRecords)
{
    MyRedis r;
    ASSERT_TRUE(r.connected());
    EXPECT_TRUE(log_.contains("redis client init success......"));
    // A missing sorted set is logged and left out rather than failing the call. Two names with one
    // found therefore give a single JSON array.
    EXPECT_EQ(r.getSet({"all:none", "all:room"}), (std::vector<std::string>{R"(["1","2","10"])"}));
    EXPECT_TRUE(log_.contains("Failed to get zset:all:none"));
    EXPECT_EQ(r.getKeys({"kv:plain"}), (std::vector<std::string>{"hello"}));

    // The ids are rewritten in place to full keys. The result only holds records that had at least
    // one asked field, so its positions do not line up with the ids.
    std::vector<std::string> ids{"1", "9", "2", "5"};
    const auto rooms = r.getKeysFromHash(ids, "room", {"room_id", "fake_id"});
    EXPECT_EQ(ids, (std::vector<std::string>{"room:1", "room:9", "room:2", "room:5"})) << "ids become the full keys";
    ASSERT_EQ(rooms.size(), 2u) << "room:9 has none of the fields, room:5 is missing";
    EXPECT_EQ(rooms[0], (std::map<std::string, std::string>{{"room_id", "1"}}));
    // Compared as a map, so the field order is by name and not the order in the hash.
    EXPECT_EQ(rooms[1], (std::map<std::string, std::string>{{"fake_id", "12"}, {"room_id", "2"}}));
    EXPECT_TRUE(log_.contains("Failed to get hashkey:room:5"));

    std::vector<std::string> dev{"Mac_aa"};
    const auto hash = r.getHash(dev, "device");
    ASSERT_EQ(hash.size(), 1u);
    EXPECT_NE(hash[0].find(R"("name":"A")"), std::string::npos);
    EXPECT_EQ(dev[0], "device:Mac_aa");

    std::vector<std::string> none{"x"};
    log_.clear();
    EXPECT_TRUE(r.getKeysFromHash(none, "room", {"room_id"}).empty());
    EXPECT_TRUE(log_.contains("No keys in hash table"));
}

TEST_F(Redis, ConditionalScan)
{
    MyRedis r;
    // Alternatives of one field, all fields together.
    std::multimap<std::string, std::string> conds{{"mid", "6036"}, {"mid", "6037"}, {"room_id", "2"}, {"room_id", "12"}};
    // Entries with the same key are alternatives and different keys must all hold. Here that means
    // mid in {6036, 6037} and room_id in {2, 12}. The scan order is not fixed, hence the sort.
    auto found = r.scanDataWithConditions(conds, "device:*", {"mac", "mid"});
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{R"({"mac":"bb","mid":"6037"})", R"({"mac":"cc","mid":"6036"})"}));

    auto raw = r.scanDataWithConditions({{"mac", "dd"}}, "device:*", {});
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_NE(raw[0].find(R"("name":"D")"), std::string::npos) << "no fields asked: the whole record";
    EXPECT_TRUE(r.scanDataWithConditions({{"mid", "404"}}, "device:*", {"mac"}).empty());
    EXPECT_TRUE(r.scanDataWithConditions({{"nofield", "x"}}, "device:*", {"mac"}).empty());

    // The other answer form: one bulk string holding a JSON array of record texts.
    store_->conf.root.write("/data/taldero/ventora/test002.lua",
                      "local out = {}\n"
                      "for _, k in ipairs(redis.call('KEYS', ARGV[1])) do\n"
                      "  if redis.call('HGET', k, ARGV[2]) == ARGV[3] then\n"
                      "    out[#out + 1] = cjson.encode({mac = redis.call('HGET', k, 'mac'), n = 1})\n"
                      "  end\n"
                      "end\n"
                      "if #out == 0 then return '[]' end\n"
                      "return cjson.encode(out)\n");
    // With the script replaced, the store answers in the bulk-string form. The asked field list
    // strips the extra "n" member, while an empty list keeps it.
    EXPECT_EQ(r.scanDataWithConditions({{"mac", "aa"}}, "device:*", {"mac"}), (std::vector<std::string>{R"({"mac":"aa"})"}));
    EXPECT_EQ(r.scanDataWithConditions({{"mac", "aa"}}, "device:*", {}), (std::vector<std::string>{R"({"mac":"aa","n":1})"}));
    EXPECT_TRUE(r.scanDataWithConditions({{"mac", "zz"}}, "device:*", {"mac"}).empty());
    // A reply that is not JSON gives an empty result and a parse log line, not an exception.
    store_->conf.root.write("/data/taldero/ventora/test002.lua", "return 'not json'");
    EXPECT_TRUE(r.scanDataWithConditions({{"mac", "aa"}}, "device:*", {"mac"}).empty());
    EXPECT_TRUE(log_.contains("CJSON PARSE FALSE..."));
}

TEST_F(Redis, StoppedServerGivesEmptyResults)
{
    // The server is stopped before the client is built, so every call below runs without a
    // connection.
    store_->box.redis().stop();
    LogLines log;
    MyRedis r;
    EXPECT_FALSE(r.connected());
    EXPECT_TRUE(log.contains("Connection error: Connection refused"));
    EXPECT_TRUE(log.contains("redis client init failed......"));
    EXPECT_TRUE(r.getSet({"all:room", "all:device"}).empty());
    std::vector<std::string> ids{"1"};
    EXPECT_TRUE(r.getKeysFromHash(ids, "room", {"room_id"}).empty());
    EXPECT_TRUE(r.scanDataWithConditions({{"mid", "6036"}}, "device:*", {"mac"}).empty());
    // The calls above ask for two set names, one hash id and one scan. Together they account for
    // the four failed EVAL lines.
    EXPECT_EQ(log.count("Failed to execute EVAL command"), 4u);
}

TEST_F(Redis, WrongPassword)
{
    // Overwrites the eight characters located in the host JSON with a different value of the same
    // length. This makes the client's authentication fail while the server keeps running.
    store_->conf.hostJson(ventrel_test::hostJson().replace(ventrel_test::hostJson().find("cueveSwo"), 8, "wrong123"));
    LogLines log;
    {
        MyRedis r;
        EXPECT_FALSE(r.connected());
        EXPECT_TRUE(r.getSet({"all:room"}).empty());
    }
    EXPECT_TRUE(log.contains("[ERROR]") && log.contains("redis client init failed......"));
    // The init failed, so the close step does not log success, though the destructor still
    // disconnects.
    EXPECT_FALSE(log.contains("close redis success......"));
    EXPECT_TRUE(log.contains("disconnect redis success......"));
    // The rejected value must never be written to the log.
    EXPECT_EQ(log.text().find("wrong123"), std::string::npos);
}

} // namespace
