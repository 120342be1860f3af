// Event payload builders: the cols/dat list, the event payload (host, device, model and
// plaintext) and the socket event message that wraps a payload. Every event the programs emit
// has one of these shapes; the key order is part of the output.
#pragma once

#include <cjson/cJSON.h>

// {"cols": cols, "dat": dat}. On success both arrays belong to the result; on failure (either
// missing, or no memory) nothing is taken and null is returned.
cJSON *event_msg_plaintext_aseemble(cJSON *cols, cJSON *dat);

// {"mac", "sub", "mid", "plaintext"}; a null text or plaintext leaves its key out. The texts
// are copied; plaintext belongs to the result on success and stays with the caller on failure.
cJSON *event_msg_payload_aseemble(const char *mac, const char *sub, const char *mid, cJSON *plaintext);

// {"type", "topic", "payload", "source", "cmd", "retain"} in the publish form; "retain" is true
// for a non-zero flag. Null texts or payload leave their keys out; ownership as above.
cJSON *event_msg_send_aseemble(int type, const char *topic, cJSON *payload, const char *source,
                               const char *cmd, int retain);
