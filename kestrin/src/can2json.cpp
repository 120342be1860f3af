// Start-up of the bus bridge. main brings the bridge up in one fixed order and then only feeds
// the watchdog; every other activity runs on threads the start-up creates: the timer thread,
// the CAN link's state-machine thread, the local-bus client's threads (where the request
// handlers run) and the RS-485 threads.
//
// Shared state. The push mask is a table of atomic words (set from the CAN link and request
// threads, cleared from the timer thread, so fetch_or / fetch_and lose no update); the online
// and offline lists are replaced together under one mutex and handed out only as copies, so no
// reader ever walks a list the scan is freeing.
#include "can2json.h"

#include "can_request.h"
#include "can_timer.h"
#include "can_zarn.h"
#include "g_err.h"
#include "g_log.h"
#include "g_platform.h"
#include "json_hex_transfer.h"
#include "local_mqtt_event.h"
#include "rs485_request.h"
#include "uart_can_zarn.h"
#include "zarn_log.h"
#include "zarn_path.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

product_t s_product;
char LOCAL_MAC[17];
std::atomic<int> s_loop{1};

namespace {

const char *TAG = "can_and_485";

std::atomic<unsigned> g_host_id_poll_ms{1000};
std::atomic<unsigned> g_heartbeat_ms{10000};

std::mutex g_lists_lock; // s_product.online and s_product.offline

bool unit_in_range(uint8_t can2_ip, uint8_t can1_ip)
{
    return can2_ip < CAN2JSON_CAN2_NUM && can1_ip < CAN2JSON_CAN1_NUM;
}

cJSON *copy_of(const cJSON *list) { return list != nullptr ? cJSON_Duplicate(list, true) : nullptr; }

// One try at the host-id file: true once it held more than 15 bytes and LOCAL_MAC is filled.
bool host_id_read_once(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("can't open file");
        return false;
    }
    struct stat st {};
    char id[16];
    bool ok = fstat(fd, &st) == 0 && st.st_size > 15 && pread(fd, id, sizeof id, 0) == static_cast<ssize_t>(sizeof id);
    close(fd);
    if (!ok)
        return false;
    memcpy(LOCAL_MAC, id, sizeof id);
    LOCAL_MAC[16] = '\0';
    return true;
}

void create_subscriber_thread(void)
{
    pthread_attr_t attr;
    pthread_t tid;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&tid, &attr, env_can_dev_common_subscribe, nullptr) != 0)
        G_LOGI(TAG, "[%s %d] env_dev_ctrl_subscribe thread create fail!!!\n", __FILE__, __LINE__);
    pthread_attr_destroy(&attr);
}

// Creates a timer into the record's slot; a failure is logged and leaves the slot empty.
g_timer_t timer_create_into(std::atomic<g_timer_t> &slot, g_timer_cb_t cb)
{
    g_timer_t t = nullptr;
    if (G_ERROR_CHECK_WITHOUT_ABORT(g_timer_create(&t, cb, nullptr)) != G_OK)
        return nullptr;
    slot.store(t);
    return t;
}

void can_link_start(void)
{
    gio_cfg_t cfg = uart_can_zarn_gio_cfg(&s_product);
    gio_p_t io = nullptr;
    G_ERROR_CHECK(gio_create(&io, &cfg));
    s_product.inner_dat_io.store(io);
}

} // namespace

// ---- shared parts of the record ----

void can2json_sub_sta_set(uint8_t can2_ip, uint8_t can1_ip)
{
    if (unit_in_range(can2_ip, can1_ip))
        s_product.needCU_remote_sub_sta_map[can2_ip][can1_ip / 32].fetch_or(1u << (can1_ip % 32));
}

void can2json_sub_sta_clear(uint8_t can2_ip, uint8_t can1_ip)
{
    if (unit_in_range(can2_ip, can1_ip))
        s_product.needCU_remote_sub_sta_map[can2_ip][can1_ip / 32].fetch_and(~(1u << (can1_ip % 32)));
}

bool can2json_sub_sta_isSet(uint8_t can2_ip, uint8_t can1_ip)
{
    if (!unit_in_range(can2_ip, can1_ip))
        return false;
    return (s_product.needCU_remote_sub_sta_map[can2_ip][can1_ip / 32].load() >> (can1_ip % 32)) & 1u;
}

