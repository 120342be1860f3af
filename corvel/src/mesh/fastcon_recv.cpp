// How it works. The receive thread waits on the port (at most 3 s, or until the line has been
// quiet for 40 ms while a frame is still open), reads what arrived and feeds it to the framer,
// which hands every complete frame to the reply table at once; when the line stays quiet the
// open frame is complete too. Frames split over reads are joined, and bytes between frames are
// dropped. Whatever the replies changed (ring heads, pauses, the poll cycle) is then the handle
// thread's to act on, so each read and each quiet end kicks it.
//
// The handlers run on the receive thread. What they change elsewhere is guarded where it lives:
// ring heads through the rings' lock, the status tables through theirs, the stores through
// theirs; the echo list has a lock of its own because the scene builder fills it on other
// threads and the tick ages it.
#include "mesh/fastcon_recv.h"

#include "mesh/fastcon_at.h"
#include "mesh/fastcon_db.h"
#include "mesh/fastcon_framer.h"
#include "mesh/fastcon_handle.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_status.h"

#include "core/device_handle.h"
#include "services/zarn_factory.h"
#include "services/zarn_test_node.h"
#include "services/zarn_leds.h"

#include "zarn_json.h"
#include "zarn_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Slots in the echo list: one per scene id the host activated recently, so it can recognise the
// panel report that repeats it.
constexpr int kEchoSlots = 1024;

typedef struct {
    int sceneid; // 0: free
    int time;    // 100 ms passes left
} check_scene_t;

// The echo list and its lock, guarding every read and write of the slots.
struct echo_state {
    std::mutex lock;
    check_scene_t send_scene_data[kEchoSlots] = {};
};

// Built on first use and kept for the life of the process, like the other two state blocks here.
echo_state &echo()
{
    static echo_state s;
    return s;
}

// The framer's drop report: oversize bytes are dumped in hex, and other discarded bytes get only a
// one-line note.
void dump_dropped(const uint8_t *bytes, size_t len, bool oversize)
{
    if (oversize)
        fastcon_log_hex("[FASTCON]error data: ", bytes, len);
    else
        FA_LOG("fastcon_uart_data_check data is error!\n\r");
}

// The framer and the lock every feed, flush, pending check and reset takes; the framer's frame
// callback runs with this lock held, so no reply handler may feed or flush the splitter.
struct split_state {
    std::mutex lock;
    fastcon_framer framer{[](const uint8_t *f, size_t n) {
                              fastcon_recv_data_handle(f, static_cast<uint16_t>(n));
                          },
                          dump_dropped};
};

split_state &splitter()
{
    static split_state s;
    return s;
}

// The receive thread, its wake pipe (read end, write end; -1 when closed) and the stop flag, all
// under one lock.
struct thread_state {
    std::mutex lock;
    std::thread thread;
    int wake[2] = {-1, -1};
    bool stop = false;
};

thread_state &receiver()
{
    static thread_state s;
    return s;
}

// ---- acknowledgements ----

struct ack_row {
    // Reply text, compared whole with strcmp against the name the reply's handler passes.
    const char *reply;
    // Exact frame length the reply must have; a row with a length ignores a frame of any other
    // length, head and follow-up included.
    int length;        // -1: any
    // Must equal the head's atcmd exactly, trailing space included.
    const char *head;  // the fa_queue head command it ends
    bool clear_pause;  // returns Msg_Send_Time to idle
    // Follow-up that queues more commands; it runs whether or not a head was ended.
    void (*then)(void);
};

void queue_monitor(void) { at_monitor_msg_add_queue(); }

// Order matters: the stop is queued before the monitor command, so the FA ring sends it first.
void queue_stop_and_monitor(void)
{
    at_pairstop_msg_add_queue();
    at_monitor_msg_add_queue();
}

