// binCmd retry list: commands to LAN devices sent up to three times until answered.
#pragma once

int bincmd_retry_thread(void);

// Records the result a device reported for its current command (success non-zero: succeeded,
// else failed); nothing when it has none. 0, or -1 for a null id.
int bincmd_res_handle(const char *mac, int success);