void can2json_online_lists_set(cJSON *online, cJSON *offline)
{
    cJSON *old_online, *old_offline;
    {
        std::lock_guard<std::mutex> lk(g_lists_lock);
        old_online = s_product.online;
        old_offline = s_product.offline;
        s_product.online = online;
        s_product.offline = offline;
    }
    cJSON_Delete(old_online);
    cJSON_Delete(old_offline);
}

void can2json_online_lists_get(cJSON **online, cJSON **offline)
{
    std::lock_guard<std::mutex> lk(g_lists_lock);
    if (online != nullptr)
        *online = copy_of(s_product.online);
    if (offline != nullptr)
        *offline = copy_of(s_product.offline);
}

// ---- host id and heartbeat ----

int kestrin::product_set_mac(void)
{
    const std::string path = zarn_path(CAN2JSON_HOST_ID_FILE);
    while (!host_id_read_once(path))
        std::this_thread::sleep_for(std::chrono::milliseconds(g_host_id_poll_ms.load()));
    G_LOGI(TAG, "mac is %s", LOCAL_MAC);
    return 0;
}

int feed_dog(void)
{
    // Written directly rather than through "echo 1 > file": the same content, no shell.
    int fd = open(zarn_path(CAN2JSON_HEARTBEAT_FILE).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    ssize_t n;
    do {
        n = write(fd, "1\n", 2);
    } while (n < 0 && errno == EINTR);
    int rc = close(fd);
    return n == 2 && rc == 0 ? 0 : -1;
}

void can2json_host_id_poll_ms_set(unsigned ms) { g_host_id_poll_ms = ms; }
void can2json_heartbeat_period_ms_set(unsigned ms) { g_heartbeat_ms = ms; }

void can2json_supervise(void)
{
    while (s_loop.load()) {
        feed_dog();
        // One sleep per period: the main thread wakes only for the heartbeat.
        std::this_thread::sleep_for(std::chrono::milliseconds(g_heartbeat_ms.load()));
    }
}

// ---- start-up ----

int can2json_main(void)
{
    printf("\n\n\n\n---------------CAN_AND_485-VERSION%s---------------\n", CAN2JSON_VERSION);
    printf("\n+++++++++++++++CAN_START+++++++++++++++");
    setvbuf(stdout, nullptr, _IONBF, 0);
    // The shared runtime's lines (the local-bus client's) carry the bridges' stamp, taken at
    // every line, and print at info as the bridge's own client always printed them.
    zarn_log_style_set(ZARN_LOG_STYLE_BRIDGE);
    zarn_log_level_set(ZARN_LOG_INFO);

    kestrin::product_set_mac();
    g_platform_init();
    local_mqtt_event_service();
    create_subscriber_thread();
    rs485_main_thread();

    fsm_ev_list_init();
    fsm_list_init();
    zarn_so_config_init();

    can_zarn_raw_t *table = can_zarn_dat();
    G_ERROR_CHECK(can_zarn_init(table));
    // Without the plug-in the filter stays all zero and the table keeps no unit.
    can_filter_get(&table->filter, zarn_so_config_get());

    arg_t dat{};
    arg_init_ptr(&dat, table, can_zarn_deinit);
    G_ERROR_CHECK_WITHOUT_ABORT(proto_raw_init(&s_product.inner_dat, &dat, PROTO_TYPE_CAN_ZARN, can_dat_update_ev_hdl, nullptr));

    can_link_start();

    if (g_timer_t t = timer_create_into(s_product.can_dat_scan, _60_can_dat_scan))
        G_ERROR_CHECK_WITHOUT_ABORT(g_timer_start_periodic(t, ZCLOUD_CAN_DAT_SCAN_US));
    timer_create_into(s_product.cu_remote_sub_sta, _60_zcloud_dat_cu_remote_sub_sta);
    if (g_timer_t t = timer_create_into(s_product.connect_tirgger_pack, publish_connect_trigger_pack_once))
        G_ERROR_CHECK_WITHOUT_ABORT(g_timer_start_once(t, CONNECT_TRIGGER_PACK_DELAY_TIME_US));

    G_LOGI(TAG, "over");

    can2json_supervise();
    return 0;
}
