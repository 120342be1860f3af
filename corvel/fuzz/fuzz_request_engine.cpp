// Feeds arbitrary received packets through the request engine's whole pass: the envelope opened
// with the key its "i" names ("i" 0 the sender's own key, 1 the default key, 2 a plain pack), the
// sender looked up in the registry (on the cloud link, the device the topic names), a packet
// without envelope taken as it is, and the answer sealed, wrapped and written on the packet's
// link. Every row of the inbound table is a probe here, so what the engine hands the dispatcher
// is what is checked, not what the handlers do with it (other targets drive those):
//   - a request opened with a device's own key comes from that registered device, on the LAN;
//   - the key level the handler is given is the one the packet was opened with;
//   - a registered device's link and message id move only for a packet sealed with its key;
//   - nothing written out in the clear carries the host random key.
// The registry (a LAN device, a central controller, a device without key, the mini program) is
// made afresh for every input; answers go to recording publishers or to sockets the process
// never opened.
//
// The first byte: the link (bits 0-2: UDP, TCP, cloud, local bus, broadcast, multicast, none,
// HTTP) and what the record's context names (bits 3-5: nothing, the LAN device's record, the
// host's id, the LAN device's id, the central controller's id, an id nobody has, an empty record
// reference, a text too long for an id). The second: the form (bits 0-2: the
// input as the packet; an envelope sealed under "i" 0 with the named sender's key, under "i" 1,
// plain under "i" 2, under the "i" of bits 6-7 and the wrong key; the input as the packet again
// for the rest; "i" 0 takes the named sender's key, on the cloud link the key of the device the
// context names) and the sender id the envelope names (bits 3-5). The third: the envelope's
// target id (bits 0-1), the answer's key kind (bits 2-3) and whether the answer repeats the host
// random key (bit 4). The rest: the inner text (or the packet).
#include "fuzz_common.h"
#include "fuzz_registry.h"

#include "core/zarn_dispatch.h"
#include "core/zarn_registry.h"
#include "core/zarn_request_engine.h"
#include "core/zarn_socket.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_product.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using fuzz_registry::add;

constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "FuzzRandomKey.01";
constexpr char kLanId[] = "a1b2c3d4e5f6";
constexpr char kLanKey[] = "FuzzDeviceKey001";
constexpr char kCentralId[] = "cc0000000001";
constexpr char kCentralKey[] = "FuzzCentralKey01";

// The inbound types, every one answered by the probe.
const char *const kTypes[] = {
    "UBind", "syncDev", "syncDevList", "status", "binStatus", "dat", "connect", "cmd", "jsonCmd", "hb",
    "Utm", "ret", "res", "DevCheck", "upgrade", "upDevList", "jsonStatus", "configStatus", "AddTiming",
    "DeleteTiming", "UpdateTiming", "upRoomInfo", "checksub", "devListPush", "roomListPush", "DevOnlineRes",
    "DevOnlineDone", "CheckResRes", "CheckResDone", "binSubStatus", "binSubEvent", "syncPersistent",
    "devListPushRes", "485Configure", "sceneSinglepush", "switchBindPush", "activation", "CheckSceneExe",
    "updownFlag", "getLoginInfo",
};

// What the probe saw of the one request that reached it.
struct seen_t {
    bool called = false;
    uint8_t level = 0xff;
    zarn_subdev_ref dev;
};
seen_t g_seen;
// How the probe answers.
uint8_t g_answer_key = 0;
bool g_answer_shows_key = false;

int probe(cJSON *, request_data_t *data, const zarn_subdev_ref &dev)
{
    g_seen.called = true;
    g_seen.level = data->key_level;
    g_seen.dev = dev;
    const std::string reply =
        std::string("{\"t\":\"probeRes\",\"k\":\"") + (g_answer_shows_key ? kRandomKey : "none") + "\"}";
    if (request_buffer_expand(data, reply.size() + 1) != 0)
        return -1;
    memcpy(data->rsp_data, reply.data(), reply.size() + 1);
    data->rsp_size = reply.size();
    data->rsp_key = static_cast<aes_key_t>(g_answer_key);
    return 0;
}

