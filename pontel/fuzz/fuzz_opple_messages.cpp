// Feeds the bridge what reaches it from outside, past the frame reassembly: the gateway's
// datagrams and TCP frames through the request dispatch to the five answer handlers (the
// payload deciphered as the worker does), and the host's events on the bridge's topics through
// the three bus callbacks to the gateway, device, check, control and room map handlers.
//
// An input is a run of records split by "\n@@\n"; the first byte of a record says what it is:
//   u  a UDP datagram as it came (a discovery answer)
//   t  bytes of the TCP stream, every whole frame in them dispatched as the reader delivers it
//   g  "Name\n" and a payload object: the target enciphers the payload and frames the message
//      as the gateway does, then as t
//   b  "topic\n" and a message as the broker delivers it (a pack envelope)
//   e  "topic\n" and an inner JSON: the target seals it in an envelope under the host random key
//   c  the link to the gateway counts as up (status requests go out)
//   s  one second of the server task (single checks, token report, batch poll)
// Seeds hold real messages with the payload cipher and the envelope applied; g and e let a
// mutation reach past both.
//
// Each input starts from the same bridge: two lights of the test model announced, no gateway,
// no room map. Checks: every message the handlers queued for the gateway is a whole frame (or a
// discovery text) of a JSON message with a header; a light's stored status holds no number past
// int; room map texts fit their fields; a listed device's id is 16 characters that make a topic
// level. No socket is opened and no thread started: queued messages are taken by the target,
// and what the handlers publish is dropped after each input.
#include "fuzz_common.h"

#include "opple_cipher.h"
#include "opple_device.h"
#include "opple_event.h"
#include "opple_gateway.h"
#include "opple_message.h"
#include "opple_request.h"
#include "opple_room_map.h"
#include "opple_server.h"
#include "opple_status.h"
#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_product.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kHostId[] = "a1b2c3d4e5f61234";
constexpr char kRandomKey[] = "FuzzRandomKey.07";
constexpr char kLightMid[] = "70330";
constexpr char kSeparator[] = "\n@@\n";
constexpr char kPluginPath[] = "/data/taldero/data/lib/lib70330.so";

struct Light {
    const char *id, *appliance;
};
constexpr Light kLights[] = {{"5c0272fffe0a0101", "L0101"}, {"5c0272fffe0a0102", "L0102"}};

std::string light_info(const char *appliance)
{
    return std::string("{\"applianceId\":\"") + appliance +
           "\",\"applianceType\":[\"Light\"],\"channelIds\":[65535],\"attributes\":[{\"Name\":\"TurnOnState\"},"
           "{\"Name\":\"Brightness\"},{\"Name\":\"CCT\"},{\"Name\":\"Connectivity\"}]}";
}

void setup_once()
{
    fuzz_common::quiet();
    const std::string &root = fuzz_common::box_root("fuzz_opple_messages", "/data/taldero/data/lib");
    fuzz_common::write_file(root + "/data/taldero/data/zarn_params.json",
                            std::string("{\"randomkey\":\"") + kRandomKey + "\",\"mqttUser\":\"" + kHostId + "\"}");
    const std::string plugin = fuzz_common::read_file(PONTEL_FUZZ_PLUGIN);
    if (plugin.empty())
        abort();
    fuzz_common::write_file(root + kPluginPath, plugin);
    // The converter is opened and closed for every call; held open here, it stays loaded (and its
    // coverage counters with it) for the life of the process.
    if (dlopen((root + kPluginPath).c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr)
        abort();
    // The bridges' cipher, and the key the publishers seal their envelopes with.
    zarn_aes_set_variant(ZARN_AES_BRIDGE);
    if (product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey) != 0)
        abort();
    if (request_read_queue_create() != 0)
        abort();
}

