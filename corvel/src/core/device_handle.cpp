#include "device_handle.h"

#include "zarn_request.h"

#include "zarn_log.h"
#include "zarn_timer.h"

namespace {

zarn_timer_t dev_scan_send_timer = -1;

void scan_period_timer_cb(void *)
{
    zarn_event_loop_send(EVENT_SCAN_BROADCAST, nullptr);
}

} // namespace

int zarn_event_loop_cb(zarn_event_loop_t event, void *ctx)
{
    (void)ctx;
    // The sends and actions of each event come with the request engine.
    ZARN_LOGI("[placeholder] %s event %u\n", __func__, event);
    return 0;
}

int device_handle_create(void)
{
    // The engine thread that drains the request queue comes with the request engine; the
    // queue, the event loop and its dispatcher run from here already.
    if (zarn_request_queue_create() < 0)
        return -1;
    return zarn_event_loop_init(zarn_event_loop_cb);
}

int scan_period_timer_start(void)
{
    dev_scan_send_timer =
        zarn_timer_create("scan_timeout", scan_period_timer_cb, 50000, nullptr, ZARN_TIMER_PERIODIC);
    return 1;
}
