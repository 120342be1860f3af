// How it works. The four rings live in one state object under one lock: builders on any thread
// append, only the pump (handle thread) removes, and the reply handling (receive thread)
// changes a head's repeat count and scene flag through fastcon_ring_head_with. The pump takes
// what it needs under the lock (it counts the head down before it lets go, so an
// acknowledgement that arrives while the frame is on the wire is never undone) and writes the
// frame from its own copy, outside the lock. Failure reports and scene-lock publications run
// outside the lock too: they read the stores and publish.
//
// Priority: fa_queue, fa_scene_bind_queue, fa_scene_queue, fa_retry_queue. The first ring that
// holds records decides the pass; the later ones wait, even while that ring pauses.
#include "mesh/fastcon_queue.h"

#include "mesh/fastcon_db.h"
#include "mesh/fastcon_handle.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_scene.h"

#include "services/zarn_leds.h"

#include "zarn_log.h"
#include "zarn_product.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One ring: send_index is the head, save_index the next free slot and save_count the records held,
// so save_index equals send_index + save_count modulo FASTCON_RING_SIZE.
typedef struct {
    uint16_t save_count;
    uint16_t save_index;
    uint16_t send_index;
    fastcon_msg_t msg[FASTCON_RING_SIZE];
} fastcon_msg_queue_t;

// All four rings share one lock, so the pump's choice of ring sees every count at the same moment.
struct rings_state {
    std::mutex lock;
    fastcon_msg_queue_t ring[FA_RING_COUNT];
};

rings_state &rings()
{
    static rings_state *s = new rings_state(); // lives for the process: the pump may still run at exit
    return *s;
}

// Indexed by fastcon_ring_t, in the priority order the pump scans.
const char *const kRingNames[FA_RING_COUNT] = {"fa_queue", "fa_scene_bind_queue", "fa_scene_queue",
                                               "fa_retry_queue"};

// Each ring's pause timer, in 100 ms ticks. fa_queue uses Msg_Send_Time itself, the gate every
// pass checks first.
utimer16 &pacing_word(fastcon_ring_t r)
{
    tm_100ms_t &t = fastcon_tm_100ms();
    switch (r) {
    case FA_SCENE_BIND_QUEUE:
        return t.Fa_Scene_Bind_Send_Time;
    case FA_SCENE_QUEUE:
        return t.Fa_Scene_Send_Time;
    case FA_RETRY_QUEUE:
        return t.Fa_Retry_Send_Time;
    default:
        return t.Msg_Send_Time;
    }
}

// Scene rings pause 10 ticks (1 s) between frames, the others 2 ticks (200 ms).
uint16_t pause_ticks(fastcon_ring_t r) { return r == FA_SCENE_BIND_QUEUE || r == FA_SCENE_QUEUE ? 10 : 2; }

typedef void (*at_writer_t)(const fastcon_msg_t *msg);

typedef struct {
    const char *atcmd;
    at_writer_t handle;
} at_handle_list;

// Records are matched by exact command text, so "AT+MONITOR " matches only with its trailing
// space. A record whose command is in no row is counted down and dropped without writing anything.
const at_handle_list handle_list[] = {
    {"AT+TYPE", at_type_msg_send},       {"AT+SETINFO", at_setinfo_msg_send}, {"AT+PAIRSTART", at_pairstart_msg_send},
    {"AT+PAIRSAVE", at_pairsave_msg_send}, {"AT+PAIRSTOP", at_pairstop_msg_send}, {"AT+CTRL", at_ctrl_msg_send},
    {"AT+MONITOR ", at_monitor_msg_send}, {"AT+BYPASS", at_bypass_msg_send},   {"AT+IHG", at_ihg_msg_send},
};

// Writes one frame with a single write of its whole length.
void frame_write(const char *writer, const std::vector<uint8_t> &frame)
{
    // A failed or short write is logged, not retried; a closed port (negative descriptor) is
    // reported the same way.
    ble_led_blink();
    fastcon_log_hex("[FASTCON]DATA:", frame.data(), frame.size());
    const int fd = fastcon_uart_fd_get();
    ssize_t n = fd >= 0 ? write(fd, frame.data(), frame.size()) : -1;
    if (n != static_cast<ssize_t>(frame.size()))
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]write data error\n\r", writer);
}

