// Request record and request queue: every packet the host receives and every message it sends
// by name becomes one request record, and all of them reach the request engine's one thread
// through this bounded in-process queue; also the engine's working buffers for one request.
#pragma once

#include "zarn_aes.h"
#include "zarn_dev_types.h"
#include "zarn_registry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

struct cJSON;

// Project id of the request queue on the key directory ZARN_QUEUE_PATH.
#define ZARN_REQUEST_QUEUE_ID 10
// Capacity of the engine's request buffer and the initial capacity of its response buffer.
#define REQUEST_BUFFER_SIZE 20480

typedef enum {
    DATA_TYPE_ONLY_SEND = 0,  // the data is the name of an outbound message to build
    DATA_TYPE_NEED_PARSE = 1, // the data is a received packet to unwrap and dispatch
} data_type_t;

// What a record's context is; its origin fixes the kind. A device reference keeps the record
// alive until the engine is done with it; a text is the cloud link's target device id.
using request_ctx_t = std::variant<std::monostate, zarn_subdev_ref, std::string>;

// One request. Only data_type, data, sockinfo and ctx travel on the queue; key_type, msgId,
// tcid and cid are filled by the engine from the envelope.
typedef struct request_type {
    uint8_t key_type = AES_KEY_TYPE_RANDOM;
    data_type_t data_type = DATA_TYPE_ONLY_SEND;
    uint32_t msgId = 0;
    char tcid[17] = {0};
    char cid[17] = {0};
    std::string data;   // the packet or the name; its length is the record's size
    dev_socket_t sockinfo; // where the packet came from, or where the message goes
    request_ctx_t ctx;
} request_type_t;

// The engine's working buffers for one request, handed to the dispatcher. The request buffer
// holds REQUEST_BUFFER_SIZE bytes, fixed; the response buffer starts at that size and grows
// through request_buffer_expand. Both are zeroed and owned by this object.
typedef struct request_data {
    char *req_data = nullptr;
    size_t req_size = 0;
    size_t req_bufSize = 0;
    char *rsp_data = nullptr;
    size_t rsp_size = 0; // 0: no response
    size_t rsp_bufSize = 0;
    aes_key_t rsp_key = AES_KEY_TYPE_RANDOM;
    data_type_t data_type = DATA_TYPE_ONLY_SEND;
    void *ctx = nullptr;
    // Where the current request came from and the key level it was opened with (2: no
    // envelope), set by the engine before the dispatcher runs.
    connect_type_t link = SOCKET_CONNECT_TYPE_NONE;
    uint8_t key_level = AES_KEY_TYPE_NONE;
    // The same request's origin and message id: a registered device's link follows them only
    // where a handler finds the sender proved its key.
    dev_socket_t origin;
    uint32_t msgId = 0;
    // The answer goes back on the link the request came on, not on the link of the record the
    // sender names (a handler sets it for a sender that proved nothing of that record).
    bool rsp_on_origin = false;

    request_data();
    ~request_data();
    request_data(const request_data &) = delete;
    request_data &operator=(const request_data &) = delete;
} request_data_t;

// The items of a handler's tree whose string or member name held a NUL, which cJSON keeps cut
// there (zarn_input_json_nul_items over the request's text, which the engine parsed jroot from);
// none when data is null or holds no text.
std::vector<const cJSON *> zarn_request_nul_items(const cJSON *jroot, const request_data_t *data);

// Creates the request queue when it does not exist yet (the host's start-up, before anything
// can send); the queue's identifier, -1 when it could not be created. Until then every send
// fails; afterwards records wait in it until the engine takes them.
int zarn_request_queue_create(void);
// The queue's identifier, -1 before zarn_request_queue_create.
int zarn_request_queue_handle(void);

// Posts a copy of the record without blocking: 0, or -1 when the queue refuses it (full or
// not created). The data travels as text: it is cut at its first zero byte. The caller keeps
// its record.
int zarn_request_queue_send(const request_type_t *req);
// Waits for the next record and fills the data, data_type, sockinfo and ctx of *req (the other
// fields are left as they are): 0, or -1 when the receive fails.
int zarn_request_queue_recv(request_type_t *req);
// The same, giving up after timeout_ms (-1, without a log line).
int zarn_request_queue_recv_for(request_type_t *req, int timeout_ms);

// Makes sure the response buffer can hold `needed` bytes: when needed is not below its
// capacity, a zeroed buffer of needed + 1024 bytes takes over the old content. 0, or -1 for a
// missing buffer set (or a size that cannot be allocated).
int request_buffer_expand(request_data_t *data, size_t needed);
