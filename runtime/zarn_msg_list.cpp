// A singly linked FIFO with head and tail pointers. Entries and their copies are built and
// freed outside the lock; only linking, unlinking and the walks of the peek, tail and match
// operations happen under it, so a slow consumer copying a large entry never holds up
// producers. Every insertion signals a condition variable so consumers can block in
// waitQueMsgInList instead of polling. The lock lives in a separately allocated object because
// lists are plain structs (globals or members) that users zero and then initialise.
#include "zarn_msg_list.h"

#include "zarn_log.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

// Holds the lock that guards head, last and num of one list, and the condition variable that every
// insertion signals; waiters in wait_nonempty sleep on it with that same lock.
struct queue_msg_sync {
    std::mutex lock;
    std::condition_variable ready;
};

namespace {

// A list counts as usable only once queueMsgListInit has given it a lock, so a zeroed or cleared
// list (sem null) is refused with the same print as a null pointer.
bool list_usable(const queue_msg_list *list)
{
    if (list == nullptr || list->sem == nullptr) {
        zarn_log_raw("list is NULL\n");
        return false;
    }
    return true;
}

// Builds the entry before any lock is taken: the bytes are copied and a zero byte is appended, so
// inserting "abc" gives data "abc\0" and length 4. An allocation failure goes to ZARN_NOMEM
// instead of returning null.
queue_msg_t *entry_new(const void *data, size_t count)
{
    queue_msg_t *e = static_cast<queue_msg_t *>(malloc(sizeof(queue_msg_t)));
    if (e == nullptr)
        ZARN_NOMEM(sizeof(queue_msg_t));
    e->data = static_cast<char *>(malloc(count + 1));
    if (e->data == nullptr)
        ZARN_NOMEM(count + 1);
    memcpy(e->data, data, count);
    e->data[count] = '\0';
    e->length = static_cast<int64_t>(count) + 1;
    e->next = nullptr;
    return e;
}

void entry_free(queue_msg_t *e)
{
    free(e->data);
    free(e);
}

// Lets an unlinked entry be freed when the taking function returns, so every return path after a
// take drops the entry exactly once.
struct entry_deleter {
    void operator()(queue_msg_t *e) const { entry_free(e); }
};
using entry_ptr = std::unique_ptr<queue_msg_t, entry_deleter>;

// Only the pointer updates run under the lock. An empty list takes e as both head and last,
// whatever at_head says; a head insertion leaves last alone and a tail insertion leaves head
// alone.
void link_entry(queue_msg_list *list, queue_msg_t *e, bool at_head)
{
    {
        std::lock_guard<std::mutex> lk(list->sem->lock);
        if (list->head == nullptr) {
            list->head = list->last = e;
        } else if (at_head) {
            e->next = list->head;
            list->head = e;
        } else {
            list->last->next = e;
            list->last = e;
        }
        list->num++;
    }
    // Notified after the lock is released, so woken consumers do not block on it at once. Every
    // waiter wakes and rechecks for an entry, and only one of them can take a single new entry.
    list->sem->ready.notify_all();
}

// Caller holds the lock and has checked the list is not empty.
queue_msg_t *unlink_head_locked(queue_msg_list *list)
{
    queue_msg_t *e = list->head;
    list->head = e->next;
    list->num--;
    // Both ends are reset when the list runs empty, so last never keeps pointing at the entry
    // being handed out. For example, taking from a one-entry list leaves head, last and num at
    // null, null and 0.
    if (list->num == 0 || list->head == nullptr) {
        list->head = list->last = nullptr;
        list->num = 0;
    }
    // The detached entry is cut off so it no longer reaches nodes still in the list.
    e->next = nullptr;
    return e;
}

// Unlinks e, whose predecessor is prev (null when e is the head). Caller holds the lock.
void unlink_after_locked(queue_msg_list *list, queue_msg_t *prev, queue_msg_t *e)
{
    if (prev == nullptr)
        list->head = e->next;
    else
        prev->next = e->next;
    // Removing the tail moves last back to the predecessor. When prev is null and e was the only
    // entry, the check below clears it again.
    if (list->last == e)
        list->last = prev;
    list->num--;
    if (list->head == nullptr) {
        list->last = nullptr;
        list->num = 0;
    }
    e->next = nullptr;
}

queue_msg_t *take_head(queue_msg_list *list)
{
    std::lock_guard<std::mutex> lk(list->sem->lock);
    if (list->head == nullptr)
        return nullptr;
    return unlink_head_locked(list);
}

// The list is singly linked, so the tail's predecessor is found by walking from the head while the
// lock is held; the cost grows with the number of entries.
queue_msg_t *take_tail(queue_msg_list *list)
{
    std::lock_guard<std::mutex> lk(list->sem->lock);
    if (list->head == nullptr)
        return nullptr;
    queue_msg_t *prev = nullptr;
    queue_msg_t *e = list->head;
    while (e->next != nullptr) {
        prev = e;
        e = e->next;
    }
    unlink_after_locked(list, prev, e);
    return e;
}

// Unlinks the head or the tail entry; null, printed, when the list is empty.
entry_ptr take_end(queue_msg_list *list, bool tail)
{
    entry_ptr e(tail ? take_tail(list) : take_head(list));
    if (!e)
        zarn_log_raw("list is empty\n");
    return e;
}

// Unlinks the first entry containing needle; null when there is none (printed when the list
// is empty).
entry_ptr take_match(queue_msg_list *list, const char *needle)
{
    // was_empty is read under the lock, but the print happens after the lock is released. strstr
    // only sees the text up to the first zero byte, so a byte entry with embedded zeros matches
    // only on its leading part.
    bool was_empty;
    {
        std::lock_guard<std::mutex> lk(list->sem->lock);
        was_empty = list->head == nullptr;
        queue_msg_t *prev = nullptr;
        for (queue_msg_t *e = list->head; e != nullptr; prev = e, e = e->next) {
            if (strstr(e->data, needle) != nullptr) {
                unlink_after_locked(list, prev, e);
                return entry_ptr(e);
            }
        }
    }
    if (was_empty)
        zarn_log_raw("list is empty\n");
    return nullptr;
}

void copy_out(const queue_msg_t *e, char *out, int64_t capacity)
{
    // Copies min(capacity, length) bytes. A short buffer gets no terminator: a capacity of 3 for
    // "abcd" (length 5) receives "abc" only.
    int64_t n = capacity < e->length ? capacity : e->length;
    memcpy(out, e->data, static_cast<size_t>(n));
}

std::string entry_string(const queue_msg_t *e)
{
    // length - 1 drops the added terminator but keeps any embedded zero bytes of a byte entry.
    return std::string(e->data, static_cast<size_t>(e->length - 1));
}

int insert_text(queue_msg_list *list, const char *data, bool at_head)
{
    if (!list_usable(list))
        return -1;
    if (data == nullptr) {
        zarn_log_raw("data is NULL\n");
        return -1;
    }
    // strlen decides the count, so a text form stores nothing past its first zero byte.
    link_entry(list, entry_new(data, strlen(data)), at_head);
    return 0;
}

int insert_bytes(queue_msg_list *list, const void *data, int dlen, bool at_head)
{
    // A dlen of zero or less is refused, so an empty byte entry can never be queued.
    if (list == nullptr || list->sem == nullptr || data == nullptr || dlen <= 0) {
        zarn_log_raw("list or data or dlen is NULL\n");
        return -1;
    }
    link_entry(list, entry_new(data, static_cast<size_t>(dlen)), at_head);
    return 0;
}

// The removal forms: `capacity` < 0 means "the whole entry".
int take_into(queue_msg_list *list, char *out, int64_t capacity, bool tail)
{
    if (!list_usable(list))
        return -1;
    // The buffer is checked before anything is taken, so a bad argument never costs the list an
    // entry. Only -1 means "whole entry"; other negative values are refused.
    if (out == nullptr || capacity == 0 || capacity < -1) {
        zarn_log_raw("target buffer is error!\n");
        return -1;
    }
    entry_ptr e = take_end(list, tail);
    if (!e)
        return -1;
    copy_out(e.get(), out, capacity < 0 ? e->length : capacity);
    return 0;
}

int take_string(queue_msg_list *list, std::string &out, bool tail)
{
    if (!list_usable(list))
        return -1;
    entry_ptr e = take_end(list, tail);
    if (!e)
        return -1;
    out = entry_string(e.get());
    return 0;
}

// Runs fn on the entry at index under the lock; prints the failures of the peek operation.
template <typename Fn>
int with_entry_at(queue_msg_list *list, int index, Fn fn)
{
    // fn runs under the lock, so another thread cannot free the entry while it is being read. A
    // peek leaves the entry in the list.
    std::lock_guard<std::mutex> lk(list->sem->lock);
    if (list->head == nullptr) {
        zarn_log_raw("list is empty\n");
        return -1;
    }
    // index counts from the head and is checked against num, so with 3 entries only 0, 1 and 2 are
    // accepted.
    if (index < 0 || index >= list->num) {
        zarn_log_raw("the index [%d] is out of the range [%d]!\n", index, list->num);
        return -1;
    }
    queue_msg_t *e = list->head;
    for (int i = 0; i < index && e != nullptr; ++i)
        e = e->next;
    if (e == nullptr)
        return -1;
    fn(e);
    return 0;
}

bool match_args_ok(queue_msg_list *list, const char *needle)
{
    if (!list_usable(list))
        return false;
    if (needle == nullptr) {
        zarn_log_raw("filter is NULL!\n");
        return false;
    }
    return true;
}

bool wait_nonempty(queue_msg_list *list, std::unique_lock<std::mutex> &lk, int timeout_ms)
{
    // The predicate form rechecks after every wake-up, so spurious or lost wake-ups do not matter.
    // wait_for returns the predicate's value at the deadline, so an entry that arrives just in
    // time still counts.
    auto nonempty = [list] { return list->head != nullptr; };
    if (timeout_ms < 0) {
        list->sem->ready.wait(lk, nonempty);
        return true;
    }
    return list->sem->ready.wait_for(lk, std::chrono::milliseconds(timeout_ms), nonempty);
}

} // namespace

