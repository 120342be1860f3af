// Feeds arbitrary texts to the parsers of what reaches the host services from outside: host
// events on the local bus (the key's factory switch and the LEDs read them), the store's scene
// and room records, the socket event bus's query messages and BLE pairing events. None may
// crash, and what they return must hold what they promise.
#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds_select.h"
#include "services/zarn_redis.h"
#include "services/zarn_test_node.h"

#include "fuzz_common.h"
#include "zarn_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fuzz_common::quiet();
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 5) {
    case 0: {
        std::string name, value;
        const event_type_1_read_t r = event_type_1_read(text.c_str(), "AbCdEfGhIjKlMnOp", &name, &value);
        if (r < EVENT_TYPE_1_OK || r > EVENT_TYPE_1_NO_VALUE || (r != EVENT_TYPE_1_OK && !name.empty()))
            abort();
        break;
    }
    case 1: {
        zarn_json_ptr scene(sub_sceneid_judgment(4660, text.c_str()));
        if (scene) {
            const cJSON *id = cJSON_GetObjectItem(scene.get(), "FakeId");
            if (!cJSON_IsNumber(id) || id->valuedouble != 4660)
                abort();
        }
        break;
    }
    case 2: {
        std::vector<dev_roomlist_t> rooms;
        host_room_update(text.c_str(), rooms);
        if (rooms.size() > PRODUCT_ROOM_MAX)
            abort();
        for (const dev_roomlist_t &r : rooms)
            if (r.name[0] == '\0' || r.name[sizeof r.name - 1] != '\0')
                abort();
        break;
    }
    case 3: {
        zarn_json_ptr msg(cJSON_Parse(text.c_str()));
        std::string mac, sub, mid;
        cJSON *plaintext = nullptr;
        const int r = zarn_event_Message_payload_parse(msg.get(), "devInfoHttp", &mac, &sub, &mid, &plaintext);
        zarn_json_ptr owned(plaintext);
        if ((r == 0) != (plaintext != nullptr))
            abort();
        break;
    }
    default:
        node_ble_pair_cb(text.c_str());
        break;
    }
    return 0;
}
