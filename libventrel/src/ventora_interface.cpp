// The exported functions of the scene library. Each runs its work inside guarded(): whatever the
// work raises (settings not loaded yet, a missing app.conf key, no memory) is logged and turned
// into the function's failure result, so no exception ever reaches a script.
//
// Text results live in fixed buffers of this file, one per function, shared by all callers and
// overwritten by the next call of the same function. Every copy into them is checked against
// the buffer first: a result that would not fit gives the function's failure result and leaves
// the buffer whole. Only ventoraAesEncrypt takes a lock (it also shares its working buffer);
// the other functions leave serialising to a script that calls them from several threads.
#include "libventrel.h"

#include "air_aes.h"
#include "air_https.h"
#include "app_config.h"
#include "data_transport.h"
#include "host_info.h"
#include "host_mqtt.h"
#include "lib_variants.h"
#include "my_logger.h"
#include "my_redis.h"
#include "ventora_utils.h"
#include "zarn_aes.h"
#include "zarn_json.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

char encryptAns[40960];
char decryptAns[40960];
char hostDevice[40960];
char aesKey[258];
char hostAesKey[256];

std::mutex aes_en_mutex;
// The working buffer of ventoraAesEncrypt (under aes_en_mutex).
char encryptWork[sizeof encryptAns];

// Bytes that the Base64 of the sealed text + "\n" of n characters needs with its NUL.
constexpr size_t sealedSize(size_t n)
{
    const size_t cipher = 16 * ((n + 1) / 16 + 1);
    return 4 * ((cipher + 2) / 3) + 1;
}
static_assert(sealedSize(30702) <= sizeof encryptAns && sealedSize(30703) > sizeof encryptAns,
              "texts of up to 30702 characters fit encryptAns");

// The host's own model id: the host is never one of its room's devices.
constexpr const char kHostModel[] = "70501";

void logFailure(const char *function, const char *what) noexcept
{
    try {
        VLOGE(std::string(function) + ": " + what);
    } catch (...) {
    }
}

// Runs work; when it raises, logs the error and returns failure() instead.
template <typename Work, typename Failure>
auto guarded(const char *function, Work &&work, Failure &&failure) noexcept -> decltype(work())
{
    try {
        return work();
    } catch (const std::exception &e) {
        logFailure(function, e.what());
    } catch (...) {
        logFailure(function, "unknown error");
    }
    return failure();
}

template <size_t N>
char *cleared(char (&buffer)[N])
{
    memset(buffer, 0, N);
    return buffer;
}

// key as the cipher reads it: its first 16 characters, zero-filled when shorter.
struct CipherKey {
    explicit CipherKey(const char *key) { strncpy(bytes, key, 16); }
    ~CipherKey() { memset(bytes, 0, sizeof bytes); }
    char bytes[17] = {};
};

// MQTT forbids wildcards in a topic that is published to, and a broker drops the connection of
// a client that tries: such a message would be sent again after every reconnect, for ever.
bool publishableTopic(const char *topic)
{
    return topic != nullptr && topic[0] != '\0' && strpbrk(topic, "+#") == nullptr;
}

std::string text(const std::map<std::string, std::string> &record, const char *field)
{
    auto it = record.find(field);
    return it == record.end() ? std::string() : it->second;
}

} // namespace

