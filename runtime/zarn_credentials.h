// The host's own secrets (random key, local broker and Redis credentials), created once and
// kept in the parameter file, and the system clock: set from the cloud's time or from NTP.
#pragma once

#include <ctime>
#include <string>

int product_set_random_key(void);
int product_set_mqttuser(void);
int product_set_mqttpsw(void);
int product_set_redispsw(void);
int reset_host_randomkey_psw(void);
void generate_random_string(char *buf, int n);
// The system's own local time (its time zone, as `date "+%Y-%m-%d %H:%M:%S"` prints it), kept
// in the record's `systime`. The _at form reads the given second instead of the clock and
// returns a copy, for callers that hold their own clock or share the record between threads.
const char *product_get_systime(void);
std::string product_get_systime_at(time_t now);
int product_set_systime(const char *text, int hours);
int product_synctime_autoSync(void);
int product_systime_calibrate(int mode, const char *text);

// The first successful calibration since the process started calls this hook (the host
// services recompute the user timers' next run times); set it before calibrations begin.
void product_set_calibration_hook(void (*hook)(void));
