// Start-up of the Opple lighting bridge and the process-wide state its modules share: the host
// id, the two run flags, and the threads of the gateway side with the stop that tests use.
#pragma once

#include <atomic>
#include <chrono>

// The program's version in its banner.
constexpr const char *PONTEL_VERSION = "1.6";
// Box path of the host-id file: exactly 16 characters, nothing else.
constexpr const char *PONTEL_HOST_ID_FILE = "/data/taldero/data/MACFile.config";
constexpr int PONTEL_HOST_ID_LEN = 16;

// The host id (16 characters and a NUL), written once by zarn_host_mac_load before anything
// that names the host is built.
extern char hostMac[PONTEL_HOST_ID_LEN + 1];
// Set by the first "opGateway/check" or "opGateway/subInfo" event; the gateway side starts
// only then. Never cleared while the program runs.
extern std::atomic<bool> f_opple_run;
// A scan asked for by a repeated "opGateway/check": discovery every 5 s on a live link, until
// a complete discovery answer is handled.
extern std::atomic<bool> f_scan;

// The whole start-up of the program; never returns.
[[noreturn]] void pontel_main(void);

// Loads the host id, empties the device list, resets the gateway record, makes the request
// queue, subscribes the eight local-bus topics (each acknowledged before the next) and starts
// the server thread. 0, or -1
// when the server thread could not start (start-up goes on without it).
int zarn_third_party_opple_server(void);
// Blocks until the host-id file holds exactly 16 characters, retrying every second.
void zarn_host_mac_load(void);
// The server thread's work: waits for f_opple_run, opens UDP port 26666 (again every 5 s while
// it cannot), then starts the socket reader, the request worker and the two link tasks.
void third_party_opple_server_run(void);

// Sleeps up to d; false (at once) when the bridge is being stopped. Every periodic thread of
// the bridge paces itself with it, so a stop never waits out a pause.
bool opple_sleep(std::chrono::milliseconds d);
bool opple_stopping(void);

// ---- test hooks ----

// Pause between host-id reads (1000 ms).
void zarn_host_mac_poll_ms_set(unsigned ms);
// With manual tasks the server thread starts the reader and the worker but not the link task
// and the server task: a test runs their one-second steps itself.
void opple_tasks_manual_set(bool manual);
// Waits until the server thread has started its threads; 0, or -1 after timeout.
int opple_wait_started(std::chrono::milliseconds timeout);
// Stops every thread of the bridge and its local-bus client, closes its sockets and forgets
// its state (flags, host id, gateway, devices, room map, tokens), so a test can start again.
void pontel_stop(void);
