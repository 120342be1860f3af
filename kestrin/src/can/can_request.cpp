// CAN-side request handling.
//
// The handlers run on the delivery thread of the "mqtt_CAN" connection, one message at a time,
// beside the timer thread (scan, push) and the CAN link thread. They read the unit table only
// through its locked lookups and the plug-in wrappers, and the online list only as a copy, and
// they never write a frame themselves: frames go to the protocol record's change handler as
// write events, which queue them on the CAN link.
//
// A control request is answered before its frames are converted: the answer reports that the
// request was accepted, whatever the conversion then does.
//
// Requests from outside are checked before use: every member read as text must be a text, the
// topic's device part may be short or empty, a "sub" is a MAC only when all six hexadecimal
// pairs convert, a number counts only as an int (never wrapped onto one), and a check or scene
// broadcast naming another host is dropped.
#include "can_request.h"

#include "bridge_request.h"
#include "can.h"
#include "can2json.h"
#include "can_timer.h"
#include "can_zarn.h"
#include "g_err.h"
#include "g_log.h"
#include "g_platform.h"
#include "json_hex_transfer.h"
#include "local_mqtt_event.h"
#include "zarn_can.h"
#include "zarn_json.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char *TAG = "can_request";

// "/jsonRequest/" + 16-character host id + "/": the device part starts here.
constexpr size_t CTRL_TOPIC_SUB_AT = 30;
// Only the MAC part of a device id names the unit.
constexpr size_t SUB_ID_MAC_LEN = 12;

// The report-frequency window: the timer is created once; end_us is the monotonic end of the
// window the latest request asked for, so an expiry that raced with a newer request leaves the
// window open (the re-armed timer closes it).
struct report_freq_t {
    std::mutex lk;
    uint64_t end_us = 0;
    uint64_t window_us = ZCLOUD_FILTER_REPORT_FREQ_US;
};

report_freq_t &report_freq()
{
    static report_freq_t r;
    return r;
}

// The unit addressed by an id's MAC; false when the id is not a MAC or no unit has it.
bool unit_of(const char *sub, uint8_t *can2_ip, uint8_t *can1_ip, uint8_t mac[6])
{
    return can_sub_id_parse(sub, mac) &&
           can_zarn_get_units_can2ip_and_can1ip_by_mac(can_zarn_dat(), mac, can2_ip, can1_ip) == G_OK;
}

// Step 2 of a control request: whether a bus unit's id shares the MAC part of the topic's id.
bool topic_names_a_unit(const char *topic_sub)
{
    can_zarn_raw_t *table = can_zarn_dat();
    auto lock = can_zarn_lock();
    for (uint8_t c2 = 0; c2 < CAN2JSON_CAN2_NUM; c2++) {
        for (uint8_t c1 = CAN1_FIRST; c1 <= CAN1_LAST; c1++) {
            uint8_t mac[6];
            if (!can_zarn_unit_exists(table, c2, c1) ||
                can_zarn_get_units_mac_by_can2ip_and_can1ip(table, c2, c1, mac) != G_OK)
                continue;
            char id[15];
            can_sub_id_make(mac, id);
            // strncmp stops at the end of a shorter (or empty) device part.
            if (strncmp(topic_sub, id, SUB_ID_MAC_LEN) == 0)
                return true;
        }
    }
    return false;
}

// Queues one frame through the protocol record's change handler.
void frame_write(const uart_can_zarn_frm_t &frm)
{
    G_LOG_HEXDUMP(GLOG_DEBUG, TAG, &frm, sizeof frm);
    can_dat_update_ev_hdl(PROTO_RAW_UPDATE_EV_WRITE, &s_product.inner_dat, &frm);
}

int unit_status_publish(const char *sub, bool factory)
{
    uint8_t mac[6], c2 = 0, c1 = 0;
    if (!unit_of(sub, &c2, &c1, mac)) {
        G_LOGW(TAG, " unit [%s] not found", sub);
        return -1;
    }
    char buf[CAN_ZARN_JSON_BUF_LEN];
    hex_to_json(can_device_info_t{0, c2, c1}, can_zarn_dat(), buf, zarn_so_config_get());
    zarn_json_ptr json(cJSON_Parse(buf));
    if (!json || cJSON_GetObjectItem(json.get(), "opt") == nullptr) {
        G_LOGW(TAG, "CAN_JOSN is empty!");
        return -1;
    }
    int rc = factory ? factory_test_can_status_publish(json.get()) : can_status_publish(json.get());
    if (rc != 0) {
        G_LOGW(TAG, "push2remote failed!");
        return -1;
    }
    return 0;
}

