// Status reports and status queries: the limits the status handlers work with and the one
// seam their tests use. The handlers themselves are declared with the others in
// zarn_handlers.h.
#pragma once

#include <cstddef>

// Longest Base64 text a binary status may carry: its length travels as a 16-bit count.
#define ZARN_BINSTATUS_B64_MAX 65535u
// Scratch buffer a converter plug-in writes a binary status into (the plug-in is given no
// size); only an output that fits a status text is taken from it.
#define ZARN_STATUS_CONVERT_SCRATCH 65536u

// The converter of binary status: input is the device's converter text, output the scratch
// buffer; the output length, or a negative value on failure.
typedef int (*zarn_status_converter_t)(const char *mid, const char *input, char *output);

// Puts another converter in place of the plug-in call (tests); null puts hex_to_json back.
void zarn_status_converter_set_for_test(zarn_status_converter_t converter);
