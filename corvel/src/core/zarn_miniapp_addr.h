// The address the mini program last paired from (the recover test passed while pairing is open;
// the network key alone also goes to central controllers in their answers, and proves no owner's
// app here), kept across restarts in a small file beside the parameters: after a reboot the
// owner's app that binds from there as it always does gets back what the restart took (its
// record and its file channel), while a binding in its name from anywhere else still has to
// prove itself.
#pragma once

#include <netinet/in.h>

// Box path of the file: the address as dotted decimal text and a line end, nothing else.
#define MINIAPP_ADDR_FILE "/data/taldero/data/miniapp_addr"

// The address (IPv4, network order) the mini program last paired from, or 0 when none is kept:
// no file, one that does not hold exactly one address (a corrupt or cut file counts as none, with
// a warning), or a factory clear since the start.
in_addr_t miniapp_addr_get(void);
// The mini program has just paired from addr: the file is rewritten, atomically, when it holds
// another address or none. 0 when the file holds addr, -1 when it could not be written (logged),
// addr is 0, or the host's data was cleared by a factory reset since the start (nothing is
// written until the restart; logged).
int miniapp_addr_proved(in_addr_t addr);
// At the start, once the parameters are read: a host that holds no network key belongs to no
// one's app, so a kept address left over (a reset that ended before the reboot) is removed.
void miniapp_addr_start_check(void);
