// Generic I/O object: joins a driver (init, read, write, deinit) and a protocol layer
// (after_read parses, before_write encodes queued values) into one polling loop with a write
// queue, normally on its own state-machine thread. Hooks return G_OK / G_FAIL to end a chain
// or a G_GIO_NEXT_* step code to choose the next step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "fsm.h"
#include "g_err.h"
#include "tool.h"

typedef enum {
    GIO_EV_IDLE = 0,
    GIO_EV_INIT = 1,
    GIO_EV_READ = 2,
    GIO_EV_AFTER_READ = 3,
    GIO_EV_BEFORE_WRITE = 4,
    GIO_EV_WRITE = 5,
    GIO_EV_DEINIT = 6,
} gio_ev_t;

constexpr fsm_ev_id_t FSM_EV_GIO_LOOP = 0x10;
constexpr fsm_ev_id_t FSM_EV_GIO_REQUEST_WRITE = 0x40;
constexpr fsm_sta_t FSM_STA_GIO_RUN = 0x10;

typedef struct gio_t gio_t;
typedef gio_t *gio_p_t;

typedef g_err_t (*gio_init_handle_t)(gio_t *gio);
typedef g_err_t (*gio_io_handle_t)(gio_t *gio, sBuf_t *buf);
typedef g_err_t (*gio_dat_handle_t)(gio_t *gio, sBuf_t *buf, rArg_t *ring);

typedef union gio_io_t {
    void *ptr;
    int fd;
    uint32_t u32;
} gio_io_t;

struct gio_t {
    std::mutex lk;        // held during every hook call
    arg_t arg{};          // the user's context, owned
    sBuf_t read_buf{};
    rArg_t data_ring{};
    sBuf_t write_buf{};
    gio_io_t io{};        // the driver's handle
    gio_init_handle_t init = nullptr;
    gio_io_handle_t read = nullptr;
    gio_dat_handle_t after_read = nullptr;
    gio_dat_handle_t before_write = nullptr;
    gio_io_handle_t write = nullptr;
    gio_init_handle_t deinit = nullptr;
    fsm_t *fsm = nullptr; // null when threadless
    gio_ev_t loop_ev = GIO_EV_IDLE;
    uint32_t loop_invl = 0; // ms
    uint8_t ref = 0;
};

typedef struct gio_cfg_t {
    gio_init_handle_t init;
    gio_io_handle_t read;
    gio_dat_handle_t after_read;
    gio_dat_handle_t before_write;
    gio_io_handle_t write;
    gio_init_handle_t deinit;
    size_t read_buf_size;
    size_t data_ring_size;
    size_t write_buf_size;
    gio_ev_t loop_ev;
    uint32_t loop_invl;   // ms
    bool threadless;
    arg_t arg;            // moved into the object
} gio_cfg_t;

// Payload of a state-machine event of the object.
typedef struct gio_ev_arg_t {
    arg_t arg;    // the value to write, for a write request
    gio_ev_t ev;  // the step this event runs next
    g_err_t rc;   // last result
    bool queued;  // a write request's value has gone into data_ring
} gio_ev_arg_t;

// Builds the object; with a thread, starts its machine (which runs init) and its loop event.
g_err_t gio_create(gio_p_t *gio, gio_cfg_t *cfg);
// Stops the object's machine (deinit runs), releases its buffers, ring and arg; clears *gio.
g_err_t gio_destroy(gio_p_t *gio);
// Queue one value (ownership moves in) and wait for the request's final result.
g_err_t gio_write_to_write_buf(gio_p_t gio, arg_t *arg);
// Queue one value (ownership moves in) and return G_OK at once.
g_err_t gio_write_to_write_buf_noblock(gio_p_t gio, arg_t *arg);

gio_ev_arg_t *gio_ev_arg_create(gio_ev_t ev, arg_t *arg);
void gio_ev_arg_destroy(void *ev_arg);
