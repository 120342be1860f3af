// The CAN link's socket end: interface set-up and bit timing, the read that searches for the
// bus's line polarity and bit rate, and the conversion between a Linux CAN frame and the
// maker's 17-byte unit frame. Everything but the accessors runs on the CAN link's thread.
#pragma once

#include "can_zarn_plugin_abi.h"

#include <cstddef>
#include <cstdint>
#include <linux/can.h>

// The interface and the rate set at start.
constexpr const char *CAN_DEV_NAME = "main_mcan0";
constexpr int CAN_BAUDRATE = 20000;
// Box path of the LED-class file that inverts the CAN line polarity.
constexpr const char *CAN_POLARITY_FILE = "/sys/class/leds/main_mcan0_inv/brightness";

// Opens the link (the transport chosen by the settings) and returns its socket, or the
// negative result after printing the system error.
int can_init(const char *dev_name);
// Runs the bit-timing command for the rate (20000 or 50000) with on = 1, or takes the link down
// with on = 0; prints the command, pauses and returns its exit status. A dev_name that is not a
// plain interface name (zarn_input_ifname_ok) runs nothing: -1.
int can_setting(const char *dev_name, int bitrate, int on);
// Waits for a frame. 16 after reading one into *frame; 0 after an empty wait; CAN_READ_WOKEN
// when can_read_wake ended the wait before anything arrived (the search counts nothing for it);
// -1 on a wait or read error (errno set); any other positive value is the length of a datagram
// that was not a frame, read and dropped.
int can_read(int fd, struct can_frame *frame);
constexpr int CAN_READ_WOKEN = -2;
// Ends the current (or the next) wait of can_read at once: a frame queued for writing leaves
// without waiting for an unrelated frame. Safe on any thread.
void can_read_wake(void);
// Writes one 16-byte Linux frame; the result is that of the write.
int can_write(int fd, const struct can_frame *frame, size_t len);
// CAN1 addresses of units: the outdoor unit, then the indoor units from 12 to 112.
constexpr uint8_t CAN1_OUTDOOR = 8;
constexpr uint8_t CAN1_FIRST = 12;
constexpr uint8_t CAN1_LAST = 112;
// The unit frame's checksum: the XOR of the bytes before it.
uint8_t uart_can_zarn_frm_xor(const uart_can_zarn_frm_t *frm);

// Linux frame -> unit frame; updates CAN2_FLG. A length above 8 is kept in dat_len (the caller
// refuses such a frame) but copies only 8 bytes. Returns 0.
int can_raw2zarn(const struct can_frame *raw, uart_can_zarn_frm_t *zarn);
// Unit frame -> Linux frame. While the last frame read carried no CAN2 address a CAN2 address
// of 0 goes out as 127; every field is masked to its identifier width. Returns 0.
int can_zarn2raw(const uart_can_zarn_frm_t *zarn, struct can_frame *raw);

// One step of the search: invert the line polarity, or switch the bit rate.
void can_change_polar(void);
// Inverts the line polarity through its LED-class file.
void gpio_set_invert(void);

// True while 50 kbit/s is set (read by the request handlers).
bool can_get_can2_bitrate(void);
// False while the last frame read carried CAN2 field 127.
bool can_get_CAN2_FLG(void);

// The search's state, for inspection.
struct can_link_state_t {
    bool can2_bitrate;
    bool CAN2_FLG;
    bool can_socket_data_scan_flg;
    bool invert_flag;
    uint8_t CanBus_change_count;
    int rcv_count;
    bool rcv_effect_frame;
    uint8_t can_timeout;
};
can_link_state_t can_link_state_get(void);
// Back to the start values (tests).
void can_link_state_reset(void);

// The pause after a link command (3000 ms) and the read wait (12 s + 5000 µs); tests shorten
// them.
void can_setting_pause_set(uint32_t ms);
void can_read_wait_set(uint32_t us);
