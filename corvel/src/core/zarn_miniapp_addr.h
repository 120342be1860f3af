// The mini program's last proved address, kept across restarts in a small file beside the
// parameters, so the owner's app that binds as it always does gets its file channel back after
// a reboot, while a binding in its name from anywhere else still has to prove itself.
#pragma once

#include <netinet/in.h>

// Box path of the file: the address as dotted decimal text and a line end, nothing else.
#define MINIAPP_ADDR_FILE "/data/taldero/data/miniapp_addr"

// The address (IPv4, network order) the mini program last proved itself from, or 0 when none is
// kept: no file, or one that does not hold exactly one address (a corrupt or cut file counts as
// none, with a warning).
in_addr_t miniapp_addr_get(void);
// The mini program has just proved itself from addr (the recover test, or a packet sealed with
// the host random key): the file is rewritten, atomically, when it holds another address or
// none. 0 when the file holds addr, -1 when it could not be written (logged) or addr is 0.
int miniapp_addr_proved(in_addr_t addr);
