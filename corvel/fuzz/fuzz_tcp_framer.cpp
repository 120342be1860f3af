// Feeds arbitrary bytes, cut into chunks of arbitrary sizes, to a sub-device link's framing as
// the TCP reader would. Every object posted must be one whole JSON object text that fits the
// link buffer, and the buffer must stay one terminated text of the length the link records.
// The records go to the real request queue, drained after every input.

#include "core/zarn_request.h"
#include "core/zarn_socket.h"
#include "fuzz_common.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check_link(const subdev_tcp_link_t &link)
{
    if (link.recv_dlen < 0 || link.recv_dlen >= ZARN_SUBDEV_TCP_BUF_SIZE)
        abort();
    if (strnlen(link.data_buffer, sizeof link.data_buffer) != static_cast<size_t>(link.recv_dlen))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fuzz_common::quiet();
        // The queue's key directory goes under a private box root, not the machine's /tmp.
        fuzz_common::box_root("fuzz_tcp_framer");
        if (zarn_request_queue_create() == -1)
            abort();
        return true;
    }();
    (void)once;

    subdev_tcp_link_ref link = zarn_subdev_tcp_link_create(nullptr, 5, nullptr);
    // The first byte of every chunk gives the chunk's length (1 to 256, or up to 1024 as the
    // reader takes at once when the high bit is set); the bytes that follow are the chunk.
    size_t pos = 0;
    while (pos < size) {
        uint8_t ctl = data[pos++];
        size_t want = (ctl & 0x80) ? static_cast<size_t>(ctl & 0x7f) * 8 + 1 : static_cast<size_t>(ctl) + 1;
        size_t len = want < size - pos ? want : size - pos;
        if (len == 0)
            break;
        // A heap block of exactly the chunk, so reads past it are caught.
        char *chunk = static_cast<char *>(malloc(len));
        memcpy(chunk, data + pos, len);
        zarn_subdev_tcp_data_buffer_handle(link.get(), chunk, static_cast<int>(len));
        free(chunk);
        pos += len;
        check_link(*link);
    }

    request_type_t rec;
    while (zarn_request_queue_recv_for(&rec, 0) == 0) {
        if (rec.data.empty() || rec.data.size() >= ZARN_SUBDEV_TCP_BUF_SIZE)
            abort();
        if (rec.data.front() != '{' || rec.data.back() != '}')
            abort();
        if (rec.sockinfo.type != SOCKET_CONNECT_TYPE_TCP || rec.sockinfo.fd != 5 ||
            rec.sockinfo.link_id != link->link_id)
            abort();
    }
    return 0;
}
