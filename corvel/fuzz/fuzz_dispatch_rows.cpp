// Feeds messages through the dispatcher's own entry, as the request engine hands them over after
// opening them, to the real handlers of the rows that report status, carry commands and
// heartbeats, acknowledge the host's pages and answers, order an upgrade, keep the app's
// configuration text, take the mini program's room list, check or bind scenes and carry the
// events of sub-sub-devices. Each comes from one of the senders the registry can name (the mini
// program, a LAN device, a central controller, a gateway with a child under it, the host itself
// on the cloud link, a CAN unit, a LAN device the app released, an id nobody has), under the key
// level and over the link the first byte gives. Nothing may crash or overrun a field; the result
// is 0 or -1; an answer is one JSON object that fits its buffer; a level too weak for every row
// reaches no handler; an answer that leaves without the host random key's cipher never
// carries that key; on the LAN only the mini program reads or writes the configuration buffer;
// and in a factory reset's window (the host cleared, not restarted yet: the state the clear
// leaves in memory) the configuration buffer takes no text and no setting is saved.
//
// What the handlers send stays in the process: the local bus client is not started and its
// queues are emptied after every input, the event loop is not running (every post is refused),
// the binCmd retry list is emptied, the converter plug-ins are stand-ins that give back what
// they were given, a download never starts (the package bound setting refuses every size) and
// the scene engine's answer subscriptions count as made. The box root and the network are the
// process's own.
//
// The first byte: the sender (bits 0-2), the key level (bits 3-4; 3 is a level no envelope has)
// and the link (bits 5-6: UDP, TCP, cloud, local bus). The second: with bit 7 set, the message
// gets the "t" of the row that bits 0-4 pick put in, so mutations that break the type still
// reach a handler; bit 6 puts the host in the reset's window. The rest is the message. A message
// whose "t" names a row this target does not serve is passed over (other targets drive those).
#include "fuzz_common.h"
#include "fuzz_registry.h"

#include "core/zarn_bincmd.h"
#include "core/zarn_dev_check.h"
#include "core/zarn_dispatch.h"
#include "core/zarn_handlers_status.h"
#include "core/zarn_miniapp.h"
#include "core/zarn_registry.h"
#include "core/zarn_scene.h"
#include "core/zarn_send_handles.h"
#include "core/zarn_subsub.h"

#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_params.h"
#include "zarn_product.h"
#include "zarn_settings.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

using fuzz_registry::add;
using fuzz_registry::blank;

constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "FuzzRandomKey.01";
constexpr char kLanId[] = "a1b2c3d4e5f6";
constexpr char kGatewayId[] = "9a0000000001";
constexpr char kChildId[] = "9a000000000101";

// The files a reset's window leaves as they are: the configuration buffer and the parameters.
std::string g_buffer_path;
std::string g_params_path;

// The rows this target serves, in the order the second byte picks them.
const char *const kRows[] = {
    "status",     "binStatus",    "dat",           "connect",     "cmd",         "jsonCmd",      "hb",
    "Utm",        "ret",          "res",           "DevCheck",    "upgrade",     "jsonStatus",   "configStatus",
    "upRoomInfo", "DevOnlineRes", "DevOnlineDone", "CheckResRes", "CheckResDone", "CheckSceneExe", "switchBindPush",
    "binSubEvent",
};
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

// The rows other targets drive: their side effects (the file channel, timers, the mesh) are not
// this target's to hold.
const char *const kOtherRows[] = {
    "UBind",        "syncDev",        "syncDevList",    "upDevList",       "AddTiming",    "DeleteTiming",
    "UpdateTiming", "checksub",       "devListPush",    "roomListPush",    "binSubStatus", "syncPersistent",
    "devListPushRes", "485Configure", "sceneSinglepush", "activation",     "updownFlag",   "getLoginInfo",
};

bool other_row(const cJSON *root)
{
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItem(root, "t"));
    return t != nullptr && std::any_of(std::begin(kOtherRows), std::end(kOtherRows),
                                       [t](const char *row) { return strcasecmp(row, t) == 0; });
}

