/*
 * Exercises the queue message list through its C interface: head and tail inserts of text or
 * counted bytes, head and tail takes, peeks by index, substring match and delete, counting,
 * clearing and waiting. Each test builds a List wrapper that initialises on construction and
 * clears on destruction. contents() reads the entries back as strings, and expect_consistent()
 * checks that head, last and num agree with a walk of the chain. Refusal rows compare each failing
 * call's return value and exact log text. Two tests add threads: one producer wakes a blocked
 * waiter, and four producers feed one consumer that checks each producer's order.
 */
#include "zarn_msg_list.h"
#include "zarn_testkit.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using zarn_test::LogCapture;

namespace {

// A list initialised for the test and cleared afterwards (so leak checks see every entry go).
struct List : queue_msg_list {
    // queue_msg_list{} zeroes every member before init runs, so sem is still null if init never
    // set it.
    List() : queue_msg_list{} { EXPECT_EQ(queueMsgListInit(this), 0); }
    ~List()
    {
        // Only a list whose sem is set is cleared, so a wrapper whose init failed is left alone.
        if (sem != nullptr)
            clearQueueMsgList(this);
    }
};

// Collects each entry's bytes from head to tail, for comparison with an expected vector.
std::vector<std::string> contents(queue_msg_list *l)
{
    std::vector<std::string> out;
    for (queue_msg_t *e = l->head; e != nullptr; e = e->next)
        out.emplace_back(e->data, static_cast<size_t>(e->length - 1));
    return out;
}

// Walks from head, counting entries and remembering the final one, then checks both against num
// and last. An empty walk must also see head and last null.
void expect_consistent(const queue_msg_list &l)
{
    int n = 0;
    const queue_msg_t *last = nullptr;
    for (const queue_msg_t *e = l.head; e != nullptr; e = e->next) {
        ++n;
        last = e;
    }
    EXPECT_EQ(n, l.num);
    EXPECT_EQ(last, l.last);
    if (n == 0) {
        EXPECT_EQ(l.head, nullptr);
        EXPECT_EQ(l.last, nullptr);
    }
}

} // namespace

// The text "abc" and the first 3 bytes of "abcdef" each become a 4-byte entry, because both insert
// forms add a terminator.
TEST(MsgList, TextAndCountedBytesBothStoreATerminator)
{
    List list;
    ASSERT_EQ(insertQueMsgNodeToList(&list, "abc"), 0);
    ASSERT_EQ(insertQueMsgLengToList(&list, "abcdef", 3), 0);
    for (queue_msg_t *e = list.head; e != nullptr; e = e->next) {
        EXPECT_EQ(e->length, 4);
        EXPECT_EQ(std::memcmp(e->data, "abc", 4), 0);
    }
    EXPECT_EQ(getTheQueMsgNodeHeadDataLeng(&list), 4);

    // A capacity of 2 copies two bytes and still frees the entry.
    char out[8];
    std::memset(out, 'x', sizeof out);
    // Capacity 2 puts "ab" into out and leaves the third byte as 'x', so no terminator is added
    // when the capacity is short. The head entry is still removed, leaving one.
    ASSERT_EQ(getTheQueMsgLengInList(&list, out, 2), 0);
    EXPECT_EQ(std::string(out, 3), "abx");
    EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 1);

    // The whole-entry form copies the terminator too.
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(getTheQueMsgInList(&list, out), 0);
    // The whole-entry take copies all 4 stored bytes, so byte 3 is '\0' and byte 4 keeps its 'x'.
    EXPECT_EQ(std::string(out, 5), std::string("abc\0x", 5));
    expect_consistent(list);
}

TEST(MsgList, OrderOfHeadAndTailOperations)
{
    List list;
    insertQueMsgNodeToList(&list, "a");
    insertQueMsgNodeToList(&list, "b");
    insertQueMsgNodeToListHead(&list, "z");
    // A count of 1 stores only the first byte of "yy", and the head insert puts it in front of
    // "z".
    insertQueMsgLengToListHead(&list, "yy", 1);
    insertQueMsgLengToList(&list, "c", 1);
    // Head inserts come out in reverse call order ("y" before "z"), followed by the tail appends
    // a, b, c.
    EXPECT_EQ(contents(&list), (std::vector<std::string>{"y", "z", "a", "b", "c"}));
    expect_consistent(list);

    char out[8];
    ASSERT_EQ(getTheQueMsgInListTail(&list, out), 0);
    EXPECT_STREQ(out, "c");
    // After "c" was taken from the tail, a tail take with capacity 8 removes "b".
    ASSERT_EQ(getTheQueMsgLengInListTail(&list, out, 8), 0);
    EXPECT_STREQ(out, "b");
    expect_consistent(list);
    // Appending after tail removals links behind the new last entry.
    insertQueMsgNodeToList(&list, "d");
    // After two tail removals last must point at "a", so "d" follows it directly.
    EXPECT_EQ(contents(&list), (std::vector<std::string>{"y", "z", "a", "d"}));
    std::string s;
    // The std::string overloads take from the head and from the tail just as the char-buffer forms
    // do.
    ASSERT_EQ(getTheQueMsgInList(&list, s), 0);
    EXPECT_EQ(s, "y");
    ASSERT_EQ(getTheQueMsgInListTail(&list, s), 0);
    EXPECT_EQ(s, "d");
    expect_consistent(list);
}

