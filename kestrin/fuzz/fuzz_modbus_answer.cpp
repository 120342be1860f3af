// Arbitrary bytes from an RS-485 line, as a device (or noise) could deliver them: through the
// frame receiver (which must keep to its 256 bytes), and as the answer (after the request's echo,
// or in its place) to every request of the
// probes and polls of all three device kinds, whose values are read through the bounded answer
// accessor. The sanitizers watch for any read or write out of bounds.
#include "airmonitor_property_update.h"
#include "fuzz_common.h"
#include "can2json.h"
#include "devlist_property_update.h"
#include "g_log.h"
#include "modbus_frame_recvsend.h"
#include "modbus_protocol_tran.h"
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

// Every request is answered from the input after its first byte, whose value picks how:
//   0: the rest is all the line returned, echo or not;
//   1: the request's echo, then the rest as the device's answer, so the answer checks (address,
//      function, CRC, count) meet what the fuzzer makes;
//   2: the echo, then a well-formed answer to that very request (its address, function, count
//      and CRC) whose data bytes are the rest, repeated as needed, so every probe and poll gets
//      to read values out of it.
int answer_with_input(void *, int, const uint8_t *frame, int len, uint8_t *resp, int *resp_len)
{
    const int mode = s_size > 0 ? s_data[0] % 3 : 0;
    const uint8_t *rest = s_size > 0 ? s_data + 1 : s_data;
    const size_t rest_size = s_size > 0 ? s_size - 1 : 0;
    size_t at = 0;
    if (mode != 0 && len > 0) {
        at = static_cast<size_t>(len) < MODBUS_RESPONSE_MAX ? static_cast<size_t>(len) : MODBUS_RESPONSE_MAX;
        memcpy(resp, frame, at);
    }
    if (mode == 2 && len >= 6) {
        const int expected = modbus_answer_expected_length(frame, len);
        uint8_t answer[MODBUS_RESPONSE_MAX];
        int n = 0;
        if (frame[1] >= 0x01 && frame[1] <= 0x04) {
            answer[n++] = frame[0];
            answer[n++] = frame[1];
            const int count = expected - 5;
            answer[n++] = static_cast<uint8_t>(count);
            for (int i = 0; i < count && n < MODBUS_RESPONSE_MAX - 2; ++i)
                answer[n++] = rest_size > 0 ? rest[static_cast<size_t>(i) % rest_size] : 0;
        } else {
            memcpy(answer, frame, 6); // a write's answer repeats what it wrote
            n = 6;
        }
        const uint16_t crc = crc16(answer, static_cast<size_t>(n));
        answer[n++] = static_cast<uint8_t>(crc & 0xff);
        answer[n++] = static_cast<uint8_t>(crc >> 8);
        const size_t fit = static_cast<size_t>(n) < MODBUS_RESPONSE_MAX - at ? static_cast<size_t>(n) : MODBUS_RESPONSE_MAX - at;
        memcpy(resp + at, answer, fit);
        *resp_len = static_cast<int>(at + fit);
        return len;
    }
    const size_t n = rest_size < MODBUS_RESPONSE_MAX - at ? rest_size : MODBUS_RESPONSE_MAX - at;
    memcpy(resp + at, rest, n);
    *resp_len = static_cast<int>(at + n);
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
