// Error codes of the bus bridge's framework: one signed 32-bit code space shared by every
// module, a name for each general code, and the two check macros (abort, or log and go on).
#pragma once

#include <cstdint>

typedef int32_t g_err_t;

// General codes (0x1xx).
constexpr g_err_t G_OK = 0;
constexpr g_err_t G_FAIL = -1;
constexpr g_err_t G_ERR_NO_MEM = 0x101;
constexpr g_err_t G_ERR_INVALID_ARG = 0x102;
constexpr g_err_t G_ERR_INVALID_STATE = 0x103;
constexpr g_err_t G_ERR_INVALID_SIZE = 0x104;
constexpr g_err_t G_ERR_NOT_FOUND = 0x105;
constexpr g_err_t G_ERR_NOT_SUPPORTED = 0x106;
constexpr g_err_t G_ERR_TIMEOUT = 0x107;

// State machines (0x2xxx).
constexpr g_err_t G_ERR_FSM_OUT_OF_NUM = 0x2001;
constexpr g_err_t G_ERR_FSM_PTHREAD_FAIL = 0x2002;
constexpr g_err_t G_ERR_FSM_HANDLE_RETRY = 0x2003;
constexpr g_err_t G_ERR_FSM_HANDLE_AGAIN = 0x2004;   // no name row: "UNKNOWN ERROR"
constexpr g_err_t G_ERR_FSM_INIT_FAIL = 0x2005;      // no name row: "UNKNOWN ERROR"

// Buffers (0x3xxx).
constexpr g_err_t G_ERR_TOOL_BUF_END = 0x3001;       // no name row: "UNKNOWN ERROR"
constexpr g_err_t G_ERR_TOOL_BUF_EMPTY = 0x3002;
constexpr g_err_t G_ERR_TOOL_BUF_FULL = 0x3003;

// Step codes of the generic I/O object (0x4xxx); none has a name row.
constexpr g_err_t G_GIO_NEXT_IDLE = 0x4001;
constexpr g_err_t G_GIO_NEXT_INIT = 0x4002;
constexpr g_err_t G_GIO_NEXT_READ = 0x4003;
constexpr g_err_t G_GIO_NEXT_AFTER_READ = 0x4004;
constexpr g_err_t G_GIO_NEXT_BEFORE_WRITE = 0x4005;
constexpr g_err_t G_GIO_NEXT_WRITE = 0x4006;
constexpr g_err_t G_GIO_NEXT_DEINIT = 0x4007;
constexpr g_err_t G_GIO_NEXT_LOOP = 0x4008;

// The code's own identifier ("G_ERR_NO_MEM"), or "UNKNOWN ERROR" for a code without a row.
const char *g_err_to_name(g_err_t code);

// Print the check line (whatever the log level) and end the process with an assertion failure.
[[noreturn]] void _g_error_check_fail(g_err_t rc, const char *file, int line, const char *function,
                                      const char *expression);
// Print the same line and return.
void _g_error_check_fail_without_abort(g_err_t rc, const char *file, int line,
                                       const char *function, const char *expression);

inline g_err_t g_error_check_abort_at(g_err_t rc, const char *file, int line, const char *function,
                                      const char *expression)
{
    if (rc != G_OK)
        _g_error_check_fail(rc, file, line, function, expression);
    return rc;
}

inline g_err_t g_error_check_log_at(g_err_t rc, const char *file, int line, const char *function,
                                    const char *expression)
{
    if (rc != G_OK)
        _g_error_check_fail_without_abort(rc, file, line, function, expression);
    return rc;
}

// The abort check: evaluates x once; anything but G_OK ends the process after the check line.
#define G_ERROR_CHECK(x) g_error_check_abort_at((x), __FILE__, __LINE__, __func__, #x)
// The logging check: evaluates x once, logs a non-G_OK result and yields the result.
#define G_ERROR_CHECK_WITHOUT_ABORT(x) g_error_check_log_at((x), __FILE__, __LINE__, __func__, #x)
