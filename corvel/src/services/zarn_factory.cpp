// How it works. The listener runs on the "factory" client's delivery thread and the test thread
// on its own; they share the result record, the test status and the request to the thread. The
// record lives behind one lock and exists only while a test runs: "end" drops it under that
// lock, so a late result finds no record and is dropped, and the thread never records into a
// record that is gone. The status and the request are atomics.
//
// The test thread takes one step a second; a step that waits (the 5 s between opening and
// closing the units, the 60 s before the missing checks fail) measures its wait from the moment
// it was entered.
#include "zarn_factory.h"

#include "zarn_leds.h"
#include "zarn_sd_service.h"

#include "bus/zarn_event_publish.h"

#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_payload.h"
#include "zarn_process.h"
#include "zarn_product.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr char kClientId[] = "factory";
// Box path of the SD card test file; it goes through zarn_path before each use and is unlinked
// after every TF step, so no file is left between tests.
constexpr char kTestFile[] = "/home/root/sdcard/testfile.bin";
constexpr char kEnterFile[] = "factory.enter";
// A "Factory/event" payload longer than this is rejected before any parsing is tried.
constexpr size_t kEventMax = 999;
constexpr size_t kTestBytes = 1024;
// The six keys that fail_missing looks for at the end of a run; they are the same keys the thread,
// the listener and tf_step pass to AssembleDataPacket.
const char *const kCheckKeys[] = {"NET", "CAN", "RS485-1", "RS485-2", "BLE", "TF"};

// test_event accepts "start" only in Test_END and "end" only in Test_START, and AssembleDataPacket
// drops every result unless the status is Test_START.
std::atomic<int> TestStatus{Test_END};
// A one-shot request from the listener to the test thread; the thread sets it back to
// EVENT_NONE_TEST as soon as it acts on it.
std::atomic<uint8_t> factory_event{EVENT_NONE_TEST};
std::atomic<int> factory_State{STATE_IDLE};
// The BLE and bridge topics are subscribed once, on the first start the thread serves, and stay
// subscribed.
std::atomic<uint8_t> first_StartFactory{0};
// Test_thread_init sets this with exchange, so at most one test thread is created; it is cleared
// again when creation fails.
std::atomic<bool> g_thread_made{false};
// Milliseconds per test second. With 1000, pauses and test_now run in real seconds; a test hook
// can shrink it so that waits pass faster.
std::atomic<unsigned> g_second_ms{1000};

// The result record and the test's start, guarded together.
std::mutex g_record_lock;
// Shaped as {"t":"data","data":[{<key>: <seconds>}]}; it is null outside a test, and that null is
// what makes late results drop.
zarn_json_ptr FactoryData_root;
time_t start_time = 0;

// The host random key read from the parameter file, and the BLE check's topics.
std::mutex g_topic_lock;
std::string g_random_key;
std::string g_topic_fastcon;     // "/jsonRequest/<host>/"
std::string g_topic_fastcon_sub; // the same followed by "#"

// Sleeps seconds × g_second_ms milliseconds: 1 second is 1000 ms on the box, and 10 ms with the
// hook set to 10.
void pause_seconds(unsigned seconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<uint64_t>(seconds) * g_second_ms.load()));
}

// Seconds of the test's clock: wall-clock seconds, scaled with the test hook.
time_t test_now(void)
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Milliseconds since the epoch divided by the test second, so start_time and the result times
    // share one scale. The max keeps a hook value of 0 from dividing by zero.
    return static_cast<time_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() /
                               std::max<unsigned>(1, g_second_ms.load()));
}

