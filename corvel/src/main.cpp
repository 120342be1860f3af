// corvel, the main host application. main brings the foundation up, checks what an update left
// behind, fills the product record, loads the per-model settings and the plug-in table, opens
// the LAN links, starts every service in one fixed order, then waits for ever on the basic
// timer thread.
#include "core/device_handle.h"
#include "core/zarn_bincmd.h"
#include "core/zarn_dev_monitor.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_miniapp_addr.h"
#include "core/zarn_miniapp_file.h"
#include "core/zarn_net_monitor.h"
#include "core/zarn_registry.h"
#include "core/zarn_socket.h"
#include "bus/zarn_uds.h"
#include "cloud/zarn_cloud_mqtt.h"
#include "mesh/fastcon_main.h"
#include "services/zarn_backend.h"
#include "services/zarn_factory.h"
#include "services/zarn_file.h"
#include "services/zarn_http_service.h"
#include "services/zarn_key.h"
#include "services/zarn_leds.h"
#include "services/zarn_ota.h"
#include "services/zarn_redis.h"
#include "services/zarn_sd_service.h"
#include "services/zarn_so.h"
#include "services/zarn_timer_app.h"
#include "services/zarn_timer_app_restart.h"
#include "zarn_standby.h"

#include "zarn_event_loop.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_params.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_queue.h"
#include "zarn_timer.h"

#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace {

pthread_t timertid;

void print_banner(void)
{
    printf("\n\n");
    printf("   ____ ___  ______     _______ _\n");
    printf("  / ___/ _ \\|  _ \\ \\   / / ____| |\n");
    printf(" | |  | | | | |_) \\ \\ / /|  _| | |\n");
    printf(" | |__| |_| |  _ < \\ V / | |___| |___\n");
    printf("  \\____\\___/|_| \\_\\ \\_/  |_____|_____|\n");
    zarn_dev_info_t info{};
    product_builtin_values(&info);
    printf("----------------------%s---------------------\n\n", info.hid);
}

void *zarn_basictimer_create(void *)
{
    zarn_event_loop_delay_send(EVENT_SCAN_BROADCAST, nullptr, 2000);
    scan_period_timer_start();
    wdt_timer_start();
    for (;;)
        sleep(100);
    return nullptr;
}

void zarn_init(void)
{
    local_mqtt_service();
    server_log_module();
    zarn_sd_service_init();
    server_timer_app();
    zarn_uds_init();
    server_key();
    server_leds();
    bincmd_retry_thread();
    if (zarn_socket_handle() == 0)
        ZARN_LOGI("zarn_socket_handle is success!");
    if (device_handle_create() == 0)
        ZARN_LOGI("device_handle_create is success!");
    service_mqtt();
    zarn_local_mqtt_sub();
    net_monitor_server();
    fastcon_thread_main_init();
    local_device_monitor_thread();
    http_so_and_host_pthread();
    backup_service_func();
    app_info_server();
    false_status_push_thread();
    zarn_so_refresh_server();
}

} // namespace

int main(int, char **)
{
    zarn_malloc_setup();
    setvbuf(stdout, nullptr, _IONBF, 0);
    print_banner();
    uImage_Verify();
    zarn_log_level_set(ZARN_LOG_INFO);
    zarn_flash_init();
    zarn_timer_init(true);
    zarn_queue_init();
    // Both queues exist before the first thread that can fill them: the LAN sockets and their
    // readers, the local bus and the services' timers post from their first moment, and what
    // they post waits for the request engine and the event loop, which start later on.
    device_handle_queues_create();
    ota_package_verify();
    redis_checking();

    zarn_dev_info_t info{};
    product_builtin_values(&info);
    product_set_info(&info);
    miniapp_addr_start_check();
    miniapp_file_start_check();
    // The registry's linking lists are created right after the record is filled.
    product_subdev_info_list_init();

    zarn_mid_config_init();
    zarn_so_config_load();
    socket_connect_start(nullptr, 0);
    zarn_subdev_tcp_server_init();

    zarn_init();

    host_led_started_api();
    if (status_factory_mode() == 0)
        evn_host_match_status_sync();
    zarn_FactoryTest_init();

    if (pthread_create(&timertid, nullptr, zarn_basictimer_create, nullptr) != 0) {
        ZARN_LOGW("create zarn_basictimer_create thread failed!!!");
        // Without the basic timer thread there is nothing to wait for; the services run on.
        for (;;)
            sleep(100);
    }
    ZARN_LOGI("create zarn_basictimer_create thread success!!!");
    ZARN_LOGI("randomkey -> %s", zarn_log_mask(product_get_random_key()));
    pthread_join(timertid, nullptr);
    return 0;
}