int queueMsgListInit(struct queue_msg_list *list)
{
    if (list == nullptr) {
        zarn_log_raw("list is NULL\n");
        return -1;
    }
    // Sets the list to empty and gives it a new lock; nothrow new turns an allocation failure into
    // the ZARN_NOMEM path instead of an exception.
    list->head = list->last = nullptr;
    list->num = 0;
    list->sem = new (std::nothrow) queue_msg_sync();
    if (list->sem == nullptr)
        ZARN_NOMEM(sizeof(queue_msg_sync));
    return 0;
}

int insertQueMsgNodeToList(struct queue_msg_list *list, const char *data)
{
    return insert_text(list, data, false);
}

int insertQueMsgNodeToListHead(struct queue_msg_list *list, const char *data)
{
    return insert_text(list, data, true);
}

int insertQueMsgLengToList(struct queue_msg_list *list, const void *data, int dlen)
{
    return insert_bytes(list, data, dlen, false);
}

int insertQueMsgLengToListHead(struct queue_msg_list *list, const void *data, int dlen)
{
    return insert_bytes(list, data, dlen, true);
}

int getTheQueMsgInList(struct queue_msg_list *list, char *out)
{
    return take_into(list, out, -1, false);
}

int getTheQueMsgLengInList(struct queue_msg_list *list, char *out, int capacity)
{
    // A non-positive capacity becomes 0, which take_into refuses. Without this a capacity of -1
    // would read as "the whole entry".
    return take_into(list, out, capacity <= 0 ? 0 : capacity, false);
}