const ack_row kAcks[] = {
    {"AT+ACKTYPE", 10, "AT+TYPE", true, queue_monitor},
    {"AT+ACKSET", 9, "AT+SETINFO", true, nullptr},
    {"AT+ACKSTART", 11, "AT+PAIRSTART", true, nullptr},
    {"AT+ACKSAVE", 10, "AT+PAIRSAVE", true, queue_stop_and_monitor},
    {"AT+ACKSTOP", 11, "AT+PAIRSTOP", true, nullptr},
    {"AT+ACKCTRL", 10, "AT+CTRL", false, nullptr},
    {"AT+ACKMON", 9, "AT+MONITOR ", true, nullptr},
    {"AT+ACKBYP", 9, "AT+BYPASS", true, nullptr},
    {"AT+ACKIHG", -1, "AT+BYPASS", false, nullptr},
};

// Finds the row for the reply, checks the length, then ends the FA ring's head when its command is
// the one this reply answers. Setting repeat_times to 0 leaves the pump no sends to make for that
// record; for a row without clear_pause (AT+ACKCTRL, AT+ACKIHG) the pause of Msg_Send_Time keeps
// running. An empty ring or a different head ends nothing, and no LED blink follows.
void ack_handle(const char *reply, uint16_t len)
{
    for (const ack_row &a : kAcks) {
        if (strcmp(a.reply, reply) != 0)
            continue;
        if (a.length >= 0 && len != a.length)
            return;
        // The change is made under the rings' lock, so the pump never sees a half-updated head.
        bool ended = fastcon_ring_head_with(FA_QUEUE, [&a](fastcon_msg_t &head) {
            if (strcmp(head.atcmd, a.head) != 0)
                return false;
            head.repeat_times = 0;
            if (a.clear_pause)
                utimer_clear(fastcon_tm_100ms().Msg_Send_Time);
            return true;
        });
        if (ended)
            ble_led_blink();
        if (a.then != nullptr)
            a.then();
        return;
    }
}

void at_acktype_msg_recv(const uint8_t *, uint16_t len) { ack_handle("AT+ACKTYPE", len); }
void at_ackset_msg_recv(const uint8_t *, uint16_t len) { ack_handle("AT+ACKSET", len); }
void at_ackstart_msg_recv(const uint8_t *, uint16_t len) { ack_handle("AT+ACKSTART", len); }
void at_acksave_msg_recv(const uint8_t *, uint16_t len) { ack_handle("AT+ACKSAVE", len); }
void at_ackstop_msg_recv(const uint8_t *, uint16_t len) { ack_handle("AT+ACKSTOP", len); }
void at_ackctrl_msg_recv(const uint8_t *, uint16_t len) { ack_handle("AT+ACKCTRL", len); }
void at_ackmon_msg_recv(const uint8_t *, uint16_t len) { ack_handle("AT+ACKMON", len); }
void at_ackbyp_msg_recv(const uint8_t *, uint16_t len) { ack_handle("AT+ACKBYP", len); }
void at_ackihg_msg_recv(const uint8_t *, uint16_t len) { ack_handle("AT+ACKIHG", len); }

// ---- pairing and the radio's MAC ----

void at_pairsucc_msg_recv(const uint8_t *, uint16_t len)
{
    // Only the bare 11-byte text or that text with 8 more bytes counts as a pairing success.
    if (len != 11 && len != 19)
        return;
    fastcon_pair_send(1);
    ble_led_blink();
    at_pairsave_msg_add_queue();
}

// Takes the six bytes at offsets 10 to 15 as the MAC: six bytes give 12 hex characters plus the
// terminator, hence 13. Bytes past a short frame read 0, because the dispatcher passes a zeroed
// copy.
void at_rspc_recv(const uint8_t *frame, uint16_t)
{
    ble_led_blink();
    char mac[13];
    HexToString(frame + 10, 6, mac, sizeof mac);
    fastcon_fa_mac_set(mac);
}

// ---- device status ----

