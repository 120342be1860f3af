// Message list: the general in-process FIFO of copied byte strings used by the bus clients,
// the device registry and the cloud client. Producers on any thread insert; consumers take
// from the head, peek, match by substring, or block until something arrives.
#pragma once

#include <cstdint>
#include <string>

struct queue_msg_sync; // the list's lock and wake-up, created by queueMsgListInit

typedef struct queue_msg {
    struct queue_msg *next;
    char *data;      // the entry's own copy, always followed by a zero byte
    int64_t length;  // bytes in data: the inserted count + 1
} queue_msg_t;

struct queue_msg_list {
    queue_msg_t *head;
    queue_msg_t *last;
    int num;
    struct queue_msg_sync *sem; // null until initialised and after clearQueueMsgList
};
typedef struct queue_msg_list event_list_t;

// Every operation returns 0 on success and -1 on failure unless noted; failures print their
// plain line ("list is NULL", "list is empty", ...). A list that was never initialised, or was
// cleared, is refused like a missing one.
int queueMsgListInit(struct queue_msg_list *list);
int insertQueMsgNodeToList(struct queue_msg_list *list, const char *data);
int insertQueMsgNodeToListHead(struct queue_msg_list *list, const char *data);
int insertQueMsgLengToList(struct queue_msg_list *list, const void *data, int dlen);
int insertQueMsgLengToListHead(struct queue_msg_list *list, const void *data, int dlen);

// Removal copies the entry's whole length (text and terminator) into the caller's buffer,
// which must be large enough; the Leng forms copy at most `capacity` bytes.
int getTheQueMsgInList(struct queue_msg_list *list, char *out);
int getTheQueMsgLengInList(struct queue_msg_list *list, char *out, int capacity);
int getTheQueMsgInListTail(struct queue_msg_list *list, char *out);
int getTheQueMsgLengInListTail(struct queue_msg_list *list, char *out, int capacity);
int readTheQueMsgLengInList(struct queue_msg_list *list, char *out, int capacity, int index);
int getMatchMsgInList(struct queue_msg_list *list, const char *needle, char *out);
int deleteMatchMsgInList(struct queue_msg_list *list, const char *needle);
// The entry count (-1 for no list); a hint only, another thread may take the entry first.
int getTheQueMsgNodeNumInList(struct queue_msg_list *list);
// The head's length (0 when empty, -1 for no list).
int getTheQueMsgNodeHeadDataLeng(struct queue_msg_list *list);
// Frees every entry and the lock. No thread may be using or waiting on the list meanwhile;
// it must be initialised again before further use.
int clearQueueMsgList(struct queue_msg_list *list);

// Blocks until the list holds an entry or timeout_ms passes (a negative time-out waits without
// limit). 0 when an entry is there, -1 on time-out or for no list. Another consumer may still
// take the entry first.
int waitQueMsgInList(struct queue_msg_list *list, int timeout_ms);

// C++ forms that return the entry's bytes (without the added terminator) in a std::string
// instead of a caller-sized buffer; same results and prints as the buffer forms.
int insertQueMsgNodeToList(struct queue_msg_list *list, const std::string &data);
int getTheQueMsgInList(struct queue_msg_list *list, std::string &out);
int getTheQueMsgInListTail(struct queue_msg_list *list, std::string &out);
int readTheQueMsgInList(struct queue_msg_list *list, int index, std::string &out);
int getMatchMsgInList(struct queue_msg_list *list, const char *needle, std::string &out);
// Waits as waitQueMsgInList, then takes the head: 0 with the entry, -1 when none came.
int waitTheQueMsgInList(struct queue_msg_list *list, int timeout_ms, std::string &out);
