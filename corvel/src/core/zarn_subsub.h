// Status and event reports of sub-sub-devices (locks and the like behind a sub-device): the
// parent forwards them ("binSubStatus", "binSubEvent"), the model's converter plug-in decodes
// them, and the host records and publishes them. The handlers are declared with the others in
// zarn_handlers.h.
#pragma once

// Longest decoded event (the terminator not counted).
#define ZARN_SUBSUB_EVENT_MAX 2047
// Scratch a plug-in decodes into (it is given no size); only an output that fits the caller's
// bound is taken from it.
#define ZARN_SUBSUB_CONVERT_SCRATCH 65536u

// The decoder: model id, the report text, the output; negative on failure.
typedef int (*zarn_subsub_converter_t)(const char *mid, const char *input, char *output);
// Puts another decoder in place of the plug-in call (tests); null puts hex_to_json back.
void zarn_subsub_converter_set_for_test(zarn_subsub_converter_t converter);