// Everything that left in the clear must not carry the host random key.
void check_sent(const char *payload, int len)
{
    if (len > 0 && memmem(payload, static_cast<size_t>(len), kRandomKey, strlen(kRandomKey)) != nullptr)
        abort();
}

int record_cloud(const char *, const char *payload, int len, int, int)
{
    check_sent(payload, len);
    return 0;
}

int record_local(const char *, const char *text, int len, int)
{
    check_sent(text, len);
    return 0;
}

struct link_view {
    connect_type_t type = SOCKET_CONNECT_TYPE_NONE;
    uint32_t addr = 0;
    uint32_t msgId = 0;
    bool operator==(const link_view &o) const { return type == o.type && addr == o.addr && msgId == o.msgId; }
};

// Whether the packet is an envelope from id sealed with key under "i" 0 (a seed or the fuzzer may
// bring one in the packet itself).
bool sealed_by(const std::string &packet, const char *id, const char *key)
{
    zarn_envelope_open_opts_t opts;
    opts.log = false;
    opts.plain_i2 = true;
    zarn_envelope_t env;
    return zarn_envelope_open(packet.c_str(), key, &env, opts) == ZARN_ENV_OK && env.has_i && env.i == 0 &&
           strcmp(env.cid, id) == 0;
}

link_view link_of(const zarn_subdev_ref &dev)
{
    link_view v;
    product_subdev_with(dev, [&v](zarn_subdev_list_t &d) {
        v.type = d.dev_socket.type;
        v.addr = d.dev_socket.ip_addr.sin_addr.s_addr;
        v.msgId = d.msgId;
    });
    return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_common::quiet();
    fuzz_common::stand_ins();
    fuzz_common::box_root("fuzz_request_engine", "/data/taldero/data");
    product_set_mac_str(kHostId);
    if (product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey) != 0)
        abort();
    for (const char *type : kTypes)
        if (request_set_handle(type, probe) != 0)
            abort();
    socket_connect_publishers_set(record_cloud, record_local);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static request_engine_t *engine = request_engine_create();
    if (size < 3)
        return 0;
    const uint8_t link_pick = data[0] & 7;
    const uint8_t ctx_pick = (data[0] >> 3) & 7;
    const uint8_t form = data[1] & 7;
    const uint8_t cid_pick = (data[1] >> 3) & 7;
    const int odd_i = data[1] >> 6;
    const uint8_t tcid_pick = data[2] & 3;
    g_answer_key = (data[2] >> 2) & 3;
    g_answer_shows_key = (data[2] & 0x10) != 0;
    const std::string inner(reinterpret_cast<const char *>(data + 3), size - 3);

    product_registry_reset_for_test();
    const auto heard = [](zarn_subdev_list_t &d) { d.msgId = 17; };
    const zarn_subdev_ref lan = add(kLanId, "30001", DEV_TYPE_UDP, kLanKey, SERVER_REGISTERED, heard);
    const zarn_subdev_ref central = add(kCentralId, "70601", DEV_TYPE_CENTCTRL, kCentralKey);
    add("a1b2c3d4e5f9", "30001", DEV_TYPE_UDP, "", SERVER_UNREGISTER);
    const zarn_subdev_ref mini = add("miniApp", "1", DEV_TYPE_MINIPRO, kRandomKey);
    const link_view lan_before = link_of(lan);

    static const char *const cids[] = {kLanId, kCentralId, "a1b2c3d4e5f9", "a1b2c3d4e5f8", kHostId, "", "miniApp",
                                       "a1b2c3d4e5f6a1b2c"};
    const char *cid = cids[cid_pick];
    // "i" 0's key: on the LAN the named sender's own (the host's for any other id); on the cloud
    // link that of the device the topic names (the host random key for the host and gateways).
    const char *own_key = cid_pick == 0 ? kLanKey : cid_pick == 1 ? kCentralKey : kRandomKey;
    if (link_pick == 2)
        own_key = ctx_pick == 1 || ctx_pick == 3 ? kLanKey : kRandomKey;
    static const char *const tcids[] = {"", kHostId, "02fc000000019999", nullptr};

    request_type_t rec;
    rec.data_type = DATA_TYPE_NEED_PARSE;
    if (form >= 1 && form <= 4) {
        zarn_json_ptr env(cJSON_CreateObject());
        cJSON_AddStringToObject(env.get(), "t", "pack");
        const int i = form == 1 ? 0 : form == 2 ? 1 : form == 3 ? 2 : odd_i == 3 ? 7 : odd_i;
        cJSON_AddNumberToObject(env.get(), "i", i);
        cJSON_AddStringToObject(env.get(), "cid", cid);
        if (tcids[tcid_pick] != nullptr)
            cJSON_AddStringToObject(env.get(), "tcid", tcids[tcid_pick]);
        cJSON_AddNumberToObject(env.get(), "msgId", data[2]);
        std::string pack = inner;
        if (form != 3) {
            const char *key = form == 1 ? own_key : form == 2 ? product_get_default_key() : "WrongKeyWrongKey";
            pack = zarn_aes_encrypt_str(key, inner).value_or("");
        }
        cJSON_AddStringToObject(env.get(), "pack", pack.c_str());
        rec.data = zarn_json_print(env.get());
    } else {
        rec.data = inner;
    }
    static const connect_type_t links[] = {SOCKET_CONNECT_TYPE_UDP,       SOCKET_CONNECT_TYPE_TCP,
                                           SOCKET_CONNECT_TYPE_MQTT,      SOCKET_CONNECT_TYPE_UDS,
                                           SOCKET_CONNECT_TYPE_BROADCAST, SOCKET_CONNECT_TYPE_MULTICAST,
                                           SOCKET_CONNECT_TYPE_NONE,      SOCKET_CONNECT_TYPE_HTTP};
    rec.sockinfo.type = links[link_pick];
    rec.sockinfo.fd = 9;
    rec.sockinfo.link_id = 4;
    rec.sockinfo.ip_addr.sin_family = AF_INET;
    rec.sockinfo.ip_addr.sin_addr.s_addr = htonl(0x0a0000fe);
    snprintf(rec.sockinfo.topic, sizeof rec.sockinfo.topic, "request/%s/%s", kHostId, kLanId);
    switch (ctx_pick) {
    case 1: rec.ctx = lan; break;
    case 2: rec.ctx = std::string(kHostId); break;
    case 3: rec.ctx = std::string(kLanId); break;
    case 4: rec.ctx = std::string(kCentralId); break;
    case 5: rec.ctx = std::string("a1b2c3d4e5f8"); break;
    case 6: rec.ctx = zarn_subdev_ref(); break;
    case 7: rec.ctx = std::string("a1b2c3d4e5f6a1b2c3d4"); break;
    default: break;
    }

    const bool lan_proved = sealed_by(rec.data, kLanId, kLanKey);
    const bool central_proved = sealed_by(rec.data, kCentralId, kCentralKey);
    const bool mini_proved = sealed_by(rec.data, "miniApp", kRandomKey);
    g_seen = seen_t{};
    const int rc = request_engine_handle(engine, &rec);
    if (rc != 0 && rc != -1)
        abort();
    const bool lan_link = link_pick == 0 || link_pick == 1;
    if (g_seen.called) {
        if (!g_seen.dev)
            abort();
        // A request opened with a device's own key on the LAN comes from that registered device.
        if (g_seen.level == AES_KEY_TYPE_RANDOM && lan_link &&
            !((g_seen.dev == lan && lan_proved) || (g_seen.dev == central && central_proved) ||
              (g_seen.dev == mini && mini_proved)))
            abort();
        // The level is the one the packet was opened with.
        if ((form == 2 && g_seen.level != AES_KEY_TYPE_DEFAULT) || (form == 3 && g_seen.level != AES_KEY_TYPE_NONE) ||
            g_seen.level > AES_KEY_TYPE_NONE)
            abort();
    }
    // The LAN device's link and message id follow only a packet sealed with its own key.
    if (!lan_proved && !(link_of(lan) == lan_before))
        abort();
    g_seen = seen_t{};
    product_registry_reset_for_test();
    return 0;
}