// Payload bytes of a status report from a one-byte address, by model; 0 for an unknown model.
int status_payload_len(const char *mid)
{
    // The first row whose models fastcon_mid_is accepts gives the length, so a model appears in at
    // most one row; for example "70723" gives 15.
    struct row {
        std::initializer_list<const char *> mids;
        int len;
    };
    static const row table[] = {
        {{"80401"}, 5},
        {{"80501", "70711", "70713"}, 8},
        {{"80601"}, 5},
        {{"80802"}, 11},
        {{"70314", "70315", "70361", "70362"}, 7},
        {{"70701", "70702", "70703", "70727"}, 4},
        {{"70704", "80205"}, 6},
        {{"70710", "70722"}, 7},
        {{"70720", "70721", "70726"}, 3},
        {{"70723"}, 15},
    };
    for (const row &r : table)
        if (fastcon_mid_is(mid, r.mids))
            return r.len;
    return 0;
}

// Builds a report in the same form as the status report entry: 8 text bytes, the low address byte,
// 0x00, then the payload; a 5-byte payload gives a 15-byte report.
std::vector<uint8_t> status_report(uint8_t addr_low, const uint8_t *payload, int len)
{
    std::vector<uint8_t> r(10 + static_cast<size_t>(len));
    memcpy(r.data(), "AT+MDATA", 8);
    r[8] = addr_low;
    r[9] = 0x00;
    memcpy(r.data() + 10, payload, static_cast<size_t>(len));
    return r;
}

void publish_status(const host_fastcon_devcie_info_t &row, const std::vector<uint8_t> &report)
{
    fastcon_host_status_event_send(&row, report.data(), static_cast<uint16_t>(report.size()), 0);
    ble_led_blink();
}

// Writes ONLINE=1 and flags the change only when the stored row still says offline, so repeated
// reports from an online device cost no database write.
void online_marking(const host_fastcon_devcie_info_t &row)
{
    if (row.online != 0)
        return;
    fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, row.addr, "ONLINE", fa_num(1));
    fastcon_device_online_change_set();
}

// A deleted device that reports again is reset, unless the app is adding a device.
void reset_deleted(uint8_t addr)
{
    // Looks the low address byte up among deleted devices; with no row, nothing is reset.
    std::vector<host_delete_info_t> deleted;
    const fastcon_sql_value key = fa_num(addr);
    if (fastcon_delete_sql_table_select(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, "DELETEADDR", &key, &deleted) < 1)
        return;
    for (const host_delete_info_t &d : deleted) {
        // While the app is adding a device, no deleted row is reset; the check is made for each
        // row.
        if (sapp_new_device_add_get() != 0)
            continue;
        if (strcmp(d.mid, "80205") == 0) {
            FA_LOG("device is unknown cube equipment\n\r");
            // Panels get six reset frames addressed by the reported byte; other models get five
            // control resets addressed by the stored address.
            for (int i = 0; i < 6; ++i)
                at_cube_reset_msg_queue(12345, 15, addr);
        } else if (strcmp(d.mid, "80601") == 0) {
            FA_LOG("device is unknown scene switch equipment\n\r");
            for (int i = 0; i < 6; ++i)
                at_scene_switch_reset_msg_queue(12345, 15, addr);
        } else {
            FA_LOG("device is unknown equipment\n\r");
            for (int i = 0; i < 5; ++i)
                at_ctrl_reset_msg_add_queue(d.addr);
        }
    }
}