void all_status_publish(bool factory)
{
    cJSON *online = nullptr;
    can2json_online_lists_get(&online, nullptr);
    zarn_json_ptr hold(online);
    if (cJSON_GetArraySize(online) == 0) {
        G_LOGW(TAG, "no can device now");
        return;
    }
    const cJSON *id;
    cJSON_ArrayForEach(id, online)
    {
        if (const char *sub = bridge_text_of(id))
            unit_status_publish(sub, factory);
    }
    G_LOGI(TAG, "all can status publish finished");
}

// {"Pow": v, "FPow": v, "WPow": v} for every unit.
void all_units_power(int v)
{
    zarn_json_ptr cmd(cJSON_CreateObject());
    if (!cmd)
        return;
    cJSON_AddNumberToObject(cmd.get(), "Pow", v);
    cJSON_AddNumberToObject(cmd.get(), "FPow", v);
    cJSON_AddNumberToObject(cmd.get(), "WPow", v);
    _60_zcloud_dat_update_all_local(cmd.get());
}

// ReportFreq only opens the report-frequency window; MIdType is never converted.
bridge_cmd_name_t can_cmd_name(const char *name)
{
    if (strcmp(name, "ReportFreq") == 0)
        return BRIDGE_CMD_STOP;
    return strcmp(name, "MIdType") == 0 ? BRIDGE_CMD_SKIP : BRIDGE_CMD_KEEP;
}

} // namespace

// ---- subscription ----

void *env_can_dev_common_subscribe(void *arg)
{
    (void)arg;
    bridge_request_subscribe(CAN_REQUEST_CLIENTID, CAN_REQUEST_TOPIC_CHECK, CAN_REQUEST_TOPIC_FACTORY,
                             env_can_dev_common_callback_function);
    return nullptr;
}

void env_can_dev_common_callback_function(char *topic, char *payload)
{
    static const bridge_request_route_t routes[] = {
        {CAN_REQUEST_TOPIC_CTRL, env_dev_ctrl_handle},
        {CAN_REQUEST_TOPIC_CHECK, env_dev_check_handle},
        {CAN_REQUEST_TOPIC_SCENE, env_dev_scenario_handle},
        {CAN_REQUEST_TOPIC_FACTORY, env_dev_factory_test_handle},
    };
    bridge_request_dispatch(routes, sizeof routes / sizeof routes[0], topic, payload);
}

// ---- control ----

void env_dev_ctrl_handle(const char *topic, const char *payload)
{
    if (strlen(topic) < CTRL_TOPIC_SUB_AT)
        return;
    // Requests for devices of another bridge or of the RS-485 side end here, silently.
    if (!topic_names_a_unit(topic + CTRL_TOPIC_SUB_AT))
        return;

    zarn_json_ptr req(local_mqtt_event_pack_open(payload, false));
    if (!req) {
        G_LOGW(TAG, "payload_json is null\n");
        return;
    }
    const char *sub = bridge_text_of(cJSON_GetObjectItem(req.get(), "sub"));
    if (sub == nullptr) {
        G_LOGW(TAG, "sub_json is null!!!!\n");
        return;
    }
    if (sub[0] == '\0') {
        G_LOGW(TAG, "no host mac or subdevice mac\n");
        return;
    }
    const char *t = bridge_text_of(cJSON_GetObjectItem(req.get(), "t"));
    if (t == nullptr) {
        G_LOGW(TAG, "json_t is empty!");
        return;
    }
    if (strcmp(t, "cmd") != 0 && strcmp(t, "jsonCmd") != 0) {
        G_LOGW(TAG, "is not a cmd or jsonCmd");
        return;
    }
    const cJSON *opt = cJSON_GetObjectItem(req.get(), "opt");
    const cJSON *p = cJSON_GetObjectItem(req.get(), "p");
    if (opt == nullptr || p == nullptr) {
        G_LOGW(TAG, "[%s] opt or p is NULL\n", __func__);
        return;
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        G_LOGW(TAG, "opt or p is not array");
        return;
    }
    const int n = cJSON_GetArraySize(opt);
    if (n == 0 || n != cJSON_GetArraySize(p)) {
        G_LOGW(TAG, "error!!! the number of opt is not equal to p ,or opt or p is empty, cmd is wrong !!!");
        return;
    }

    bool report_freq = false;
    zarn_json_ptr cmd(bridge_cmd_list(opt, p, can_cmd_name, &report_freq));
    if (report_freq) {
        // Only opens the window: nothing is sent and nothing answered.
        CAN_Filter_Report_Freq();
        return;
    }
    if (!cmd) {
        G_LOGW(TAG, "[%s] opt or p is NULL\n", __func__);
        return;
    }
    const std::string cmd_text = zarn_json_print(cmd.get());
    G_LOGI(TAG, "cmd_list: %s", cmd_text.c_str());

    uint8_t mac[6], c2 = 0, c1 = 0;
    if (!unit_of(sub, &c2, &c1, mac)) {
        G_LOGW(TAG, "unit(%s) not found", sub);
        return;
    }
    char id[15];
    can_sub_id_make(mac, id);
    if (control_res_status(id, req.get()) != 0)
        G_LOGW(TAG, "control response is wrong");
    if (_60_zcloud_dat_update_local(id, cmd.get()) != 0)
        G_LOGW(TAG, "Set dev \"%s\"[0x%02x][0x%02x] datas fail", id, c2, c1);
    else
        G_LOGI(TAG, "Set dev \"%s\"[0x%02x][0x%02x] datas: %s", id, c2, c1, cmd_text.c_str());
    if (cJSON_GetObjectItem(cmd.get(), "AutoClean") != nullptr)
        device_status_publish_when_check(sub);
}