std::vector<uint8_t> text_frame(const char *text)
{
    return std::vector<uint8_t>(text, text + strlen(text));
}

// A frame of a command text and the record's payload, refused when the payload does not fit
// the writer's frame.
void payload_frame(const char *writer, const char *text, const fastcon_msg_t *msg, bool with_length,
                   unsigned max_payload)
{
    // A refused payload writes nothing at all, not even the command text.
    if (msg->atlen > max_payload || msg->atlen > sizeof msg->atdata) {
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]payload of %u bytes does not fit the frame\n\r", writer, msg->atlen);
        return;
    }
    std::vector<uint8_t> frame = text_frame(text);
    // With a length byte, a 3-byte payload becomes the text, then 0x03, then the three bytes.
    if (with_length)
        frame.push_back(msg->atlen);
    frame.insert(frame.end(), msg->atdata, msg->atdata + msg->atlen);
    frame_write(writer, frame);
}

// The failure report of a scene ring's head that was never confirmed.
void scene_failure_report(fastcon_ring_t r, const fastcon_msg_t &head)
{
    std::vector<host_fastcon_devcie_info_t> rows;
    const fastcon_sql_value addr = fa_num(head.addr);
    // A head whose address has no row in the info table reports nothing; when there are several
    // rows, only the first is used.
    if (fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "ADDR", &addr, &rows) < 1)
        return;
    const host_fastcon_devcie_info_t &row = rows[0];
    auto mid_in = [&row](std::initializer_list<const char *> mids) { return fastcon_mid_is(row.mid, mids); };
    auto panel_result = [&](int code) {
        if (head.scene_bind == 1)
            fastcon_scene_bind_status_event_send(&row, head.scene_reqId, code);
        else if (head.scene_bind == 0)
            fastcon_scene_unbind_status_event_send(&row, head.scene_reqId, code);
    };
    // 80601 and 80205 answer a bind (scene_bind 1) or unbind (0) with 500, and any other
    // scene_bind with nothing. The next four models answer 200. All other models get a scene
    // answer of 500, but 200 for 70314, 70315, 70361 and 70362 always, and for the six 707xx
    // models only on fa_scene_queue.
    if (mid_in({"80601", "80205"})) {
        panel_result(500);
    } else if (mid_in({"70718", "70724", "70725", "70726"})) {
        panel_result(200);
    } else {
        bool silent = mid_in({"70314", "70315", "70361", "70362"}) ||
                      (r == FA_SCENE_QUEUE && mid_in({"70710", "70720", "70721", "70722", "70711", "70713"}));
        fastcon_scene_set_status_event_send(&row, head.scene_reqId, silent ? 200 : 500);
    }
}

} // namespace

const char *fastcon_ring_name(fastcon_ring_t ring)
{
    // Out-of-range values give "?" rather than reading past the table.
    return ring >= 0 && ring < FA_RING_COUNT ? kRingNames[ring] : "?";
}

void fastcon_ring_add(fastcon_ring_t r, const fastcon_msg_t *msg)
{
    if (msg == nullptr || r < 0 || r >= FA_RING_COUNT)
        return;
    rings_state &s = rings();
    std::unique_lock<std::mutex> lk(s.lock);
    fastcon_msg_queue_t &q = s.ring[r];
    zarn_log_raw("[FASTCON]%s.save_count num is %d\n", kRingNames[r], q.save_count);
    // A ring already holding FASTCON_RING_SIZE records refuses the new one, which is logged and
    // dropped.
    if (q.save_count > FASTCON_RING_SIZE - 1) {
        lk.unlock();
        FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]%s is full\n\r", __func__, kRingNames[r]);
        return;
    }
    q.msg[q.save_index] = *msg;
    q.save_index = static_cast<uint16_t>((q.save_index + 1) % FASTCON_RING_SIZE);
    ++q.save_count;
    lk.unlock();
    // The handle thread is woken only after the lock is released, so it can take the lock at once.
    fastcon_handle_kick();
}

void fastcon_msg_queue_add(const fastcon_msg_t *msg) { fastcon_ring_add(FA_QUEUE, msg); }