bool fresh_record(void)
{
    // The new record is built completely before the lock is taken. On any failure the function
    // returns false and the current record is left untouched.
    zarn_json_ptr root(cJSON_CreateObject());
    if (!root) {
        ZARN_LOGW("Failed to create root object.");
        return false;
    }
    cJSON_AddStringToObject(root.get(), "t", "data");
    cJSON *data = cJSON_AddArrayToObject(root.get(), "data");
    if (data == nullptr) {
        ZARN_LOGW("Failed to create data array.");
        return false;
    }
    cJSON *values = cJSON_CreateObject();
    // When values cannot join the array, nothing owns it, so it is deleted here.
    if (values == nullptr || !cJSON_AddItemToArray(data, values)) {
        cJSON_Delete(values);
        ZARN_LOGW("Failed to create FactoryData object.");
        return false;
    }
    // The record and start_time are replaced under the same lock, so AssembleDataPacket never
    // pairs the new record with an old start.
    std::lock_guard<std::mutex> lk(g_record_lock);
    FactoryData_root = std::move(root);
    start_time = test_now();
    return true;
}

std::string fastcon_topic(void)
{
    std::lock_guard<std::mutex> lk(g_topic_lock);
    return g_topic_fastcon;
}

// The same command goes to both bridges. MQTT_Send_Topic duplicates the object, so cmd is freed
// here when it goes out of scope.
void send_unit_command(const char *t)
{
    zarn_json_ptr cmd(cJSON_CreateObject());
    cJSON_AddStringToObject(cmd.get(), "t", t);
    MQTT_Send_Topic(cmd.get(), "Factory/cmd/can");
    MQTT_Send_Topic(cmd.get(), "Factory/cmd/485");
}

// Writes 1024 random bytes onto the card, reads them back and compares; the file goes in
// every case.
void tf_step(void)
{
    // A non-zero HAL status fails TF at once, with no file access.
    if (zarn_sd_hal_status_get() != 0) {
        ZARN_LOGW("SD卡未挂载");
        AssembleDataPacket("TF", -1);
        return;
    }
    const std::string path = zarn_path(kTestFile);
    // Seeded from the time, so the bytes differ from run to run. The compare only needs them to
    // round-trip.
    std::mt19937 gen(static_cast<unsigned>(time(nullptr)));
    std::string bytes(kTestBytes, '\0');
    for (char &b : bytes)
        b = static_cast<char>(gen() % 256);
    bool ok = false;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            ZARN_LOGW("无法打开文件用于写入");
        } else if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
            ZARN_LOGW("文件写入不完整");
        } else {
            // The stream is closed before the read, so the reader sees every byte that was
            // written.
            out.close();
            std::ifstream in(path, std::ios::binary);
            std::string back;
            if (!in) {
                ZARN_LOGW("无法打开文件用于读取");
            } else {
                // The sizes are compared first, so a short read is logged apart from a content
                // mismatch.
                back.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                if (back.size() != bytes.size())
                    ZARN_LOGW("文件读取不完整");
                else if (back != bytes)
                    ZARN_LOGW("错误：文件内容不一致!");
                else
                    ok = true;
            }
        }
    }
    // The file is removed on every path. ok stays false on every failure branch, so TF records -1.
    unlink(path.c_str());
    AssembleDataPacket("TF", ok ? test_now() : -1);
}

// The checks that never reported fail at the end of the test.
void fail_missing(void)
{
    // The lock is taken per key and released before AssembleDataPacket, which takes the same
    // non-recursive mutex.
    for (const char *key : kCheckKeys) {
        bool has = true;
        {
            std::lock_guard<std::mutex> lk(g_record_lock);
            // If "end" dropped the record, nothing is left to fail.
            if (!FactoryData_root)
                return;
            const cJSON *values = cJSON_GetArrayItem(cJSON_GetObjectItem(FactoryData_root.get(), "data"), 0);
            has = cJSON_GetObjectItemCaseSensitive(values, key) != nullptr;
        }
        if (!has)
            AssembleDataPacket(key, -1);
    }
}

void subscribe_test_topics(void)
{
    // The topic is copied under its lock so that the c_str pointer stays valid during the
    // subscribe.
    const std::string sub = [] {
        std::lock_guard<std::mutex> lk(g_topic_lock);
        return g_topic_fastcon_sub;
    }();
    const char *topics[] = {sub.c_str(), "Factory/can", "Factory/485-1", "Factory/485-2"};
    local_sub_topic_3(kClientId, topics, 4, FactoryTest_MqttEvent_handler);
}