// A device confirmed a scene operation: the head of the scene-bind ring (or of the scene ring)
// waiting for it ends, and its result is published.
void scene_acknowledged(const host_fastcon_devcie_info_t &row, uint16_t addr)
{
    // Which confirmation to publish; it stays NONE when no waiting head matched.
    enum { NONE, SET, BIND, UNBIND } result = NONE;
    char reqId[128] = {0};
    const bool panel = fastcon_mid_is(row.mid, {"80601", "80205"});
    // A panel (80601 or 80205) head at this address whose scene_bind is neither 1 nor 0 counts as
    // matched but is left untouched. The result stays NONE, and the scene ring is then not tried
    // either.
    bool matched = fastcon_ring_head_with(FA_SCENE_BIND_QUEUE, [&](fastcon_msg_t &head) {
        if (head.addr != addr)
            return false;
        if (panel && head.scene_bind != 1 && head.scene_bind != 0)
            return true;
        head.repeat_times = 0;
        head.scene_set_flag = 1;
        // Copies 127 bytes into the zeroed 128-byte buffer, so reqId stays terminated whatever the
        // head holds.
        memcpy(reqId, head.scene_reqId, sizeof reqId - 1);
        result = !panel ? SET : head.scene_bind == 1 ? BIND : UNBIND;
        return true;
    });
    // Only non-panel devices fall back to the scene ring, and only when the bind ring's head did
    // not match.
    if (!matched && !panel)
        fastcon_ring_head_with(FA_SCENE_QUEUE, [&](fastcon_msg_t &head) {
            if (head.addr != addr)
                return false;
            head.repeat_times = 0;
            head.scene_set_flag = 1;
            memcpy(reqId, head.scene_reqId, sizeof reqId - 1);
            result = SET;
            return true;
        });
    if (result == SET)
        fastcon_scene_set_status_event_send(&row, reqId, 200);
    else if (result == BIND)
        fastcon_scene_bind_status_event_send(&row, reqId, 200);
    else if (result == UNBIND)
        fastcon_scene_unbind_status_event_send(&row, reqId, 200);
}

void at_mdata_msg_recv(const uint8_t *frame, uint16_t n)
{
    // A 0xC1 in byte 9 marks an address above 255: byte 13 holds the low byte and 256 is added, so
    // 0xC1 with 0x05 gives 261.
    const bool extended = frame[9] == 0xC1;
    const uint16_t addr = static_cast<uint16_t>(frame[13] + (extended ? 256 : 0));
    // Frames outside 10 to 39 bytes are not looked at, but the address still has its status report
    // cleared and the online check runs below.
    if (n >= 10 && n <= 39) {
        std::vector<host_fastcon_devcie_info_t> rows;
        const fastcon_sql_value key = fa_num(addr);
        if (extended) {
            zarn_log_raw("mdata_recv is more than 256\n");
            if (fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "ADDR", &key, &rows) > 0) {
                // Extended addresses always publish 7 payload bytes from offset 15, whatever the
                // model, and a device unknown at such an address is neither reset nor reported.
                publish_status(rows[0], status_report(frame[13], frame + 15, 7));
                online_marking(rows[0]);
            }
        } else {
            zarn_log_raw("mdata_recv is not more than 256\n");
            // An address with no info row may belong to a deleted device, which is reset.
            if (fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "ADDR", &key, &rows) < 1) {
                reset_deleted(frame[13]);
            } else {
                const host_fastcon_devcie_info_t &row = rows[0];
                const int plen = status_payload_len(row.mid);
                // A model with no payload length publishes nothing but is still marked online.
                if (plen > 0) {
                    const std::vector<uint8_t> report = status_report(frame[13], frame + 15, plen);
                    const uint8_t type = report[10], next = report[11];
                    // The low nibble of the first payload byte picks the case: 3 is a scene-bind
                    // failure, reported with code 300 only for 80205 devices; 2, or the pair 0x30
                    // 0x22, is a scene confirmation; anything else is ordinary status.
                    if ((type & 0x0F) == 3) {
                        if (strcmp(row.mid, "80205") == 0)
                            fastcon_scene_bind_status_event_send(&row, nullptr, 300);
                    } else if ((type & 0x0F) == 2 || (type == 0x30 && next == 0x22)) {
                        scene_acknowledged(row, addr);
                    } else {
                        publish_status(row, report);
                    }
                }
                online_marking(row);
            }
        }
    }
    fastcon_status_report_clear(addr);
    fastcon_online_change_check_send();
}

// ---- panel keys ----