int getTheQueMsgInListTail(struct queue_msg_list *list, char *out)
{
    return take_into(list, out, -1, true);
}

int getTheQueMsgLengInListTail(struct queue_msg_list *list, char *out, int capacity)
{
    return take_into(list, out, capacity <= 0 ? 0 : capacity, true);
}

int readTheQueMsgLengInList(struct queue_msg_list *list, char *out, int capacity, int index)
{
    if (!list_usable(list))
        return -1;
    if (out == nullptr || capacity <= 0) {
        zarn_log_raw("target buffer is error!\n");
        return -1;
    }
    return with_entry_at(list, index, [&](const queue_msg_t *e) { copy_out(e, out, capacity); });
}

int getMatchMsgInList(struct queue_msg_list *list, const char *needle, char *out)
{
    if (!match_args_ok(list, needle))
        return -1;
    if (out == nullptr) {
        zarn_log_raw("target buffer is error!\n");
        return -1;
    }
    entry_ptr e = take_match(list, needle);
    if (!e)
        return -1;
    // The whole entry, terminator included, is copied, so out must hold at least the matched
    // entry's length.
    copy_out(e.get(), out, e->length);
    return 0;
}

int deleteMatchMsgInList(struct queue_msg_list *list, const char *needle)
{
    if (!match_args_ok(list, needle))
        return -1;
    // Every matching entry is removed, not just the first. Removed entries are chained in reverse
    // through next and freed only after the lock is released.
    queue_msg_t *dropped = nullptr;
    bool was_empty;
    {
        std::lock_guard<std::mutex> lk(list->sem->lock);
        was_empty = list->head == nullptr;
        queue_msg_t *prev = nullptr;
        queue_msg_t *e = list->head;
        while (e != nullptr) {
            queue_msg_t *next = e->next;
            if (strstr(e->data, needle) != nullptr) {
                unlink_after_locked(list, prev, e);
                e->next = dropped;
                dropped = e;
            } else {
                // prev advances only past kept entries, so after an unlink it still points at the
                // last entry that stays.
                prev = e;
            }
            e = next;
        }
    }
    if (was_empty)
        zarn_log_raw("list is empty\n");
    while (dropped != nullptr) {
        queue_msg_t *next = dropped->next;
        entry_free(dropped);
        dropped = next;
    }
    // Returns 0 even when nothing matched or the list was empty.
    return 0;
}

