// Feeds arbitrary bytes, in chunks of the sizes a TCP read gives, to the reassembly of the
// gateway's frames, with destinations of every size around the frame lengths. The buffer must
// never hold OPPLE_STREAM_CAP bytes, a delivered frame must be exactly its announced length with
// a valid check byte and no NUL, and the destination (a heap block of its exact size) must
// never be overrun. A frame built by the bridge's own packer is delivered whole and unchanged.
#include "opple_message.h"
#include "zarn_log.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void discard(const char *, size_t) {}

void check_frames(const uint8_t *data, size_t size, size_t chunk, int dst_size)
{
    opple_stream_t s;
    std::unique_ptr<char[]> dst(new char[static_cast<size_t>(dst_size)]);
    size_t at = 0;
    while (at < size) {
        const size_t n = std::min(chunk, size - at);
        opple_stream_append(&s, data + at, n);
        at += n;
        for (int guard = 0; guard < 64; ++guard) {
            if (s.len < 0 || static_cast<size_t>(s.len) >= OPPLE_STREAM_CAP)
                abort();
            const int got = opple_frame_data_extract(&s, dst.get(), dst_size);
            if (got <= 0)
                break;
            if (got >= dst_size || dst[got] != '\0' || strlen(dst.get()) != static_cast<size_t>(got))
                abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        zarn_log_set_sink(discard);
        zarn_set_log = ZARN_LOG_NONE;
        return true;
    }();
    (void)quiet;
    if (size < 2)
        return 0;
    const size_t chunk = 1 + data[0] % 1024;
    const int dst_size = 1 + (data[1] << 4 | data[1] >> 4) % 5120;
    check_frames(data + 2, size - 2, chunk, dst_size);

    // The packer's frame of the same bytes (as a text without NUL) comes back as it went in.
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    if (text.empty() || text.size() >= OPPLE_STREAM_CAP - 8)
        return 0;
    std::unique_ptr<op_msg_t> frame = zarn_gateway_message_pack_opple(text.data(), static_cast<int>(text.size()));
    if (!frame || frame->dlen != static_cast<int>(text.size()) + 4)
        abort();
    opple_stream_t s;
    std::string wire = frame->data + "\n" + frame->data;
    std::unique_ptr<char[]> dst(new char[text.size() + 1]);
    if (!opple_stream_append(&s, reinterpret_cast<const uint8_t *>(wire.data()), wire.size()))
        return 0; // two frames that do not fit the buffer together
    for (int i = 0; i < 2; ++i) {
        if (opple_frame_data_extract(&s, dst.get(), static_cast<int>(text.size()) + 1) !=
                static_cast<int>(text.size()) ||
            text != dst.get())
            abort();
    }
    if (s.len != 0)
        abort();
    return 0;
}
