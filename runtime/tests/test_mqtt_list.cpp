/*
 * Tests the MQTT list module: the publish, subscribe and callback-info queues, the
 * topic-to-callback map and the two client registries. Each queue type gets a small wrapper that
 * runs the module's init on construction and drains and releases on destruction, and
 * `expect_consistent` checks after removals that the count, head and last pointers still agree
 * with a walk of the nodes. The tests cover topic and client-id truncation, refusals on empty,
 * null or uninitialised lists, who frees a payload, skipping busy topics, waking blocked
 * consumers, and order under concurrent producers.
 */
#include "zarn_mqtt_list.h"
#include "zarn_testkit.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using zarn_test::LogCapture;

namespace {

// Lists initialised for the test and emptied and released afterwards, so leak checks see
// every entry and lock go.
struct PubList : local_pub_list_t {
    // Value-initialising the base zeroes every field before init runs, so a failing init is
    // reported against a known state.
    PubList() : local_pub_list_t{} { EXPECT_EQ(mqttQueueMsgListInit(this), 0); }
    ~PubList()
    {
        // Entries are emptied before the list's own resources go, so a leak check sees both
        // released.
        mqttListDrain(this);
        mqttListRelease(this);
    }
};

struct SubList : local_sub_list_t {
    SubList() : local_sub_list_t{} { EXPECT_EQ(mqttSubQueueMsgListInit(this), 0); }
    ~SubList()
    {
        mqttListDrain(this);
        mqttListRelease(this);
    }
};

struct InfoList : id_info_list_t {
    InfoList() : id_info_list_t{} { EXPECT_EQ(subInfoInit(this), 0); }
    ~InfoList()
    {
        mqttListDrain(this);
        mqttListRelease(this);
    }
};

struct MapList : topic_cb_map_list_t {
    MapList() : topic_cb_map_list_t{} { EXPECT_EQ(TopicandCbMapInit(this), 0); }
    ~MapList()
    {
        mqttListDrain(this);
        mqttListRelease(this);
    }
};

// Payloads handed to a queue must come from malloc, because a taken entry's payload is released by
// the test with free().
char *heap(const char *text)
{
    char *p = static_cast<char *>(malloc(strlen(text) + 1));
    strcpy(p, text);
    return p;
}

// Works for any list type whose nodes have next and whose list has head, last and num. It counts
// the nodes from head and remembers the final one, so an empty list must have num 0 and last null.
template <class List> void expect_consistent(const List &l)
{
    int n = 0;
    const void *last = nullptr;
    for (auto *e = l.head; e != nullptr; e = e->next) {
        ++n;
        last = e;
    }
    EXPECT_EQ(n, l.num);
    EXPECT_EQ(last, static_cast<const void *>(l.last));
}

// The bodies are empty; only the two distinct addresses matter, to tell which map entry or info
// entry came back.
void cb_a(char *, char *) {}
void cb_b(char *, char *) {}

// A category line prints only when the MQTT bit is in the mask.
struct MqttCategoryOn {
    // Saves the current mask and restores it on destruction, so a test that turns the MQTT
    // category on leaves later tests with the mask they started with.
    MqttCategoryOn() : old_(log_level) { set_LOGLEVEL(LOGLEVEL_MQTT); }
    ~MqttCategoryOn() { set_LOGLEVEL(old_); }
    int old_;
};

} // namespace

TEST(MqttList, SeventyCharacterTopicKeepsItsFirstSixtyFour)
{
    const std::string topic(70, 't');
    PubList pub;
    // The 70-character topic is 63 't' followed by "XYZWVU1". Keeping 64 characters leaves 63 't'
    // plus "X", which the next lines check.
    ASSERT_EQ(insertMqttMsgNodeToList(&pub, (topic.substr(0, 63) + "XYZWVU1").c_str(), heap("p"), 1), 0);
    local_pub_msg_t out{};
    ASSERT_EQ(getTheMqttMsgInList(&pub, &out), 0);
    EXPECT_EQ(std::string(out.topic), topic.substr(0, 63) + "X");
    EXPECT_EQ(strlen(out.topic), 64u);
    EXPECT_EQ(out.isretain, 1);
    free(out.payload);

    SubList sub;
    // The 80-character client id is cut to 63 characters, one fewer than the topic keeps.
    ASSERT_EQ(insertMqttSubMsgNodeToList(&sub, topic.c_str(), heap("p"), std::string(80, 'c').c_str()), 0);
    local_sub_msg_t sout{};
    ASSERT_EQ(getTheMqttSubMsgInList(&sub, &sout), 0);
    EXPECT_EQ(std::string(sout.topic), topic.substr(0, 64));
    EXPECT_EQ(std::string(sout.clientid), std::string(63, 'c'));
    free(sout.payload);

    MapList map;
    ASSERT_EQ(insertMapNodeToList(&map, topic.c_str(), cb_a), 0);
    EXPECT_EQ(std::string(map.head->topic), topic.substr(0, 64));
    // A null output pointer is accepted on a hit, so the call then reports only whether the
    // 64-character key is present.
    EXPECT_EQ(searchMapping(&map, topic.substr(0, 64).c_str(), nullptr), 0);
}

