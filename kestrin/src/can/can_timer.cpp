// Scan and status push of the CAN side.
//
// Marking and pushing meet in the push mask of s_product: the CAN link thread (received
// changes) and the request handlers (written frames) set a unit's bit and re-arm the one-shot
// push timer; the timer thread walks the mask, clears the bits it serves and publishes. The
// mask words are atomics (fetch_or / fetch_and), so a bit set while the walk runs is either
// served by this walk or stays set for the next expiry; it is never lost. Every mark re-arms
// the timer, so a push happens once the bus has been quiet for the whole delay.
//
// The scan, the push and the online trigger all run on the timer thread and never overlap.
// The scan holds the unit table's lock across its walk (it frees silent units); nothing here
// publishes while holding it. The online and offline lists are replaced as a pair and read
// only as copies (can2json_online_lists_*), so the request threads never walk a list that is
// being freed.
#include "can_timer.h"

#include "can.h"
#include "can2json.h"
#include "can_zarn.h"
#include "g_err.h"
#include "g_log.h"
#include "g_platform.h"
#include "json_hex_transfer.h"
#include "uart_can_zarn.h"
#include "zarn_can.h"
#include "zarn_json.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const uint64_t s_zcloud_dat_cu_remote_delay_us[CAN_TIMER_DELAY_NUM] = {
    500000, 500000, 1000000, 6000000, 7000000, 16000000,
};

namespace {

const char *TAG = "can_timer";

constexpr uint8_t CAN1_PUSH_LAST = CAN1_LAST - 1; // the push walk stops here, the scan at the last
constexpr uint8_t CAN1_SCAN_LAST = CAN1_LAST;

std::atomic<uint64_t> s_delay_scale{1000000};
std::atomic<can_timer_clock_t> s_clock{nullptr};

uint32_t monotonic_now()
{
    can_timer_clock_t clock = s_clock.load();
    return clock ? clock() : g_platform_monotonic_time();
}

// Marks the frame's unit and restarts the push timer with the delay; nothing without the timer.
void mark_and_rearm(const uart_can_zarn_frm_t *frm, uint64_t delay_us)
{
    g_timer_t t = s_product.cu_remote_sub_sta.load();
    if (t == nullptr)
        return;
    can2json_sub_sta_set(frm->can2_ip, frm->can1_ip);
    g_timer_stop(t);
    G_ERROR_CHECK(g_timer_start_once(t, delay_us));
}

// Runs the plug-in over one unit and returns its parsed status, or null.
cJSON *unit_status_json(uint8_t can2_ip, uint8_t can1_ip)
{
    char buf[CAN_ZARN_JSON_BUF_LEN];
    can_device_info_t info{0, can2_ip, can1_ip};
    hex_to_json(info, can_zarn_dat(), buf, zarn_so_config_get());
    return cJSON_Parse(buf);
}

void push_one(uint8_t c2, uint8_t c1)
{
    if (!can_zarn_unit_exists(can_zarn_dat(), c2, c1)) {
        G_LOGI(TAG, "[%02x][%02x] was cleaned", c2, c1);
        return;
    }
    can2json_sub_sta_clear(c2, c1);
    zarn_json_ptr json(unit_status_json(c2, c1));
    if (!json || cJSON_GetObjectItem(json.get(), "opt") == nullptr)
        return;
    G_LOGI(TAG, "json_pack is ->%s", zarn_json_print(json.get()).c_str());
    if (can_status_publish(json.get()) == 0) {
        s_product.cu_remote_delay_idx = 0;
        G_LOGI(TAG, "device ip: [0x%02x][0x%02x] remote push success", c2, c1);
    } else {
        G_LOGW(TAG, "push2remote failed!");
        G_LOGW(TAG, "deviceip: [0x%02x][0x%02x] push fail", c2, c1);
    }
}

cJSON *new_array_or_die()
{
    cJSON *a = cJSON_CreateArray();
    if (a == nullptr) {
        G_LOGE(TAG, "no memory for the unit lists");
        abort();
    }
    return a;
}

} // namespace