void at_scene_msg_recv(const uint8_t *frame, uint16_t len)
{
    // A frame needs more than 11 bytes, so that bytes 8 to 11 hold the type and the 24-bit scene
    // id; for example 00 01 03 gives 259.
    if (len <= 11)
        return;
    const uint8_t t = frame[8];
    const uint32_t s = static_cast<uint32_t>(frame[9]) << 16 | static_cast<uint32_t>(frame[10]) << 8 | frame[11];
    if (t != 2)
        return;
    // Scenes 0x000901 and 0x000902 are ignored entirely.
    if (frame[9] == 0x00 && frame[10] == 0x09 && (frame[11] == 0x01 || frame[11] == 0x02))
        return;
    zarn_send_default_scene(s);
    // A changed scene is stored, its 1 s flag timer armed and the new id sent once; the same scene
    // repeated sends nothing here.
    if (s != fastcon_scene_vexa2_status_get()) {
        scene_vexa2_status = s;
        utimer_arm(fastcon_tm_1s().Scene_Status_Flag_Time, 1);
        fastcon_vexa2_sceneid_send(s);
    }
    // A middle byte of 1 marks test and factory keys 1 to 4; these return before the echo check,
    // so they are never filtered as echoes.
    if (frame[10] == 1) {
        auto factory_cmd = [](const char *value) {
            zarn_json_ptr cmd(cJSON_CreateObject());
            cJSON_AddStringToObject(cmd.get(), "t", value);
            // The same command object goes to both factory topics.
            MQTT_Send_Topic(cmd.get(), "Factory/cmd/can");
            MQTT_Send_Topic(cmd.get(), "Factory/cmd/485");
        };
        switch (frame[11]) {
        case 1:
        case 2:
            at_scene_test_ctrl_msg_add_queue(frame[11]);
            test_send_default_scene(2, frame[11]);
            ble_led_blink();
            break;
        case 3:
            test_send_default_scene(2, 1);
            factory_cmd("on");
            break;
        case 4:
            test_send_default_scene(2, 2);
            factory_cmd("off");
            break;
        default:
            break;
        }
        return;
    }
    // A scene the host itself activated within the last second is its own echo and is dropped
    // without a blink.
    if (send_scene_id_compare(static_cast<int>(s)) == 1)
        return;
    // Scenes 0x000000 to 0x00000D only blink the LED.
    if (frame[10] == 0 && frame[11] < 14) {
        ble_led_blink();
        return;
    }
    fastcon_vexa_sceneid_send(s);
    ble_led_blink();
}

typedef struct {
    const char *atcmd;
    void (*handle)(const uint8_t *frame, uint16_t len);
} at_recv_handle_list;

// Dispatch table: the first row whose text occurs anywhere in a frame handles it, so a text
// contained in another would need to follow it.
const at_recv_handle_list recv_handle_list[] = {
    {"AT+ACKTYPE", at_acktype_msg_recv}, {"AT+ACKSET", at_ackset_msg_recv},   {"AT+ACKSTART", at_ackstart_msg_recv},
    {"AT+PAIRSUCC", at_pairsucc_msg_recv}, {"AT+ACKSAVE", at_acksave_msg_recv}, {"AT+ACKSTOP", at_ackstop_msg_recv},
    {"AT+ACKCTRL", at_ackctrl_msg_recv}, {"AT+ACKMON", at_ackmon_msg_recv},   {"AT+ACKBYP", at_ackbyp_msg_recv},
    {"AT+ACKIHG", at_ackihg_msg_recv},   {"AT+MDATA", at_mdata_msg_recv},     {"AT+RSPC", at_rspc_recv},
    {"AT+SCENE", at_scene_msg_recv},
};

// How long the line must stay quiet after a read before an open frame counts as complete: as
// long as it always was (a 10 ms pause after each read, then a 30 ms wait).
constexpr auto kQuiet = std::chrono::milliseconds(40);
// The longest wait for the radio while no frame is open.
constexpr int kIdleWaitMs = 3000;

