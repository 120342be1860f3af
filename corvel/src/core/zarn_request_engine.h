// Request engine: the one thread that takes request records off the request queue, opens and
// checks received packets, finds the sending device and its key, hands the request to the
// dispatcher, and wraps and writes the answer on the record's link.
#pragma once

#include "zarn_request.h"

// Creates the request queue when it does not exist yet and starts the detached thread
// "request_handle_task". 0 (also when the engine already runs), or -1.
int request_engine_start(void);
// True from a start until the engine thread has ended (after a restore began).
bool request_engine_running(void);

// The engine thread's body (argument ignored). Handles records until it finds the host's
// restore status set before a receive; then it closes the LAN sockets and ends.
void *request_handle_task(void *arg);

// One engine's working state: buffers reused from request to request, the blank device
// record and the current record. The thread owns one; tests and benchmarks make their own.
typedef struct request_engine request_engine_t;
request_engine_t *request_engine_create(void);
void request_engine_destroy(request_engine_t *engine);

// Handles one record as the engine thread does (the record is consumed): 0 when an answer was
// written out, -1 when the request was dropped, refused or answered nothing.
int request_engine_handle(request_engine_t *engine, request_type_t *record);
