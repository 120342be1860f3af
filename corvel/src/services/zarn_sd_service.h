// SD-card record and its monitor service.
#pragma once

int zarn_sd_service_init(void);
// 0 when the card's partition device exists, else -1.
int zarn_sd_hal_status_get(void);
