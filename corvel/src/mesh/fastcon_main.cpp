// How it works. The bus callback (on the MQTT library's thread) only copies each message onto
// the request list; the worker thread takes them off in arrival order, cuts each payload into
// its JSON objects and runs every matching row of the topic table, so all topic handlers run
// on this one thread. The worker also brings the component up: stores, radio port and, only
// when the port opened, the 100 ms timer and the handle, receive, timeout check and log
// threads. Without a port, requests are still taken and converted and their commands wait in
// the send rings.
#include "mesh/fastcon_main.h"

#include "mesh/fastcon_db.h"
#include "mesh/fastcon_event.h"
#include "mesh/fastcon_handle.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_recv.h"

#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_mqtt_list.h"
#include "zarn_uart.h"
#include "zarn_utils.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

fastcon_local_mqtt_rx_list evnt_msg_list;

struct main_state {
    std::mutex lock;
    std::thread worker;
    bool stop = false;
};

main_state &component()
{
    static main_state s;
    return s;
}

bool stopping(void)
{
    std::lock_guard<std::mutex> lk(component().lock);
    return component().stop;
}

void component_start(void)
{
    fastcon_get_host_mac();
    fastcon_sql_tables_create();
    status_send_msg_list_init();
    const int fd = uart_open(FASTCON_UART_PORT, FASTCON_UART_SPEED, 8, 1, 'N');
    fastcon_uart_fd_set(fd);
    if (fd <= 0)
        return;
    fastcon_timer_create();
    fastcon_handle_thread_create();
    fastcon_recv_thread_create();
    fastcon_check_thread_create();
    fastcon_log_thread_create();
}

void fastcon_main(void)
{
    component_start();
    while (!stopping()) {
        fastcon_local_mqtt_rx_msg msg{};
        if (waitTheMqttMsgInList(&evnt_msg_list, &msg, -1) != 0)
            continue;
        zarn_cstr_ptr payload(msg.payload);
        zarn_json_each_object(payload.get(), [&msg](const char *object) { fastcon_event_dispatch_handle(msg.topic, object); });
        FA_LOG("fastcon json package analytic done!\n\r");
        // A handler may have filled the poll cycle: the handle thread walks it.
        fastcon_handle_kick();
    }
}

int fastcon_sub_func(void)
{
    static const char *const filters[] = {
        "/jsonRequest/#", "deletedev8app/#", "/key",          "/host",         "scene/set/#",
        "scene/deleteb/#", "scene/bind/#",   "scene/unbind/#", "scene/broadcast", "/parameter",
        "/scene/lock2",   "fastcon/check",   "device/bind",
    };
    static_assert(sizeof filters / sizeof filters[0] == 13, "the component subscribes 13 filters");
    char clientid[64];
    snprintf(clientid, sizeof clientid, "%s_%s", "fastcon", "123");
    local_sub_topic_3(clientid, filters, 13, fastcon_env_receiver);
    return 0;
}

} // namespace

void fastcon_env_receiver(char *topic, char *payload)
{
    if (topic == nullptr || payload == nullptr)
        return;
    FA_LOG("fastcon_env_receiver:%s --> [%s]\n\r", payload, topic);
    const size_t len = strlen(payload);
    char *copy = static_cast<char *>(calloc(len + 1, 1));
    if (copy == nullptr)
        ZARN_NOMEM_CALLOC(len + 1);
    memcpy(copy, payload, len);
    if (insertMqttMsgNodeToList(&evnt_msg_list, topic, copy, 0) != 0)
        free(copy);
}

int fastcon_thread_main_init(void)
{
    mqttQueueMsgListInit(&evnt_msg_list);
    {
        main_state &m = component();
        std::lock_guard<std::mutex> lk(m.lock);
        m.stop = false;
        try {
            m.worker = std::thread(fastcon_main);
        } catch (const std::system_error &) {
            FA_LOG_ERR("fastcon_main create failed\n\r");
            return 0;
        }
    }
    try {
        std::thread(fastcon_sub_func).join();
    } catch (const std::system_error &) {
        FA_LOG_ERR("fastcon_sub_func create failed\n\r");
    }
    return 1;
}

void fastcon_component_stop(void)
{
    fastcon_handle_thread_stop();
    fastcon_recv_thread_stop();
    fastcon_check_thread_stop();
    fastcon_log_thread_stop();
    fastcon_timer_delete();
    std::thread worker;
    {
        main_state &m = component();
        std::lock_guard<std::mutex> lk(m.lock);
        m.stop = true;
        worker = std::move(m.worker);
    }
    if (evnt_msg_list.sem != nullptr)
        mqttListWake(evnt_msg_list.sem);
    if (worker.joinable())
        worker.join();
    mqttListDrain(&evnt_msg_list);
    const int fd = fastcon_uart_fd_get();
    if (fd >= 0)
        close(fd);
    fastcon_uart_fd_set(-1);
}

const char *fastcon_get_fastcon_mac(void)
{
    thread_local char copy[13];
    const std::string mac = fastcon_fa_mac_copy();
    memset(copy, 0, sizeof copy);
    memcpy(copy, mac.data(), std::min(mac.size(), sizeof copy - 1));
    return copy;
}
