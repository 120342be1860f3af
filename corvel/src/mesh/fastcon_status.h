// The mesh status tables, indexed by the 16-bit mesh address (entries 0 to 65534): control-query
// marks of just-controlled devices, the poll cycle whose walk sends the radio's status queries,
// and the re-poll list of devices that stopped answering; the five status query kinds that
// fill them, and the walk step itself.
#pragma once

#include "mesh/fastcon_db.h"

#include <cstdint>
#include <vector>

#define FASTCON_ADDR_ENTRIES 65535

// One address of the poll cycle.
typedef struct {
    uint16_t enable;       // 1: to be polled in this cycle
    uint16_t addr;
    uint16_t repeat;       // queries still to send
    uint16_t online;       // the device's online flag when it was entered
    uint16_t single;       // 1: query it alone
    uint16_t check_online; // 1: mark it offline when its queries run out unanswered while online
    char mac[13];
} cycle_query_addr_t;

typedef struct {
    uint16_t counts; // slots the cycle walks (max_addr - min_addr + 1); 0: no cycle
    uint16_t index;  // next slot the walk looks at
    uint16_t min_addr;
    uint16_t max_addr;
} cycle_query_header_t;

// One address of the re-poll list.
typedef struct {
    uint16_t enable;
    uint16_t addr;
    uint16_t check_time; // offline queries still to make
    char mac[13];
} offline_addr_t;

// The five query kinds. Rows belong to the caller.
void fastcon_offline_device_query(void);
void fastcon_part_device_query(const host_fastcon_devcie_info_t *rows, int count);
void fastcon_new_part_device_query(const host_fastcon_devcie_info_t *rows, int count);
void fastcon_whole_offline_device_query(void);
void fastcon_whole_device_query(uint8_t check_online);

// A control-query mark: the device is asked after six passes unless it reports first. The
// addresses 0 and 65535 carry no mark.
void fastcon_status_ctrl_mark(uint16_t addr, const char *mid);
// One control-query pass: counts every pending mark down in address order; the first that
// reaches 0 ends the pass, loses its mark and is returned (true).
bool fastcon_status_ctrl_pass(uint16_t *due);
// A status report came from the address: it leaves the re-poll list, the poll cycle and the
// control-query marks.
void fastcon_status_report_clear(uint16_t addr);

// One step of the poll walk (run by the handle thread).
void fastcon_status_query_cycle_check(void);

// Views for tests and logs.
cycle_query_header_t fastcon_status_cycle_header(void);
cycle_query_addr_t fastcon_status_cycle_entry(uint16_t addr);
offline_addr_t fastcon_status_offline_entry(uint16_t addr);
uint16_t fastcon_status_offline_flag(void);
// The pending mark's delay, or -1 when the address has none.
int fastcon_status_ctrl_delay(uint16_t addr);
// Empties all three tables.
void fastcon_status_reset(void);

// The models that are never polled.
bool fastcon_never_polled(const char *mid);
