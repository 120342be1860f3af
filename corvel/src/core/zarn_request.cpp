// The request queue carries owned records, not addresses: a send moves a copy of the data,
// the socket information and the context into the queue, and the one receiver (the request
// engine) takes them out in order. A full queue refuses at once, so a burst of LAN packets
// never blocks the thread that reads them; the refused packet alone is lost.
#include "zarn_request.h"

#include "zarn_input.h"
#include "zarn_log.h"
#include "zarn_queue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// What travels on the queue for one record.
struct zarn_request_msg_t {
    data_type_t type = DATA_TYPE_ONLY_SEND;
    std::string data;
    dev_socket_t sock;
    request_ctx_t ctx;
};

// Never destroyed: detached senders may still post while the process exits.
zarn_queue<zarn_request_msg_t> &request_queue()
{
    static auto *q = new zarn_queue<zarn_request_msg_t>(ZARN_QUEUE_CAPACITY);
    return *q;
}

std::mutex g_create_lock;
std::atomic<int> request_read_queue{-1};

// The record as the debug line shows it: kind, size, origin and context kind.
std::string request_msg_text(const zarn_request_msg_t &msg)
{
    char text[128];
    snprintf(text, sizeof text, "{\"type\":%d,\"size\":%zu,\"fd\":%d,\"conn\":%d,\"ctx\":%zu}",
             static_cast<int>(msg.type), msg.data.size(), msg.sock.fd, static_cast<int>(msg.sock.type),
             msg.ctx.index());
    return text;
}

void request_msg_take(zarn_request_msg_t &msg, request_type_t *req)
{
    if (zarn_log_level_get() >= ZARN_LOG_DEBUG)
        ZARN_LOGD("queue_msg.mtext -> %s", request_msg_text(msg).c_str());
    if (zarn_log_level_get() >= ZARN_LOG_DEBUG)
        ZARN_LOGD("zarn_request_msg.size = %d, ->%s", static_cast<int>(msg.data.size()),
                  zarn_log_mask_json(msg.data.c_str()).c_str());
    req->data = std::move(msg.data);
    req->data_type = msg.type;
    req->sockinfo = msg.sock;
    req->ctx = std::move(msg.ctx);
}

} // namespace

request_data::request_data()
{
    req_data = static_cast<char *>(calloc(1, REQUEST_BUFFER_SIZE));
    if (req_data == nullptr)
        ZARN_NOMEM_CALLOC(REQUEST_BUFFER_SIZE);
    rsp_data = static_cast<char *>(calloc(1, REQUEST_BUFFER_SIZE));
    if (rsp_data == nullptr)
        ZARN_NOMEM_CALLOC(REQUEST_BUFFER_SIZE);
    req_bufSize = REQUEST_BUFFER_SIZE;
    rsp_bufSize = REQUEST_BUFFER_SIZE;
}

request_data::~request_data()
{
    free(req_data);
    free(rsp_data);
}

std::vector<const cJSON *> zarn_request_nul_items(const cJSON *jroot, const request_data_t *data)
{
    if (data == nullptr || data->req_data == nullptr)
        return {};
    return zarn_input_json_nul_items(jroot, std::string_view(data->req_data, data->req_size));
}

int zarn_request_queue_create(void)
{
    std::lock_guard<std::mutex> lk(g_create_lock);
    if (request_read_queue.load() != -1)
        return request_read_queue.load();
    int qid = zarn_queue_create(ZARN_QUEUE_PATH, ZARN_REQUEST_QUEUE_ID);
    if (qid != -1) {
        request_queue().bind(qid);
        request_read_queue.store(qid);
    }
    return qid;
}

int zarn_request_queue_handle(void) { return request_read_queue.load(); }

int zarn_request_queue_send(const request_type_t *req)
{
    if (req == nullptr) {
        ZARN_LOGE("<ZARN_ERR_INVALID_ARG> !(%s)\n", "req");
        return -1;
    }
    zarn_request_msg_t msg;
    msg.type = req->data_type;
    msg.data.assign(req->data.c_str()); // a text copy: up to the first zero byte
    msg.sock = req->sockinfo;
    msg.ctx = req->ctx;
    int ret = zarn_queue_send(request_queue(), std::move(msg));
    if (ret != 0) {
        ZARN_LOGW("request_read_queue send is failed! ret = %d", ret);
        return -1;
    }
    ZARN_LOGD("request_read_queue send is succcess!");
    return 0;
}

int zarn_request_queue_recv(request_type_t *req)
{
    if (req == nullptr) {
        ZARN_LOGE("<ZARN_ERR_INVALID_ARG> !(%s)\n", "req");
        return -1;
    }
    zarn_request_msg_t msg;
    int ret = zarn_queue_recv(request_queue(), msg);
    if (ret != 0) {
        ZARN_LOGW("request_read_queue receive is failed! ret = %d", ret);
        return -1;
    }
    request_msg_take(msg, req);
    return 0;
}

int zarn_request_queue_recv_for(request_type_t *req, int timeout_ms)
{
    if (req == nullptr)
        return -1;
    zarn_request_msg_t msg;
    if (zarn_queue_recv_for(request_queue(), msg, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms)) != 0)
        return -1;
    request_msg_take(msg, req);
    return 0;
}

int request_buffer_expand(request_data_t *data, size_t needed)
{
    if (data == nullptr || data->rsp_data == nullptr)
        return -1;
    if (needed < data->rsp_bufSize)
        return 0;
    ZARN_LOGW("connect packet is too big, lenth -> %zu", needed);
    if (needed > SIZE_MAX - 1024)
        return -1;
    size_t size = needed + 1024;
    ZARN_LOGI("expand buffer  size to %zu", size);
    char *grown = static_cast<char *>(calloc(1, size));
    if (grown == nullptr)
        ZARN_NOMEM_CALLOC(size);
    memcpy(grown, data->rsp_data, data->rsp_bufSize);
    free(data->rsp_data);
    data->rsp_data = grown;
    data->rsp_bufSize = size;
    ZARN_LOGI("expand successful!");
    return 0;
}
