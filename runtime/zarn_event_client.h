// Socket event bus client: long-running subscriptions that hand every event of a topic to a
// callback, one-shot queries, and a publisher that drains a list of outgoing messages, all on
// the local event broker's UNIX stream socket "/data/taldero/select.sock". Messages are
// unformatted JSON texts written back to back with no separator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// The broker's socket (a box path).
#define ZARN_EVENT_SERVER_PATH "/data/taldero/select.sock"
// One read of a subscription or a query.
#define ZARN_EVENT_READ_SIZE 5120

// A subscriber's callback: the whole text of one event message, valid during the call only.
typedef void (*event_callback_t)(const char *msg);

// A connected stream socket to the broker at server_path (a box path), bound first to a client
// path of its own ("<server>_<kernel thread id>", a stale file of that name unlinked), or -1
// after five failed tries of a step: socket and bind 5 s apart, connect 1 s apart.
int uds_client_build(const char *server_path);
// The client path a connection of the calling thread binds (a host path).
std::string uds_client_path(const char *server_path);
// Closes a connection made by uds_client_build and removes its client path.
void uds_client_close(int sock);
// One write or read; the system's result.
ssize_t uds_send(int sock, const void *buf, size_t len);
ssize_t uds_read(int sock, void *buf, size_t len);
// 1 when select reported one ready descriptor and the read gave 0 bytes (the broker closed
// the connection), else 0.
int is_uds_closed(int select_result, ssize_t read_result);

// Subscribes on the caller's thread: sends {"type","topicFilter","cmd":"sub"} and hands every
// message that carries "data" to cb, whole, however the stream cuts it. A lost connection
// (more than 10 consecutive closed reads) is built again at once and the request sent again;
// a broker that cannot be reached, or a wait on the connection that fails, is tried again
// after 10 s (the connection is closed first). Returns 0 when stopped through
// control (set to 0 here at the start; the caller sets it to 1 to end the subscription), -1
// when the broker refuses the subscription ("r" 2) or the request cannot be built; without a
// control byte it never returns otherwise.
int event_subscribe(const char *type, const char *topic_filter, event_callback_t cb,
                    std::atomic<uint8_t> *control);

// Queues a message for the publisher: a text containing "/status" at the tail, any other at
// the head. 0, or -1 when the publisher was never initialised or the list refuses it.
int event_publish(const char *msg, int len);
// Removes left-over client paths, initialises the outgoing list and starts the publisher
// thread; 0. The argument is not used.
int event_brocker_init(void *arg);
int server_event_brocker(void);
// The publisher thread's body.
void *event_publish_thread(void *arg);

// Sends the query {"type","topicFilter","cmd":"select"} and gathers everything the broker
// sends until it closes the connection (or stays quiet for the query's wait); a new text the
// caller frees, its length in *out_len; null on failure.
char *event_select(const char *type, const char *topic_filter, int *out_len);

// Cuts complete JSON objects off the front of a byte stream. Bytes before an object's opening
// brace are dropped (*dropped counts them); an unfinished object stays in the buffer. Returns
// the objects in order.
std::vector<std::string> zarn_event_stream_cut(std::string &buffer, size_t *dropped);

// ---- test hooks ----

// Pauses of the client in milliseconds (the box's values in brackets).
typedef struct {
    unsigned build_retry_ms;   // socket and bind retries [5000]
    unsigned connect_retry_ms; // connect retries [1000]
    unsigned reconnect_ms;     // a subscription's wait before connecting again [10000]
    unsigned wait_ms;          // one receive cycle's wait for data [3000]
    unsigned publisher_retry_ms; // the publisher's wait after a failed connection [1000]
} zarn_event_client_timing_t;
void zarn_event_client_timing_set(const zarn_event_client_timing_t *timing);
// Ends the publisher thread and frees the outgoing list, so event_brocker_init can run again.
void event_brocker_stop(void);
