// SD-card record and its monitor service.
#pragma once

int zarn_sd_service_init(void);