extern "C" {

void hostConfigInit(void)
{
    guarded("hostConfigInit", [] { hostConfigWait(); }, [] {});
}

void hostMqttInit(void)
{
    guarded("hostMqttInit", [] { libraryMqttClient(); }, [] {});
}

void mqttPub(const char *pubTopic, const char *pubMessage, const char *tcid, const char *key)
{
    guarded(
        "mqttPub",
        [&] {
            if (!publishableTopic(pubTopic) || pubMessage == nullptr) {
                VLOGE(std::string("mqttPub: topic refused: ") + (pubTopic ? pubTopic : "(null)"));
                return;
            }
            // The envelope first: without settings (cid) or a key nothing is sent, and no client
            // is made for it.
            const std::string envelope = hostPackEnvelope(pubMessage, tcid ? tcid : "", key ? key : "");
            if (envelope.empty())
                return;
            libraryMqttClient().mqtt_publish_api(pubTopic, envelope, false, 0);
            VLOGI(std::string("推送mqtt消息成功，topic:") + pubTopic);
        },
        [] {});
}

char *selectHostDevice(const char *roomId)
{
    return guarded(
        "selectHostDevice",
        [&]() -> char * {
            if (roomId == nullptr) {
                VLOGE("selectHostDevice: roomId is nullptr");
                return hostDevice;
            }
            const std::string room = roomId;
            MyRedis redis;
            const auto found =
                readHomeRecords(redis, "all:device", "device", {"mac", "mid", "room_id"}, "dbManager: No device found");
            if (!found)
                return hostDevice;
            const auto &records = *found;
            if (records.empty()) {
                VLOGI("NO device in room:" + room);
                return hostDevice;
            }
            zarn_json_ptr array(cJSON_CreateArray());
            if (!array) {
                VLOGI("cJSON Create Array Failed");
                return hostDevice;
            }
            for (const auto &record : records) {
                const std::string mac = text(record, "mac");
                const std::string mid = text(record, "mid");
                const std::string roomOf = text(record, "room_id");
                if (mid == kHostModel) {
                    VLOGI("跳过设备: mid=70501, mac=" + mac);
                    continue;
                }
                if (room == "0") {
                    VLOGI("roomId=0，包含设备: mac=" + mac + ", room_id=" + roomOf);
                } else if (roomOf == room) {
                    VLOGI("roomId=" + room + "，包含设备: mac=" + mac + ", room_id=" + roomOf);
                } else {
                    VLOGI("roomId=" + room + "，跳过设备: mac=" + mac + ", room_id=" + roomOf);
                    continue;
                }
                cJSON *device = cJSON_CreateObject();
                if (device == nullptr || !cJSON_AddStringToObject(device, "mac", mac.c_str()) ||
                    !cJSON_AddStringToObject(device, "mid", mid.c_str()) ||
                    !cJSON_AddItemToArray(array.get(), device)) {
                    cJSON_Delete(device);
                    VLOGE("cJSON创建对象失败");
                    return hostDevice;
                }
            }
            const std::string list = zarn_json_print(array.get());
            VLOGI("hostDevice:" + list);
            if (list.empty() || list.size() >= sizeof hostDevice) {
                VLOGE("selectHostDevice: the list does not fit its buffer");
                return hostDevice;
            }
            memcpy(cleared(hostDevice), list.data(), list.size());
            return hostDevice;
        },
        [] { return hostDevice; });
}

char *getAesKey(const char *keyType)
{
    return guarded(
        "getAesKey",
        [&]() -> char * {
            if (keyType == nullptr) {
                VLOGE("getAesKey: keyType is nullptr");
                return cleared(aesKey);
            }
            const std::string type = keyType;
            VLOGI("getAesKey: keyType=" + type);
            std::string key;
            if (type == "host")
                key = getHostInfo("randomkey");
            else if (type == "air")
                key = keySeven();
            else
                VLOGW("Unknown keyType:" + type);
            cleared(aesKey);
            if (key.size() > sizeof aesKey - 1) {
                VLOGE("Key too long, exceeds aesKey buffer size");
                return aesKey;
            }
            memcpy(aesKey, key.data(), key.size());
            return aesKey;
        },
        [] { return cleared(aesKey); });
}

char *ventoraAesEncrypt(const char *key, const char *data)
{
    return guarded(
        "ventoraAesEncrypt",
        [&]() -> char * {
            std::lock_guard<std::mutex> lk(aes_en_mutex);
            if (key == nullptr || data == nullptr) {
                VLOGE("ventoraAesEncrypt: key or data is nullptr");
                return nullptr;
            }
            const size_t n = strnlen(data, sizeof encryptWork);
            if (sealedSize(n) > sizeof encryptAns) {
                VLOGE("ventoraAesEncrypt: text too long for encryptAns");
                return nullptr;
            }
            memcpy(cleared(encryptWork), data, n);
            CipherKey k(key);
            uint64_t length = 0;
            const bool ok = zarn_aes_encrypt(k.bytes, encryptWork, &length) == 0;
            if (ok)
                memcpy(cleared(encryptAns), encryptWork, length);
            cleared(encryptWork);
            return ok ? encryptAns : nullptr;
        },
        []() -> char * { return nullptr; });
}

char *ventoraAesDecrypt(const char *key, const char *data)
{
    return guarded(
        "ventoraAesDecrypt",
        [&]() -> char * {
            if (data == nullptr) {
                VLOGE("ventoraAesDecrypt: data is nullptr");
                return cleared(decryptAns);
            }
            const size_t n = strnlen(data, sizeof decryptAns);
            if (n >= sizeof decryptAns) {
                VLOGE("ventoraAesDecrypt: text too long for decryptAns");
                return cleared(decryptAns);
            }
            // The working buffer still holds the input when the text does not decrypt.
            std::vector<char> work(sizeof decryptAns, '\0');
            memcpy(work.data(), data, n);
            if (key != nullptr) {
                CipherKey k(key);
                uint64_t length = 0;
                zarn_aes_decrypt(k.bytes, work.data(), &length);
            }
            memcpy(cleared(decryptAns), work.data(), n);
            memset(work.data(), 0, n);
            return decryptAns;
        },
        [] { return cleared(decryptAns); });
}

char *http_post(const char *url, const char *data, const char *r_type, const char *token)
{
    return guarded(
        "http_post", [&] { return https_service_upload(url, data, r_type, token); },
        []() -> char * { return nullptr; });
}

char *get_token(const char *url)
{
    return guarded(
        "get_token", [&] { return get_air_token(url); }, []() -> char * { return nullptr; });
}

void dataTransport(const char *vecMac, const char *roomId)
{
    guarded(
        "dataTransport",
        [&] {
            zarn_json_ptr list(vecMac ? cJSON_Parse(vecMac) : nullptr);
            if (!cJSON_IsArray(list.get())) {
                VLOGI("cJSON Parse Failed");
                return;
            }
            if (roomId == nullptr) {
                VLOGE("dataTransport: roomId is nullptr");
                return;
            }
            std::vector<std::string> macs = cJsonArrayToVector(list.get());
            DataTransport transport;
            transport.dataSeparation(macs, roomId, SeparationForm::library);
        },
        [] {});
}

char *getDeviceKey(const char *mac)
{
    return guarded(
        "getDeviceKey",
        [&]() -> char * {
            if (mac == nullptr) {
                VLOGI("mac is null");
                return cleared(hostAesKey);
            }
            MyRedis redis;
            std::vector<std::string> ids{std::string("Mac_") + mac};
            const std::vector<std::string> records = redis.getHash(ids, "device");
            cleared(hostAesKey);
            if (records.empty())
                return hostAesKey;
            zarn_json_ptr record(cJSON_Parse(records.front().c_str()));
            if (!record) {
                VLOGI("cJSON Parse Failed for value: ");
                return hostAesKey;
            }
            const cJSON *key = cJSON_GetObjectItemCaseSensitive(record.get(), "key");
            if (!cJSON_IsString(key) || key->valuestring == nullptr) {
                VLOGI(std::string("Get aes key failed (mac: ") + mac + ")");
                return hostAesKey;
            }
            const size_t length = strlen(key->valuestring);
            if (length > sizeof hostAesKey - 1) {
                VLOGE("Key too long, exceeds hostAesKey buffer size");
                return hostAesKey;
            }
            memcpy(hostAesKey, key->valuestring, length);
            return hostAesKey;
        },
        [] { return cleared(hostAesKey); });
}

} // extern "C"