void fastcon_scene_msg_queue_add(const fastcon_msg_t *msg) { fastcon_ring_add(FA_SCENE_QUEUE, msg); }

void fastcon_scene_bind_msg_queue_add(const fastcon_msg_t *msg) { fastcon_ring_add(FA_SCENE_BIND_QUEUE, msg); }

void fastcon_retry_msg_queue_add(const fastcon_msg_t *msg) { fastcon_ring_add(FA_RETRY_QUEUE, msg); }

int fastcon_ring_count(fastcon_ring_t r)
{
    if (r < 0 || r >= FA_RING_COUNT)
        return 0;
    rings_state &s = rings();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.ring[r].save_count;
}

// fn runs under the rings' lock, so it must not call another ring function (std::mutex is not
// recursive). An empty or unknown ring returns false without calling it.
bool fastcon_ring_head_with(fastcon_ring_t r, const std::function<bool(fastcon_msg_t &head)> &fn)
{
    if (r < 0 || r >= FA_RING_COUNT)
        return false;
    rings_state &s = rings();
    std::lock_guard<std::mutex> lk(s.lock);
    fastcon_msg_queue_t &q = s.ring[r];
    if (q.save_count == 0)
        return false;
    return fn(q.msg[q.send_index]);
}

std::vector<fastcon_msg_t> fastcon_ring_snapshot(fastcon_ring_t r)
{
    std::vector<fastcon_msg_t> out;
    if (r < 0 || r >= FA_RING_COUNT)
        return out;
    rings_state &s = rings();
    std::lock_guard<std::mutex> lk(s.lock);
    const fastcon_msg_queue_t &q = s.ring[r];
    for (uint16_t i = 0; i < q.save_count; ++i)
        out.push_back(q.msg[(q.send_index + i) % FASTCON_RING_SIZE]);
    return out;
}

void fastcon_rings_reset(void)
{
    rings_state &s = rings();
    std::lock_guard<std::mutex> lk(s.lock);
    // Zeroes every record and index of all four rings; the pacing timers are not touched.
    memset(s.ring, 0, sizeof s.ring);
}

// Makes the same decision as fastcon_msg_queue_check without sending. It is false when the global
// gate is busy, when every ring is empty, or when the first non-empty ring is still pausing.
bool fastcon_msg_queue_ready(void)
{
    if (!utimer_idle(fastcon_tm_100ms().Msg_Send_Time))
        return false;
    rings_state &s = rings();
    std::lock_guard<std::mutex> lk(s.lock);
    for (int i = 0; i < FA_RING_COUNT; ++i)
        if (s.ring[i].save_count > 0)
            return utimer_idle(pacing_word(static_cast<fastcon_ring_t>(i)));
    return false;
}

void fastcon_msg_queue_check(void)
{
    if (!utimer_idle(fastcon_tm_100ms().Msg_Send_Time))
        return;
    rings_state &s = rings();
    std::unique_lock<std::mutex> lk(s.lock);
    int chosen = -1;
    // Only the first non-empty ring is considered. If it is pausing, the pass ends and the lower
    // rings get no turn.
    for (int i = 0; i < FA_RING_COUNT; ++i)
        if (s.ring[i].save_count > 0) {
            chosen = i;
            break;
        }
    if (chosen < 0)
        return;
    const fastcon_ring_t r = static_cast<fastcon_ring_t>(chosen);
    fastcon_msg_queue_t &q = s.ring[r];
    utimer16 &pace = pacing_word(r);
    if (!utimer_idle(pace))
        return;
    // A head is sent once per pass while its repeat count is above zero, then removed on the next
    // pass. With repeat 3 it sends on passes 1 to 3; pass 4 removes it and sends the next head
    // straight away.
    if (q.msg[q.send_index].repeat_times == 0) {
        fastcon_msg_t done = q.msg[q.send_index];
        memset(&q.msg[q.send_index], 0, sizeof q.msg[q.send_index]);
        --q.save_count;
        q.send_index = static_cast<uint16_t>((q.send_index + 1) % FASTCON_RING_SIZE);
        const int left = q.save_count;
        if (r != FA_RETRY_QUEUE)
            zarn_log_raw("[FASTCON]%s.save_count-- is %d\n", kRingNames[r], left);
        lk.unlock();
        // A scene head removed while scene_set_flag is still 0 was never confirmed. It gets its
        // failure report here, outside the lock.
        if ((r == FA_SCENE_BIND_QUEUE || r == FA_SCENE_QUEUE) && done.scene_set_flag == 0)
            scene_failure_report(r, done);
        // Emptying the retry ring publishes the scene lock with the second lock's state. The pass
        // then ends without arming the pause.
        if (left == 0) {
            if (r == FA_RETRY_QUEUE)
                fastcon_scene_lock_send(0, fastcon_scene_lock_two_get());
            return;
        }
        lk.lock();
        // An acknowledgement may have ended the new head meanwhile: the next pass drops it.
        if (q.save_count == 0 || q.msg[q.send_index].repeat_times == 0)
            return;
    }
    // The pause is armed and the head counted down before the lock is released. The writer gets
    // the copy head, so a later change to the slot cannot alter the frame.
    utimer_arm(pace, pause_ticks(r));
    const uint16_t index = q.send_index;
    fastcon_msg_t head = q.msg[index];
    --q.msg[index].repeat_times;
    lk.unlock();
    for (const at_handle_list &row : handle_list) {
        if (strcmp(row.atcmd, head.atcmd) != 0)
            continue;
        FA_LOG("AT_CMD : [%s] and send_index : [%d]\n\r", row.atcmd, index);
        row.handle(&head);
    }
}

