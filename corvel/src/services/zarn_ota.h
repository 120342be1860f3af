// Firmware update: start-up check of waiting packages, the download-and-install thread and
// the version query of the OTA server.
#pragma once

int ota_package_verify(void);
void zarn_ota_thread(const char *url);
const char *zarn_ota_version_check(void);
// True while a firmware download or installation runs (from the cloud or from the SD card).
bool zarn_ota_busy(void);
