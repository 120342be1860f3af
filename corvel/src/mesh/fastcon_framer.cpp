#include "mesh/fastcon_framer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

const uint8_t kMarker[3] = {'A', 'T', '+'};

bool starts_marker(const std::vector<uint8_t> &b)
{
    return b.size() >= 3 && memcmp(b.data(), kMarker, 3) == 0;
}

// Position of the first marker at or after from, or npos.
size_t find_marker(const std::vector<uint8_t> &b, size_t from)
{
    if (b.size() < 3)
        return std::string::npos;
    for (size_t i = from; i + 3 <= b.size(); ++i)
        if (b[i] == 'A' && b[i + 1] == 'T' && b[i + 2] == '+')
            return i;
    return std::string::npos;
}

// Length of the longest tail of b that begins a marker ("A" or "AT").
size_t marker_prefix_tail(const std::vector<uint8_t> &b)
{
    if (b.size() >= 2 && b[b.size() - 2] == 'A' && b[b.size() - 1] == 'T')
        return 2;
    if (!b.empty() && b.back() == 'A')
        return 1;
    return 0;
}

} // namespace

void fastcon_framer::drop(size_t n, bool oversize)
{
    if (n == 0)
        return;
    if (drop_)
        drop_(buf_.data(), n, oversize);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
}

void fastcon_framer::feed(const uint8_t *data, size_t len)
{
    if (data == nullptr || len == 0)
        return;
    buf_.insert(buf_.end(), data, data + len);
    for (;;) {
        if (!starts_marker(buf_)) {
            size_t at = find_marker(buf_, 0);
            if (at == std::string::npos) {
                // Keep what may be the start of a marker that the next read completes.
                drop(buf_.size() - marker_prefix_tail(buf_), false);
                return;
            }
            drop(at, false);
        }
        size_t next = find_marker(buf_, 3);
        if (next == std::string::npos) {
            if (buf_.size() > FASTCON_FRAME_MAX) {
                // No frame is this long: drop it, and look for the next marker in what follows.
                const size_t keep = marker_prefix_tail(buf_);
                drop(buf_.size() - keep, true);
                if (keep == 0)
                    return;
                continue;
            }
            return;
        }
        if (next > FASTCON_FRAME_MAX)
            drop(next, true);
        else {
            emit_(buf_.data(), next);
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(next));
        }
    }
}

void fastcon_framer::flush()
{
    if (starts_marker(buf_)) {
        std::vector<uint8_t> frame;
        frame.swap(buf_);
        emit_(frame.data(), frame.size());
        return;
    }
    drop(buf_.size(), false);
}
