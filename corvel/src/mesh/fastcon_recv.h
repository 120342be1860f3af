// The inbound side of the mesh radio link: the receive thread that reads the port and cuts
// the stream into reply frames, the reply table with its thirteen reply kinds and what each
// does (acknowledgements, pairing, device status, the radio's MAC, panel keys), the status
// report entry for synthesised status, and the echo list of scenes the host activated itself.
#pragma once

#include <cstdint>

// Starts the receive thread; 1, or 0 after "[%s]create failed\n\r".
int fastcon_recv_thread_create(void);
// Stops it and waits for it (tests).
void fastcon_recv_thread_stop(void);

// One read's bytes for the splitter; frames they complete are dispatched at once.
void fastcon_uart_data_check(const uint8_t *data, uint16_t len);
// The line went quiet: a frame still in progress is dispatched.
void fastcon_uart_data_flush(void);
// Dispatches one frame (at most 100 bytes) over the reply table.
void fastcon_recv_data_handle(const uint8_t *frame, uint16_t len);

// The status report entry: "AT+MDATA", the address's low byte, 0x00, the model's payload
// (10 to 29 bytes); published for the device of that address like a radio report.
void at_mdata_default_status_msg_recv(const uint8_t *report, uint16_t len);

// The echo list: a scene id the host activates is its own echo for 1 s (ten 100 ms passes).
void send_scene_id_add(int scene_id);
int send_scene_id_compare(int scene_id);
void timer_100ms_handle(void);
// Whether no sent scene waits for its echo (nothing for timer_100ms_handle to age).
bool fastcon_scene_echo_idle(void);
// Empties the echo list and the splitter (tests).
void fastcon_recv_reset(void);
