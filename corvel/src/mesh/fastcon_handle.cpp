/*
 * Keeps the mesh device table in step with the host's device registry and publishes queued status
 * messages. A paced worker calls fastcon_handle_pass repeatedly. Each pass does the full and
 * single-device table refreshes when their timers expire, then the status query cycle and the
 * command queue. fastcon_handle_has_work gives the pacer its answer on whether work remains. Each
 * refresh first loads the network key into the parser library, then builds rows from the
 * registry's mesh devices and raises an online-change flag, which a full refresh consumes to send
 * the online event.
 */
#include "mesh/fastcon_handle.h"

#include "mesh/fastcon_at.h"
#include "mesh/fastcon_db.h"
#include "mesh/fastcon_event.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_status.h"
#include "mesh/fastcon_thread.h"

#include "core/zarn_registry.h"
#include "core/zarn_send_handles.h"

#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Raised by both refreshes, and read and cleared in one atomic exchange. A change raised while an
// online event is being sent stays set for the next check instead of being lost.
std::atomic<int> g_online_change{0};

fastcon_periodic &handler()
{
    static fastcon_periodic t;
    return t;
}

struct queue_msg_list g_status_send_msg_list;
// Guards the one-time queueMsgListInit of the list above. Every access goes through
// status_send_get_msg_list, which runs that init first, whichever thread gets there first.
std::once_flag g_status_list_once;

void key_to_library(void)
{
    const std::string key = product_get_copy(product_get_Gnetkey);
    FA_LOG("[fa_key]%s\n\r", zarn_log_mask(key.c_str()));
    uint8_t fa_key[4] = {0};
    StringToHex(key.c_str(), static_cast<int>(std::min<size_t>(key.size(), 8)), fa_key, 4);
    fastcon_parser_variable_init(fa_key);
}

// The registry's mesh devices as device rows (status "0"); false when the registry is empty.
bool registry_rows(std::vector<host_fastcon_devcie_info_t> &rows, bool single)
{
    const zarn_host_info_t reg = product_get_host_list();
    if (reg.devCnt == 0)
        return false;
    product_host_for_each_subdev(reg, [&rows, single](uint32_t, const zarn_subdev_ref &dev) {
        zarn_subdev_access(dev, [&rows, single](zarn_subdev_list_t &d) {
            if (d.dev_type != DEV_TYPE_FASTCON)
                return;
            // r is value-initialised, so the copies of mac and mid below, each cut to one byte
            // short of its field, stay terminated.
            host_fastcon_devcie_info_t r{};
            r.addr = d.macId;
            memcpy(r.mac, d.mac, std::min(strnlen(d.mac, sizeof d.mac), sizeof r.mac - 1));
            // The group id is the low byte of the room id: room 0x0103 gives 3.
            r.gid = static_cast<uint8_t>(d.roomId & 0xFF);
            memcpy(r.mid, d.mid, std::min(strnlen(d.mid, sizeof d.mid), sizeof r.mid - 1));
            r.online = single ? 1 : d.online;
            strcpy(r.status, "0");
            rows.push_back(r);
        });
    });
    const char *kind = single ? "single " : "";
    for (const host_fastcon_devcie_info_t &r : rows) {
        FA_LOG("refresh %sdevice addr     = %d\n\r", kind, r.addr);
        FA_LOG("refresh %sdevice mac      = %s\n\r", kind, r.mac);
        FA_LOG("refresh %sdevice group id = %d\n\r", kind, r.gid);
        FA_LOG("refresh %sdevice mid      = %s\n\r", kind, r.mid);
        FA_LOG("refresh %sdevice online   = %d\n\r", kind, r.online);
        FA_LOG("refresh %sdevice status   = %s\n\r", kind, r.status);
    }
    // Returns true whenever the registry lists any device, even when none of them is a mesh
    // device. The caller can therefore get an empty row list.
    return true;
}

} // namespace

bool fastcon_handle_thread_create(void)
{
    // The module type command goes first, once, from the thread's start.
    auto first = std::make_shared<std::once_flag>();
    bool ok = handler().start_paced(
        [first] {
            std::call_once(*first, at_type_msg_add_queue);
            fastcon_handle_pass();
            return fastcon_handle_has_work();
        },
        std::chrono::milliseconds(10));
    if (!ok)
        FA_LOG_ERR("create failed\n\r");
    return ok;
}

void fastcon_handle_thread_stop(void) { handler().stop(); }

void fastcon_handle_kick(void) { handler().kick(); }

