// How it works. Senders on any thread (the socket reader, the link tasks, the MQTT callbacks)
// put owned records on one bounded in-process queue; a send to a full queue fails at once and
// the record goes with it. One worker takes the records in queue order, so handlers run one at
// a time and every socket write happens on the worker: three threads that queue at once see
// their messages written in the order they were queued. The queue is made at start-up, before
// the bus handlers can post; the worker starts later with the LAN side, and what was posted
// meanwhile waits for it.
#include "opple_request.h"

#include "opple_cipher.h"
#include "opple_message.h"
#include "opple_gateway.h"
#include "opple_server.h"
#include "opple_socket.h"
#include "opple_status.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_queue.h"

#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

// A row of the inbound table: the message name, the highest key type the handler accepts, and the
// handler. Every row accepts only AES_KEY_TYPE_NONE, so a call with any higher key type is refused
// for every name.
struct request_handle_t {
    const char *name;
    uint8_t key_type;
    request_handle_fn func;
};

struct request_send_handle_t {
    const char *name;
    request_send_handle_fn func;
};

// Moves the queued message into the response as it is (rsp_key NONE), so the worker writes ctx
// unchanged and the record's ctx is left empty. Without ctx, rsp_data stays cleared and the worker
// logs an unnecessary response instead of writing.
int udp_discovery_request_send(request_data_t *req, void *)
{
    req->rsp_key = AES_KEY_TYPE_NONE;
    if (req->ctx != nullptr)
        req->rsp_data = std::move(*req->ctx);
    return 0;
}

// Does the same as the discovery sender; both "opMsgPassThrough" and "HeartbeatRequest" use it, so
// the frame goes out exactly as queued.
int tcp_opMsg_request_send(request_data_t *req, void *)
{
    req->rsp_key = AES_KEY_TYPE_NONE;
    if (req->ctx != nullptr)
        req->rsp_data = std::move(*req->ctx);
    return 0;
}

// Looked up by Header.Name without regard to case; the first matching row decides, and a name with
// no row gives -1.
const request_handle_t s_handles_list[] = {
    {"UdpDiscoveryResponse", AES_KEY_TYPE_NONE, udp_discovery_request_handle},
    {"HeartbeatResponse", AES_KEY_TYPE_NONE, udp_hbResponse_request_handle},
    {"GetApplianceAttributesResponse", AES_KEY_TYPE_NONE, tcp_attributes_responese_handle},
    {"DeviceStatusReport", AES_KEY_TYPE_NONE, tcp_deviceStatus_report_handle},
    {"GetDevicesApplianceAttributesResponse", AES_KEY_TYPE_NONE, tcp_devices_attributes_responese_handle},
};

// Looked up by the record's data text, which zarn_send_packet fills from its key.
const request_send_handle_t s_send_handles_list[] = {
    {"UdpDiscoveryRequest", udp_discovery_request_send},
    {"opMsgPassThrough", tcp_opMsg_request_send},
    {"HeartbeatRequest", tcp_opMsg_request_send},
};

// Made on first use and never deleted, so the worker and the senders can still reach it during
// static destruction; the function-local static makes that first construction happen only once
// even when threads race.
zarn_queue<request_type_t> &request_queue()
{
    static auto *q = new zarn_queue<request_type_t>(OPPLE_QUEUE_CAPACITY);
    return *q;
}

// Guards queue binding and g_worker together, so concurrent start calls bind one queue and start
// one worker.
std::mutex g_thread_lock;
std::thread g_worker;

// Payload "3" texts are deciphered in the tree; a text that does not decipher to JSON stays.
void payload_decipher(cJSON *root)
{
    const cJSON *header = cJSON_GetObjectItem(root, "Header");
    const cJSON *ver = cJSON_GetObjectItem(header, "PayloadVersion");
    const cJSON *payload = cJSON_GetObjectItem(root, "Payload");
    if (!cJSON_IsString(ver) || !cJSON_IsString(payload) || strcmp(ver->valuestring, OPPLE_PAYLOAD_VERSION) != 0)
        return;
    // The buffer holds len+1 zeroed bytes and the decrypt may write at most len+1, so the plain
    // text is always terminated; an empty payload is left alone without calling the decrypt.
    const int len = static_cast<int>(strlen(payload->valuestring));
    std::vector<char> plain(static_cast<size_t>(len) + 1, '\0');
    if (len == 0 || op_data_decrypt(payload->valuestring, len, plain.data(), len + 1) != 0)
        return;
    cJSON *parsed = cJSON_Parse(plain.data());
    if (parsed == nullptr)
        return;
    if (zarn_set_log >= ZARN_LOG_INFO)
        ZARN_LOGI("payload after decrypted:%s", zarn_log_mask_json(plain.data()).c_str());
    // Replacing the item frees the enciphered string, so handlers see only the parsed object under
    // "Payload".
    cJSON_ReplaceItemInObject(root, "Payload", parsed);
}