// The "start" of a test, from the listener.
void test_start(void)
{
    // The record is created before the status turns to Test_START, so no result is accepted before
    // a record exists. If creation fails, the status stays Test_END and the start is ignored.
    test_node_start_led();
    flag_test_node = TEST_START;
    if (!fresh_record())
        return;
    TestStatus = Test_START;
    factory_event = EVENT_START_TEST;
    // The thread is created only on the first start. Later starts reach the running thread through
    // factory_event.
    if (!g_thread_made.load())
        Test_thread_init();
}

void test_event(const char *payload)
{
    if (strlen(payload) > kEventMax) {
        ZARN_LOGW("factory event is longer than %zu characters", kEventMax);
        return;
    }
    zarn_json_ptr env(cJSON_Parse(payload));
    if (!env) {
        const char *err = cJSON_GetErrorPtr();
        ZARN_LOGW("Error before: %s", err != nullptr ? err : "");
        return;
    }
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
    std::string key;
    {
        std::lock_guard<std::mutex> lk(g_topic_lock);
        key = g_random_key;
    }
    // Decryption is tried only when "pack" is present and the key has 16 characters; otherwise
    // inner is empty and the parse-error branch returns.
    std::optional<std::string> inner =
        pack != nullptr && key.size() == 16 ? zarn_aes_decrypt_str(key.c_str(), pack) : std::nullopt;
    zarn_json_ptr payload_json(inner ? cJSON_Parse(inner->c_str()) : nullptr);
    if (!payload_json) {
        ZARN_LOGW("Error parsing JSON\n\n");
        return;
    }
    const cJSON *plaintext = cJSON_GetObjectItem(payload_json.get(), "plaintext");
    if (!cJSON_IsObject(plaintext)) {
        ZARN_LOGW("Error finding 'plaintext' or it is not an object\n\n");
        return;
    }
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(plaintext, "t"));
    if (t == nullptr)
        return;
    // strncmp with 5 characters accepts any "t" that begins with "start". A start during a running
    // test, and an "end" outside one, fall through without effect.
    if (strncmp(t, "start", 5) == 0 && TestStatus.load() == Test_END) {
        test_start();
    } else if (strncmp(t, "end", 3) == 0 && TestStatus.load() == Test_START) {
        ZARN_LOGI("end FactoryTest\n");
        // The status changes first and the record is dropped last under the lock. A result
        // arriving at the same moment sees either a status other than Test_START or no record.
        TestStatus = Test_END;
        factory_event = EVENT_STOP_TEST;
        std::lock_guard<std::mutex> lk(g_record_lock);
        FactoryData_root.reset();
    }
}

bool box_file_exists(const std::string &box_path)
{
    struct stat st {};
    return stat(zarn_path(box_path).c_str(), &st) == 0;
}

} // namespace

// ---- the listener ----

void zarn_FactoryTest_init(void)
{
    const char *topics[] = {"Factory/request", "Factory/event"};
    local_sub_topic_3(kClientId, topics, 2, FactoryTest_MqttEvent_handler);
    char key[17] = {0};
    // Blocks the caller in scaled 1-second pauses until the parameter file yields "randomkey". The
    // buffer holds 16 characters plus the terminator.
    while (get_data_from_config("randomkey", key, sizeof key) != 0)
        pause_seconds(1);
    const std::string host = product_get_copy(product_get_mac_str);
    // The key and both topics are set under one lock, so test_event and subscribe_test_topics
    // never see a half-set state.
    std::lock_guard<std::mutex> lk(g_topic_lock);
    g_random_key = key;
    g_topic_fastcon = "/jsonRequest/" + host + "/";
    g_topic_fastcon_sub = g_topic_fastcon + "#";
    ZARN_LOGI("TOPIC_FASTCON:%s", g_topic_fastcon.c_str());
    memset(key, 0, sizeof key);
}