TEST(MsgList, TailOfOneEntryEmptiesTheListAndAppendStillWorks)
{
    List list;
    insertQueMsgNodeToList(&list, "only");
    char out[8];
    ASSERT_EQ(getTheQueMsgInListTail(&list, out), 0);
    EXPECT_STREQ(out, "only");
    // Removing the only entry through the tail must reset head, last and num together, so the next
    // append starts a new chain.
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.num, 0);
    ASSERT_EQ(insertQueMsgNodeToList(&list, "next"), 0);
    EXPECT_EQ(contents(&list), std::vector<std::string>{"next"});
    expect_consistent(list);
}

TEST(MsgList, PeekByIndexCopiesWithoutRemoving)
{
    List list;
    insertQueMsgNodeToList(&list, "first");
    insertQueMsgNodeToList(&list, "second");
    char out[16] = {0};
    // Copies 3 bytes of the entry at index 1 ("second"), giving "sec". out was zeroed first, so
    // the string ends after those three bytes.
    ASSERT_EQ(readTheQueMsgLengInList(&list, out, 3, 1), 0);
    EXPECT_EQ(std::string(out), "sec");
    std::string s;
    ASSERT_EQ(readTheQueMsgInList(&list, 0, s), 0);
    EXPECT_EQ(s, "first");

    LogCapture cap;
    // With num 2, valid indexes are 0 and 1, so both 2 and -1 are refused. Each refusal logs the
    // index and num and removes nothing.
    EXPECT_EQ(readTheQueMsgLengInList(&list, out, 16, 2), -1);
    EXPECT_EQ(readTheQueMsgLengInList(&list, out, 16, -1), -1);
    EXPECT_EQ(cap.text(), "the index [2] is out of the range [2]!\nthe index [-1] is out of the range [2]!\n");
    EXPECT_EQ(list.num, 2);
}

TEST(MsgList, MatchTakesTheFirstAndDeleteDropsEveryMatch)
{
    List list;
    for (const char *t : {"topic/a 1", "topic/b 1", "topic/a 2", "topic/c", "topic/a 3"})
        insertQueMsgNodeToList(&list, t);
    char out[32];
    // The match removes and returns the first entry that contains the needle, so "topic/a 1" comes
    // out before "topic/a 2".
    ASSERT_EQ(getMatchMsgInList(&list, "topic/a", out), 0);
    EXPECT_STREQ(out, "topic/a 1");
    std::string s;
    // "/c" occurs inside "topic/c" rather than at its start, so matching is by substring, not by
    // prefix.
    ASSERT_EQ(getMatchMsgInList(&list, "/c", s), 0);
    EXPECT_EQ(s, "topic/c");
    {
        LogCapture cap;
        EXPECT_EQ(getMatchMsgInList(&list, "none", out), -1);
        EXPECT_EQ(cap.text(), ""); // no match is silent
    }
    // The tail is among the dropped entries: last must move back.
    ASSERT_EQ(deleteMatchMsgInList(&list, "topic/a"), 0);
    EXPECT_EQ(contents(&list), std::vector<std::string>{"topic/b 1"});
    expect_consistent(list);
    insertQueMsgNodeToList(&list, "after");
    EXPECT_EQ(contents(&list), (std::vector<std::string>{"topic/b 1", "after"}));
    // "o" occurs in both remaining entries, so the list ends empty, and expect_consistent then
    // requires head and last to be null.
    ASSERT_EQ(deleteMatchMsgInList(&list, "o"), 0);
    expect_consistent(list);
}

