// Feeds arbitrary bodies, in the pieces the input names, to the HTTP client's body bound as a
// transfer hands them over: the bounded receiver in front of the body collector, of a file, or of
// a receiver that takes less than it is offered (a full disk), with attempts that start again
// (the collector drops what a failed attempt delivered). Whatever the pieces: what the receiver
// behind it took never passes the bound; a piece that would pass it is refused whole and ends
// the attempt, with one warning per transfer; the collector holds exactly the pieces it took,
// terminated.
//
// The first two bytes: the bound (1 to 65536 bytes). The third: the receiver (bits 0-1: the
// collector, a file, a receiver that takes half, the collector again) and how libcurl's size and
// count split a piece (bits 2-3). Then records: a length byte (0 starts a new attempt) and that
// many bytes of the piece.
#include "zarn_http.h"
#include "zarn_log.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_warnings = 0;

void count_warnings(const char *line, size_t len)
{
    if (std::string(line, len).find("grows beyond") != std::string::npos)
        ++g_warnings;
}

size_t take_half(char *, size_t size, size_t nmemb, void *ctx)
{
    const size_t n = size * nmemb;
    *static_cast<size_t *>(ctx) += n / 2;
    return n / 2;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zarn_log_set_sink(count_warnings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int64_t max = (static_cast<int64_t>(data[0]) << 8 | data[1]) + 1;
    const uint8_t receiver = data[2] & 3;
    const uint8_t split = (data[2] >> 2) & 3;

    zarn_curl_body_t body{nullptr, 0};
    char *file_text = nullptr;
    size_t file_len = 0;
    FILE *file = receiver == 1 ? open_memstream(&file_text, &file_len) : nullptr;
    size_t half_taken = 0;
    zarn_curl_bounded_sink_t sink;
    sink.max = max;
    if (receiver == 1) {
        sink.inner_ctx = file;
    } else if (receiver == 2) {
        sink.inner = take_half;
        sink.inner_ctx = &half_taken;
    } else {
        sink.inner = unvarnished_transmission;
        sink.inner_ctx = &body;
    }

    g_warnings = 0;
    std::string delivered; // what the collector should hold: this attempt's pieces taken
    size_t taken_total = 0;
    for (size_t pos = 3; pos < size;) {
        const size_t len = data[pos++];
        if (len == 0) {
            // A new attempt: the collector drops what the failed one delivered.
            if (sink.over)
                break;
            sink.have = 0;
            if (receiver == 0 || receiver == 3) {
                free(body.data);
                body = zarn_curl_body_t{nullptr, 0};
            }
            delivered.clear();
            continue;
        }
        const size_t n = len < size - pos ? len : size - pos;
        if (n == 0)
            break;
        // A heap block of exactly the piece, so a read past it is caught.
        char *piece = static_cast<char *>(malloc(n));
        memcpy(piece, data + pos, n);
        pos += n;
        size_t sz = 1, count = n;
        if (split == 1) {
            sz = n;
            count = 1;
        } else if (split == 2 && n % 2 == 0) {
            sz = 2;
            count = n / 2;
        }
        const int64_t before = sink.have;
        const size_t took = zarn_curl_bounded_write(piece, sz, count, &sink);
        const bool passes = static_cast<uint64_t>(before) + n > static_cast<uint64_t>(max);
        if (passes != (took == 0 && sink.over) || (passes && sink.have != before) || sink.have > max)
            abort();
        if (!passes && receiver != 2 && took != n)
            abort();
        if (took == n)
            delivered.append(piece, n);
        taken_total += took;
        free(piece);
        if (took != n) // libcurl ends the attempt at a short write
            break;
    }
    if (g_warnings > 1 || (g_warnings == 1) != sink.over)
        abort();
    if (receiver == 0 || receiver == 3) {
        if (body.len != delivered.size() || (body.len > 0 && (memcmp(body.data, delivered.data(), body.len) != 0 ||
                                                              body.data[body.len] != '\0')))
            abort();
        free(body.data);
    } else if (receiver == 1) {
        fclose(file);
        if (file_len != taken_total)
            abort();
        free(file_text);
    }
    return 0;
}