void FactoryTest_MqttEvent_handler(char *topic, char *payload)
{
    if (topic == nullptr || payload == nullptr)
        return;
    const std::string fastcon = fastcon_topic();
    // Each branch is a prefix match against the topic. Only the first branch that matches acts on
    // the message.
    if (strncmp(topic, "Factory/request", 15) == 0) {
        ZARN_LOGI("enter factory test");
        test_node_start_led();
        FactoryTest_ThreadReady();
    } else if (strncmp(topic, "Factory/event", 13) == 0) {
        test_event(payload);
    } else if (!fastcon.empty() && strncmp(topic, fastcon.c_str(), fastcon.size()) == 0) {
        // Any message under "/jsonRequest/<host>/" counts as the BLE check passing at this moment.
        AssembleDataPacket("BLE", test_now());
    } else if (strncmp(topic, "Factory/can", 11) == 0) {
        AssembleDataPacket("CAN", test_now());
    } else if (strncmp(topic, "Factory/485-1", 13) == 0) {
        AssembleDataPacket("RS485-1", test_now());
    } else if (strncmp(topic, "Factory/485-2", 13) == 0) {
        AssembleDataPacket("RS485-2", test_now());
    }
}

int MQTT_Send_Topic(const cJSON *object, const char *topic)
{
    if (object == nullptr || topic == nullptr)
        return -1;
    const std::string host = product_get_copy(product_get_mac_str);
    zarn_json_ptr plaintext(cJSON_Duplicate(object, true));
    zarn_json_ptr payload(event_msg_payload_aseemble(host.c_str(), "", host.c_str(), plaintext.get()));
    if (!payload)
        return -1;
    // The copy is released only once the payload exists, because the payload now holds it. When
    // assembly fails, plaintext still owns the copy and frees it.
    plaintext.release();
    const std::string inner = zarn_json_print(payload.get());
    zarn_json_ptr env(event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_RANDOM, host.c_str(), 0, inner.c_str()));
    return uds_envelope_publish(env.get(), topic, false, "--> ");
}

void AssembleDataPacket(const char *key, time_t time)
{
    if (key == nullptr) {
        ZARN_LOGW("Error: key is NULL\n");
        return;
    }
    zarn_json_ptr copy;
    {
        std::lock_guard<std::mutex> lk(g_record_lock);
        // The record and the status are both checked under the lock.
        if (!FactoryData_root || TestStatus.load() != Test_START)
            return; // no test runs: the result is dropped
        cJSON *values = cJSON_GetArrayItem(cJSON_GetObjectItem(FactoryData_root.get(), "data"), 0);
        if (values == nullptr)
            return;
        // The result is seconds since the test's start: with start_time 1000 and time 1007 the
        // value is 7. A value of -1 passes through unchanged as a failure.
        const int value = time == -1 ? -1 : static_cast<int>(time - start_time);
        // A repeated result overwrites the earlier one, so each key holds its latest outcome.
        if (cJSON_GetObjectItemCaseSensitive(values, key) != nullptr) {
            ZARN_LOGI("key Already exist,set value:%d", value);
            cJSON_ReplaceItemInObjectCaseSensitive(values, key, cJSON_CreateNumber(value));
        } else {
            ZARN_LOGI("Not find key:%s set value:%d", key, value);
            cJSON_AddNumberToObject(values, key, value);
        }
        // The whole record is duplicated under the lock and published after the lock is released,
        // so a slow publish never holds the lock.
        copy.reset(cJSON_Duplicate(FactoryData_root.get(), true));
    }
    ZARN_LOGI("FactoryData_root:%s", zarn_json_print(copy.get()).c_str());
    MQTT_Send_Topic(copy.get(), "Factory/data");
}

void FactoryTest_ThreadReady(void)
{
    // sizeof minus 1 leaves the terminator out of the published length.
    static const char kReady[] = "{\"t\":\"factory\"}";
    mqtt_event_publish("Factory/request/resp", kReady, static_cast<int>(sizeof kReady - 1), 0);
}

void test_node_start_led(void) { host_led_factory_enter_api(); }

// ---- the test thread ----