void reset_bridge()
{
    memcpy(hostMac, kHostId, sizeof hostMac);
    f_opple_run = false;
    f_scan = false;
    opple_gateway_stop(); // no tasks run here: the records, tokens and countdown start again
    opple_status_stop();
    destory_room_mapping();
    dev_op_list_init();
    for (const Light &l : kLights)
        if (dev_opple_item_add(l.id, kLightMid, "5c0272a0b0c1", light_info(l.appliance).c_str()) != 0)
            abort();
    get_host_randomkey();
}

// One received text through the dispatch, as the worker runs it.
void dispatch(const std::string &text)
{
    request_data_t req;
    req.req_data = text.c_str();
    req.req_size = text.size();
    req.data_type = DATA_TYPE_NEED_PARSE;
    request_handle(&req, AES_KEY_TYPE_NONE, nullptr);
}

// TCP bytes: every frame that is whole once they are in the stream.
void tcp_bytes(opple_stream_t &stream, std::string_view bytes)
{
    if (!opple_stream_append(&stream, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()))
        return;
    std::vector<char> frame(OPPLE_STREAM_CAP);
    int n;
    while ((n = opple_frame_data_extract(&stream, frame.data(), static_cast<int>(frame.size()))) > 0)
        dispatch(std::string(frame.data(), static_cast<size_t>(n)));
}

// "Name\n{payload}" as the gateway sends it: the payload enciphered, the message framed.
void gateway_message(opple_stream_t &stream, std::string_view rec)
{
    const size_t nl = rec.find('\n');
    if (nl == std::string_view::npos)
        return;
    const std::string name(rec.substr(0, nl)), payload(rec.substr(nl + 1));
    std::vector<char> cipher(payload.size() * 4 / 3 + 8);
    if (payload.empty() || op_data_encrypt(payload.data(), static_cast<int>(payload.size()), cipher.data(),
                                           static_cast<int>(cipher.size())) != 0)
        return;
    zarn_json_ptr msg(cJSON_CreateObject());
    cJSON *header = cJSON_AddObjectToObject(msg.get(), "Header");
    cJSON_AddStringToObject(header, "Namespace", "OppleScreen.SmartHome.Discovery");
    cJSON_AddStringToObject(header, "Name", name.c_str());
    cJSON_AddStringToObject(header, "MessageId", "5f1c3a7e-0d2b-4c1e-9a3f-6b8d2e4f1a0c0042");
    cJSON_AddStringToObject(header, "PayloadVersion", "3");
    cJSON_AddStringToObject(msg.get(), "Payload", cipher.data());
    const std::string text = zarn_json_print(msg.get());
    std::unique_ptr<op_msg_t> frame = zarn_gateway_message_pack_opple(text.c_str(), static_cast<int>(text.size()));
    if (frame)
        tcp_bytes(stream, frame->data + "\n");
}

// A bus message to the callback of the bridge's subscription that takes its topic.
void bus_message(std::string topic, std::string payload)
{
    auto below = [&](const char *filter) {
        const size_t n = strlen(filter);
        return topic.compare(0, n, filter) == 0 && (topic.size() == n || topic[n] == '/');
    };
    if (topic == "opGateway/subInfo" || topic == "opGateway/check" || topic == "opGateway/ctrl" ||
        topic == "opDevices/check" || topic == "roomMap/opple" || below("opDevices/subInfo"))
        env_opple_receiver_mqtt(topic.data(), payload.data());
    else if (below("/jsonRequest"))
        env_opple_device_ctrl_mqtt(topic.data(), payload.data());
    else if (topic == "/vexa2/scenebroadcast")
        env_dev_scenario_handle(topic.data(), payload.data());
}

void bus_record(std::string_view rec, bool seal)
{
    const size_t nl = rec.find('\n');
    if (nl == std::string_view::npos)
        return;
    const std::string topic(rec.substr(0, nl));
    std::string payload(rec.substr(nl + 1));
    if (seal) {
        // As the host seals its events: "i" 0, the host random key.
        zarn_json_ptr env(event_msg_package_aseemble(kHostId, AES_KEY_TYPE_RANDOM, "", 0, payload.c_str()));
        if (!env)
            return;
        payload = zarn_json_print(env.get());
    }
    bus_message(topic, payload);
}