TEST(MqttList, EmptyRemovalFailsAndLeavesTheListUsable)
{
    MqttCategoryOn on;
    LogCapture cap;
    PubList pub;
    local_pub_msg_t out{};
    // Removing from an empty list returns -1 and logs under the MQTT category, which is why the
    // mask was set first.
    EXPECT_EQ(getTheMqttMsgInList(&pub, &out), -1);
    EXPECT_TRUE(cap.contains("list is empty"));
    expect_consistent(pub);
    ASSERT_EQ(insertMqttMsgNodeToList(&pub, "a/b", heap("one"), 0), 0);
    ASSERT_EQ(getTheMqttMsgInList(&pub, &out), 0);
    EXPECT_STREQ(out.payload, "one");
    free(out.payload);
    expect_consistent(pub);
    // Taking the only entry must clear both ends, or the next insert would link after a node that
    // is already gone.
    EXPECT_EQ(pub.head, nullptr);
    EXPECT_EQ(pub.last, nullptr);

    // The same for the other queues.
    SubList sub;
    local_sub_msg_t sout{};
    EXPECT_EQ(getTheMqttSubMsgInList(&sub, &sout), -1);
    InfoList info;
    id_info_t iout{};
    EXPECT_EQ(getSubInfoFromList(&info, &iout), -1);
}

TEST(MqttList, SearchMappingOnAnEmptyMapIsLikeAMiss)
{
    MqttCategoryOn on;
    LogCapture cap;
    MapList map;
    topic_map_t out{};
    EXPECT_EQ(searchMapping(&map, "scene/set/#", &out), -1);
    EXPECT_TRUE(cap.contains("list is empty"));
    ASSERT_EQ(insertMapNodeToList(&map, "scene/set/#", cb_a), 0);
    ASSERT_EQ(insertMapNodeToList(&map, "other", cb_b), 0);
    // "scene/set/x" does not hit the "scene/set/#" entry, because the `#` is compared as an
    // ordinary character.
    EXPECT_EQ(searchMapping(&map, "scene/set/x", &out), -1) << "look-ups compare exactly";
    out.cb = nullptr;
    EXPECT_EQ(searchMapping(&map, "other", &out), 0);
    EXPECT_EQ(out.cb, &cb_b);
    EXPECT_EQ(searchMapping(&map, "scene/set/#", nullptr), 0);
}

TEST(MqttList, HeadInsertIntoAnEmptyListIsHeadAndLast)
{
    SubList sub;
    // A head insert into an empty list has to set last as well. Otherwise a later tail insert
    // would have no node to append to.
    ASSERT_EQ(insertMqttSubMsgNodeToListHead(&sub, "t1", heap("1"), "c"), 0);
    EXPECT_EQ(sub.head, sub.last);
    EXPECT_EQ(sub.num, 1);
    ASSERT_EQ(insertMqttSubMsgNodeToList(&sub, "t2", heap("2"), "c"), 0);
    // Head inserts go in front and tail inserts behind, so the taking order is t0, t1, t2.
    ASSERT_EQ(insertMqttSubMsgNodeToListHead(&sub, "t0", heap("0"), "c"), 0);
    expect_consistent(sub);
    std::vector<std::string> order;
    local_sub_msg_t out{};
    while (getTheMqttSubMsgInList(&sub, &out) == 0) {
        order.emplace_back(out.topic);
        free(out.payload);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"t0", "t1", "t2"}));

    PubList pub;
    ASSERT_EQ(insertMqttMsgNodeToListHead(&pub, "h", heap("h"), 0), 0);
    EXPECT_EQ(pub.head, pub.last);
    expect_consistent(pub);
}