bool fastcon_handle_asleep(void) { return handler().asleep(); }

bool fastcon_handle_has_work(void)
{
    tm_1s_t &b = fastcon_tm_1s();
    if (utimer_expired(b.Sublist_Refresh_Time) || utimer_expired(b.Sublist_Single_Refresh_Time))
        return true;
    if (fastcon_msg_queue_ready())
        return true;
    // The status cycle only counts as work when it has entries, both command rings are empty and
    // the query wait timer is idle. A cycle with entries is therefore not reported while either
    // ring still holds commands.
    return fastcon_status_cycle_header().counts != 0 && fastcon_ring_count(FA_QUEUE) == 0 &&
           fastcon_ring_count(FA_SCENE_QUEUE) == 0 && utimer_idle(fastcon_tm_100ms().Query_Wait_Time);
}

void fastcon_handle_pass(void)
{
    fastcon_device_table_refresh();
    fastcon_single_device_table_refresh();
    fastcon_status_query_cycle_check();
    fastcon_msg_queue_check();
}

void fastcon_device_table_refresh(void)
{
    if (!utimer_expired(fastcon_tm_1s().Sublist_Refresh_Time))
        return;
    fastcon_refresh_sublist();
    // The flag is raised just before the check below, so every full refresh ends by sending the
    // online event. That event also covers changes flagged by single refreshes since the last full
    // one.
    fastcon_device_online_change_set();
    utimer_take(fastcon_tm_1s().Sublist_Refresh_Time);
    fastcon_online_change_check_send();
}

void fastcon_single_device_table_refresh(void)
{
    if (!utimer_expired(fastcon_tm_1s().Sublist_Single_Refresh_Time))
        return;
    fastcon_single_refresh_sublist();
    utimer_take(fastcon_tm_1s().Sublist_Single_Refresh_Time);
}

void fastcon_refresh_sublist(void)
{
    key_to_library();
    std::vector<host_fastcon_devcie_info_t> rows;
    if (registry_rows(rows, false))
        fastcon_info_sql_table_replace_all(FASTCON_INFO_DB, FASTCON_INFO_TABLE, rows);
    new_online_device_status_list();
    sapp_new_device_add_set(0);
    FA_LOG("fastcon_refresh_sublist sapp_new_device_list: %d\n\r", sapp_new_device_add_get());
}

void fastcon_single_refresh_sublist(void)
{
    key_to_library();
    std::vector<host_fastcon_devcie_info_t> rows;
    if (registry_rows(rows, true))
        for (const host_fastcon_devcie_info_t &r : rows)
            fastcon_info_sql_table_single_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r);
    new_online_device_status_list();
    // A single refresh only raises the flag. The event is sent by
    // fastcon_online_change_check_send, which the full refresh calls.
    fastcon_device_online_change_set();
}

void fastcon_device_online_change_set(void) { g_online_change = 1; }

int fastcon_device_online_change_get(void) { return g_online_change.load(); }

void fastcon_online_change_check_send(void)
{
    if (g_online_change.exchange(0) == 0)
        return;
    FA_LOG("fastcon online change\n\r");
    std::vector<host_fastcon_devcie_info_t> rows;
    if (fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows) > 0)
        fastcon_online_event_send(rows);
}

struct queue_msg_list *status_send_get_msg_list(void)
{
    status_send_msg_list_init();
    return &g_status_send_msg_list;
}

void status_send_msg_list_init(void)
{
    std::call_once(g_status_list_once, [] { queueMsgListInit(&g_status_send_msg_list); });
}

void status_send_msg(void)
{
    struct queue_msg_list *list = status_send_get_msg_list();
    if (getTheQueMsgNodeNumInList(list) <= 0)
        return;
    std::string text;
    if (getTheQueMsgInList(list, text) != 0)
        return;
    if (text.size() >= 4096) {
        FA_LOG_ERR("status of %zu bytes dropped\n\r", text.size());
        return;
    }
    // cid holds at most 14 characters. If the text does not parse or has no "cid" that fits, cid
    // stays empty and the topic ends in "/". Example: cid "abc" gives "/jsonStatus/", then the
    // host mac, then "/abc".
    char cid[15] = {0};
    zarn_json_ptr env(cJSON_Parse(text.c_str()));
    if (env)
        zarn_cJSON_Get_String(env.get(), "cid", cid, sizeof cid);
    const std::string topic = "/jsonStatus/" + fastcon_host_mac() + "/" + cid;
    fastcon_publish_text(topic, text);
}