int parse_and_dispatch(request_data_t *req, uint8_t aes_keytype, void *device)
{
    // Failed parses and header-less texts return -1, so the worker never writes a response for
    // them.
    zarn_json_ptr root(cJSON_ParseWithLength(req->req_data, req->req_size));
    if (!root) {
        ZARN_LOGW("packet is err!");
        return -1;
    }
    if (cJSON_GetObjectItem(root.get(), "Header") == nullptr) {
        if (cJSON_IsArray(root.get())) {
            // A bare array is a status list; it is handled here, but -1 still tells the worker
            // there is nothing to write back.
            opple_status_response_handle(root.get());
            return -1;
        }
        ZARN_LOGW("packet have not 'Header' key! string -> %s", zarn_log_mask_json(req->req_data).c_str());
        return -1;
    }
    payload_decipher(root.get());
    const char *name = cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "Header"), "Name"));
    if (name == nullptr) {
        ZARN_LOGW("packet have not 'Name' key! string -> %s", zarn_log_mask_json(req->req_data).c_str());
        return -1;
    }
    // Cleared so a handler that writes nothing leaves an empty response, which the worker skips.
    req->rsp_data.clear();
    for (const request_handle_t &row : s_handles_list) {
        if (strcasecmp(row.name, name) != 0)
            continue;
        // For example, a call with key type RANDOM against a NONE row is refused before the
        // handler runs.
        if (aes_keytype > row.key_type)
            return -1;
        return row.func(root.get(), req, device);
    }
    return -1;
}

// A datagram whose source is the broadcast address on the bridge's own UDP port is taken as its
// own broadcast coming back.
bool is_broadcast_origin(const dev_socket_t &s)
{
    return s.ip_addr.sin_addr.s_addr == htonl(INADDR_BROADCAST) && ntohs(s.ip_addr.sin_port) == OPPLE_UDP_PORT;
}

// A BROADCAST record goes to the broadcast address on the UDP port through the UDP socket; a TCP
// record goes to the current link, with fd -1 when there is none; any other type goes back to the
// socket recorded in the record.
void write_response(const request_type_t &rec, const std::string &rsp)
{
    dev_socket_t dest = rec.sockinfo;
    opple_link_ptr link;
    if (rec.sockinfo.type == SOCKET_CONNECT_TYPE_BROADCAST) {
        dest.fd = opple_udp_fd();
        dest.ip_addr.sin_family = AF_INET;
        dest.ip_addr.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        dest.ip_addr.sin_port = htons(OPPLE_UDP_PORT);
    } else if (rec.sockinfo.type == SOCKET_CONNECT_TYPE_TCP) {
        // The link in use now, held until the write is done.
        link = opple_link_get();
        dest.fd = link ? link->fd : -1;
    }
    if (socket_connect_write(rsp.data(), rsp.size(), &dest, nullptr) != 0)
        ZARN_LOGW("socket_connect_write failed, type %d", static_cast<int>(dest.type));
}

void request_handle_task()
{
    for (;;) {
        request_type_t rec;
        // A failed receive ends the thread only while stopping or once the queue is closed; any
        // other failure is logged and the loop waits again.
        if (zarn_request_queue_recv(rec) != 0) {
            if (opple_stopping() || !request_queue().is_open())
                return;
            ZARN_LOGW("zarn_request_queue_recv is failed!");
            continue;
        }
        if (zarn_set_log >= ZARN_LOG_INFO)
            ZARN_LOGI("Root receive, data_type: %d, conn_type: %d, size: %d, data: %s", static_cast<int>(rec.data_type),
                      static_cast<int>(rec.sockinfo.type), static_cast<int>(rec.size),
                      zarn_log_mask_json(rec.data.c_str()).c_str());
        if (is_broadcast_origin(rec.sockinfo)) {
            ZARN_LOGW("local host broadcast,ignore!");
            continue;
        }
        request_data_t req;
        req.req_data = rec.data.c_str();
        req.req_size = rec.data.size();
        req.data_type = rec.data_type;
        // Points at the record's own message so an outbound handler can move it out; rec outlives
        // the handler call within this iteration.
        req.ctx = &rec.ctx;
        const int rc = request_handle(&req, AES_KEY_TYPE_NONE, nullptr);
        if (rc != 0) {
            ZARN_LOGW("<%d> request_handle", rc);
            continue;
        }
        if (req.rsp_data.empty()) {
            ZARN_LOGW("unnecessary response!");
            continue;
        }
        // For example, a 10240-byte response is dropped; at most 10239 bytes are written.
        if (req.rsp_data.size() >= OPPLE_REQUEST_BUF) {
            ZARN_LOGW("response of %d bytes does not fit the response buffer, dropped",
                      static_cast<int>(req.rsp_data.size()));
            continue;
        }
        write_response(rec, req.rsp_data);
    }
}

} // namespace