int control_res_status(const char *sub, const cJSON *request)
{
    uint8_t mac[6], c2 = 0, c1 = 0;
    if (!unit_of(sub, &c2, &c1, mac)) {
        G_LOGW(TAG, "control device is not exist!!!");
        return -1;
    }
    const uint16_t mid = can_zarn_get_units_mid(can_zarn_dat(), c2, c1);
    if (mid == 0) {
        G_LOGW(TAG, "the control device is not exist");
        return -1;
    }
    zarn_json_ptr res(cJSON_CreateObject());
    cJSON *opt = cJSON_Duplicate(cJSON_GetObjectItem(request, "opt"), true);
    cJSON *p = cJSON_Duplicate(cJSON_GetObjectItem(request, "p"), true);
    if (!res || !cJSON_AddStringToObject(res.get(), "mac", sub) || !cJSON_AddStringToObject(res.get(), "t", "dat") ||
        !opt || !cJSON_AddItemToObject(res.get(), "opt", opt)) {
        cJSON_Delete(opt);
        cJSON_Delete(p);
        return -1;
    }
    if (!p || !cJSON_AddItemToObject(res.get(), "p", p)) {
        cJSON_Delete(p);
        return -1;
    }
    cJSON_AddItemToArray(opt, cJSON_CreateString("AddCanStatus"));
    cJSON_AddItemToArray(p, cJSON_CreateNumber(1));
    char mid_text[8];
    snprintf(mid_text, sizeof mid_text, "%x", mid);
    if (can_res_publish(mid_text, res.get()) != 0) {
        G_LOGW(TAG, "push2remote failed!");
        return -1;
    }
    return 0;
}

int _60_zcloud_dat_update_local(const char *sub, cJSON *cmd)
{
    uint8_t mac[6], c2 = 0, c1 = 0;
    g_err_t rc = G_ERR_INVALID_ARG;
    if (can_sub_id_parse(sub, mac))
        rc = G_ERROR_CHECK_WITHOUT_ABORT(can_zarn_get_units_can2ip_and_can1ip_by_mac(can_zarn_dat(), mac, &c2, &c1));
    if (rc != G_OK) {
        G_LOGW(TAG, "unknown sub mac: %s", sub);
        return rc;
    }
    const uint16_t mid = can_zarn_get_units_mid(can_zarn_dat(), c2, c1);
    if (mid == 0) {
        G_LOGI(TAG, "unknow mid for mac %s", sub);
        return 0;
    }
    // The unit's answer to these frames is pushed 6 s after it settles, not 0.5 s.
    s_product.cu_remote_delay_idx = CAN_TIMER_DELAY_IDX_CONTROL;
    uint8_t buf[CAN_ZARN_PLUGIN_BUF_LEN];
    json_to_hex(can_device_info_t{mid, c2, c1}, cmd, buf, zarn_so_config_get());
    std::vector<uart_can_zarn_frm_t> frames;
    json_to_hex_frames_read(buf, frames);
    for (const auto &frm : frames)
        frame_write(frm);
    G_LOGI(TAG, "device \"%s\" ip: [0x%02x][0x%02x] was update", sub, c2, c1);
    return 0;
}

