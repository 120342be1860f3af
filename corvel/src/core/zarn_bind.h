// Binding and mini-program pairing ("UBind"): a LAN device, central controller or gateway binds
// itself to the host under a key of its own, and the phone app's mini program pairs the host
// with a cloud account and receives the host's keys. The handler itself is declared with the
// others in zarn_handlers.h.
#pragma once

// The mini program's registry id.
#define ZARN_MINIAPP_ID "miniApp"
// Port of the dispatch server a mini program names ("dis").
#define ZARN_BIND_DIS_PORT 1812
// A device's own key: an AES-128 key of exactly this many characters.
#define ZARN_BIND_KEY_LEN 16

// Back to the start state: the file channel counts as not started (tests).
void zarn_bind_reset_for_test(void);