// Idempotent: a queue that already has an id is left as it is, and a second caller blocked on the
// lock finds it bound.
int request_read_queue_create(void)
{
    std::lock_guard<std::mutex> lk(g_thread_lock);
    zarn_queue<request_type_t> &q = request_queue();
    if (q.id() >= 0)
        return 0;
    const int qid = zarn_queue_create(OPPLE_QUEUE_PATH, OPPLE_QUEUE_ID);
    if (qid < 0)
        return -1;
    q.set_send_trace(true);
    q.bind(qid);
    return 0;
}

// Opens the queue first so a failed open never starts a worker; a worker that is already joinable
// makes this a no-op.
int device_handle_create(void)
{
    if (request_read_queue_create() != 0)
        return -1;
    std::lock_guard<std::mutex> lk(g_thread_lock);
    if (g_worker.joinable())
        return 0;
    try {
        // std::thread reports a failure to start by throwing std::system_error, which becomes -1
        // here.
        g_worker = std::thread(request_handle_task);
    } catch (const std::system_error &) {
        ZARN_LOGW("create request_handle_task thread failed!!!");
        return -1;
    }
    return 0;
}

int zarn_request_queue_send(request_type_t &&rec)
{
    // Checks both the declared size and the real length, since either may exceed the buffer; a
    // refused or unsent record is destroyed with its message.
    if (rec.size >= OPPLE_REQUEST_BUF || rec.data.size() >= OPPLE_REQUEST_BUF) {
        ZARN_LOGW("request of %u bytes does not fit the request buffer", rec.size);
        return -1;
    }
    const int ret = zarn_queue_send(request_queue(), std::move(rec));
    if (ret != 0)
        ZARN_LOGW("request_read_queue send is failed! ret = %d", ret);
    return ret;
}

int zarn_request_queue_recv(request_type_t &rec) { return zarn_queue_recv(request_queue(), rec); }

// The key names the outbound handler and becomes the record's data; fd -1 leaves the destination
// to write_response.
int zarn_send_packet(const char *key, connect_type_t type, std::string ctx)
{
    if (key == nullptr) {
        ZARN_LOGW("zarn_send_packet queue send is fail!");
        return -1;
    }
    request_type_t rec;
    rec.data_type = DATA_TYPE_ONLY_SEND;
    rec.data = key;
    rec.size = static_cast<uint32_t>(rec.data.size());
    rec.sockinfo.fd = -1;
    rec.sockinfo.type = type;
    rec.ctx = std::move(ctx);
    // ctx is checked here because zarn_request_queue_send checks only size and data.
    if (rec.ctx.size() >= OPPLE_REQUEST_BUF || zarn_request_queue_send(std::move(rec)) != 0) {
        ZARN_LOGW("zarn_send_packet queue send is fail!");
        return -1;
    }
    return 0;
}

int request_handle(request_data_t *req, uint8_t aes_keytype, void *device)
{
    // -2 sets a missing request apart from the -1 of an unhandled one.
    if (req == nullptr || req->req_data == nullptr) {
        ZARN_LOGE("<ZARN_ERR_INVALID_ARG> !(%s)", "request_data");
        return -2;
    }
    switch (req->data_type) {
    case DATA_TYPE_ONLY_SEND:
        req->rsp_data.clear();
        for (const request_send_handle_t &row : s_send_handles_list)
            if (strcasecmp(row.name, req->req_data) == 0)
                return row.func(req, device);
        return -1;
    case DATA_TYPE_NEED_PARSE:
        return parse_and_dispatch(req, aes_keytype, device);
    default:
        ZARN_LOGW("request_data.data_type is error! type -> %d", static_cast<int>(req->data_type));
        return -1;
    }
}

size_t opple_request_queue_size(void) { return request_queue().size(); }

void opple_request_stop(void)
{
    // Closed first so a worker blocked in receive gets -1, sees the closed queue and returns,
    // making the join below finish.
    request_queue().close();
    std::thread worker;
    {
        std::lock_guard<std::mutex> lk(g_thread_lock);
        // The worker is swapped out under the lock but joined outside it, so device_handle_create
        // is never held waiting on the join.
        worker.swap(g_worker);
    }
    if (worker.joinable())
        worker.join();
    // The queue is unbound only after the worker is gone, so request_read_queue_create, which
    // tests for an id of 0 or more, can bind it again.
    request_queue().bind(-1);
}