int getTheQueMsgNodeNumInList(struct queue_msg_list *list)
{
    if (!list_usable(list))
        return -1;
    std::lock_guard<std::mutex> lk(list->sem->lock);
    return list->num;
}

int getTheQueMsgNodeHeadDataLeng(struct queue_msg_list *list)
{
    if (!list_usable(list))
        return -1;
    std::lock_guard<std::mutex> lk(list->sem->lock);
    if (list->head == nullptr) {
        zarn_log_raw("list is empty\n");
        return 0;
    }
    // The length includes the terminator, so it is the buffer size that getTheQueMsgInList needs.
    // A result of 0 (empty) cannot be confused with a real entry, whose length is at least 1.
    return static_cast<int>(list->head->length);
}

int clearQueueMsgList(struct queue_msg_list *list)
{
    if (list == nullptr || list->sem == nullptr)
        return -1;
    queue_msg_t *e;
    {
        std::lock_guard<std::mutex> lk(list->sem->lock);
        // The entries are detached under the lock and freed outside it. The lock object itself is
        // deleted last, after which list_usable refuses the list until it is initialised again.
        e = list->head;
        list->head = list->last = nullptr;
        list->num = 0;
    }
    while (e != nullptr) {
        queue_msg_t *next = e->next;
        entry_free(e);
        e = next;
    }
    delete list->sem;
    list->sem = nullptr;
    return 0;
}

int waitQueMsgInList(struct queue_msg_list *list, int timeout_ms)
{
    if (!list_usable(list))
        return -1;
    std::unique_lock<std::mutex> lk(list->sem->lock);
    // Only waits; the entry stays in the list for a later take, which another consumer may reach
    // first.
    return wait_nonempty(list, lk, timeout_ms) ? 0 : -1;
}

int insertQueMsgNodeToList(struct queue_msg_list *list, const std::string &data)
{
    if (!list_usable(list))
        return -1;
    // Stores data.size() bytes, embedded zeros included, unlike the const char * form, which stops
    // at the first zero.
    link_entry(list, entry_new(data.data(), data.size()), false);
    return 0;
}

int getTheQueMsgInList(struct queue_msg_list *list, std::string &out)
{
    return take_string(list, out, false);
}

int getTheQueMsgInListTail(struct queue_msg_list *list, std::string &out)
{
    return take_string(list, out, true);
}

int readTheQueMsgInList(struct queue_msg_list *list, int index, std::string &out)
{
    if (!list_usable(list))
        return -1;
    return with_entry_at(list, index, [&](const queue_msg_t *e) { out = entry_string(e); });
}

int getMatchMsgInList(struct queue_msg_list *list, const char *needle, std::string &out)
{
    if (!match_args_ok(list, needle))
        return -1;
    entry_ptr e = take_match(list, needle);
    if (!e)
        return -1;
    out = entry_string(e.get());
    return 0;
}

int waitTheQueMsgInList(struct queue_msg_list *list, int timeout_ms, std::string &out)
{
    if (!list_usable(list))
        return -1;
    entry_ptr e;
    {
        // The wait and the unlink happen under one hold of the lock, so no other consumer can take
        // the entry between the wake-up and the take. The string is built after the lock is
        // released.
        std::unique_lock<std::mutex> lk(list->sem->lock);
        if (!wait_nonempty(list, lk, timeout_ms))
            return -1;
        e.reset(unlink_head_locked(list));
    }
    out = entry_string(e.get());
    return 0;
}
