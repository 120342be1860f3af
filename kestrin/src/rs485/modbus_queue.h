// The one way the bridge talks Modbus: every exchange (a request and what the line returns
// after it) is queued and carried out strictly one at a time and in arrival order across both
// lines; the requester waits for its own exchange. Whoever holds the wire runs the queue: a
// requester that finds it free runs the exchanges up to its own on its own thread, and the
// worker runs what is left when a requester is done and what is queued with enqueue. What the
// line returns is checked against the request for every exchange (modbus_reply_check): the
// requester gets the echo, any zero bytes and the answer, or the echo alone when there was no
// answer it could take.
#pragma once

#include "modbus_frame_recvsend.h"
#include "modbus_protocol_tran.h"

#include <cjson/cJSON.h>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// One queued exchange, owned by the thread that asked for it.
typedef struct ModbusRequest {
    int fd = -1;
    int r_or_w = 0;
    uint16_t dev_address = 0;
    const DeviceProperty *property = nullptr;
    const cJSON *item = nullptr;
    uint8_t response_frame[MODBUS_RESPONSE_MAX] = {};
    int response_length = 0;
    int send_frame_length = 0;
    std::mutex mutex;
    std::condition_variable cond;
    int is_response_received = 0;
} ModbusRequest;

// A ring of 256 slots: empty when front == rear, full when (rear + 1) % 256 == front, so at most
// 255 requests wait.
constexpr int MODBUS_QUEUE_SLOTS = 256;
typedef struct ModbusQueue {
    ModbusRequest *queue[MODBUS_QUEUE_SLOTS] = {};
    int front = 0;
    int rear = 0;
    bool busy = false; // an exchange is on the wire
    std::mutex mutex;
    std::condition_variable cond; // wakes the worker
} ModbusQueue;

// Never destroyed: the worker waits on it for the life of the process.
extern ModbusQueue &global_queue;

void init_queue(ModbusQueue *q);
// Queues a request for the worker: 0, or -1 when the queue is full; never waits.
int enqueue(ModbusQueue *q, ModbusRequest *req);
// The oldest request, waiting while the queue is empty or the wire is taken; the wire is the
// caller's until it calls modbus_wire_release.
ModbusRequest *dequeue(ModbusQueue *q);
void modbus_wire_release(ModbusQueue *q);
// The worker: logs its start, then carries out the queued exchanges for ever.
void *process_queue(void *arg);
// Starts the worker on global_queue, once.
void modbus_init(void);

// Queues one exchange and waits for it (running it, and any queued before it, on the calling
// thread when the wire is free). Copies the bytes kept of what the line returned to resp (256
// bytes) and their count to *resp_len when both are given, the written length (or -1) to
// *send_len when given. 0 once the exchange took place (nothing after the echo means no answer,
// an answer of 5 bytes is an exception), -1 when the queue was full and nothing was sent.
int send_and_receive_modbus(int fd, int rw, uint16_t addr, const DeviceProperty *p, const cJSON *item,
                            uint8_t *resp, int *resp_len, int *send_len);

// ---- test seam ----

// What the worker does with a built request instead of writing it on the line and receiving:
// the frame's bytes in, the line's bytes (echo first) out; returns the written length or -1.
// Its bytes are checked as the line's are.
typedef int (*modbus_wire_fn_t)(void *ctx, int fd, const uint8_t *frame, int len, uint8_t *resp, int *resp_len);
// Null restores the lines.
void modbus_wire_set(modbus_wire_fn_t fn, void *ctx);
