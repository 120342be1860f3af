#include "zarn_local_mqtt.h"

#include "zarn_credentials.h"
#include "zarn_log.h"
#include "zarn_params.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::mutex g_lock;
char host_randomkey[17];
char mqtt_user[20];
char mqtt_psw[64];
std::atomic<unsigned> g_key_poll_ms{1000};

} // namespace

int get_data_from_config(const char *key, char *value, int len)
{
    if (key == nullptr || value == nullptr || len <= 0) {
        ZARN_LOGW("key or value is NULL!\n");
        return -1;
    }
    return zarn_info_load(key, value, len, TYPE_STRING);
}

void local_mqtt_key_poll_ms_set(unsigned ms) { g_key_poll_ms = ms; }

void get_host_randomkey(void)
{
    char key[sizeof host_randomkey] = {0};
    while (get_data_from_config("randomkey", key, sizeof key) != 0 || key[0] == '\0')
        std::this_thread::sleep_for(std::chrono::milliseconds(g_key_poll_ms.load()));
    std::lock_guard<std::mutex> lk(g_lock);
    memcpy(host_randomkey, key, sizeof host_randomkey);
}

void get_local_connect_info(void)
{
    char user[sizeof mqtt_user] = {0};
    char psw[sizeof mqtt_psw] = {0};
    if (get_data_from_config("mqttUser", user, sizeof user) != 0 || user[0] == '\0')
        snprintf(user, sizeof user, "%s", zarn_default_mqtt_user().c_str());
    if (get_data_from_config("mqttPsw", psw, sizeof psw) != 0 || psw[0] == '\0')
        snprintf(psw, sizeof psw, "%s", zarn_default_mqtt_password().c_str());
    std::lock_guard<std::mutex> lk(g_lock);
    memcpy(mqtt_user, user, sizeof mqtt_user);
    memcpy(mqtt_psw, psw, sizeof mqtt_psw);
}

std::string local_mqtt_host_randomkey(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return host_randomkey;
}

std::string local_mqtt_user(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return mqtt_user;
}

std::string local_mqtt_password(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return mqtt_psw;
}

void local_mqtt_service(void)
{
    get_host_randomkey();
    get_local_connect_info();
    // The publisher pool and the receive dispatcher come with the local bus itself.
    ZARN_LOGI("[placeholder] %s: publisher pool and receive dispatcher\n", __func__);
}

int mqtt_event_publish(const char *topic, const char *text, int len, int isretain)
{
    (void)topic;
    (void)text;
    (void)len;
    (void)isretain;
    // The publisher pool comes with the local bus itself.
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}
