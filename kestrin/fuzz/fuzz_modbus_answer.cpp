// Arbitrary bytes from an RS-485 line, as a device (or noise) could deliver them: through the
// frame receiver (which must keep to its 256 bytes), and as the answer to every request of the
// probes and polls of all three device kinds, whose values are read through the bounded answer
// accessor. The sanitizers watch for any read or write out of bounds.
#include "airmonitor_property_update.h"
#include "fuzz_common.h"
#include "can2json.h"
#include "devlist_property_update.h"
#include "g_log.h"
#include "modbus_queue.h"
#include "qxgateway_property_update.h"
#include "zarn_can.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

const uint8_t *s_data = nullptr;
size_t s_size = 0;

void discard(const char *, size_t, void *) {}
int no_publish(const char *, const char *, int, int) { return 0; }
uint32_t fixed_clock() { return 1000000; }

// Every request is answered with the input.
int answer_with_input(void *, int, const uint8_t *, int len, uint8_t *resp, int *resp_len)
{
    const size_t n = s_size < MODBUS_RESPONSE_MAX ? s_size : MODBUS_RESPONSE_MAX;
    memcpy(resp, s_data, n);
    *resp_len = static_cast<int>(n);
    return len;
}

bool set_up()
{
    // The lines' outputs are written under a box root of its own, which goes at exit.
    fuzz_common::box_root("fuzz_modbus_answer");
    strcpy(LOCAL_MAC, "a1b2c3d4e5f60917");
    g_log_set_sink(discard, nullptr);
    if (freopen("/dev/null", "w", stdout) == nullptr) {
    }
    zarn_can_set_queue(no_publish);
    rs485_set_clock(fixed_clock);
    fd_1 = 1001;
    fd_2 = 1002;
    modbus_init();
    modbus_wire_set(answer_with_input, nullptr);
    return true;
}

void receive(const uint8_t *data, size_t size)
{
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    if (size > 0 && write(p[1], data, size) < 0) {
    }
    uint8_t frame[MODBUS_RESPONSE_MAX];
    int len = -1;
    if (read_modbus_frame(p[0], frame, &len, 0) == 0 && (len <= 0 || len > MODBUS_RESPONSE_MAX))
        __builtin_trap();
    close(p[0]);
    close(p[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = set_up();
    if (!ready)
        return 0;
    receive(data, size);

    s_data = data;
    s_size = size;
    devlist_clear(&my_devlist);
    check_device_list(5, 1);
    check_device_list3(6, 1);
    check_device_list5(7, 1);
    add_6400_dev_to_my_devlist(fd_1, 8);
    add_qxgateway_dev_70802_to_my_devlist(fd_1, 9);
    add_airmonitor_dev_70901_to_my_devlist(fd_2, 10);
    for (const device_ref &d : devlist_snapshot(&my_devlist)) {
        if (d->mid == RS485_MID_6400)
            check_6400_device_status_multiple_at_once(d.get());
        else if (d->mid == RS485_MID_AIRMONITOR_70901)
            check_airmonitor_device_status(d.get());
        else
            check_qxgateway_device_status(d.get());
        dev_status_query(d.get(), 5);
    }
    return 0;
}
