// The protocol layer of the CAN link: the record that owns the unit table, and the two hooks
// of the generic I/O object that feed each received unit frame to the table (reporting changes
// to the record's handler) and move queued frames into the write buffer.
#pragma once

#include "g_err.h"
#include "gio.h"
#include "tool.h"

typedef enum {
    PROTO_TPYE_JSON_ZARN_DAT = 0,
    PROTO_TYPE_CAN_ZARN = 1,
} proto_type_t;

typedef enum {
    PROTO_RAW_UPDATE_EV_RESET = 0,
    PROTO_RAW_UPDATE_EV_WRITE = 1,
    PROTO_RAW_UPDATE_EV_UPDATE = 2,
} proto_raw_update_ev_t;

struct proto_raw;
typedef void (*proto_raw_update_ev_hdl_t)(proto_raw_update_ev_t ev, struct proto_raw *raw,
                                          const void *data);

// The CAN link object's arg points at a record whose first member is this.
typedef struct proto_raw {
    arg_t dat;                        // the unit table, owned
    proto_type_t type;
    proto_raw_update_ev_hdl_t ev_hdl; // told about received frames that changed the table
    arg_t arg;
} proto_raw_t;

// Zeroes the record and moves the data (required) and the argument (optional) in.
g_err_t proto_raw_init(proto_raw_t *raw, arg_t *dat, proto_type_t type,
                       proto_raw_update_ev_hdl_t ev_hdl, arg_t *arg);

// After-read hook: applies the unit frame at the head of the read buffer to the unit table,
// rewinds the buffer and returns G_GIO_NEXT_LOOP.
g_err_t proto_gio_after_read(gio_t *gio, sBuf_t *buf, rArg_t *ring);
// Before-write hook: appends every queued frame to the write buffer; G_GIO_NEXT_WRITE when it
// moved at least one, else G_OK.
g_err_t proto_gio_before_write(gio_t *gio, sBuf_t *buf, rArg_t *ring);
