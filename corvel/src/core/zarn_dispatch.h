// Request dispatcher: one request, unwrapped and decrypted by the request engine, meets its
// code here. A message sent by name goes to its outbound builder; a received message goes, by
// its "t", to the handler of the inbound type table when its key level is strong enough.
//
// Handler contract: on entry rsp_size is 0; the parsed message belongs to the dispatcher; a
// handler that answers writes the reply into rsp_data (growing it with request_buffer_expand),
// its length into rsp_size and its key kind into rsp_key (0 the device's own key or the host
// random key, 1 the default key, 2 unchanged), and returns 0. Any other result, or a reply
// length of 0, sends nothing. dev_list is the request's device entry: the registered record,
// a host entry, or a blank entry that only carries an id (not in the registry); shared fields
// of a registered record are read and written through product_subdev_with().
#pragma once

#include "zarn_registry.h"
#include "zarn_request.h"

#include <cjson/cJSON.h>
#include <cstdint>

typedef int (*request_func_t)(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list);
typedef int (*request_send_func_t)(request_data_t *data, const zarn_subdev_ref &dev_list);
typedef int (*request_get_func_t)(const char *name, int *value);
typedef int (*request_set_func_t)(const char *name, int value);

typedef struct {
    const char *name;
    uint8_t key_type;
    request_func_t func;
} request_handle_t;

typedef struct {
    const char *name;
    request_send_func_t func;
} request_send_handle_t;

#define REQUEST_HANDLES_MAX 64

int request_handle(request_data_t *request_data, uint8_t aes_keytype, const zarn_subdev_ref &dev_list);
// True for a request that came over UDP or TCP without an envelope: anybody on the LAN can send
// one, so rows that change what the host keeps (timers, switch bindings) refuse it.
bool request_plain_from_lan(const request_data_t *data);
int request_set_handle(const char *name, request_func_t func);
int request_set_operate(request_get_func_t get_func, request_set_func_t set_func);