void can_sub_id_make(const uint8_t mac[6], char *out)
{
    snprintf(out, 15, "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx00", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
}

bool can_sub_id_parse(const char *id, uint8_t mac[6])
{
    if (id == nullptr)
        return false;
    unsigned char m[6];
    if (sscanf(id, "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
        return false;
    memcpy(mac, m, 6);
    return true;
}

void can_dat_update_ev_hdl(proto_raw_update_ev_t ev, proto_raw_t *raw, const void *data)
{
    (void)raw;
    const auto *frm = static_cast<const uart_can_zarn_frm_t *>(data);
    switch (ev) {
    case PROTO_RAW_UPDATE_EV_WRITE:
        if (frm == nullptr)
            return;
        G_LOGI(TAG, "write dat to can");
        G_ERROR_CHECK_WITHOUT_ABORT(uart_can_zarn_gio_write_request_noblock(s_product.inner_dat_io.load(), frm));
        mark_and_rearm(frm, can_timer_delay_us(CAN_TIMER_DELAY_IDX_WRITE));
        break;
    case PROTO_RAW_UPDATE_EV_UPDATE:
        if (frm == nullptr || frm->preamble[0] != UART_CAN_ZARN_FRM_PREAMBLE)
            return;
        mark_and_rearm(frm, can_timer_delay_us(s_product.cu_remote_delay_idx.load()));
        break;
    case PROTO_RAW_UPDATE_EV_RESET:
    default:
        break;
    }
}

void _60_zcloud_dat_cu_remote_sub_sta(void *arg)
{
    (void)arg;
    G_LOGV(TAG, "IN");
    for (uint8_t c2 = 0; c2 < CAN2JSON_CAN2_NUM; c2++) {
        for (uint8_t c1 = 0; c1 < CAN2JSON_CAN1_NUM; c1++) {
            // Read live: the outdoor unit's mark may set a bit further on in this walk.
            if (!can2json_sub_sta_isSet(c2, c1))
                continue;
            if (c1 == CAN1_OUTDOOR) {
                can2json_sub_sta_clear(c2, c1);
                _60_zcloud_dat_cu_remote_sub_sta_map_set();
                G_LOGI(TAG, "outdoor unit[%02x][%02x] update", c2, c1);
            } else if (c1 >= CAN1_FIRST && c1 <= CAN1_PUSH_LAST) {
                push_one(c2, c1);
            }
        }
    }
}

void _60_zcloud_dat_cu_remote_sub_sta_map_set(void)
{
    cJSON *online = nullptr;
    can2json_online_lists_get(&online, nullptr);
    zarn_json_ptr hold(online);
    const cJSON *id;
    cJSON_ArrayForEach(id, online)
    {
        const char *text = cJSON_IsString(id) ? id->valuestring : "";
        uint8_t mac[6], c2 = 0, c1 = 0;
        if (!can_sub_id_parse(text, mac) ||
            can_zarn_get_units_can2ip_and_can1ip_by_mac(can_zarn_dat(), mac, &c2, &c1) != G_OK) {
            G_LOGW(TAG, "unit(%s) not found", text);
            continue;
        }
        can2json_sub_sta_set(c2, c1);
        break;
    }
}

void _60_can_dat_scan(void *arg)
{
    (void)arg;
    zarn_json_ptr online(new_array_or_die());
    zarn_json_ptr offline(new_array_or_die());
    can_zarn_raw_t *table = can_zarn_dat();
    {
        auto lock = can_zarn_lock();
        for (uint8_t c2 = 0; c2 < CAN2JSON_CAN2_NUM; c2++) {
            for (uint8_t c1 = CAN1_FIRST; c1 <= CAN1_SCAN_LAST; c1++) {
                uint8_t mac[6];
                if (!can_zarn_unit_exists(table, c2, c1) ||
                    can_zarn_get_units_mac_by_can2ip_and_can1ip(table, c2, c1, mac) != G_OK)
                    continue;
                uint16_t mid = can_zarn_get_units_mid(table, c2, c1);
                if (mid == 0) {
                    G_LOGI(TAG, "mid is 0x%04x", mid);
                    continue;
                }
                char id[15];
                can_sub_id_make(mac, id);
                const uint32_t now = monotonic_now();
                if (now >= CAN_TIMER_OFFLINE_S &&
                    can_zarn_get_units_last_pack_time(table, c2, c1) <= now - CAN_TIMER_OFFLINE_S) {
                    cJSON_AddItemToArray(offline.get(), cJSON_CreateString(id));
                    can_zarn_unit_cleanup(table, c2, c1);
                    G_LOGW(TAG, "unit[0x%x][0x%x] was cleaned up", c2, c1);
                } else {
                    cJSON_AddItemToArray(online.get(), cJSON_CreateString(id));
                }
            }
        }
    }

    cJSON *old_online = nullptr, *old_offline = nullptr;
    can2json_online_lists_get(&old_online, &old_offline);
    zarn_json_ptr hold_on(old_online), hold_off(old_offline);
    if (old_online != nullptr && old_offline != nullptr && cJSON_Compare(online.get(), old_online, true) &&
        cJSON_Compare(offline.get(), old_offline, true))
        return;

    G_LOGI(TAG, "online units(%d): %s", cJSON_GetArraySize(online.get()), zarn_json_print(online.get()).c_str());
    G_LOGW(TAG, "offline units(%d): %s\n", cJSON_GetArraySize(offline.get()),
           zarn_json_print(offline.get()).c_str());
    // Published from copies: the stored pair may be replaced by the time the publisher reads.
    zarn_json_ptr pub_on(cJSON_Duplicate(online.get(), true));
    zarn_json_ptr pub_off(cJSON_Duplicate(offline.get(), true));
    can2json_online_lists_set(online.release(), offline.release());
    if (pub_on && pub_off && dev_can_list_publish(pub_on.get(), pub_off.get()) == 0)
        G_LOGI(TAG, "push dev_can_list success!");
    else
        G_LOGW(TAG, "push dev_can_list failed!");
}

void publish_connect_trigger_pack_once(void *arg)
{
    (void)arg;
    cJSON *online = nullptr, *offline = nullptr;
    can2json_online_lists_get(&online, &offline);
    zarn_json_ptr hold_on(online), hold_off(offline);
    if (dev_can_list_publish(online, offline) == 0)
        G_LOGI(TAG, "push connect_trigger_pack success !");
    else
        G_LOGW(TAG, "push connect_trigger_pack failed!");
}

void can_timer_delay_scale_set(uint64_t us_per_s) { s_delay_scale = us_per_s; }

uint64_t can_timer_delay_us(uint8_t idx)
{
    if (idx >= CAN_TIMER_DELAY_NUM)
        idx = CAN_TIMER_DELAY_NUM - 1;
    return s_zcloud_dat_cu_remote_delay_us[idx] * s_delay_scale.load() / 1000000;
}

void can_timer_set_clock(can_timer_clock_t clock) { s_clock.store(clock); }
