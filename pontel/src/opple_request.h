// The request queue of the bridge: every datagram and frame received from the gateway and every
// message the bridge sends to it becomes one owned record on one in-process bounded queue, and
// one worker thread runs each record's handler and writes its response to the right socket.
#pragma once

#include "zarn_aes.h"

#include <cjson/cJSON.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Key file and project id that name the queue (the host's own queue is "/tmp/queue").
constexpr const char *OPPLE_QUEUE_PATH = "/tmp/queue2";
constexpr int OPPLE_QUEUE_ID = 10;
// What the queue may hold waiting; a send to a full queue fails at once.
constexpr size_t OPPLE_QUEUE_CAPACITY = 128;
// The worker's request and response buffers: a record or a response of this size or more is
// refused.
constexpr size_t OPPLE_REQUEST_BUF = 10240;

typedef enum {
    SOCKET_CONNECT_TYPE_NONE = 0,
    SOCKET_CONNECT_TYPE_TCP = 1,
    SOCKET_CONNECT_TYPE_UDP = 2,
    SOCKET_CONNECT_TYPE_BROADCAST = 3,
} connect_type_t;

// Where data came from or must go.
struct dev_socket_t {
    int fd = -1;
    sockaddr_in ip_addr{};
    connect_type_t type = SOCKET_CONNECT_TYPE_NONE;
    char topic[64] = {};
};

typedef enum {
    DATA_TYPE_ONLY_SEND = 0,   // data names an outbound handler; ctx is the message to send
    DATA_TYPE_NEED_PARSE = 1,  // data is a received JSON text
} data_type_t;

// One queued record; it owns its data and its message.
struct request_type_t {
    uint8_t key_type = AES_KEY_TYPE_NONE;
    data_type_t data_type = DATA_TYPE_NEED_PARSE;
    uint32_t msgId = 0;
    uint32_t size = 0;
    std::string data;
    dev_socket_t sockinfo;
    std::string ctx;
};

// What a handler gets and gives.
struct request_data_t {
    const char *req_data = nullptr;
    size_t req_size = 0;
    std::string rsp_data;
    aes_key_t rsp_key = AES_KEY_TYPE_NONE;
    data_type_t data_type = DATA_TYPE_NEED_PARSE;
    std::string *ctx = nullptr;
};

typedef int (*request_handle_fn)(cJSON *root, request_data_t *req, void *device);
typedef int (*request_send_handle_fn)(request_data_t *req, void *device);

// Opens the queue when it is not open yet; 0, or -1 when it cannot be made. What is sent to it
// waits there until the worker starts.
int request_read_queue_create(void);
// Opens the queue (when it is not open yet) and starts the worker; 0, or -1 when either fails.
int device_handle_create(void);
// Queues an outbound message by handler name: "UdpDiscoveryRequest" (BROADCAST, a JSON text),
// "opMsgPassThrough" and "HeartbeatRequest" (TCP, a frame). The message belongs to the queue
// from here on. 0, or -1 after a warning.
int zarn_send_packet(const char *key, connect_type_t type, std::string ctx);
// 0, or -1 after a warning (queue full or not open, record too large).
int zarn_request_queue_send(request_type_t &&rec);
// Blocks for the next record; 0, or -1 when the queue is closed.
int zarn_request_queue_recv(request_type_t &rec);
// Runs the handler of one record: the outbound one named by the data, or the inbound one named
// by the received message's "Name" (compared without regard to case). The handler's result, -1
// when nothing handled it, -2 without data.
int request_handle(request_data_t *req, uint8_t aes_keytype, void *device);

// ---- test hooks ----

// Records waiting in the queue.
size_t opple_request_queue_size(void);
// Closes the queue and ends the worker.
void opple_request_stop(void);