// The converter plug-ins' stand-in: the text it was given is the device's status or event, as
// a plug-in of a model that reports JSON would give it; a request that names "fail" fails.
int echo_converter(const char *mid, const char *input, char *output)
{
    if (mid == nullptr || input == nullptr || strstr(input, "fail") != nullptr)
        return -1;
    const size_t n = std::min<size_t>(strlen(input), ZARN_STATUS_CONVERT_SCRATCH - 1);
    memcpy(output, input, n);
    output[n] = '\0';
    return static_cast<int>(n);
}

// The registry every input starts from, and the senders the first byte picks.
struct senders_t {
    zarn_subdev_ref list[8];
};

senders_t fresh_registry(connect_type_t link)
{
    product_registry_reset_for_test();
    const auto linked = [link](zarn_subdev_list_t &d) { d.dev_socket.type = link; };
    const zarn_subdev_ref mini = add("miniApp", "1", DEV_TYPE_MINIPRO, kRandomKey, SERVER_REGISTERED, linked);
    // A LAN device that has reported values (one no int holds) but never its binary status.
    const zarn_subdev_ref lan = add(kLanId, "30001", DEV_TYPE_UDP, "FuzzDeviceKey001", SERVER_REGISTERED,
                                    [link](zarn_subdev_list_t &d) {
                                        d.dev_socket.type = link;
                                        d.roomId = 3;
                                    });
    if (product_subdev_set_data(lan, R"({"opt":["Pow","Lum","Big"],"p":[1,50,1e10],"t":"dat"})") != 0)
        abort();
    const zarn_subdev_ref central = add("cc0000000001", "70601", DEV_TYPE_CENTCTRL, "FuzzCentralKey01",
                                        SERVER_REGISTERED, linked);
    const zarn_subdev_ref gateway = add(kGatewayId, "90001", DEV_TYPE_GATEWAY, "FuzzGatewayKey01", SERVER_REGISTERED,
                                        linked);
    zarn_subdev_list_t child;
    snprintf(child.mac, sizeof child.mac, "%s", kChildId);
    snprintf(child.mid, sizeof child.mid, "%s", "2002");
    zarn_subdev_list_t parent;
    if (!product_subdev_snapshot(gateway, &parent) || !product_add_subsubdev_to_host(&parent, &child))
        abort();
    const zarn_subdev_ref can = add("ca0000000001", "6036", DEV_TYPE_CAN, "");
    if (product_subdev_set_data(can, R"({"cols":["Pow"],"dat":[0]})") != 0)
        abort();
    const zarn_subdev_ref released = add("a1b2c3d4e5f7", "30001", DEV_TYPE_UDP, "FuzzDeviceKey002", SERVER_RELEASE,
                                         [](zarn_subdev_list_t &d) { d.binParam = R"({"base64Param":"AQI="})"; });
    // Targets of commands: a mesh light, a Wi-Fi device, an offline CAN unit.
    add("fa0000000001", "8001", DEV_TYPE_FASTCON, "");
    add("wf0000000001", "11001", DEV_TYPE_WIFI, "FuzzWifiKey00001");
    add("ca0000000002", "6036", DEV_TYPE_CAN, "", SERVER_REGISTERED, [](zarn_subdev_list_t &d) { d.online = 0; });

    // The host itself, as the engine names it for a cloud request that addresses the host.
    zarn_subdev_ref host = blank(kHostId);
    host->dev_type = DEV_TYPE_HOST;
    host->online = 1;
    host->dev_socket.type = link;
    snprintf(host->key, sizeof host->key, "%s", kRandomKey);
    return senders_t{{mini, lan, central, gateway, host, can, released, blank("a1b2c3d4e5f8")}};
}