int _60_zcloud_dat_update_all_local(cJSON *cmd)
{
    uint8_t buf[CAN_ZARN_PLUGIN_BUF_LEN];
    std::vector<uart_can_zarn_frm_t> frames;
    if (can_get_can2_bitrate()) {
        json_to_hex(can_device_info_t{CAN_ZARN_MID_BROADCAST, 0, 0}, cmd, buf, zarn_so_config_get());
        json_to_hex_frames_read(buf, frames);
        for (const auto &frm : frames)
            frame_write(frm);
        return 0;
    }
    can_zarn_raw_t *table = can_zarn_dat();
    for (uint8_t c2 = 0; c2 < CAN2JSON_CAN2_NUM; c2++) {
        for (uint8_t c1 = 0; c1 < CAN2JSON_CAN1_NUM; c1++) {
            if (c1 == CAN1_OUTDOOR || !can_zarn_unit_exists(table, c2, c1))
                continue;
            const uint16_t mid = can_zarn_get_units_mid(table, c2, c1);
            if (mid == 0) {
                G_LOGW(TAG, "Device mid not found");
                continue;
            }
            json_to_hex(can_device_info_t{mid, c2, c1}, cmd, buf, zarn_so_config_get());
            if (json_to_hex_frames_read(buf, frames) > 0)
                frame_write(frames[0]);
        }
    }
    return 0;
}

// ---- scene broadcast ----

void env_dev_scenario_handle(const char *topic, const char *payload)
{
    (void)topic;
    zarn_json_ptr req(local_mqtt_event_pack_open(payload, false));
    if (!req) {
        G_LOGW(TAG, "payload_json is null\n");
        return;
    }
    const cJSON *mac_json = cJSON_GetObjectItem(req.get(), "mac");
    const cJSON *plain = cJSON_GetObjectItem(req.get(), "plaintext");
    const char *mac = bridge_text_of(mac_json);
    if (mac == nullptr || plain == nullptr) {
        G_LOGW(TAG, "mac_json or plaintext_json is null\n");
        return;
    }
    if (mac[0] == '\0') {
        G_LOGW(TAG, "no host mac\n");
        return;
    }
    if (!bridge_is_this_host(mac)) {
        G_LOGW(TAG, "the target isn't this machine!\n");
        return;
    }
    const cJSON *scene = cJSON_GetObjectItem(plain, "linksceneid");
    if (scene == nullptr) {
        G_LOGW(TAG, "linksceneid is empty");
        return;
    }
    if (!cJSON_IsNumber(scene)) {
        G_LOGW(TAG, "linksceneid isn't a number");
        return;
    }
    // A number beyond int is no scene: it is not wrapped onto one.
    int id = 0;
    const bool known = bridge_int_of(scene, &id);
    if (known && id == 1) {
        all_units_power(1);
        G_LOGI(TAG, "All devices turned on");
    } else if (known && id == 2) {
        all_units_power(0);
        G_LOGI(TAG, "All devices turned off");
    } else {
        G_LOGW(TAG, "Set dev all device fail");
    }
}

// ---- presence and status check ----