int Test_thread_init(void)
{
    if (g_thread_made.exchange(true))
        return 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    const int rc = pthread_create(&tid, &attr, MonitorDeviceStatus, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Cleared so that a later start can try to create the thread again.
        g_thread_made = false;
        zarn_log_raw("thread_test_logic failed\n\n");
        return -1;
    }
    zarn_log_raw("thread_test_logic succeed\n\n");
    return 0;
}

void *MonitorDeviceStatus(void *)
{
    // The time the current step was entered: enter() sets it together with the state, and waited()
    // measures from it in scaled seconds.
    auto entered = std::chrono::steady_clock::now();
    auto enter = [&entered](StateType next) {
        factory_State = next;
        entered = std::chrono::steady_clock::now();
    };
    auto waited = [&entered](unsigned seconds) {
        return std::chrono::steady_clock::now() - entered >=
               std::chrono::milliseconds(static_cast<uint64_t>(seconds) * g_second_ms.load());
    };
    for (;;) {
        const StateType state = static_cast<StateType>(factory_State.load());
        // A stop request ends any step other than IDLE. In IDLE the stop value simply stays until
        // the next start overwrites it.
        if (state != STATE_IDLE && factory_event.load() == EVENT_STOP_TEST) {
            factory_event = EVENT_NONE_TEST;
            enter(STATE_IDLE);
        } else {
            switch (state) {
            case STATE_IDLE:
                if (factory_event.load() == EVENT_START_TEST) {
                    factory_event = EVENT_NONE_TEST;
                    if (first_StartFactory.load() == 0) {
                        subscribe_test_topics();
                        first_StartFactory = 1;
                    }
                    // One step per pass: NET, open the units, WAIT 5 s, close the units, TF, END
                    // 60 s, then IDLE. A one-second pause follows every pass.
                    enter(STATE_NET);
                }
                break;
            case STATE_NET:
                // NET is recorded as passed once this step is reached; the step makes no check of
                // its own.
                AssembleDataPacket("NET", test_now());
                enter(STATE_CAN_485_OPEN);
                break;
            case STATE_CAN_485_OPEN:
                send_unit_command("on");
                enter(STATE_WAIT);
                break;
            case STATE_WAIT:
                if (waited(5))
                    enter(STATE_CAN_485_CLOSE);
                break;
            case STATE_CAN_485_CLOSE:
                send_unit_command("off");
                enter(STATE_TF);
                break;
            case STATE_TF:
                tf_step();
                enter(STATE_END);
                break;
            case STATE_END:
                // Results that arrive late are still accepted during these 60 s. Returning to IDLE
                // leaves TestStatus at Test_START, so a new "start" is refused until "end"
                // arrives.
                if (waited(60)) {
                    fail_missing();
                    enter(STATE_IDLE);
                }
                break;
            }
        }
        pause_seconds(1);
    }
    return nullptr;
}

// ---- the SD card's factory entry ----

int zarn_factory_enter_check_server(void)
{
    pthread_t tid;
    return zarn_pthread_create_detach(&tid, nullptr, sd_factory_enter_checker_thread, nullptr,
                                      "sd_factory_enter_checker_thread");
}

void *sd_factory_enter_checker_thread(void *)
{
    sd_class_t *sd = zarn_sd_object();
    const std::string enter_file = std::string(sd->mnt_path) + "/" + kEnterFile;
    // Stops after 10 tries, or as soon as factory mode is on.
    for (int i = 0; i < 10 && status_factory_mode() == 0; ++i) {
        if (sd_mount_status(sd) == SD_MOUNTED && box_file_exists(enter_file)) {
            // Publishes once, then leaves the loop.
            event_host_publish("factory", "enter", 0);
            ZARN_LOGI("enter the factory mode");
            break;
        }
        pause_seconds(1);
    }
    return nullptr;
}

// ---- test hooks ----

void zarn_factory_second_ms_set(unsigned ms) { g_second_ms = ms; }

StateType zarn_factory_state(void) { return static_cast<StateType>(factory_State.load()); }