// The message with its "t" (in any letter case) replaced by type.
std::string with_type(const std::string &text, const char *type)
{
    zarn_json_ptr j(cJSON_ParseWithLength(text.data(), text.size()));
    if (!cJSON_IsObject(j.get()))
        return text;
    while (cJSON_GetObjectItem(j.get(), "t") != nullptr)
        cJSON_DeleteItemFromObject(j.get(), "t");
    cJSON_AddStringToObject(j.get(), "t", type);
    return zarn_json_print(j.get());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_common::quiet();
    fuzz_common::private_net();
    fuzz_common::stand_ins();
    const std::string &root = fuzz_common::box_root("fuzz_dispatch_rows", "/data/taldero/data");
    g_buffer_path = root + "/data/taldero/data/config_buffer";
    g_params_path = root + "/data/taldero/data/zarn_params.json";
    // An upgrade order is answered, but no package size is small enough to start a download.
    fuzz_common::write_file(root + "/etc/zarn/settings.json", R"({"ota_package_max_bytes":-1})");
    zarn_settings_reload();
    product_set_mac_str(kHostId);
    if (product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey) != 0)
        abort();
    if (product_subdev_info_list_init() != 0)
        abort();
    zarn_status_converter_set_for_test(echo_converter);
    zarn_subsub_converter_set_for_test(echo_converter);
    zarn_scene_subscriptions_skip_for_test();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t who = data[0] & 7;
    const uint8_t level = (data[0] >> 3) & 3;
    static const connect_type_t links[] = {SOCKET_CONNECT_TYPE_UDP, SOCKET_CONNECT_TYPE_TCP, SOCKET_CONNECT_TYPE_MQTT,
                                           SOCKET_CONNECT_TYPE_UDS};
    const connect_type_t link = links[(data[0] >> 5) & 3];
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    if ((data[1] & 0x80) != 0)
        text = with_type(text, kRows[(data[1] & 0x1f) % kRowCount]);
    if (text.size() >= REQUEST_BUFFER_SIZE)
        return 0;
    zarn_json_ptr message(cJSON_ParseWithLength(text.data(), text.size()));
    if (other_row(message.get()))
        return 0;

    bincmd_retry_reset_for_test();
    zarn_miniapp_reset_for_test();
    zarn_scene_reset_for_test();
    zarn_dev_check_reset_for_test();
    const senders_t senders = fresh_registry(link);
    const bool resetting = (data[1] & 0x40) != 0;
    if (resetting)
        zarn_info_cleared_set_for_test();
    else
        zarn_info_cleared_end();
    // The configuration buffer stays as it is in the reset's window, and on the LAN for every
    // sender but the mini program, which alone reads it there.
    const bool lan_other = (link == SOCKET_CONNECT_TYPE_UDP || link == SOCKET_CONNECT_TYPE_TCP) &&
                           zarn_subdev_type(senders.list[who]) != DEV_TYPE_MINIPRO;
    const bool buffer_kept = resetting || lan_other;
    const std::string buffer_before = buffer_kept ? fuzz_common::read_file(g_buffer_path) : std::string();
    const std::string params_before = resetting ? fuzz_common::read_file(g_params_path) : std::string();

    request_data_t req;
    fuzz_registry::opened_request(req, text, link, level, data[1]);
    const int rc = request_handle(&req, level, senders.list[who]);
    if (rc != 0 && rc != -1)
        abort();
    // No row takes a level weaker than "no envelope".
    if (level > AES_KEY_TYPE_NONE && (rc != -1 || req.rsp_size != 0))
        abort();
    if (req.rsp_size > 0) {
        if (req.rsp_size >= req.rsp_bufSize)
            abort();
        zarn_json_ptr reply(cJSON_ParseWithLength(req.rsp_data, req.rsp_size));
        if (!cJSON_IsObject(reply.get()))
            abort();
        // Sent under the default key or in the clear, an answer never carries the host random key.
        if (req.rsp_key != AES_KEY_TYPE_RANDOM &&
            memmem(req.rsp_data, req.rsp_size, kRandomKey, strlen(kRandomKey)) != nullptr)
            abort();
    }
    if (buffer_kept && fuzz_common::read_file(g_buffer_path) != buffer_before)
        abort();
    if (lan_other && req.rsp_size > 0) {
        zarn_json_ptr reply(cJSON_ParseWithLength(req.rsp_data, req.rsp_size));
        const char *t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(reply.get(), "t"));
        if (t != nullptr && strcmp(t, "configStatusAck") == 0)
            abort();
    }
    // In the reset's window no setting is saved. No row served here saves one today, in the
    // window or out of it (the binding, which does, is fuzz_ubind's, with the same check there):
    // this stands for a row that comes to.
    if (resetting && fuzz_common::read_file(g_params_path) != params_before)
        abort();
    // Nothing of this input outlives it: the registry, what was queued for the bus and the LAN.
    product_registry_reset_for_test();
    bincmd_retry_reset_for_test();
    local_mqtt_stop();
    return 0;
}