// A JSON text with a header and a name, as every message to the gateway is.
void check_message(const char *text, size_t len)
{
    zarn_json_ptr j(cJSON_ParseWithLength(text, len));
    if (!cJSON_IsString(cJSON_GetObjectItem(cJSON_GetObjectItem(j.get(), "Header"), "Name")))
        abort();
}

// Takes what the handlers queued for the gateway, as the worker would, and checks it.
void drain_queue()
{
    for (size_t n = opple_request_queue_size(); n > 0; --n) {
        request_type_t rec;
        if (zarn_request_queue_recv(rec) != 0)
            abort();
        request_data_t req;
        req.req_data = rec.data.c_str();
        req.req_size = rec.data.size();
        req.data_type = rec.data_type;
        req.ctx = &rec.ctx;
        if (rec.data_type != DATA_TYPE_ONLY_SEND || request_handle(&req, AES_KEY_TYPE_NONE, nullptr) != 0 ||
            req.rsp_data.empty())
            abort();
        if (rec.sockinfo.type == SOCKET_CONNECT_TYPE_BROADCAST) {
            check_message(req.rsp_data.data(), req.rsp_data.size());
            continue;
        }
        opple_stream_t s;
        std::vector<char> text(OPPLE_STREAM_CAP);
        const int got = opple_stream_append(&s, reinterpret_cast<const uint8_t *>(req.rsp_data.data()),
                                            req.rsp_data.size())
                            ? opple_frame_data_extract(&s, text.data(), static_cast<int>(text.size()))
                            : -1;
        if (rec.sockinfo.type != SOCKET_CONNECT_TYPE_TCP || got <= 0 || s.len != 0)
            abort();
        check_message(text.data(), static_cast<size_t>(got));
    }
}

void check_state()
{
    dev_op_for_each([](op_device_t &d) {
        if (strlen(d.mac) != 16 || strpbrk(d.mac, "/+#") != nullptr)
            abort();
        const cJSON *v = nullptr;
        cJSON_ArrayForEach(v, d.jshadow_status.get())
        {
            if (cJSON_IsNumber(v) && (v->valuedouble != std::trunc(v->valuedouble) || v->valuedouble < INT_MIN ||
                                      v->valuedouble > INT_MAX))
                abort();
        }
    });
    for (const RoomMapping &m : opple_room_map_entries())
        if (m.mac.size() > OPPLE_ROOM_TEXT_MAX || m.roomName.size() > OPPLE_ROOM_TEXT_MAX ||
            m.oppleRoomId.size() > OPPLE_ROOM_TEXT_MAX)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (setup_once(), true);
    (void)once;
    reset_bridge();
    opple_stream_t stream;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at <= input.size()) {
        size_t end = input.find(kSeparator, at);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view rec = input.substr(at, end - at);
        at = end + strlen(kSeparator);
        if (rec.empty())
            continue;
        const std::string_view body = rec.substr(1);
        switch (rec[0]) {
        case 'u':
            dispatch(std::string(body.substr(0, OPPLE_STREAM_CAP - 1)));
            break;
        case 't':
            tcp_bytes(stream, body);
            break;
        case 'g':
            gateway_message(stream, body);
            break;
        case 'b':
            bus_record(body, false);
            break;
        case 'e':
            bus_record(body, true);
            break;
        case 'c':
            proxy_connect_status_change(GATEWAY_CONNECTING);
            break;
        case 's':
            proxy_server_step();
            break;
        default:
            break;
        }
        // What the queue holds stays below its bound for the next record.
        drain_queue();
    }
    check_state();
    local_mqtt_stop(); // drops the published messages and the key read at the start
    return 0;
}
