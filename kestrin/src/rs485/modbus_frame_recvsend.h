// The two RS-485 serial ports and the frame receiver: what a line returns after a request (the
// request's own echo first, as the line hears the bridge, then the device's answer), read to the
// answer's length or to the first silence of the line's read timeout, at most 256 bytes, and
// checked against the request before anyone reads it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// Box paths of the lines' serial devices.
constexpr const char *RS485_LINE1_TTY = "/dev/ttyS4";
constexpr const char *RS485_LINE2_TTY = "/dev/ttyS3";
// The receive buffer of one exchange.
constexpr int MODBUS_RESPONSE_MAX = 256;
// The shortest answer: address, function, one byte (an exception's code), CRC.
constexpr int MODBUS_ANSWER_MIN = 5;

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

// Receives what the line returns for a request written at written_at: the frame ends once the
// answer's header has told its length and that many bytes are in, or at the first silence of
// timeout µs where the header cannot tell (a function code without a known layout) or the answer
// stops short. The thread looks once, when the whole answer should be through at the line's
// speed and a silent interval has followed it, and waits piece by piece only for what is late.
// Results as read_modbus_frame's.
int read_modbus_answer(int fd, const uint8_t *request, int request_len, std::chrono::steady_clock::time_point written_at,
                       uint8_t *frame, int *frame_length, int timeout);

// The length of a device's answer to a request (address to CRC) as the request tells it: 5 and
// the data of the read functions (0x01, 0x02: a bit a coil; 0x03, 0x04: two bytes a register),
// 8 for the rest, as a Modbus master plans it. An exception answer is 5 whatever was asked.
int modbus_answer_expected_length(const uint8_t *request, int request_len);

// Where things stand in the bytes a line returned for a request.
typedef struct modbus_reply_t {
    int echo_at;   // where the request's echo starts (-1: not whole yet)
    int answer_at; // the answer's first byte, after the echo and any zero bytes (-1: none yet)
    int end;       // where the answer ends by its header: > 0 known, 0 not yet, -1 the header cannot tell
} modbus_reply_t;
modbus_reply_t modbus_reply_scan(const uint8_t *request, int request_len, const uint8_t *bytes, int count);
// The frame is whole: its answer's header told its length and that many bytes are in.
bool modbus_reply_complete(const modbus_reply_t *r, int count);

// What the bytes a line returned for a request hold.
typedef enum {
    MODBUS_REPLY_NONE = 0,  // no answer: nothing, or the echo and zero bytes only
    MODBUS_REPLY_DATA,      // the answer asked for
    MODBUS_REPLY_EXCEPTION, // an exception answer of the device asked
    MODBUS_REPLY_REFUSED,   // something else: no echo, another address or function, a bad CRC, a
                            // cut answer, a count or fields that are not the request's
} modbus_reply_verdict_t;

// Judges what a line returned for a request (null request: nothing was sent, and nothing is an
// answer) and keeps in bytes what the readers of an exchange expect: the echo, any zero bytes,
// then the answer for data and exceptions; the echo and zero bytes alone otherwise. Bytes before
// the echo (what a late answer left) and after the answer go. *count becomes the bytes kept;
// *why says what was refused.
modbus_reply_verdict_t modbus_reply_check(const uint8_t *request, int request_len, uint8_t *bytes, int *count,
                                          std::string *why);
