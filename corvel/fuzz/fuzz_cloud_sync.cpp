// Feeds arbitrary requests to the older synchronous cloud client's request handling, as its
// subscription hands them over: the topic names the host or a device ("request/<host id>[/<id>]"),
// the envelope is opened with the key its "i" names (the addressee's own key, or the default
// key), the content goes to the socket event bus and the answer is sealed for the requester.
// Nothing runs behind it (no broker, no event bus), so the answer and the forwarded content are
// built and then refused where they would be queued. No input may crash; a device id the topic
// takes always fits a topic level.
//
// The first byte: the topic (bits 0-2: the host, the LAN device, the central controller, an id
// nobody has, another host, an id with a '+', a device id too long, the input's own text up to
// its first line break) and the form (bits 3-5: the input as the payload; an envelope sealed
// under "i" 0 with the addressee's key, under "i" 1, plain under "i" 2, under the wrong key; the
// input as the payload again for the rest). The rest: the request's content (or the payload).
#include "cloud/zarn_cloud_mqtt_sync.h"
#include "core/zarn_registry.h"
#include "fuzz_common.h"
#include "fuzz_registry.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_product.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "FuzzRandomKey.01";
constexpr char kLanKey[] = "FuzzDeviceKey001";

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_common::quiet();
    product_set_mac_str(kHostId);
    if (product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey) != 0)
        abort();
    fuzz_registry::add("a1b2c3d4e5f6", "30001", DEV_TYPE_UDP, kLanKey);
    fuzz_registry::add("cc0000000001", "70601", DEV_TYPE_CENTCTRL, "FuzzCentralKey01");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t topic_pick = data[0] & 7;
    const uint8_t form = (data[0] >> 3) & 7;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);

    static const char *const ids[] = {"", "/a1b2c3d4e5f6", "/cc0000000001", "/a1b2c3d4e5f8", "", "/a1b2+3d4e5f6",
                                      "/a1b2c3d4e5f6a1b2c"};
    std::string topic;
    if (topic_pick == 7) {
        const size_t cut = rest.find('\n');
        topic = rest.substr(0, cut);
        rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    } else {
        topic = std::string("request/") + (topic_pick == 4 ? "02fc000000019999" : kHostId) + ids[topic_pick];
    }
    // The requester's content text and the addressee's key.
    const char *own_key = topic_pick == 1 ? kLanKey : topic_pick == 2 ? "FuzzCentralKey01" : kRandomKey;
    std::string payload = rest;
    if (form >= 1 && form <= 4) {
        zarn_json_ptr env(cJSON_CreateObject());
        cJSON_AddStringToObject(env.get(), "t", "pack");
        cJSON_AddNumberToObject(env.get(), "i", form == 1 || form == 4 ? 0 : form == 2 ? 1 : 2);
        cJSON_AddStringToObject(env.get(), "cid", "app0001");
        cJSON_AddStringToObject(env.get(), "tcid", kHostId);
        cJSON_AddNumberToObject(env.get(), "uid", 0);
        const char *key = form == 1 ? own_key : form == 2 ? product_get_default_key() : "WrongKeyWrongKey";
        cJSON_AddStringToObject(env.get(), "pack",
                                form == 3 ? rest.c_str() : zarn_aes_encrypt_str(key, rest).value_or("").c_str());
        payload = zarn_json_print(env.get());
    }

    char sub[ZARN_ENVELOPE_ID_MAX + 1];
    if (get_sub_mac(topic.c_str(), sub, sizeof sub) == 0 && strcmp(sub, kHostId) != 0 &&
        !zarn_input_id_ok(sub, ZARN_ENVELOPE_ID_MAX))
        abort();
    // The handler may change its copies, as the client library's callback hands out its own.
    topic_sub_callback(topic.data(), payload.data());
    return 0;
}