// ---- frame writers ----

void at_type_msg_send(const fastcon_msg_t *)
{
    std::vector<uint8_t> frame = text_frame("AT+TYPE");
    frame.insert(frame.end(), {0x2F, 0xAD, 0x2F, 0xAD});
    frame_write(__func__, frame);
}

void at_setinfo_msg_send(const fastcon_msg_t *)
{
    const std::string key = product_get_copy(product_get_Gnetkey);
    FA_LOG("[fa_key]%s\n\r", zarn_log_mask(key.c_str()));
    uint8_t fa_key[4] = {0};
    // At most 8 key characters are converted into 4 bytes. fa_key starts zeroed, so any byte the
    // conversion does not write goes out as 0.
    StringToHex(key.c_str(), static_cast<int>(std::min<size_t>(key.size(), 8)), fa_key, 4);
    std::vector<uint8_t> frame = text_frame("AT+SETINFO");
    frame.push_back(0x06);
    frame.insert(frame.end(), fa_key, fa_key + 4);
    frame.insert(frame.end(), {0x01, 0x00});
    frame_write(__func__, frame);
}

void at_pairstart_msg_send(const fastcon_msg_t *) { frame_write(__func__, text_frame("AT+PAIRSTART 7")); }

void at_pairsave_msg_send(const fastcon_msg_t *) { frame_write(__func__, text_frame("AT+PAIRSAVE")); }

void at_pairstop_msg_send(const fastcon_msg_t *) { frame_write(__func__, text_frame("AT+PAIRSTOP")); }

void at_ctrl_msg_send(const fastcon_msg_t *msg)
{
    // No length byte, and the payload is limited to FASTCON_FRAME_PAYLOAD_MAX.
    payload_frame(__func__, "AT+CTRL", msg, false, FASTCON_FRAME_PAYLOAD_MAX);
}

void at_monitor_msg_send(const fastcon_msg_t *) { frame_write(__func__, text_frame("AT+MONITOR 3")); }

void at_bypass_msg_send(const fastcon_msg_t *msg)
{
    // Limited only by the record's own storage.
    payload_frame(__func__, "AT+BYPASS", msg, false, sizeof msg->atdata);
}

void at_ihg_msg_send(const fastcon_msg_t *msg)
{
    payload_frame(__func__, "AT+IHG", msg, true, FASTCON_FRAME_PAYLOAD_MAX);
    // A payload starting with 0xFF sets the third lock and publishes at once, so
    // fastcon_scene_lock3_send finds 1 and clears it. This runs whether or not payload_frame
    // accepted the payload.
    if (msg->atlen > 0 && msg->atdata[0] == 0xFF) {
        fastcon_scene_lock_three_set(1);
        fastcon_scene_lock3_send(1);
    }
}
