// Feeds arbitrary texts to the handlers of rooms, scenes, notices, timers and the app service's
// persistence topics, as the local event layer and the request engine hand them over: the first
// byte picks the handler, the rest is the message. A small registry (a LAN device, a CAN unit,
// a mesh light, a central controller, the mini program) is made afresh for every input, and
// the timer store and the binCmd retry list are emptied, so nothing grows from input to input;
// the timer messages of the request engine then find one timer of the CAN unit (id 7) there.
// Nothing is published (the bus client does not run) and the event loop refuses every post.
//
// The first byte's value modulo 15 picks the handler; for the request engine's handlers, its
// fifteenths modulo 3 pick the sender. Its 45ths, when odd, put the host in a factory reset's
// window (cleared, not restarted yet: the state the clear leaves in memory), where the mini
// program's scene push on the LAN is refused: no scene request is published and nothing is
// answered.
#include "fuzz_common.h"

#include "bus/zarn_uds.h"
#include "core/zarn_bincmd.h"
#include "core/zarn_handlers.h"
#include "core/zarn_registry.h"
#include "core/zarn_scene.h"
#include "services/zarn_redis.h"
#include "services/zarn_timer_app.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_params.h"
#include "zarn_product.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

namespace {

void add(const char *mac, const char *mid, dev_type_t type)
{
    zarn_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    snprintf(d.key, sizeof d.key, "%s", "FuzzDeviceKey001");
    d.dev_type = type;
    d.roomId = 3;
    d.f_register = SERVER_REGISTERED;
    if (type == DEV_TYPE_UDP)
        d.binParam = R"({"base64Param":"AQI="})";
    product_add_subdev_to_host(&d);
}

const char *const kRows[] = {
    "room/set/a1b2c3d4e5f6", "scene/set/a1b2c3d4e5f6", "/notice/a1b2c3d4e5f6", "TimerInfo/02fc000000011234",
    "store4massage/event/lock00000001", "/appInsInfo", "roomInfoHttp/02fc000000011234", "scene/bind/resp",
    "/vexa2/scenebroadcast",
};
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fuzz_common::quiet();
        fuzz_common::box_root("fuzz_room_timer_messages");
        product_set_mac_str("02fc000000011234");
        product_subdev_info_list_init();
        return true;
    }();
    (void)once;
    if (size == 0)
        return 0;

    product_registry_reset_for_test();
    timer_app_reset_for_test();
    bincmd_retry_reset_for_test();
    add("a1b2c3d4e5f6", "30001", DEV_TYPE_UDP);
    add("ca0000000001", "6036", DEV_TYPE_CAN);
    add("fa0000000001", "8001", DEV_TYPE_FASTCON);
    add("cc0000000001", "6601", DEV_TYPE_CENTCTRL);
    add("miniApp", "1", DEV_TYPE_MINIPRO);

    const uint8_t pick = data[0];
    const bool resetting = (pick / 45) % 2 == 1;
    if (resetting)
        zarn_info_cleared_set_for_test();
    else
        zarn_info_cleared_end();
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    zarn_json_ptr msg(cJSON_ParseWithLength(text.data(), text.size()));
    const size_t handler = pick % (kRowCount + 6);
    if (handler < kRowCount) {
        if (msg)
            event_dispatch_handle(kRows[handler], msg.get());
    } else if (handler == kRowCount) {
        std::vector<dev_roomlist_t> rooms;
        host_room_update(text.c_str(), rooms);
        if (rooms.size() > PRODUCT_ROOM_MAX)
            abort();
    } else if (handler == kRowCount + 1) {
        scene_create_resp(nullptr, const_cast<char *>(text.c_str()));
        scene_delete_resp(nullptr, const_cast<char *>(text.c_str()));
        scene_check_handle(nullptr, const_cast<char *>(text.c_str()));
        scene_tcp_json_take();
    } else if (handler == kRowCount + 2) {
        const std::string name = get_timer_node_switch_name(text.c_str());
        if (name.size() > 63 || (!name.empty() && name.compare(0, 2, "Sw") != 0))
            abort();
    } else if (msg) {
        // The request engine's handlers, for the device the first byte names beside the handler
        // (each handler meets each sender).
        static const char *const from[] = {"ca0000000001", "miniApp", "cc0000000001"};
        request_data_t req;
        zarn_subdev_ref dev = product_get_subdev_form_host(from[pick / (kRowCount + 6) % 3]);
        if (handler == kRowCount + 3) {
            // The CAN unit holds one timer (id 7) here, so that a change or a removal has a timer
            // to act on; the rows above keep the empty store a retained timer list needs.
            if (timer_node_Add(&timer_app_list, timer_node_create(7, 62, 6, 30, 1, R"({"opt":["Pow"],"p":[1]})"),
                               "ca0000000001", 0, 10) != 0)
                abort();
            request_handle_time(msg.get(), &req, dev);
        }
        else if (handler == kRowCount + 4)
            request_handle_switchBindPush(msg.get(), &req, dev);
        else {
            // On the LAN, from where the mini program speaks.
            req.link = req.origin.type = SOCKET_CONNECT_TYPE_UDP;
            req.origin.ip_addr.sin_addr.s_addr = htonl(0x0a0000fe);
            zarn_scene_reset_for_test();
            request_handle_sceneSinglepush(msg.get(), &req, dev);
            if (resetting && (req.rsp_size != 0 || !scene_reply_id_get().empty()))
                abort();
        }
        if (req.rsp_size >= req.rsp_bufSize)
            abort();
    }
    return 0;
}