TEST(MqttList, OwnershipOfPayloads)
{
    // The publish queue takes the pointer itself and hands the same pointer back.
    PubList pub;
    char *p = heap("payload");
    ASSERT_EQ(insertMqttMsgNodeToList(&pub, "t", p, 0), 0);
    local_pub_msg_t out{};
    ASSERT_EQ(getTheMqttMsgInList(&pub, &out), 0);
    EXPECT_EQ(out.payload, p);
    free(out.payload); // the caller's now; the list never frees it again
    EXPECT_EQ(pub.num, 0);

    // A refused insertion leaves the payload with the caller.
    char *kept = heap("kept");
    // Both calls fail, one for a null topic and one for a null list. The list does not take or
    // free `kept`, so the caller still owns it.
    EXPECT_EQ(insertMqttMsgNodeToList(&pub, nullptr, kept, 0), -1);
    EXPECT_EQ(insertMqttMsgNodeToList(nullptr, "t", kept, 0), -1);
    EXPECT_STREQ(kept, "kept");
    free(kept);

    // The callback queue copies on insertion and hands the copy over.
    InfoList info;
    char text[] = "abc";
    // The stored payload is a copy: changing `text` afterwards leaves "abc", and the returned
    // pointer differs from `text`.
    ASSERT_EQ(insertSubInfo(&info, cb_a, "t", text), 0);
    text[0] = 'X';
    id_info_t iout{};
    ASSERT_EQ(getSubInfoFromList(&info, &iout), 0);
    EXPECT_STREQ(iout.payload, "abc");
    EXPECT_NE(iout.payload, text);
    EXPECT_EQ(iout.cb, &cb_a);
    EXPECT_STREQ(iout.topic, "t");
    free(iout.payload);
    // A null callback or a null payload is refused, and nothing is added, so the count stays 0.
    EXPECT_EQ(insertSubInfo(&info, nullptr, "t", "x"), -1);
    EXPECT_EQ(insertSubInfo(&info, cb_a, "t", nullptr), -1);
    EXPECT_EQ(getInfoListNumber(&info), 0);
}

TEST(MqttList, MissingAndUninitialisedListsAreRefused)
{
    MqttCategoryOn on;
    LogCapture cap;
    // A zeroed list that init never ran is refused with -1, like a null one.
    local_pub_list_t never{}; // init never ran
    EXPECT_EQ(insertMqttMsgNodeToList(&never, "t", nullptr, 0), -1);
    EXPECT_EQ(getTheMqttMsgNodeNumInList(&never), -1);
    EXPECT_EQ(getTheMqttMsgNodeNumInList(nullptr), -1);
    EXPECT_EQ(getTheMqttSubMsgNodeNumInList(nullptr), -1);
    EXPECT_EQ(getInfoListNumber(nullptr), -1);
    EXPECT_EQ(clientListInit(nullptr), -1);
    EXPECT_EQ(serachListClient(nullptr, "x"), nullptr);
    EXPECT_TRUE(cap.contains("list is NULL"));
    cap.clear();
    // The registry of subscriber connections prints plain lines, whatever the mask.
    set_LOGLEVEL(0);
    EXPECT_EQ(localMqttEventInit(nullptr), -1);
    EXPECT_EQ(search_local_mqtt_connect(nullptr, "x"), nullptr);
    EXPECT_TRUE(cap.contains("list is NULL"));
}

TEST(MqttList, ClientRegistriesFindByExactId)
{
    client_list_t clients{};
    ASSERT_EQ(clientListInit(&clients), 0);
    mqtt_client_t a{}, b{};
    strcpy(a.clientid, "demo_1");
    strcpy(b.clientid, "demo_12");
    ASSERT_EQ(insertClientNodeToList(&clients, &a), 0);
    ASSERT_EQ(insertClientNodeToList(&clients, &b), 0);
    // Look-ups match the whole id: "demo_12" finds b, not a. The registry keeps and returns the
    // caller's pointer.
    EXPECT_EQ(serachListClient(&clients, "demo_12"), &b);
    EXPECT_EQ(get_client_node(&clients, "demo_1"), &a);
    // A prefix is not enough for a match.
    EXPECT_EQ(serachListClient(&clients, "demo"), nullptr);
    expect_consistent(clients);
    mqttListRelease(&clients);

    local_mqtt_event_handle_list_t handles{};
    ASSERT_EQ(localMqttEventInit(&handles), 0);
    local_event_handle_t h{};
    strcpy(h.clientid, "master_control");
    ASSERT_EQ(insertLocalClientNodeToList(&handles, &h), 0);
    EXPECT_EQ(search_local_mqtt_connect(&handles, "master_control"), &h);
    EXPECT_EQ(search_local_mqtt_connect(&handles, "cloud_mqtt"), nullptr);
    int seen = 0;
    // The callback runs once per entry and receives the context pointer, which here counts the
    // visits.
    mqttListForEach(&handles, [](local_event_handle_t *, void *ctx) { ++*static_cast<int *>(ctx); }, &seen);
    EXPECT_EQ(seen, 1);
    mqttListRelease(&handles);
}

