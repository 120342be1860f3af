// Six singly linked lists of one shape (head, last, lock, count). The operations are written
// once as templates over that shape; the named functions add each list's own entry layout and
// log lines. Every change and every walk happens under the list's lock (look-ups too: the
// client lists only grow, but a walk racing an append is still a data race). Insertions
// signal a condition variable so consumers can block in the wait operations instead of
// polling; mqttListWake releases such waiters when a consumer is being stopped.
#include "zarn_mqtt_list.h"

#include "zarn_log.h"
#include "zarn_process.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

// One per list, made by list_init: the lock guards head, last and num of its list, and ready lets
// the wait operations sleep until an insertion or mqttListWake signals it.
struct mqtt_list_sem {
    std::mutex lock;
    std::condition_variable ready;
    bool shut = false; // mqttListWake: waits return at once until the next init
};

namespace {

enum class Line { Category, Plain };

// Category lines go through ZARN_LOGC at LOGLEVEL_MQTT, so that category's level filters them;
// Plain lines go straight to zarn_log_raw.
void say(Line how, const char *text)
{
    if (how == Line::Category)
        ZARN_LOGC(LOGLEVEL_MQTT, "%s", text);
    else
        zarn_log_raw("%s", text);
}

template <class List> bool usable(List *list, Line how, const char *text)
{
    // A list whose sem is null was never initialised, so there is no lock to take; every operation
    // that needs one stops here with a line.
    if (list == nullptr || list->sem == nullptr) {
        say(how, text);
        return false;
    }
    return true;
}

// Each init leaves entries that were already in the list unlinked and not freed, and clears shut
// so that waits block again after an mqttListWake.
template <class List> int list_init(List *list, Line how, const char *text)
{
    if (list == nullptr) {
        say(how, text);
        return -1;
    }
    // A list initialised again keeps its lock: a consumer may be waiting on it.
    if (list->sem == nullptr)
        list->sem = new mqtt_list_sem;
    std::lock_guard<std::mutex> lk(list->sem->lock);
    list->head = nullptr;
    list->last = nullptr;
    list->num = 0;
    list->sem->shut = false;
    return 0;
}

template <class List, class Entry> void link_entry(List *list, Entry *e, bool at_head)
{
    // The entry may come from a caller or from a reused block, so next is reset before it is
    // linked.
    e->next = nullptr;
    {
        std::lock_guard<std::mutex> lk(list->sem->lock);
        // On an empty list head and last both become e, whether at_head is set or not.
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
    // The notification is sent after the lock is released, so a woken waiter does not block on it
    // at once; notify_all wakes every consumer, and those that find the list empty again go back
    // to waiting.
    list->sem->ready.notify_all();
}

// Caller holds the lock; prev is e's predecessor (none for the head).
template <class List, class Entry> void unlink_locked(List *list, Entry *prev, Entry *e)
{
    // Example: in A,B,C with prev=A and e=B, A->next becomes C. With e=C, last also becomes A.
    // With e the only entry, prev is null, so head and last both end up null.
    if (prev == nullptr)
        list->head = e->next;
    else
        prev->next = e->next;
    if (list->last == e)
        list->last = prev;
    list->num--;
    // This reset keeps head, last and num in step even when num was already out of step with the
    // chain.
    if (list->num <= 0 || list->head == nullptr) {
        list->head = list->last = nullptr;
        list->num = 0;
    }
    e->next = nullptr;
}

template <class List> auto take_head_locked(List *list) -> decltype(list->head)
{
    auto *e = list->head;
    if (e != nullptr)
        unlink_locked(list, decltype(e)(nullptr), e);
    return e;
}

// Waits, with the lock held in lk, until the list has an entry; false on time-out or once the
// list is shut.
template <class List> bool wait_entry(List *list, std::unique_lock<std::mutex> &lk, int timeout_ms)
{
    // The predicate guards against spurious wake-ups and ends the wait on shut as well as on an
    // entry.
    auto ready = [&] { return list->num > 0 || list->sem->shut; };
    if (timeout_ms < 0)
        list->sem->ready.wait(lk, ready);
    else
        list->sem->ready.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready);
    // Once the list is shut this gives false even if entries are present, so a stopping consumer
    // takes nothing and the entries stay for mqttListDrain.
    return list->num > 0 && !list->sem->shut;
}

// Hands the head entry to out through conv: at once (an empty list gives -1 and a line), or,
// with wait, once one comes within timeout_ms (-1: no limit).
template <class List, class Out, class Conv>
int take_into(List *list, Out *out, Conv conv, bool wait, int timeout_ms)
{
    // With wait set, an empty list gives no "list is empty" line; only the non-waiting path logs
    // it.
    if (!usable(list, Line::Category, "list is NULL\n") || out == nullptr)
        return -1;
    std::unique_lock<std::mutex> lk(list->sem->lock);
    if (wait) {
        if (!wait_entry(list, lk, timeout_ms))
            return -1;
    } else if (list->num == 0) {
        ZARN_LOGC(LOGLEVEL_MQTT, "list is empty\n");
        return -1;
    }
    // conv copies the entry's fields into out and frees the entry itself; a payload pointer moves
    // to out, so the caller then owns it.
    conv(take_head_locked(list), out);
    return 0;
}

template <class List> int count_of(List *list)
{
    if (!usable(list, Line::Category, "list is NULL\n"))
        return -1;
    std::lock_guard<std::mutex> lk(list->sem->lock);
    // The count can be stale as soon as the lock is released.
    return list->num;
}

void copy_text(char *dst, size_t size, const char *src)
{
    // At most size-1 bytes are copied and the result is always terminated. Example: size 8 and
    // "abcdefghij" give "abcdefg". size must be at least 1.
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

template <class Entry> Entry *zeroed_entry()
{
    // calloc zeroes the entry, so next is null and text fields such as clientid stay empty when
    // they are not set.
    Entry *e = static_cast<Entry *>(calloc(1, sizeof(Entry)));
    if (e == nullptr)
        ZARN_NOMEM_CALLOC(sizeof(Entry));
    return e;
}

template <class List> auto find_client(List *list, const char *clientid) -> decltype(list->head)
{
    std::lock_guard<std::mutex> lk(list->sem->lock);
    auto *e = list->head;
    // The walk stops after num entries even if the chain runs on.
    for (int i = 0; e != nullptr && i < list->num; ++i, e = e->next)
        if (strcmp(e->clientid, clientid) == 0)
            return e;
    return nullptr;
}

int pub_insert(local_pub_list_t *list, const char *topic, char *payload, int isretain, bool at_head)
{
    if (!usable(list, Line::Category, "list is NULL\n"))
        return -1;
    if (topic == nullptr || payload == nullptr) {
        ZARN_LOGC(LOGLEVEL_MQTT, "data is NULL\n");
        return -1;
    }
    auto *e = zeroed_entry<local_pub_msg_t>();
    copy_text(e->topic, sizeof e->topic, topic);
    // The payload pointer is stored, not copied. The list owns it from here on: a pop hands it to
    // out, and mqttListDrain releases it with free, so it must come from malloc.
    e->payload = payload;
    e->isretain = isretain;
    link_entry(list, e, at_head);
    return 0;
}

void pub_out(local_pub_msg_t *e, local_pub_msg_t *out)
{
    // The whole topic array is copied; copy_text has already terminated it within the array.
    memcpy(out->topic, e->topic, sizeof out->topic);
    out->payload = e->payload;
    out->isretain = e->isretain;
    out->next = nullptr;
    free(e);
}

int sub_insert(local_sub_list_t *list, const char *topic, char *payload, const char *clientid, bool at_head)
{
    if (!usable(list, Line::Category, "list is NULL\n"))
        return -1;
    if (topic == nullptr || payload == nullptr) {
        ZARN_LOGC(LOGLEVEL_MQTT, "data is NULL\n");
        return -1;
    }
    auto *e = zeroed_entry<local_sub_msg_t>();
    copy_text(e->topic, sizeof e->topic, topic);
    e->payload = payload;
    // Without a clientid the field stays the empty string that calloc left.
    if (clientid != nullptr)
        copy_text(e->clientid, sizeof e->clientid, clientid);
    link_entry(list, e, at_head);
    return 0;
}

void sub_out(local_sub_msg_t *e, local_sub_msg_t *out)
{
    memcpy(out->topic, e->topic, sizeof out->topic);
    memcpy(out->clientid, e->clientid, sizeof out->clientid);
    out->payload = e->payload;
    out->next = nullptr;
    free(e);
}

void info_out(id_info_t *e, id_info_t *out)
{
    out->cb = e->cb;
    out->payload = e->payload;
    memcpy(out->topic, e->topic, sizeof out->topic);
    out->next = nullptr;
    free(e);
}

} // namespace

// ---- init ----

int clientListInit(client_list_t *list) { return list_init(list, Line::Category, "list is NULL\n\n"); }
// Each init fails with -1 and a line only when the list pointer itself is null.
int mqttQueueMsgListInit(local_pub_list_t *list) { return list_init(list, Line::Category, "list is NULL\n"); }
int TopicandCbMapInit(topic_cb_map_list_t *list) { return list_init(list, Line::Category, "list is NULL\n"); }
int subInfoInit(id_info_list_t *list) { return list_init(list, Line::Category, "list is NULL\n"); }
int mqttSubQueueMsgListInit(local_sub_list_t *list) { return list_init(list, Line::Category, "list is NULL\n"); }
// The local event list logs through Plain output, not the MQTT category.
int localMqttEventInit(local_mqtt_event_handle_list_t *list) { return list_init(list, Line::Plain, "list is NULL\n"); }

// ---- client lists ----

int insertClientNodeToList(client_list_t *list, mqtt_client_t *entry)
{
    // The caller's entry is linked as it is, without a copy. None of the drain functions here
    // takes a client list, so such entries are never freed by this module.
    if (!usable(list, Line::Category, "list is NULL\n\n") || entry == nullptr)
        return -1;
    link_entry(list, entry, false);
    return 0;
}

int insertLocalClientNodeToList(local_mqtt_event_handle_list_t *list, local_event_handle_t *entry)
{
    if (!usable(list, Line::Plain, "list is NULL\n") || entry == nullptr)
        return -1;
    link_entry(list, entry, false);
    return 0;
}

// The returned entry is used after the lock is released; nothing here unlinks client entries, so
// it stays in the list.
mqtt_client_t *serachListClient(client_list_t *list, const char *clientid)
{
    if (!usable(list, Line::Category, "list is NULL\n") || clientid == nullptr)
        return nullptr;
    return find_client(list, clientid);
}

// Same search as serachListClient, but a null or uninitialised list gives no line.
mqtt_client_t *get_client_node(client_list_t *list, const char *clientid)
{
    if (list == nullptr || list->sem == nullptr || clientid == nullptr)
        return nullptr;
    return find_client(list, clientid);
}

local_event_handle_t *search_local_mqtt_connect(local_mqtt_event_handle_list_t *list, const char *clientid)
{
    if (!usable(list, Line::Plain, "list is NULL") || clientid == nullptr)
        return nullptr;
    return find_client(list, clientid);
}

// ---- publish queues ----

int insertMqttMsgNodeToList(local_pub_list_t *list, const char *topic, char *payload, int isretain)
{
    return pub_insert(list, topic, payload, isretain, false);
}

int insertMqttMsgNodeToListHead(local_pub_list_t *list, const char *topic, char *payload, int isretain)
{
    return pub_insert(list, topic, payload, isretain, true);
}

int getTheMqttMsgNodeNumInList(local_pub_list_t *list) { return count_of(list); }

int getTheMqttMsgInList(local_pub_list_t *list, local_pub_msg_t *out)
{
    // Takes the head at once and gives -1 and a line when the queue is empty.
    return take_into(list, out, pub_out, false, 0);
}

int getTheMqttMsgInListExcept(local_pub_list_t *list, local_pub_msg_t *out,
                              bool (*busy)(const char *topic, void *ctx), void *ctx)
{
    if (!usable(list, Line::Category, "list is NULL\n") || out == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(list->sem->lock);
    local_pub_msg_t *prev = nullptr;
    // Entries whose topic busy reports stay in place, and the first other entry is taken, so order
    // is kept. Example: A (busy), B, C: B is taken and A->next becomes C. busy runs under the
    // lock, so it must not call back into this list.
    for (local_pub_msg_t *e = list->head; e != nullptr; prev = e, e = e->next) {
        if (busy != nullptr && busy(e->topic, ctx))
            continue;
        unlink_locked(list, prev, e);
        pub_out(e, out);
        return 0;
    }
    // -1 means the queue is empty or every entry's topic is busy; no line is logged either way.
    return -1;
}

int waitTheMqttMsgInList(local_pub_list_t *list, local_pub_msg_t *out, int timeout_ms)
{
    // timeout_ms -1 waits without limit. The result is -1 on time-out or once mqttListWake has
    // shut the list.
    return take_into(list, out, pub_out, true, timeout_ms);
}

// ---- topic maps ----

int insertMapNodeToList(topic_cb_map_list_t *list, const char *topic, subscribe_mqtt_cb cb)
{
    if (!usable(list, Line::Category, "list is NULL\n"))
        return -1;
    if (topic == nullptr || cb == nullptr) {
        ZARN_LOGC(LOGLEVEL_MQTT, "data is NULL\n");
        return -1;
    }
    // Duplicates are not checked: a second entry for the same topic is appended, and searchMapping
    // finds the earlier one.
    auto *e = zeroed_entry<topic_map_t>();
    copy_text(e->topic, sizeof e->topic, topic);
    e->cb = cb;
    link_entry(list, e, false);
    return 0;
}

int searchMapping(topic_cb_map_list_t *list, const char *topic, topic_map_t *out)
{
    if (!usable(list, Line::Category, "list is NULL\n"))
        return -1;
    std::lock_guard<std::mutex> lk(list->sem->lock);
    // An empty map gives -1 with a line, even for a null topic.
    if (list->num == 0) {
        ZARN_LOGC(LOGLEVEL_MQTT, "list is empty\n");
        return -1;
    }
    if (topic == nullptr)
        return -1;
    topic_map_t *e = list->head;
    for (int i = 0; e != nullptr && i < list->num; ++i, e = e->next) {
        if (strcmp(e->topic, topic) == 0) {
            // A null out makes this a check that the topic is mapped; only cb is copied out.
            if (out != nullptr)
                out->cb = e->cb;
            return 0;
        }
    }
    return -1;
}

// ---- callback queues ----

int insertSubInfo(id_info_list_t *list, subscribe_mqtt_cb cb, const char *topic, const char *payload)
{
    if (!usable(list, Line::Category, "list is NULL\n"))
        return -1;
    if (cb == nullptr || payload == nullptr) {
        ZARN_LOGC(LOGLEVEL_MQTT, "data is NULL\n");
        return -1;
    }
    // Unlike the publish and receive queues, the payload is copied here with its terminator, so
    // the caller keeps its own buffer.
    auto *e = static_cast<id_info_t *>(calloc(1, sizeof(id_info_t)));
    if (e == nullptr) {
        zarn_log_raw("the id_info_t malloc failed!!\n");
        zarn_progress_exit("malloc failed!!!");
    }
    size_t n = strlen(payload);
    e->payload = static_cast<char *>(malloc(n + 1));
    if (e->payload == nullptr)
        ZARN_NOMEM(n + 1);
    memcpy(e->payload, payload, n + 1);
    // A null topic leaves the topic field empty.
    if (topic != nullptr)
        copy_text(e->topic, sizeof e->topic, topic);
    e->cb = cb;
    link_entry(list, e, false);
    return 0;
}

int getSubInfoFromList(id_info_list_t *list, id_info_t *out)
{
    return take_into(list, out, info_out, false, 0);
}

int waitSubInfoFromList(id_info_list_t *list, id_info_t *out, int timeout_ms)
{
    // Blocks like waitTheMqttMsgInList: -1 on time-out or once the list is shut.
    return take_into(list, out, info_out, true, timeout_ms);
}

int getInfoListNumber(id_info_list_t *list) { return count_of(list); }

// ---- receive queue of the queued subscription path ----

int insertMqttSubMsgNodeToList(local_sub_list_t *list, const char *topic, char *payload, const char *clientid)
{
    // clientid may be null; the entry then carries an empty one.
    return sub_insert(list, topic, payload, clientid, false);
}

int insertMqttSubMsgNodeToListHead(local_sub_list_t *list, const char *topic, char *payload, const char *clientid)
{
    return sub_insert(list, topic, payload, clientid, true);
}

int getTheMqttSubMsgNodeNumInList(local_sub_list_t *list) { return count_of(list); }

int getTheMqttSubMsgInList(local_sub_list_t *list, local_sub_msg_t *out)
{
    return take_into(list, out, sub_out, false, 0);
}

int waitTheMqttSubMsgInList(local_sub_list_t *list, local_sub_msg_t *out, int timeout_ms)
{
    return take_into(list, out, sub_out, true, timeout_ms);
}

// ---- shutdown helpers ----

void mqttListWake(struct mqtt_list_sem *sem)
{
    if (sem == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lk(sem->lock);
        // shut is set under the lock so that a waiter between its predicate check and its sleep
        // cannot miss it.
        sem->shut = true;
    }
    sem->ready.notify_all();
}

namespace {

// fn runs with the list's lock held, and std::mutex is not recursive, so fn must not call any
// operation on the same list.
template <class List, class Entry> void for_each(List *list, void (*fn)(Entry *, void *), void *ctx)
{
    if (list == nullptr || list->sem == nullptr || fn == nullptr)
        return;
    std::lock_guard<std::mutex> lk(list->sem->lock);
    Entry *e = list->head;
    for (int i = 0; e != nullptr && i < list->num; ++i, e = e->next)
        fn(e, ctx);
}

} // namespace

// A null list, an uninitialised list or a null fn does nothing.
void mqttListForEach(client_list_t *list, void (*fn)(mqtt_client_t *entry, void *ctx), void *ctx)
{
    for_each(list, fn, ctx);
}

void mqttListForEach(topic_cb_map_list_t *list, void (*fn)(topic_map_t *entry, void *ctx), void *ctx)
{
    for_each(list, fn, ctx);
}

void mqttListForEach(local_mqtt_event_handle_list_t *list, void (*fn)(local_event_handle_t *entry, void *ctx),
                     void *ctx)
{
    for_each(list, fn, ctx);
}

namespace {

template <class List, class FreeEntry> void drain(List *list, FreeEntry free_entry)
{
    if (list == nullptr || list->sem == nullptr)
        return;
    decltype(list->head) e;
    {
        std::lock_guard<std::mutex> lk(list->sem->lock);
        // The chain is detached under the lock and freed after it is released, so freeing never
        // holds up other users of the list.
        e = list->head;
        list->head = list->last = nullptr;
        list->num = 0;
    }
    while (e != nullptr) {
        auto *next = e->next;
        free_entry(e);
        e = next;
    }
}

} // namespace

void mqttListDrain(local_pub_list_t *list)
{
    drain(list, [](local_pub_msg_t *e) {
        // Each entry's payload and the entry itself are released with free.
        free(e->payload);
        free(e);
    });
}

void mqttListDrain(local_sub_list_t *list)
{
    drain(list, [](local_sub_msg_t *e) {
        free(e->payload);
        free(e);
    });
}

void mqttListDrain(id_info_list_t *list)
{
    drain(list, [](id_info_t *e) {
        free(e->payload);
        free(e);
    });
}

void mqttListDrain(topic_cb_map_list_t *list)
{
    // Map entries hold no payload, only a callback pointer, so the entry alone is freed.
    drain(list, [](topic_map_t *e) { free(e); });
}

// Deletes the lock and condition variable made by list_init; no thread may still hold the lock or
// wait on it.
void mqttListSemFree(struct mqtt_list_sem *sem) { delete sem; }
