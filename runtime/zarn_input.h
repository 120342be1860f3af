// Checks applied to text that arrives from outside (LAN peers, the cloud, the local bus) before
// it names a plug-in, becomes a topic level or is copied into a fixed-width field. Over-long or
// malformed values are refused with a log line, never cut.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>
#include <string_view>
#include <vector>

// A model id: 1 to 15 decimal digits (it names a plug-in file, so nothing else may pass).
bool zarn_input_mid_ok(const char *text);

// A device id or topic segment: non-empty, at most max_len characters, printable ASCII without
// blanks, and none of '/', '+', '#' (which would re-target or break an MQTT topic).
bool zarn_input_id_ok(const char *text, size_t max_len);

// A text that goes between the quotes of a line written by hand (not built as JSON): none of
// '"', '\\' or a control character, which would end its string early and rewrite the line.
bool zarn_input_fits_between_quotes(const char *text);

// A network interface name that may go into a command line: the kernel's form (1 to 15
// characters, not "." or "..", no '/', ':' or blank) and, of that, only letters, digits and
// "_.-", which a shell takes as they are.
bool zarn_input_ifname_ok(const char *text);

// The items of a tree parsed from text whose string value or member name holds a NUL (a
// "\u0000" escape, or a NUL byte, inside the string): cJSON keeps such a text cut at its NUL,
// where a reader takes it for the shorter text the sender never sent. text must be the one
// root was parsed from (its strings are matched with the tree's in document order); an empty
// text finds none.
std::vector<const cJSON *> zarn_input_json_nul_items(const cJSON *root, std::string_view text);

// The string value of item, or null when item is no string or is one of nul_items (what
// zarn_input_json_nul_items found): the whole text the sender gave, never a cut one.
const char *zarn_input_json_whole_text(const cJSON *item, const std::vector<const cJSON *> &nul_items);

// Copies src with its terminator into dst (dst_size bytes, the rest zeroed). A src that does
// not fit is refused: W "<what> is too long (<length> > <dst_size - 1>)", -1, dst unchanged.
// A null src or dst (or a zero dst_size) is refused with -1.
int zarn_copy_bounded(char *dst, size_t dst_size, const char *src, const char *what);

template <size_t N> int zarn_copy_bounded(char (&dst)[N], const char *src, const char *what)
{
    return zarn_copy_bounded(dst, N, src, what);
}
