// Local device monitor: status upload, line-bus monitor and multi-channel switches.
#pragma once

int local_device_monitor_thread(void);
