// The two RS-485 serial ports and the frame receiver: a frame ends at the first silence of the
// line's read timeout and holds at most 256 bytes (the bridge's own request, as the line echoes
// it, comes first).
#pragma once

#include <atomic>
#include <cstdint>

// Box paths of the lines' serial devices.
constexpr const char *RS485_LINE1_TTY = "/dev/ttyS4";
constexpr const char *RS485_LINE2_TTY = "/dev/ttyS3";
// The receive buffer of one exchange.
constexpr int MODBUS_RESPONSE_MAX = 256;

// The lines' descriptors, -1 until their port opened. The rest of the bridge names a line by
// its descriptor.
extern std::atomic<int> fd_1;
extern std::atomic<int> fd_2;

// Opens line 1 and line 2 (an argument of -1 leaves that line alone) in raw mode, 8N1, at the
// given speeds; a port that fails keeps -1. Called once.
void get_sys_serial_port_fd(int baud_rate_fd_1, int baud_rate_fd_2);

// Receives one frame: lowers both driver enables before every wait, waits up to timeout µs for
// each chunk, and ends the frame at the first silence (or at 256 bytes). 0 with the bytes in
// frame and their count in *frame_length; -1 when nothing arrived. A line whose port is not
// open stays silent for the timeout.
int read_modbus_frame(int fd, uint8_t *frame, int *frame_length, int timeout);
