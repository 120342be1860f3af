/*
 * Turns error codes into their identifier names and prints the red one-line report of a failed
 * check through the logger. The two check functions differ only in whether the process aborts
 * after printing.
 */
#include "g_err.h"

#include <cstdlib>

#include "g_log.h"

namespace {

struct g_err_msg_t {
    g_err_t code;
    const char *msg;
};

// Stringizing makes each row's text the code's own identifier, so G_ERR_ROW(G_ERR_TIMEOUT) yields
// {0x107, "G_ERR_TIMEOUT"}.
#define G_ERR_ROW(code) {code, #code}
const g_err_msg_t s_g_err_msg_table[] = {
    G_ERR_ROW(G_OK),
    G_ERR_ROW(G_FAIL),
    G_ERR_ROW(G_ERR_NO_MEM),
    G_ERR_ROW(G_ERR_INVALID_ARG),
    G_ERR_ROW(G_ERR_INVALID_STATE),
    G_ERR_ROW(G_ERR_INVALID_SIZE),
    G_ERR_ROW(G_ERR_NOT_FOUND),
    G_ERR_ROW(G_ERR_NOT_SUPPORTED),
    G_ERR_ROW(G_ERR_TIMEOUT),
    G_ERR_ROW(G_ERR_FSM_OUT_OF_NUM),
    G_ERR_ROW(G_ERR_FSM_PTHREAD_FAIL),
    G_ERR_ROW(G_ERR_FSM_HANDLE_RETRY),
    G_ERR_ROW(G_ERR_TOOL_BUF_EMPTY),
    G_ERR_ROW(G_ERR_TOOL_BUF_FULL),
};
#undef G_ERR_ROW

const char *const ERR_TAG = "err";

// The bracket holds the message counter, the monotonic clock in milliseconds (5 123 456 µs prints
// 5123) and the wall-clock seconds; a null function or expression prints as empty text.
void print_check_line(g_err_t rc, const char *function, int line, const char *expression)
{
    // Printed whatever g_log_level_min says.
    g_log_print(GLOG_ERROR, ERR_TAG,
                "\r\n\033[0;31mE {%s}[%u:%llu|%u](%s:%d): [0x%x]%s expression: %s\033[0m",
                ERR_TAG, g_log_cnt(), (unsigned long long)(g_platform_monotonic_utime() / 1000),
                (unsigned)g_platform_time(nullptr), function ? function : "", line,
                (unsigned)rc, g_err_to_name(rc), expression ? expression : "");
}

} // namespace

const char *g_err_to_name(g_err_t code)
{
    // Linear scan; a code with no row, such as G_ERR_FSM_HANDLE_AGAIN, falls through to the
    // fallback name.
    for (const auto &row : s_g_err_msg_table) {
        if (row.code == code)
            return row.msg;
    }
    return "UNKNOWN ERROR";
}

void _g_error_check_fail(g_err_t rc, const char *file, int line, const char *function,
                         const char *expression)
{
    (void)file;
    print_check_line(rc, function, line, expression);
    abort();
}

void _g_error_check_fail_without_abort(g_err_t rc, const char *file, int line,
                                       const char *function, const char *expression)
{
    (void)file;
    print_check_line(rc, function, line, expression);
}
