// Log cutter of the logging module: keeps copies of the box programs' log files by cutting each
// new 5120-byte block of them into a file of its own in the backup folder. Nothing on the box
// starts it; a program that wants it calls log_cut_service.
#pragma once

#include <cstddef>
#include <ctime>

// The logs it follows, in /data/taldero/logs/, and where the blocks go.
constexpr const char *ZARN_LOG_CUT_DIR = "/data/taldero/logs/";
constexpr const char *ZARN_LOG_CUT_BACKUP_DIR = "/data/taldero/logs/backup";
constexpr size_t ZARN_LOG_CUT_BLOCK = 5120;
// The cutter waits while the backup folder holds this many files or more.
constexpr int ZARN_LOG_CUT_BACKUP_MAX = 50;

// Starts the detached thread "log_cut_service": it creates the backup folder when missing and
// then, pass after pass, visits the four logs ("zarn_hc_demo_zarn.log",
// "zarn_hc_cmd-linux-arm.log", "zarn_hc_ota.log", "zarn_hc_test.log") 5 s apart, waiting
// while the backup folder is full. The thread-creation result.
int log_cut_service(void);

// One visit of one log (name in the logs folder): every complete block written since the last
// visit goes to "<name without .log>-<YYYY-mm-ddTHH-MM-SS>.log" in the backup folder, stamped
// with now in the system's time zone ("-1", "-2"... before ".log" when that name is taken, so
// no block overwrites another). A log that has shrunk is taken from its start again; copying
// stops while the backup folder is full and goes on at a later visit. The number of blocks
// copied, or -1 when the backup folder cannot be written.
int zarn_log_cut_file(const char *name, time_t now);
// True while the backup folder holds ZARN_LOG_CUT_BACKUP_MAX files or more.
bool zarn_log_cut_backup_full(void);
// Forgets how far each log has been copied (tests).
void zarn_log_cut_reset_for_test(void);
