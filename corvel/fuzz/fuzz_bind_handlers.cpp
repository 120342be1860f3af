// Fuzz target: outside JSON through the handlers of binding, device lists and sub-sub-device
// reports, as the dispatcher hands it to them (a mini-program entry and a registered device as
// senders). No input may crash them, overrun a field or leave a record that is not valid.
// The first byte picks the handler (its value modulo the number of handlers) and the sender
// (bit 7: the mini program); with bits 7 and 6 both set, the mini program has announced a list of
// four devices first (as its "devCnt" does), so a page of its list can leave more to follow.
// The second byte's bit 0 puts the host in the factory reset's window (between the clear and the
// restart): there the mini program's device and room lists are refused, answered with nothing and
// changing no count, since what they would announce on the bus outlives the restart.
#include "core/zarn_handlers.h"
#include "core/zarn_registry.h"

#include "zarn_params.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

zarn_subdev_ref sender(const char *mac, dev_type_t type)
{
    zarn_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", "30001");
    snprintf(d.key, sizeof d.key, "%s", "FuzzDeviceKey001");
    d.dev_type = type;
    d.f_register = SERVER_REGISTERED;
    zarn_subdev_ref stored = product_add_subdev_to_host(&d);
    if (stored)
        return stored;
    auto blank = std::make_shared<zarn_subdev_list_t>();
    snprintf(blank->mac, sizeof blank->mac, "%s", mac);
    return blank;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        zarn_log_level_set(ZARN_LOG_ERROR);
        product_set_mac_str("02fc000000011234");
        return true;
    }();
    (void)once;
    if (size < 2)
        return 0;
    static const request_func_t handlers[] = {
        request_handle_syncDev,      request_handle_syncDevList,  request_handle_upDevList,
        request_handle_devListPush,  request_handle_roomListPush, request_handle_binSubStatus,
        request_handle_binSubEvent,  request_handle_syncPersistent, request_handle_devListPushRes,
        request_handle_checksub,
    };
    const request_func_t fn = handlers[data[0] % (sizeof handlers / sizeof handlers[0])];
    const bool resetting = (data[1] & 1) != 0;
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    zarn_json_ptr root(cJSON_ParseWithLength(text.data(), text.size()));
    if (!root)
        return 0;
    if (resetting)
        zarn_info_cleared_set_for_test();
    else
        zarn_info_cleared_end();
    product_registry_reset_for_test();
    zarn_subdev_ref mini = sender("miniApp", DEV_TYPE_MINIPRO);
    zarn_subdev_ref dev = sender("a1b2c3d4e5f6", DEV_TYPE_UDP);
    if ((data[0] & 0xc0) == 0xc0)
        product_host_set_miniproCnt(4);
    const bool from_mini = (data[0] & 0x80) != 0;
    const zarn_host_info_t before = product_get_host_counters();
    request_data_t req;
    const int ret = fn(root.get(), &req, from_mini ? mini : dev);
    const bool list_of_mini = fn == request_handle_syncDevList || fn == request_handle_upDevList ||
                              fn == request_handle_devListPush || fn == request_handle_roomListPush;
    if (resetting && from_mini && list_of_mini) {
        const zarn_host_info_t after = product_get_host_counters();
        if (ret != -1 || req.rsp_size != 0 || after.devCnt != before.devCnt ||
            after.miniproCnt != before.miniproCnt || after.miniprocurCnt != before.miniprocurCnt)
            abort();
    }
    return 0;
}