void env_dev_check_handle(const char *topic, const char *payload)
{
    (void)topic;
    zarn_json_ptr req(local_mqtt_event_pack_open(payload, false));
    if (!req) {
        G_LOGW(TAG, "payload_json is null\n");
        return;
    }
    const char *mac = bridge_text_of(cJSON_GetObjectItem(req.get(), "mac"));
    const char *sub = bridge_text_of(cJSON_GetObjectItem(req.get(), "sub"));
    const cJSON *mid = cJSON_GetObjectItem(req.get(), "mid");
    const cJSON *plain = cJSON_GetObjectItem(req.get(), "plaintext");
    if (mac == nullptr || sub == nullptr || mid == nullptr || plain == nullptr) {
        G_LOGW(TAG, "mac_json or sub_json or plaintext_json or mid is null\n");
        return;
    }
    if (mac[0] == '\0' || sub[0] == '\0') {
        G_LOGW(TAG, "no host mac or subdevice mac\n");
        return;
    }
    if (!bridge_is_this_host(mac)) {
        G_LOGW(TAG, "the target isn't this machine!\n");
        return;
    }
    const cJSON *cols = cJSON_GetObjectItem(plain, "cols");
    const cJSON *dat = cJSON_GetObjectItem(plain, "dat");
    if (cols == nullptr || dat == nullptr) {
        G_LOGW(TAG, "opt or p is empty");
        return;
    }
    const int n = cJSON_GetArraySize(cols);
    if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat) || n < 1 || n != cJSON_GetArraySize(dat))
        return;
    // Only the last pair counts.
    const char *name = bridge_text_of(cJSON_GetArrayItem(cols, n - 1));
    int value = 0;
    if (name == nullptr || !bridge_int_of(cJSON_GetArrayItem(dat, n - 1), &value) || value != 1)
        return;
    if (strcmp(name, "online") == 0) {
        if (g_timer_t t = s_product.connect_tirgger_pack.load())
            g_timer_start_once(t, CAN_TIMER_ONLINE_CHECK_US);
    } else if (strcmp(name, "status") == 0) {
        if (strcmp(sub, "0") == 0)
            all_status_publish_when_can_check();
        else
            device_status_publish_when_check(sub);
    }
}

int device_status_publish_when_check(const char *sub) { return unit_status_publish(sub, false); }

int device_status_publish_when_factory_test(const char *sub) { return unit_status_publish(sub, true); }

void all_status_publish_when_can_check(void) { all_status_publish(false); }

void all_status_publish_when_factory_test(void) { all_status_publish(true); }

// ---- factory command ----

void env_dev_factory_test_handle(const char *topic, const char *payload)
{
    (void)topic;
    zarn_json_ptr req(local_mqtt_event_pack_open(payload, false));
    if (!req) {
        G_LOGW(TAG, "factory_test payload_json is null\n");
        return;
    }
    const cJSON *plain = cJSON_GetObjectItem(req.get(), "plaintext");
    if (plain == nullptr) {
        G_LOGW(TAG, "factory_test plaintext_json is null\n");
        return;
    }
    const cJSON *t_json = cJSON_GetObjectItem(plain, "t");
    if (t_json == nullptr) {
        G_LOGW(TAG, "factory_test t is empty");
        return;
    }
    const char *t = bridge_text_of(t_json);
    if (t == nullptr) {
        G_LOGW(TAG, "factory_test t isn't a string");
        return;
    }
    if (strncmp(t, "on", 2) == 0) {
        all_units_power(1);
        G_LOGI(TAG, "All devices turned on --factory_test");
    } else if (strncmp(t, "off", 3) == 0) {
        all_units_power(0);
        G_LOGI(TAG, "All devices turned off --factory_test");
    } else {
        G_LOGW(TAG, "Set dev all device fail --factory_test");
        return;
    }
    // Read from the table right after the frames were queued, not after the units answered.
    all_status_publish_when_factory_test();
}

// ---- report-frequency window ----

void CAN_Filter_Report_Freq(void)
{
    report_freq_t &r = report_freq();
    std::lock_guard<std::mutex> guard(r.lk);
    can_zarn_set_time_report_freq(true);
    g_timer_t t = s_product.airbox_update_freq_timeout.load();
    if (t == nullptr) {
        G_ERROR_CHECK(g_timer_create(&t, Filter_Report_freq_timeout_hdl, nullptr));
        s_product.airbox_update_freq_timeout.store(t);
    }
    G_ERROR_CHECK_WITHOUT_ABORT(g_timer_stop(t));
    r.end_us = g_platform_monotonic_utime() + r.window_us;
    G_ERROR_CHECK(g_timer_start_once(t, r.window_us));
}

void Filter_Report_freq_timeout_hdl(void *arg)
{
    (void)arg;
    report_freq_t &r = report_freq();
    std::lock_guard<std::mutex> guard(r.lk);
    // A request that came while this expiry was on its way has moved the end.
    if (g_platform_monotonic_utime() + 1000 < r.end_us)
        return;
    can_zarn_set_time_report_freq(false);
}

void can_request_report_freq_window_us_set(uint64_t us)
{
    report_freq_t &r = report_freq();
    std::lock_guard<std::mutex> guard(r.lk);
    r.window_us = us;
}
