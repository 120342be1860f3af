// Feeds arbitrary bytes, cut into reads at the points the input names, to the socket event
// bus's stream cutter. Whatever the cuts, the objects it hands out must be the same as for the
// whole stream at once, each must open and close with a brace, and nothing it keeps may grow
// beyond what was fed.
#include "zarn_event_client.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte: the length of each read (1 to 256 bytes).
    const size_t step = static_cast<size_t>(data[0]) + 1;
    const std::string stream(reinterpret_cast<const char *>(data + 1), size - 1);

    std::string whole = stream;
    size_t dropped = 0;
    const std::vector<std::string> at_once = zarn_event_stream_cut(whole, &dropped);

    std::vector<std::string> by_reads;
    std::string pending;
    for (size_t at = 0; at < stream.size(); at += step) {
        pending.append(stream, at, step);
        for (std::string &obj : zarn_event_stream_cut(pending, &dropped))
            by_reads.push_back(std::move(obj));
        if (pending.size() > stream.size())
            abort();
    }
    if (by_reads != at_once || pending != whole)
        abort();
    for (const std::string &obj : at_once)
        if (obj.size() < 2 || obj.front() != '{' || obj.back() != '}')
            abort();
    return 0;
}
