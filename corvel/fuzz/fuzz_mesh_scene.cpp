// Feeds arbitrary scene requests to the mesh component's scene handlers: the first byte picks
// the topic ("scene/set", "scene/deleteb", "scene/bind", "scene/unbind") and whether the rest is
// the inner JSON as it stands or a request built from it (scene id, type, MACs of known and
// unknown devices, key), so that deletions, strikes and flushes meet; the inner JSON is sealed
// under the host random key as the bus carries it. The pending deletions never
// hold more than their 20 entries, and each entry's counts agree with its items. The stores live
// under a private box root; what the handlers publish goes nowhere.
#include "fuzz_common.h"
#include "mesh/fastcon_db.h"
#include "mesh/fastcon_event.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_scene.h"

#include "zarn_aes.h"
#include "zarn_product.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr char kKey[] = "FuzzRandomKey.01";

int publish_nowhere(const char *, const char *, int, int) { return 0; }

void check_deletions(void)
{
    const std::vector<scene_delete_list_t> entries = fastcon_scene_delete_list_get();
    if (entries.size() != FASTCON_SCENE_DELETE_MAX)
        abort();
    for (const scene_delete_list_t &e : entries) {
        unsigned pending = 0;
        for (const scene_delete_item_t &i : e.list)
            pending += i.enable == 1 ? 1 : 0;
        if (e.enable == 0 ? !e.list.empty() : (e.num != pending || e.count != e.list.size() || e.num == 0))
            abort();
    }
}

// A request of the topic's fields built from the bytes.
std::string built_request(const uint8_t *data, size_t size)
{
    static const char *const macs[] = {"a4c1380a0b05", "a4c1380a0b0d", "a4c1380a0b0e", "a4c1380a0b99",
                                       "a4c1380a0b0d01", "a4c1380a0b0500000"};
    static const char *const types[] = {"delete", "bind", "unbind", "deleteb"};
    auto at = [&](size_t i) -> unsigned { return i < size ? data[i] : 0u; };
    const unsigned scenes[] = {at(0) % 24 + 1, 255, 250};
    const unsigned scene = scenes[at(1) % 3];
    std::string list;
    for (unsigned i = 0; i < at(2) % 5; ++i)
        list += std::string(list.empty() ? "\"" : ",\"") + macs[at(3 + i) % 6] + "\"";
    const char *mac = macs[at(8) % 6];
    return "{\"subSceneID\":" + std::to_string(scene) + ",\"type\":\"" + types[at(9) % 4] + "\",\"subMac\":" +
           (at(10) % 2 == 0 ? "[" + list + "]" : "\"" + std::string(mac) + "\"") + ",\"mac\":\"" + mac +
           "\",\"keyid\":" + std::to_string(at(11) % 6) + ",\"reqId\":\"f\",\"cmd\":\"{\\\"sub\\\":\\\"" +
           (at(12) % 3 == 0 ? "" : mac) + "\\\"}\"}";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fuzz_common::quiet();
        fuzz_common::box_root("fuzz_mesh_scene", "/data/taldero/data");
        if (product_store_credential(PRODUCT_CRED_RANDOM_KEY, kKey) != 0)
            abort();
        fastcon_sql_tables_create();
        const host_fastcon_devcie_info_t light{5, "a4c1380a0b05", 0, "70314", 1, "0"};
        const host_fastcon_devcie_info_t panel{13, "a4c1380a0b0d", 0, "80401", 1, "0"};
        const host_fastcon_devcie_info_t scene_panel{14, "a4c1380a0b0e", 0, "70724", 1, "0"};
        for (const host_fastcon_devcie_info_t *r : {&light, &panel, &scene_panel})
            fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, r);
        fastcon_publish_set_hook(publish_nowhere);
        return true;
    }();
    (void)once;
    if (size == 0)
        return 0;
    static const char *const topics[] = {"scene/set/f", "scene/deleteb/f", "scene/bind/f", "scene/unbind/f"};
    const char *topic = topics[data[0] % 4];
    const std::string inner = (data[0] & 0x80) != 0
                                  ? built_request(data + 1, size - 1)
                                  : std::string(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string package =
        "{\"t\":\"pack\",\"i\":0,\"pack\":\"" + zarn_aes_encrypt_str(kKey, inner).value_or("") + "\"}";
    fastcon_event_dispatch_handle(topic, package.c_str());
    check_deletions();
    fastcon_rings_reset();
    return 0;
}
