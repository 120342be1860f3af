// binCmd retry list: commands to LAN devices sent up to three times until answered.
#pragma once

int bincmd_retry_thread(void);