// Waits on the port and the wake pipe together. With an open frame the wait is whatever is left of
// the 40 ms quiet time, rounded up and never below 0: 15 ms after a read it waits 25 ms. A timeout
// with an open frame flushes it as complete.
void recv_run(int fd, int wake_fd)
{
    thread_state &st = receiver();
    uint8_t buf[1024];
    auto last_read = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(st.lock);
            if (st.stop)
                return;
        }
        bool open_frame;
        {
            std::lock_guard<std::mutex> lk(splitter().lock);
            open_frame = splitter().framer.pending();
        }
        int timeout_ms = kIdleWaitMs;
        if (open_frame) {
            const auto left = kQuiet - (std::chrono::steady_clock::now() - last_read);
            timeout_ms = static_cast<int>(std::max<int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int rc = poll(p, 2, timeout_ms);
        // Any byte on the wake pipe ends the thread before the port is read.
        if (rc > 0 && p[1].revents != 0)
            return;
        if (rc > 0 && p[0].revents != 0) {
            // Each read goes to the framer as a separate chunk; zeroing the buffer keeps stale
            // bytes of a longer earlier read out of it.
            memset(buf, 0, sizeof buf);
            // A hang-up without POLLIN counts as 0 bytes, sending the loop to the 100 ms pause
            // instead of spinning.
            const ssize_t n = (p[0].revents & POLLIN) != 0 ? read(fd, buf, sizeof buf) : 0;
            if (n > 0) {
                last_read = std::chrono::steady_clock::now();
                fastcon_uart_data_check(buf, static_cast<uint16_t>(n));
                fastcon_handle_kick();
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // A hung-up line: no busy loop, but a stop is still seen at once.
                struct pollfd w = {wake_fd, POLLIN, 0};
                if (poll(&w, 1, 100) > 0)
                    return;
            }
        } else if (rc == 0 && open_frame) {
            fastcon_uart_data_flush();
            fastcon_handle_kick();
        }
    }
}

} // namespace

// Returns 1 without a second pipe or thread when the thread is already running. The port
// descriptor is taken once here, and the thread polls the pipe's read end.
int fastcon_recv_thread_create(void)
{
    thread_state &st = receiver();
    std::lock_guard<std::mutex> lk(st.lock);
    if (st.thread.joinable())
        return 1;
    if (pipe2(st.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]create failed\n\r", "fastcon_recv_thread_create");
        return 0;
    }
    st.stop = false;
    try {
        st.thread = std::thread(recv_run, fastcon_uart_fd_get(), st.wake[0]);
    } catch (const std::system_error &) {
        // A failed thread start closes the pipe, so a later create starts from a clean state.
        close(st.wake[0]);
        close(st.wake[1]);
        st.wake[0] = st.wake[1] = -1;
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]create failed\n\r", "fastcon_recv_thread_create");
        return 0;
    }
    return 1;
}

void fastcon_recv_thread_stop(void)
{
    thread_state &st = receiver();
    // The thread is moved out and joined outside the lock, because recv_run takes the same lock on
    // every pass and would block on it while being joined.
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(st.lock);
        st.stop = true;
        t = std::move(st.thread);
        if (st.wake[1] >= 0 && write(st.wake[1], "x", 1) < 0) {
            // The thread still sees the stop flag within its 3 s wait.
        }
    }
    if (t.joinable())
        t.join();
    // The pipe is closed only after the join, so the thread never polls a closed descriptor.
    std::lock_guard<std::mutex> lk(st.lock);
    for (int &fd : st.wake)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
}

// Empty or null input is ignored. Frames the data completes are dispatched from inside feed, on
// the caller's thread, with the splitter lock held.
void fastcon_uart_data_check(const uint8_t *data, uint16_t len)
{
    if (data == nullptr || len == 0)
        return;
    fastcon_log_hex("[FASTCON]fastcon_uart_data_check_data: ", data, len);
    std::lock_guard<std::mutex> lk(splitter().lock);
    splitter().framer.feed(data, len);
}

