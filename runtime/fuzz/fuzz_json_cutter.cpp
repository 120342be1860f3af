// Feeds arbitrary bytes to both JSON stream cutters. Every buffer is a heap block of exactly the
// size in play, so any read or write past it is caught by the sanitizer. Both cutters must also
// cut the same objects out of the same text.
#include "zarn_log.h"
#include "zarn_utils.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void discard(const char *, size_t) {}

// The reader's loop over zarn_json_package_get with a destination of dest_size bytes.
std::vector<std::string> cut_with_package_get(const char *text, size_t text_len, size_t dest_size)
{
    std::vector<std::string> out;
    std::unique_ptr<char[]> dest(new char[dest_size]);
    const char *cursor = text;
    while (const char *end = zarn_json_package_get(cursor, dest.get(), dest_size)) {
        if (end < cursor || end >= text + text_len || *end != '}')
            abort();
        size_t len = strnlen(dest.get(), dest_size);
        if (len >= dest_size || dest[0] != '{')
            abort();
        out.emplace_back(dest.get(), len);
        cursor = end + 1;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        zarn_log_set_sink(discard);
        return true;
    }();
    (void)once;

    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size > 0)
        memcpy(text.get(), data, size);
    text[size] = '\0';
    size_t text_len = strlen(text.get()); // the cutters see the text up to its first NUL

    // Small destinations refuse most objects; a large one takes any object of the text.
    for (size_t dest_size : {size_t{1}, size_t{2}, size_t{16}})
        cut_with_package_get(text.get(), text_len, dest_size);
    std::vector<std::string> by_package = cut_with_package_get(text.get(), text_len, size + 1);

    std::vector<std::string> by_iter;
    const char *cursor = text.get();
    char *item = nullptr;
    while (get_json_item_iter_str(&cursor, &item) == 0) {
        if (cursor <= text.get() || cursor > text.get() + text_len)
            abort();
        by_iter.emplace_back(item);
        free(item);
        item = nullptr;
    }
    if (cursor != text.get() + text_len)
        abort();
    if (by_iter != by_package)
        abort();
    return 0;
}