TEST(MsgList, RefusalsAndTheirLines)
{
    List list;
    List empty;
    insertQueMsgNodeToList(&list, "kept");
    char out[16];
    std::string s;
    // Each row runs one call through a function pointer that receives the one-entry list, an empty
    // list, a char buffer and a string. The row gives the exact return value and log text
    // expected.
    struct Case {
        const char *name;
        int (*op)(queue_msg_list *list, queue_msg_list *empty, char *out, std::string &s);
        int result;
        const char *line;
    } cases[] = {
        {"init null", [](queue_msg_list *, queue_msg_list *, char *, std::string &) { return queueMsgListInit(nullptr); }, -1, "list is NULL\n"},
        {"insert null list", [](queue_msg_list *, queue_msg_list *, char *, std::string &) { return insertQueMsgNodeToList(nullptr, "x"); }, -1, "list is NULL\n"},
        {"insert null text", [](queue_msg_list *l, queue_msg_list *, char *, std::string &) { return insertQueMsgNodeToList(l, static_cast<const char *>(nullptr)); }, -1, "data is NULL\n"},
        {"head insert null text", [](queue_msg_list *l, queue_msg_list *, char *, std::string &) { return insertQueMsgNodeToListHead(l, nullptr); }, -1, "data is NULL\n"},
        {"bytes count 0", [](queue_msg_list *l, queue_msg_list *, char *, std::string &) { return insertQueMsgLengToList(l, "x", 0); }, -1, "list or data or dlen is NULL\n"},
        {"bytes null", [](queue_msg_list *l, queue_msg_list *, char *, std::string &) { return insertQueMsgLengToListHead(l, nullptr, 3); }, -1, "list or data or dlen is NULL\n"},
        {"bytes null list", [](queue_msg_list *, queue_msg_list *, char *, std::string &) { return insertQueMsgLengToList(nullptr, "x", 1); }, -1, "list or data or dlen is NULL\n"},
        {"take empty", [](queue_msg_list *, queue_msg_list *e, char *o, std::string &) { return getTheQueMsgInList(e, o); }, -1, "list is empty\n"},
        {"take empty string", [](queue_msg_list *, queue_msg_list *e, char *, std::string &str) { return getTheQueMsgInList(e, str); }, -1, "list is empty\n"},
        {"take null list", [](queue_msg_list *, queue_msg_list *, char *o, std::string &) { return getTheQueMsgInList(nullptr, o); }, -1, "list is NULL\n"},
        {"capacity 0", [](queue_msg_list *l, queue_msg_list *, char *o, std::string &) { return getTheQueMsgLengInList(l, o, 0); }, -1, "target buffer is error!\n"},
        {"tail capacity -1", [](queue_msg_list *l, queue_msg_list *, char *o, std::string &) { return getTheQueMsgLengInListTail(l, o, -1); }, -1, "target buffer is error!\n"},
        {"peek capacity 0", [](queue_msg_list *l, queue_msg_list *, char *o, std::string &) { return readTheQueMsgLengInList(l, o, 0, 0); }, -1, "target buffer is error!\n"},
        {"peek empty", [](queue_msg_list *, queue_msg_list *e, char *o, std::string &) { return readTheQueMsgLengInList(e, o, 4, 0); }, -1, "list is empty\n"},
        {"tail empty", [](queue_msg_list *, queue_msg_list *e, char *o, std::string &) { return getTheQueMsgInListTail(e, o); }, -1, "list is empty\n"},
        {"match null needle", [](queue_msg_list *l, queue_msg_list *, char *o, std::string &) { return getMatchMsgInList(l, nullptr, o); }, -1, "filter is NULL!\n"},
        {"match empty", [](queue_msg_list *, queue_msg_list *e, char *o, std::string &) { return getMatchMsgInList(e, "k", o); }, -1, "list is empty\n"},
        {"delete null needle", [](queue_msg_list *l, queue_msg_list *, char *, std::string &) { return deleteMatchMsgInList(l, nullptr); }, -1, "filter is NULL!\n"},
        {"delete on empty", [](queue_msg_list *, queue_msg_list *e, char *, std::string &) { return deleteMatchMsgInList(e, "k"); }, 0, "list is empty\n"},
        {"count null", [](queue_msg_list *, queue_msg_list *, char *, std::string &) { return getTheQueMsgNodeNumInList(nullptr); }, -1, "list is NULL\n"},
        {"head length empty", [](queue_msg_list *, queue_msg_list *e, char *, std::string &) { return getTheQueMsgNodeHeadDataLeng(e); }, 0, "list is empty\n"},
        {"head length null", [](queue_msg_list *, queue_msg_list *, char *, std::string &) { return getTheQueMsgNodeHeadDataLeng(nullptr); }, -1, "list is NULL\n"},
        {"clear null", [](queue_msg_list *, queue_msg_list *, char *, std::string &) { return clearQueueMsgList(nullptr); }, -1, ""},
        {"wait null", [](queue_msg_list *, queue_msg_list *, char *, std::string &) { return waitQueMsgInList(nullptr, 0); }, -1, "list is NULL\n"},
    };
    // A fresh LogCapture per row keeps each row's text to that call's lines. Not every refusal
    // returns -1: deleting from an empty list, or asking its head length, returns 0 but still logs
    // "list is empty". Clearing a null list returns -1 and logs nothing.
    for (const Case &c : cases) {
        LogCapture cap;
        EXPECT_EQ(c.op(&list, &empty, out, s), c.result) << c.name;
        EXPECT_EQ(cap.text(), c.line) << c.name;
    }
    // None of the refusals touched the entry.
    EXPECT_EQ(contents(&list), std::vector<std::string>{"kept"});
    // The empty list still counts 0 after all rows, so the rows run against it added nothing.
    EXPECT_EQ(getTheQueMsgNodeNumInList(&empty), 0);
}