TEST(MqttList, ExceptSkipsBusyTopicsAndKeepsTheRestInOrder)
{
    PubList pub;
    for (const char *t : {"a", "b", "a", "c"})
        ASSERT_EQ(insertMqttMsgNodeToList(&pub, t, heap(t), 0), 0);
    auto busy_a = [](const char *topic, void *) { return strcmp(topic, "a") == 0; };
    local_pub_msg_t out{};
    // With "a" marked busy, the queue a, b, a, c yields the first entry not marked busy, "b", and
    // then "c". After that only the two "a" entries remain, so the call returns -1 and leaves them
    // in the queue.
    ASSERT_EQ(getTheMqttMsgInListExcept(&pub, &out, busy_a, nullptr), 0);
    EXPECT_STREQ(out.topic, "b");
    free(out.payload);
    ASSERT_EQ(getTheMqttMsgInListExcept(&pub, &out, busy_a, nullptr), 0);
    EXPECT_STREQ(out.topic, "c");
    free(out.payload);
    expect_consistent(pub);
    EXPECT_EQ(getTheMqttMsgInListExcept(&pub, &out, busy_a, nullptr), -1);
    EXPECT_EQ(pub.num, 2);
    // Without a predicate no topic counts as busy, so the head entry "a" is taken.
    ASSERT_EQ(getTheMqttMsgInListExcept(&pub, &out, nullptr, nullptr), 0);
    EXPECT_STREQ(out.topic, "a");
    free(out.payload);
    expect_consistent(pub);
}

TEST(MqttList, WaitingConsumersWakeOnInsertAndOnWake)
{
    PubList pub;
    std::atomic<int> got{0};
    std::thread consumer([&] {
        local_pub_msg_t out{};
        // A timeout of -1 waits until an entry arrives or the list is woken.
        if (waitTheMqttMsgInList(&pub, &out, -1) == 0) {
            got = 1;
            free(out.payload);
        }
        // A woken (shut) list returns at once, now and later.
        if (waitTheMqttMsgInList(&pub, &out, -1) == -1 && waitTheMqttMsgInList(&pub, &out, -1) == -1)
            got = 2;
    });
    ASSERT_EQ(insertMqttMsgNodeToList(&pub, "t", heap("x"), 0), 0);
    // The main thread polls for up to 5 s for the first entry to be taken, so the wake below
    // cannot come before it.
    for (int i = 0; i < 500 && got.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After the wake the list counts as shut, and each later wait returns -1 at once.
    mqttListWake(pub.sem);
    consumer.join();
    EXPECT_EQ(got.load(), 2);

    // Init opens it again; a time-out gives -1.
    ASSERT_EQ(mqttQueueMsgListInit(&pub), 0);
    local_pub_msg_t out{};
    EXPECT_EQ(waitTheMqttMsgInList(&pub, &out, 20), -1);

    InfoList info;
    ASSERT_EQ(insertSubInfo(&info, cb_a, "t", "p"), 0);
    id_info_t iout{};
    ASSERT_EQ(waitSubInfoFromList(&info, &iout, 1000), 0);
    free(iout.payload);
    SubList sub;
    ASSERT_EQ(insertMqttSubMsgNodeToList(&sub, "t", heap("p"), "c"), 0);
    local_sub_msg_t sout{};
    ASSERT_EQ(waitTheMqttSubMsgInList(&sub, &sout, 1000), 0);
    free(sout.payload);
}

TEST(MqttList, ManyProducersOneConsumerLoseNothing)
{
    PubList pub;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&pub, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string topic = "p" + std::to_string(t);
                // Each producer uses topic "p<t>" and numbers its payloads 0 to 499 in order.
                ASSERT_EQ(insertMqttMsgNodeToList(&pub, topic.c_str(), heap(std::to_string(i).c_str()), 0), 0);
            }
        });
    std::vector<int> next(kThreads, 0);
    int taken = 0;
    while (taken < kThreads * kEach) {
        local_pub_msg_t out{};
        ASSERT_EQ(waitTheMqttMsgInList(&pub, &out, 5000), 0);
        // The producer index is read from the topic's second character. Each producer's numbers
        // must arrive in sequence, though entries from different producers may interleave.
        int t = out.topic[1] - '0';
        EXPECT_EQ(atoi(out.payload), next[t]) << "each producer's entries stay in order";
        next[t]++;
        free(out.payload);
        ++taken;
    }
    for (auto &p : producers)
        p.join();
    // All 2000 entries have been taken, so the list must be empty and still consistent.
    expect_consistent(pub);
    EXPECT_EQ(pub.num, 0);
}