void fastcon_uart_data_flush(void)
{
    std::lock_guard<std::mutex> lk(splitter().lock);
    splitter().framer.flush();
}

void fastcon_recv_data_handle(const uint8_t *frame, uint16_t len)
{
    // Frames longer than FASTCON_FRAME_MAX are dropped unread.
    if (frame == nullptr || len > FASTCON_FRAME_MAX)
        return;
    // The frame buffer: zeroed, so every position past the frame reads 0, with room for a
    // terminator even behind a full frame.
    uint8_t data[FASTCON_FRAME_MAX + 1] = {0};
    memcpy(data, frame, len);
    const char *text = reinterpret_cast<const char *>(data);
    // strstr reads the copy as a C string, so only the bytes before the first zero byte are
    // searched for a command name.
    for (const at_recv_handle_list &row : recv_handle_list) {
        if (strstr(text, row.atcmd) == nullptr)
            continue;
        FA_LOG("[fastcon_recv_data]%s :\n\r", row.atcmd);
        fastcon_log_hex("[FASTCON]data: ", data, len);
        row.handle(data, len);
        return;
    }
    FA_LOG("[fastcon_recv_data]other cmd:\n\r");
    fastcon_log_hex("[FASTCON]data: ", data, len);
}

void at_mdata_default_status_msg_recv(const uint8_t *report, uint16_t len)
{
    zarn_log_raw("fastcon at_mdata_default_status_msg_recv\n");
    // The report's byte 8 is taken as the device address, so only addresses 0 to 255 are
    // reachable; reports outside 10 to 29 bytes, or for unknown addresses, publish nothing.
    if (report == nullptr || len < 10 || len > 29)
        return;
    std::vector<host_fastcon_devcie_info_t> rows;
    const fastcon_sql_value key = fa_num(report[8]);
    if (fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "ADDR", &key, &rows) < 1)
        return;
    publish_status(rows[0], std::vector<uint8_t>(report, report + len));
}

// Takes the first free slot for ten 100 ms passes; a duplicate id gets a slot of its own, and with
// all 1024 slots taken the id is not recorded. The timer kick makes sure the tick runs to age it.
void send_scene_id_add(int scene_id)
{
    echo_state &e = echo();
    std::lock_guard<std::mutex> lk(e.lock);
    for (check_scene_t &slot : e.send_scene_data)
        if (slot.sceneid == 0) {
            slot.sceneid = scene_id;
            slot.time = 10;
            fastcon_timer_kick(); // the echo ages on the tick
            return;
        }
}

int send_scene_id_compare(int scene_id)
{
    echo_state &e = echo();
    std::lock_guard<std::mutex> lk(e.lock);
    for (const check_scene_t &slot : e.send_scene_data)
        if (slot.sceneid == scene_id)
            return 1;
    return 0;
}

bool fastcon_scene_echo_idle(void)
{
    echo_state &e = echo();
    std::lock_guard<std::mutex> lk(e.lock);
    for (const check_scene_t &slot : e.send_scene_data)
        if (slot.sceneid != 0)
            return false;
    return true;
}

// Each pass ages every used slot by one; a slot added with 10 is freed on the tenth pass, so the
// id matches for about 1 s.
void timer_100ms_handle(void)
{
    echo_state &e = echo();
    std::lock_guard<std::mutex> lk(e.lock);
    for (check_scene_t &slot : e.send_scene_data)
        if (slot.sceneid != 0 && --slot.time <= 0)
            slot = {0, 0};
}

// The two locks are taken one after the other, never together.
void fastcon_recv_reset(void)
{
    {
        echo_state &e = echo();
        std::lock_guard<std::mutex> lk(e.lock);
        for (check_scene_t &slot : e.send_scene_data)
            slot = {0, 0};
    }
    std::lock_guard<std::mutex> lk(splitter().lock);
    splitter().framer.reset();
}
