// Start-up and supervision of the air scene controller: the update package, settings and bus
// client, the wait for the host's activation, the home check of the database, the cloud API
// address, the database start-up, the bus subscriptions, the six workers, and then the 10 s
// supervision loop that feeds the watchdog.
#pragma once

#include <string>

// The controller's version.
extern const std::string hostVer;
// Base address of the cloud API, written once by the start-up before any worker exists.
extern std::string hostAddress;

// Installs a pending update package (a few paced attempts), loads app.conf, connects the bus.
void InitVentora();
// The controller's names of the settings wait and of the bus client's start.
void hostConfigInit();
void hostMqttInit();
// Writes "1" into the heartbeat file; false (with an ERROR line) when it cannot.
bool feedWatchdog();
// Hands free heap back to the system: 0 when some was released, 1 when none.
int dealMemory();
// The controller's whole run; never returns.
[[noreturn]] void ventrelRun();
// Attempts and pause of InitVentora's package installation (tests shorten them).
void setPackageRetry(int attempts, int pauseMs);
