// Serial port set-up shared by the bus bridge (its RS-485 lines) and the mesh component (the
// mesh radio): opens a tty in raw mode at one of the supported speeds and character formats.
#pragma once

// Opens the port (a box path, resolved under the box root) and configures it: speed, data bits
// (7 or 8), stop bits (1 or 2) and parity ('n', 'o', 'e', 's', either case). Returns the
// descriptor, or -1; a port that was opened but refused its settings is closed again.
int uart_open(const char *path, int speed, int data_bits, int stop_bits, int parity);
// Opens the device (a box path) read-write, non-blocking, as no controlling terminal and not
// inherited by child processes; the descriptor or a negative value.
int uart_open_device(const char *path);
// Sets both directions to speed (38400, 19200, 9600, 4800, 2400, 1200 or 300) and flushes the
// port before and after; 1, or 0 with the settings unchanged.
int uart_speed_set(int fd, int speed);
// The rate the port's input is set to, one of those above; 0 when it cannot be read or is none
// of them.
int uart_speed_get(int fd);
// Raw mode with the given character format, reads returning at once; pending input is
// discarded. 1, or 0 with the settings unchanged.
int uart_parity_set(int fd, int data_bits, int stop_bits, int parity);

// The pause after a failed speed or format setting in uart_open (1000 ms; tests shorten it).
void uart_open_fail_pause_ms_set(unsigned ms);
