// The mini-program's file channel: a TCP server on port 13140 that takes a converter plug-in
// package upload, a scene definition longer than a datagram, and the installation's
// configuration status text, as plain JSON texts and raw file bytes without envelope or cipher.
#pragma once

#include <chrono>
#include <cstddef>
#include <netinet/in.h>
#include <pthread.h>
#include <string>

#define MINIAPP_FILE_TCP_PORT 13140
// Where an upload lands and the one package name that is stored (box paths).
#define MINIAPP_SO_FILE_DIR "/data/taldero/data/so_file"
#define MINIAPP_SO_FILE_NAME "70501.tar.gz"
// An upload under way is written to a hidden file of its connection beside the package, named
// with this prefix and a number; it becomes the package only once whole.
#define MINIAPP_SO_PART_PREFIX "." MINIAPP_SO_FILE_NAME ".part"

// Defaults of the settings "miniapp_file_links_max" (connections open at once; past it a new one
// is refused) and "miniapp_file_transfer_s" (the seconds an upload or a scene push may take in
// all before it is dropped).
#define MINIAPP_FILE_LINKS_MAX 4
#define MINIAPP_FILE_TRANSFER_S 300

// Starts the server thread "miniApp_file_tcp_handle" once (later calls return the same thread).
// Only the address of the registry's "miniApp" entry may connect.
pthread_t miniApp_file_tcp_thread_create(void);

// The order id of the stored configuration status file ("configStatus_<id>" in the data
// directory, the first in name order) into out (size bytes). 0, or -1 when there is none or it
// does not fit.
int get_order_ID(char *out, int size);

// Parsers of the channel's announcements (exposed for tests and fuzzing).
// An upload announcement {"t":"SoUpdate","filename","filesize"}: 0 with the name (size bytes,
// a longer one is refused) and the size taken, else -1.
int is_soupdate_packet_and_handle(const char *chunk, size_t len, char *name, size_t name_size, long *size);
// A scene push announcement {"t":"sceneSinglepushLen","size","requestId"}: the announced size
// with the request id taken (at most 19 characters), else -1.
long is_scene_plush_json(const char *chunk, size_t len, char *reqid, size_t reqid_size);
// Publishes a pushed scene request on the scene-engine topics: 0 or -1.
int handle_scene_pack(const char *text);
// Handles one line message of the channel (configStatus) from peer (IPv4, network order; its
// refusals are lines about the mini program); the reply text, empty for none. Exposed for tests
// and fuzzing.
std::string miniapp_file_line_handle(const char *text, size_t len, in_addr_t peer = 0);

// At the start, once the parameters are read. No transfer runs yet, so the hidden files of
// uploads that a clear or a power cut ended are removed, with one line saying how many. And a
// host that holds no network key belongs to no one's app, so what an app kept here and is left
// over (a reset that ended before the reboot, a write that crossed its clear) is removed: the
// configuration status files (the next owner's pairing answer would name one as its order id),
// the configuration buffer (the next owner's app would read the text back) and the uploaded
// package.
void miniapp_file_start_check(void);

// From a factory clear until the restart nothing the mini program sends is stored: true, with a
// line about the mini program ("the host is being reset: <what> of the mini program is not
// stored"), once the clear has come; false before. peer: the sender's IPv4 address (network
// order), what: the request's name. The file channel and the mini program's requests on the LAN
// that would leave something of the old owner's behind ask it.
bool miniapp_refused_while_cleared(in_addr_t peer, const char *what);

// ---- test hooks ----

// Serves one connection on fd (a connected socket; a sequenced-packet pair keeps every write one
// read) as the server's connection thread does, on the calling thread, until the peer closes or
// the channel ends it; fd is closed on return. For driving the connection without a server.
void miniapp_file_connection_serve(int fd);

// The silence before a stalled transfer ends (10000 ms), the pauses of the channel (1000 ms:
// after opening the package file, between send attempts), the wait for the scene engine's
// answer (30000 ms) and the grace an announcement gives another connection's transfer to end
// before it is refused as busy (1000 ms).
void miniapp_file_timing_set(unsigned idle_ms, unsigned pause_ms, unsigned scene_wait_ms, unsigned grace_ms = 1000);
// The clock the transfers' deadlines are read from (nullptr: the steady clock, as on the box).
// A test or fuzz target that moves its own reaches a deadline without waiting for it.
using miniapp_file_clock_t = std::chrono::steady_clock::time_point (*)(void);
void miniapp_file_clock_set(miniapp_file_clock_t now);
// Runs hook (null: nothing) on the connection's thread right after a configuration status file
// has been written and before the channel looks again whether a factory clear came meanwhile: a
// test brings the clear there.
void miniapp_file_status_written_set_for_test(void (*hook)(void));
// Forgets the refusals at the channel's bounds, so the next one logs its line again.
void miniapp_file_refusals_reset_for_test(void);
