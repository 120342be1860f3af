// The room map: what each map message leaves in memory and what a host room id then gives.
#include "opple_room_map.h"
#include "zarn_json.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>

namespace {

using zarn_test::LogCapture;

// Counts occurrences of needle, overlaps included, because each search restarts one character past
// the last hit; for example, "aa" occurs twice in "aaa".
size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Parses the plaintext with cJSON and hands the tree to the map handler as its last argument, with
// the room-map topic and null for the other arguments. The handler's return value is passed
// through: 0 when the message is taken, -1 when it is refused.
int apply(const std::string &plaintext)
{
    zarn_json_ptr p(cJSON_Parse(plaintext.c_str()));
    return event_parse_room_map_message_handler("roomMap/opple", nullptr, nullptr, nullptr, nullptr, p.get());
}

class RoomMap : public ::testing::Test {
protected:
    // The room map is global state, so each test clears it before it runs and again after it ends.
    void SetUp() override { destory_room_mapping(); }
    void TearDown() override { destory_room_mapping(); }
    // Keeps the log level at info for the test's length, which the LogCapture checks below rely
    // on.
    zarn_test::LevelGuard level{ZARN_LOG_INFO};
};

TEST_F(RoomMap, NoMapMeansNoGroup)
{
    LogCapture log;
    // With no message applied there is no whole-house entry either, so room 0 finds nothing.
    EXPECT_EQ(zarn_to_opple_group_id("0"), "");
    EXPECT_EQ(zarn_to_opple_group_id("5"), "");
    EXPECT_TRUE(log.contains("No mapping found for mac:zarnRoomId=5"));
}

TEST_F(RoomMap, MessagesAndTheRoomsTheyMap)
{
    const std::string head = R"({"mac":"a1b2c3d4e5f61234","homeId":77,"rooms":)";
    // The rows are applied in order. Each message replaces the whole previous map, so a lookup can
    // only find rooms from its own row.
    struct Row {
        const char *what;
        std::string rooms;
        std::vector<std::pair<const char *, const char *>> lookups; // host id -> Opple id ("" none)
    } rows[] = {
        {"empty: the whole house only", "[]", {{"0", "4294955007"}, {"1", ""}}},
        {"rooms and the whole house",
         R"([{"roomName":"Kitchen","zarnRoomId":3,"oppleRoomId":"1003"},{"roomName":"Hall","zarnRoomId":4,"oppleRoomId":"1004"}])",
         {{"3", "1003"}, {"4", "1004"}, {"0", "4294955007"}, {"5", ""}}},
        {"the later of two rooms with one id wins",
         R"([{"roomName":"A","zarnRoomId":5,"oppleRoomId":"2001"},{"roomName":"B","zarnRoomId":5,"oppleRoomId":"2002"}])",
         {{"5", "2002"}}},
        {"a room 0 hides the whole house", R"([{"roomName":"Zero","zarnRoomId":0,"oppleRoomId":"9"}])", {{"0", "9"}}},
        {"broken rooms are skipped",
         R"([{"roomName":"A","zarnRoomId":"6","oppleRoomId":"1"},{"roomName":"B","zarnRoomId":7,"oppleRoomId":7},7,{"roomName":"C","zarnRoomId":8,"oppleRoomId":"3008"}])",
         {{"6", ""}, {"7", ""}, {"8", "3008"}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The head leaves the object open; the closing brace is added after the row's rooms.
        ASSERT_EQ(apply(head + r.rooms + "}"), 0);
        for (const auto &[host, opple] : r.lookups)
            EXPECT_EQ(zarn_to_opple_group_id(host), opple) << host;
    }
    // The list runs from the latest room to the whole house.
    const auto entries = opple_room_map_entries();
    // Only room C and the whole house remain, because rooms A and B of the last row were skipped
    // and the earlier rows were replaced.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].roomName, "C");
    EXPECT_EQ(entries[0].mac, "a1b2c3d4e5f61234");
    EXPECT_EQ(entries[0].homeId, 77);
    // The whole-house entry that every accepted message adds carries this fixed name and the Opple
    // id 4294955007.
    EXPECT_EQ(entries[1].roomName, "全屋");
    EXPECT_EQ(entries[1].oppleRoomId, "4294955007");
}

TEST_F(RoomMap, BrokenMessagesKeepThePreviousMap)
{
    // Seeds room 2 as 1002, which every refused message below must leave in place.
    ASSERT_EQ(apply(R"({"mac":"m","homeId":1,"rooms":[{"roomName":"A","zarnRoomId":2,"oppleRoomId":"1002"}]})"), 0);
    struct Row {
        const char *plaintext, *line;
    } rows[] = {
        {R"({"mac":"m","homeId":1,"rooms":{"roomName":"A"}})", "Invalid j_rooms JSON"},
        {R"({"mac":"m","rooms":[]})", "Invalid j_mac || j_homeId JSON"},
        {R"({"mac":5,"homeId":1,"rooms":[]})", "Invalid j_mac || j_homeId JSON"},
    };
    for (const Row &r : rows) {
        LogCapture log;
        EXPECT_EQ(apply(r.plaintext), -1) << r.plaintext;
        EXPECT_TRUE(log.contains(r.line)) << log.text();
        EXPECT_EQ(zarn_to_opple_group_id("2"), "1002");
    }
    LogCapture log;
    // A room list whose text fails to parse is refused as a whole, just like a broken envelope.
    EXPECT_EQ(handle_room_map("m", 1, "[{\"roomName\""), -1);
    EXPECT_TRUE(log.contains("Failed to parse room data JSON"));
    EXPECT_EQ(zarn_to_opple_group_id("2"), "1002");
}

TEST_F(RoomMap, NumbersPastTheirRangeCountAsMissing)
{
    ASSERT_EQ(apply(R"({"mac":"m","homeId":1,"rooms":[{"roomName":"A","zarnRoomId":5,"oppleRoomId":"1005"}]})"), 0);
    // A home id past int refuses the message as one without a home id: the map stays.
    for (const char *home : {"3000000000", "2147483648", "-2147483649", "-1e19", "1e300"}) {
        SCOPED_TRACE(home);
        LogCapture log;
        // A home id outside int is treated the same as a missing one: the message is refused with
        // -1 and the seeded room 5 stays.
        EXPECT_EQ(apply(std::string(R"({"mac":"m","homeId":)") + home + R"(,"rooms":[]})"), -1);
        EXPECT_TRUE(log.contains("Invalid j_mac || j_homeId JSON")) << log.text();
        EXPECT_EQ(zarn_to_opple_group_id("5"), "1005");
    }
    struct Home {
        const char *value;
        int kept;
    } homes[] = {{"2147483647", 2147483647}, {"-2147483648", INT_MIN}, {"77.9", 77}};
    for (const Home &h : homes) {
        SCOPED_TRACE(h.value);
        ASSERT_EQ(apply(std::string(R"({"mac":"m","homeId":)") + h.value + R"(,"rooms":[]})"), 0);
        // With an empty room list the whole house is the only entry, and it carries the home id.
        EXPECT_EQ(opple_room_map_entries().back().homeId, h.kept);
    }

    // A host room id is any number an int holds, negative ones included; a number past int
    // skips its room only.
    struct Row {
        const char *zarnRoomId;
        const char *lookup; // the text that finds the room; null: the room was skipped
    } rows[] = {
        {"3000000000", nullptr}, {"2147483648", nullptr}, {"-2147483649", nullptr}, {"1e300", nullptr},
        {"-1e19", nullptr},      {"2147483647", "2147483647"}, {"0", "0"},     {"6.5", "6"},
        {"-1", "-1"},            {"-2147483648", "-2147483648"}, {"-7.9", "-7"},
    };
    // Room A comes first, then each row's room with the Opple id "X" followed by its id text; for
    // example, 6.5 gives "X6.5", which the lookup "6" finds.
    std::string rooms = R"([{"roomName":"A","zarnRoomId":5,"oppleRoomId":"1005"})";
    for (const Row &r : rows)
        rooms += std::string(R"(,{"roomName":"R","zarnRoomId":)") + r.zarnRoomId + R"(,"oppleRoomId":"X)" +
                 r.zarnRoomId + "\"}";
    LogCapture log;
    ASSERT_EQ(apply(R"({"mac":"m","homeId":1,"rooms":)" + rooms + "]}"), 0);
    // Each of the five ids outside int logs this line once and skips only its own room.
    EXPECT_EQ(count_of(log.text(), "Invalid room data JSON"), 5u) << log.text();
    // Eight entries: the whole house, A, and the six rows whose ids fit in an int.
    EXPECT_EQ(opple_room_map_entries().size(), 8u) << "the whole house, A and six rooms";
    for (const Row &r : rows) {
        if (r.lookup != nullptr) {
            EXPECT_EQ(zarn_to_opple_group_id(r.lookup), std::string("X") + r.zarnRoomId) << r.lookup;
        }
    }

    // A looked-up room id past int names no room: it never wraps onto room 5 (2^32 + 5).
    for (const char *text : {"4294967301", "-4294967291", "99999999999999999999"}) {
        SCOPED_TRACE(text);
        // 4294967301 is 2^32 + 5 and -4294967291 is -2^32 + 5. Both would land on room 5 if they
        // were truncated to 32 bits, so an empty result shows they are not.
        EXPECT_EQ(zarn_to_opple_group_id(text), "");
    }
    EXPECT_EQ(zarn_to_opple_group_id("5"), "1005");
    // The lookup reads the number at the start of the text, so a trailing space is ignored.
    EXPECT_EQ(zarn_to_opple_group_id("5 "), "1005") << "the number the text begins with";
}

TEST_F(RoomMap, AGroupCommandDuringARebuildFindsItsRoom)
{
    // A home of many rooms, the kitchen last; the host sends the same map again and again while
    // group commands for the kitchen and the whole house look their rooms up.
    std::string rooms = "[";
    // Rooms 100 to 299 give 200 rooms with Opple ids 1100 to 1299. With the kitchen and the whole
    // house that makes the 202 entries checked at the end.
    for (int i = 100; i < 300; i++)
        rooms += R"({"roomName":"R)" + std::to_string(i) + R"(","zarnRoomId":)" + std::to_string(i) +
                 R"(,"oppleRoomId":")" + std::to_string(1000 + i) + R"("},)";
    rooms += R"({"roomName":"Kitchen","zarnRoomId":5,"oppleRoomId":"1005"}])";
    ASSERT_EQ(handle_room_map("m", 1, rooms.c_str()), 0);

    std::atomic<bool> rebuilding{true};
    // While this thread rebuilds the same map 30 times, the main thread looks rooms up without
    // pause. Any lookup that sees a map missing the kitchen or the whole house counts as a miss.
    std::thread host([&] {
        for (int i = 0; i < 30; i++)
            handle_room_map("m", 1, rooms.c_str());
        rebuilding = false;
    });
    int lookups = 0, missed = 0;
    while (rebuilding.load()) {
        lookups++;
        if (zarn_to_opple_group_id("5") != "1005" || zarn_to_opple_group_id("0") != OPPLE_WHOLE_HOUSE_ROOM)
            missed++;
    }
    host.join();
    EXPECT_EQ(missed, 0) << "of " << lookups << " look-ups while the map was rebuilt";
    EXPECT_GT(lookups, 0);
    EXPECT_EQ(opple_room_map_entries().size(), 202u);
}

TEST_F(RoomMap, OverlongTextsRefuseTheirRoomOnly)
{
    // A name of 50 characters is one past the 49 allowed, so only that room is refused; the
    // message still returns 0 and the 49-character room is kept.
    const std::string name50(50, 'n');
    LogCapture log;
    ASSERT_EQ(apply(R"({"mac":"m","homeId":1,"rooms":[{"roomName":")" + name50 +
                    R"(","zarnRoomId":2,"oppleRoomId":"1002"},{"roomName":")" + std::string(49, 'n') +
                    R"(","zarnRoomId":3,"oppleRoomId":"1003"}]})"),
              0);
    EXPECT_TRUE(log.contains("roomName is too long (50 > 49)")) << log.text();
    EXPECT_EQ(zarn_to_opple_group_id("2"), "");
    EXPECT_EQ(zarn_to_opple_group_id("3"), "1003");
}

} // namespace
