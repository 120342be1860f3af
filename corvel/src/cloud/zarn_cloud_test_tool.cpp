/*
 * Runs two worker threads that share one flag with test_tool under g_lock. While virtual_flag is
 * 1, each thread repeats its step once per cloud-link second. When it ends, it marks itself not
 * running under that same lock, so a later test_tool(1) starts it again. Atomic counters number
 * the test payloads across calls. The local bus probe publishes on three topics, and two short
 * threads register five logging callbacks under three client ids.
 */
#include "zarn_cloud_test_tool.h"

#include "zarn_cloud_mqtt.h"
#include "zarn_dispatch_request.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_process.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <string>

namespace {

// The flag and whether each thread runs, under one lock, so a thread that is ending and a new
// start never miss each other.
std::mutex &g_lock = *new std::mutex;
// Like g_lock, allocated and never destroyed, so a thread still running at exit never uses a
// destroyed object.
std::condition_variable &g_cv = *new std::condition_variable;
int virtual_flag = 0;
bool g_test_running = false;
bool g_test1_running = false;
// Atomic because the worker threads and other callers both increment them. Each payload takes the
// next number (first {"virtual":1}), even when queuing fails.
std::atomic<unsigned> g_virtual_seq{0};
std::atomic<unsigned> g_pub_1_seq{0};

// Runs step once a cloud-link second while virtual_flag is set; clears running at the end.
void run_while_flagged(void (*step)(void), bool *running, const char *name)
{
    // The lock is released during step, so test_tool never waits on a send. wait_for returns early
    // once the flag is cleared. running is set to false while the lock is still held, so a start
    // that takes the lock afterwards sees false and starts a new thread.
    std::unique_lock<std::mutex> lk(g_lock);
    while (virtual_flag == 1) {
        lk.unlock();
        step();
        lk.lock();
        g_cv.wait_for(lk, std::chrono::milliseconds(zarn_cloud_second_ms()), [] { return virtual_flag != 1; });
    }
    *running = false;
    ZARN_LOGI("%s exit", name);
}

void *test_thread(void *)
{
    run_while_flagged([] { virtual_pub_list(1); }, &g_test_running, "test_thread");
    return nullptr;
}

void *test1_thread(void *)
{
    run_while_flagged([] { pub_1(); }, &g_test1_running, "test1_thread");
    return nullptr;
}

// Starts fn unless it runs; g_lock held. false when it cannot start.
bool start_once(void *(*fn)(void *), bool *running, const char *name)
{
    // A thread that is already running counts as started.
    if (*running)
        return true;
    pthread_t tid;
    if (zarn_pthread_create_detach(&tid, nullptr, fn, nullptr, name) != 0)
        return false;
    *running = true;
    return true;
}

void *test_sub_queued_thread(void *)
{
    mqtt_local_event_subscribe("test_sub_1", "test/topic", callback);
    mqtt_local_event_subscribe("test_sub_1", "test/topic1", callback1);
    mqtt_local_event_subscribe("test_sub_1", "test/topic2", callback2);
    return nullptr;
}

void *test_sub_acked_thread(void *)
{
    static const char *const topic1[] = {"test/topic1"};
    static const char *const topic2[] = {"test/topic2"};
    local_sub_topic_3("test_sub_2", topic1, 1, callback3);
    local_sub_topic_3("test_sub_3", topic2, 1, callback4);
    return nullptr;
}

} // namespace

int virtual_pub_list(int count)
{
    int queued = 0;
    for (int n = 0; n < count; ++n) {
        const std::string payload = "{\"virtual\":" + std::to_string(++g_virtual_seq) + "}";
        if (mqtt_publish_api("test/topic", payload.c_str(), static_cast<int>(payload.size()), 1, 0) == 0)
            ++queued;
    }
    return queued;
}

int pub_1(void)
{
    const std::string payload = "{\"pub_1\":" + std::to_string(++g_pub_1_seq) + "}";
    return cloud_mqtt_direct_publish("test/topic1", payload.c_str());
}

// Any value other than 1 clears the flag. The flag is set before the threads start, so a new loop
// sees 1. If the second thread fails to start, -1 is returned while the first keeps running.
int test_tool(int on)
{
    {
        std::lock_guard<std::mutex> lk(g_lock);
        virtual_flag = on == 1 ? 1 : 0;
        if (on == 1 && !(start_once(test_thread, &g_test_running, "test_thread") &&
                         start_once(test1_thread, &g_test1_running, "test1_thread")))
            return -1;
    }
    g_cv.notify_all();
    return 0;
}

int virtual_flag_get(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return virtual_flag;
}

int test_local_mqtt_publish(void)
{
    int rc = 0;
    // All three topics are tried even after a failure, which turns rc to -1.
    for (const char *topic : {"test/topic", "test/topic1", "test/topic2"}) {
        const std::string text = std::string("{\"test\":\"") + topic + "\"}";
        if (mqtt_event_publish(topic, text.c_str(), static_cast<int>(text.size()), 0) != 0)
            rc = -1;
    }
    return rc;
}

int test_local_mqtt_subscribe(void)
{
    pthread_t tid;
    // The second thread is not started when the first fails. If the first starts and the second
    // fails, -1 is returned with the first running.
    if (zarn_pthread_create_detach(&tid, nullptr, test_sub_queued_thread, nullptr, "test_sub_queued_thread") != 0 ||
        zarn_pthread_create_detach(&tid, nullptr, test_sub_acked_thread, nullptr, "test_sub_acked_thread") != 0)
        return -1;
    return 0;
}

void callback(char *topic, char *payload) { ZARN_LOGI("recv %s --> %s", payload, topic); }
void callback1(char *topic, char *payload) { ZARN_LOGI("recv %s --> %s", payload, topic); }
void callback2(char *topic, char *payload) { ZARN_LOGI("recv %s --> %s", payload, topic); }
void callback3(char *topic, char *payload) { ZARN_LOGI("recv %s --> %s", payload, topic); }
void callback4(char *topic, char *payload) { ZARN_LOGI("recv %s --> %s", payload, topic); }