TEST(MsgList, BinaryBytesComeBackWholeAsAString)
{
    List list;
    // The counted form stores all five bytes, embedded zeros included, plus its terminator.
    const char bytes[] = {'a', '\0', 'b', '\x7f', '\0'};
    ASSERT_EQ(insertQueMsgLengToList(&list, bytes, 5), 0);
    // The std::string insert overload carries all three bytes, including the zero in the middle.
    insertQueMsgNodeToList(&list, std::string("x\0y", 3));
    std::string s;
    // The string take returns the stored bytes without the added terminator, so embedded zeros
    // survive the round trip.
    ASSERT_EQ(getTheQueMsgInList(&list, s), 0);
    EXPECT_EQ(s, std::string(bytes, 5));
    ASSERT_EQ(getTheQueMsgInList(&list, s), 0);
    EXPECT_EQ(s, std::string("x\0y", 3));
}

TEST(MsgList, ClearedListMustBeInitialisedAgain)
{
    // A plain list rather than the wrapper, because this test clears and initialises it again
    // itself.
    queue_msg_list l{};
    ASSERT_EQ(queueMsgListInit(&l), 0);
    for (int i = 0; i < 10; ++i)
        insertQueMsgNodeToList(&l, "entry");
    ASSERT_EQ(clearQueueMsgList(&l), 0);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.num, 0);
    {
        LogCapture cap;
        // Once cleared, the list refuses inserts with "list is NULL", so init must run again
        // before reuse.
        EXPECT_EQ(insertQueMsgNodeToList(&l, "x"), -1);
        EXPECT_EQ(cap.text(), "list is NULL\n");
    }
    ASSERT_EQ(queueMsgListInit(&l), 0);
    EXPECT_EQ(insertQueMsgNodeToList(&l, "x"), 0);
    EXPECT_EQ(clearQueueMsgList(&l), 0);
}

TEST(MsgList, WaitReturnsOnTimeOutOrWhenAnEntryArrives)
{
    List list;
    // On an empty list a 10 ms wait returns -1 when the time runs out, in both the plain and the
    // string form.
    EXPECT_EQ(waitQueMsgInList(&list, 10), -1);
    std::string s;
    EXPECT_EQ(waitTheQueMsgInList(&list, 10, s), -1);

    // The producer sleeps 20 ms so that the main thread is already blocked in the wait when the
    // entry arrives.
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        insertQueMsgNodeToList(&list, "woke");
    });
    // Generous limit: the wait must end because of the entry, long before this.
    EXPECT_EQ(waitQueMsgInList(&list, 60000), 0);
    producer.join();
    // A timeout of 0 returns 0 at once because an entry is present.
    EXPECT_EQ(waitQueMsgInList(&list, 0), 0); // already non-empty: no wait
    // A timeout of -1 is accepted. The entry is already present, so the call takes "woke" and
    // returns.
    ASSERT_EQ(waitTheQueMsgInList(&list, -1, s), 0);
    EXPECT_EQ(s, "woke");
}

TEST(MsgList, ManyProducersOneBlockingConsumerKeepEachProducersOrder)
{
    List list;
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> producers;
    // Each producer alternates text and counted inserts, so both paths run under contention. Every
    // message is "p:i".
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&list, p] {
            for (int i = 0; i < kEach; ++i) {
                std::string m = std::to_string(p) + ":" + std::to_string(i);
                if (i % 2)
                    insertQueMsgNodeToList(&list, m.c_str());
                else
                    insertQueMsgLengToList(&list, m.data(), static_cast<int>(m.size()));
            }
        });
    }
    // next[p] is the index expected next from producer p. Producers may interleave, but each one's
    // messages must arrive as 0, 1, 2 and so on.
    std::vector<int> next(kProducers, 0);
    for (int got = 0; got < kProducers * kEach; ++got) {
        std::string m;
        // One blocking wait-and-take per message: 4 × 2000 = 8000 takes, after which the list must
        // be empty.
        ASSERT_EQ(waitTheQueMsgInList(&list, 60000, m), 0);
        int p = std::stoi(m.substr(0, m.find(':')));
        int i = std::stoi(m.substr(m.find(':') + 1));
        ASSERT_EQ(i, next[p]) << m;
        ++next[p];
    }
    for (std::thread &t : producers)
        t.join();
    EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);
    expect_consistent(list);
}
