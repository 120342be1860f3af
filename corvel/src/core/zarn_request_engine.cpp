// How it works. One thread takes the records off the request queue in order and handles each
// to its end before it receives the next, so every packet the host sends (all of them leave
// from here) goes out in the order its request arrived, and a request's answer leaves before
// the next request is looked at.
//
// A received packet is either plain JSON (key level 2) or a pack envelope. An envelope is
// opened in one pass: its ids are bounded as they are taken, and once its fields are known the
// key is chosen from them: the packet must not come from the host itself nor name another host,
// "i" must be 0 (the sender's own key, which needs a registered sender), 1 (the default key) or
// 2 (the pack is the inner JSON itself, handled as a packet without envelope), and the sender
// is looked up in the registry (on the cloud link, the device the topic names). Only after the
// pack decrypted with the sender's own key does the request count as the device's: then, and
// not before, a registered device's link and message id follow the packet. The default key is
// the same on every box, so a packet under it naming a known device is answered where it came
// from and moves nothing: a forger can neither decrypt nor draw the device's traffic to its own
// address. The key level handed to the dispatcher is the one the pack was opened with.
//
// The answer the dispatcher leaves is addressed (a reply topic on the cloud link), encrypted in
// place in the response buffer, wrapped and written through socket_connect_write. Both working
// buffers live as long as the engine; a request allocates only its JSON trees and the copies the
// envelope coder makes, and log texts are built only when their line prints.
//
// A LAN peer can send packet after packet: what it sent is logged by its length, and every line
// the handling of its packet logs counts against the peer's log allowance (zarn_log_limit.h).
// A packet opened with a registered device's own key also proves the device: its record, while
// it waits for the app, does not expire, and, when the key is the home's (the mini program's, or
// a record's that the app or the cloud registered), its TCP link is closed last at the links'
// bound. The mini program proves itself with the host random key also when its record is gone
// (after a restart): such a packet is handled for a record of its own that carries that key. That
// key is no secret of the owner's app alone (every device the app service announces carries it,
// and a sealed packet can be replayed), so such a packet proves the mini program for what it asks
// but never writes the address the mini program is known by after a restart: only the recover
// test in its binding does (zarn_bind.cpp).
#include "zarn_request_engine.h"

#include "zarn_bind.h"
#include "zarn_dispatch.h"
#include "zarn_send_handles.h"
#include "zarn_socket.h"

#include "zarn_envelope.h"
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_log_limit.h"
#include "zarn_process.h"
#include "zarn_product.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

struct request_engine {
    request_data_t request_data;
    request_type_t request_type;
    // The device record the current request is handled for: a registry entry, the host, or a
    // blank record that only carries an id (made per request, so no handler ever sees a
    // previous request's record change under it).
    zarn_subdev_ref subdev_info;
    char submac[17] = {0};
};

namespace {

std::atomic<bool> g_engine_running{false};

// ---- log texts ----

bool log_on(int level) { return zarn_log_level_get() >= level; }

// End of the JSON string that starts at the quote at pos (one past its closing quote).
size_t json_string_end(const std::string &s, size_t pos)
{
    size_t i = pos + 1;
    while (i < s.size() && s[i] != '"')
        i += s[i] == '\\' ? 2 : 1;
    return std::min(i + 1, s.size());
}

size_t skip_blanks(const std::string &s, size_t i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
        ++i;
    return i;
}

// A packet text as a log line may show it: the values of secret members masked. Device keys
// also travel as "devkey", which the shared mask does not know, and the host's own keys are
// masked under whatever member name they travel.
std::string log_text(const char *text)
{
    std::string out = zarn_log_mask_json(text);
    for (size_t pos = out.find('"'); pos != std::string::npos; pos = out.find('"', pos)) {
        const size_t name_end = json_string_end(out, pos);
        const bool devkey = name_end - pos == 8 && strncasecmp(out.c_str() + pos + 1, "devkey", 6) == 0;
        size_t v = skip_blanks(out, name_end);
        if (!devkey || v >= out.size() || out[v] != ':') {
            pos = name_end;
            continue;
        }
        v = skip_blanks(out, v + 1);
        if (v >= out.size() || out[v] != '"') {
            pos = v;
            continue;
        }
        out.replace(v, json_string_end(out, v) - v, "\"********\"");
        pos = v + 10;
    }
    for (const std::string &k :
         {product_get_copy(product_get_random_key), product_get_copy(product_get_Gnetkey)}) {
        if (k.empty())
            continue;
        for (size_t pos = 0; (pos = out.find(k, pos)) != std::string::npos;)
            out.replace(pos, k.size(), "********");
    }
    return out;
}

const char *connect_type_name(connect_type_t type)
{
    switch (type) {
    case SOCKET_CONNECT_TYPE_TCP: return "TCP";
    case SOCKET_CONNECT_TYPE_UDP: return "UDP";
    case SOCKET_CONNECT_TYPE_BROADCAST: return "BROADCAST";
    case SOCKET_CONNECT_TYPE_MULTICAST: return "MULTICAST";
    case SOCKET_CONNECT_TYPE_MQTT: return "MQTT";
    case SOCKET_CONNECT_TYPE_HTTP: return "HTTP";
    case SOCKET_CONNECT_TYPE_UDS: return "UDS";
    default: return "NONE";
    }
}

// ---- device records ----

// What the engine reads of a device record, taken in one go.
struct dev_view {
    char mac[17] = {0};
    dev_type_t dev_type = DEV_TYPE_NONE;
    char key[17] = {0};
};

dev_view view_of(const zarn_subdev_ref &dev)
{
    dev_view v;
    if (!dev)
        return v;
    auto take = [&v](zarn_subdev_list_t &rec) {
        memcpy(v.mac, rec.mac, sizeof v.mac);
        v.mac[sizeof v.mac - 1] = '\0';
        v.dev_type = rec.dev_type;
        memcpy(v.key, rec.key, sizeof v.key);
        v.key[sizeof v.key - 1] = '\0';
    };
    // Registered records are shared and read under the registry's lock; the engine's own
    // records are not in the registry.
    if (!product_subdev_with(dev, take))
        take(*dev);
    return v;
}

zarn_subdev_ref blank_record(const char *id)
{
    auto rec = std::make_shared<zarn_subdev_list_t>();
    if (id != nullptr)
        zarn_copy_bounded(rec->mac, id, "cid");
    return rec;
}

// The host itself as a cloud request addresses it: its id and random key.
zarn_subdev_ref host_record(const std::string &host_id)
{
    zarn_subdev_ref rec = blank_record(host_id.c_str());
    rec->dev_type = DEV_TYPE_HOST;
    rec->online = 1;
    zarn_copy_bounded(rec->key, product_get_copy(product_get_random_key).c_str(), "key");
    return rec;
}

// A cloud record without a device: no type, the host random key.
zarn_subdev_ref cloud_record(void)
{
    zarn_subdev_ref rec = blank_record(nullptr);
    zarn_copy_bounded(rec->key, product_get_copy(product_get_random_key).c_str(), "key");
    return rec;
}

bool is_gateway_type(dev_type_t type) { return type == DEV_TYPE_PWRGATEWAY || type == DEV_TYPE_CENTCTRL; }

// ---- unwrapping ----

// What the key chooser works with and leaves behind for one envelope.
struct unwrap_t {
    request_engine &e;
    const std::string &host_id;
    bool mqtt;
    zarn_subdev_ref dev;     // the sender's record once found
    bool registered = false; // dev is a registry entry that follows its packets' link
};

// The device a cloud request addresses, from the record's context: the host, a registered
// device, or the cloud record when the context names none. False (logged) when the request
// cannot be handled: an id that does not fit, or an unregistered device. level is the
// envelope's key level, or -1 for a plain request; cid is the requester, for the log.
bool cloud_target(unwrap_t &u, const char *cid, int level)
{
    request_type_t &rec = u.e.request_type;
    if (const std::string *text = std::get_if<std::string>(&rec.ctx)) {
        if (zarn_copy_bounded(u.e.submac, text->c_str(), "submac") != 0)
            return false;
        if (u.e.submac == u.host_id) {
            u.dev = host_record(u.host_id);
            return true;
        }
        u.dev = product_get_subdev_form_host(u.e.submac);
    } else if (const zarn_subdev_ref *ref = std::get_if<zarn_subdev_ref>(&rec.ctx); ref != nullptr && *ref) {
        u.dev = *ref;
    } else {
        u.dev = cloud_record();
        return true;
    }
    if (u.dev != nullptr)
        return true;
    ZARN_LOGW("'%s' device may not be bound. It needs to be bound.", cid[0] != '\0' ? cid : u.e.submac);
    if (level == AES_KEY_TYPE_RANDOM)
        ZARN_LOGW("Unbound device cannot be decrypted with private key!");
    else
        ZARN_LOGW("Unbound device cannot be controlled through mqtt!");
    return false;
}

// The mini program as a packet sealed with the host random key shows it: the key it was given
// when it paired. Its record may be gone (after a restart) while the app still holds the key.
zarn_subdev_ref minipro_record(void)
{
    zarn_subdev_ref rec = blank_record(ZARN_MINIAPP_ID);
    rec->dev_type = DEV_TYPE_MINIPRO;
    zarn_copy_bounded(rec->key, product_get_copy(product_get_random_key).c_str(), "key");
    return rec;
}

// Finds the sender of an envelope. False (logged) when the packet must be dropped.
bool find_sender(unwrap_t &u, const zarn_envelope_t &f)
{
    if (u.mqtt)
        return cloud_target(u, f.cid, f.i);
    u.dev = product_get_subdev_form_host(f.cid);
    if (u.dev != nullptr) {
        u.registered = true;
        return true;
    }
    if (f.i == AES_KEY_TYPE_RANDOM && strcmp(f.cid, ZARN_MINIAPP_ID) == 0) {
        u.dev = minipro_record();
        return true;
    }
    ZARN_LOGW("'%s' device may not be bound. It needs to be bound.", f.cid);
    if (f.i == AES_KEY_TYPE_RANDOM) {
        ZARN_LOGW("Unbound device cannot be decrypted with private key!");
        return false;
    }
    u.dev = blank_record(f.cid);
    return true;
}

// The checks every envelope passes, whatever its key kind. False (logged) to refuse it.
bool envelope_fields_ok(const unwrap_t &u, const zarn_envelope_t &f)
{
    if (u.host_id == f.cid) {
        ZARN_LOGW("This is a package for myself!");
        return false;
    }
    if (f.tcid[0] != '\0' && u.host_id != f.tcid) {
        ZARN_LOGW("This package is not for the host!");
        return false;
    }
    // The two key kinds and the plain pack: any other "i" would be opened one way and
    // dispatched as another level.
    if (f.i != AES_KEY_TYPE_RANDOM && f.i != AES_KEY_TYPE_DEFAULT && f.i != AES_KEY_TYPE_NONE) {
        ZARN_LOGW("i of the pack is not a key type, refused! i -> %d", f.i);
        return false;
    }
    if (!u.mqtt && (f.msgId < 0 || f.msgId > static_cast<int64_t>(UINT32_MAX))) {
        ZARN_LOGW("msgId of the pack is out of range, refused!");
        return false;
    }
    // Taken into the answer's "tcid" and, for an unregistered sender, into the blank record.
    if (!u.mqtt && f.cid[0] != '\0' && !zarn_input_id_ok(f.cid, ZARN_ENVELOPE_ID_MAX)) {
        ZARN_LOGW("cid of the pack is not a valid device id!");
        return false;
    }
    return true;
}

// The key chooser of an envelope sealed with a key: checks the fields, finds the sender and
// returns the key the pack is to be opened with, or "" to refuse the packet (every refusal is
// logged here).
std::string choose_key(unwrap_t &u, const zarn_envelope_t &f)
{
    if (!envelope_fields_ok(u, f))
        return {};
    if (!find_sender(u, f))
        return {};

    const dev_view v = view_of(u.dev);
    if (log_on(ZARN_LOG_DEBUG))
        ZARN_LOGD("subdev_info.key -> %s", zarn_log_mask(v.key));
    std::string key;
    if (f.i == AES_KEY_TYPE_RANDOM)
        key = u.mqtt && is_gateway_type(v.dev_type) ? product_get_copy(product_get_random_key) : std::string(v.key);
    else
        key = product_get_copy(product_get_default_key);
    if (key.empty())
        ZARN_LOGW("'%s' has no key for the pack!", v.mac);
    return key;
}

void log_open_failure(zarn_envelope_err_t err)
{
    switch (err) {
    case ZARN_ENV_NOT_JSON: ZARN_LOGW("pack packet is err!"); break;
    case ZARN_ENV_INCOMPLETE:
    case ZARN_ENV_NO_PACK: ZARN_LOGW("pack packet have not complete!"); break;
    case ZARN_ENV_BAD_ID: ZARN_LOGW("Wrong type of cid or tcid in the pack!"); break;
    case ZARN_ENV_ID_TOO_LONG:
        ZARN_LOGW("cid or tcid of the pack is longer than %zu characters, refused!", ZARN_ENVELOPE_ID_MAX);
        break;
    case ZARN_ENV_BAD_I: ZARN_LOGW("i of the pack is not a number, refused!"); break;
    case ZARN_ENV_EMPTY: ZARN_LOGW("packet is null form app"); break;
    case ZARN_ENV_DECRYPT: ZARN_LOGW("zarn_aes_decrypt"); break;
    case ZARN_ENV_TOO_LONG: ZARN_LOGW("pack packet is too long, refused!"); break;
    case ZARN_ENV_NO_KEY: // the chooser logged why
    case ZARN_ENV_NOT_PACK:
    case ZARN_ENV_OK: break;
    }
}

// Replaces the request buffer's text.
void set_request_text(request_data_t &d, const char *text, size_t len)
{
    if (d.req_size > len)
        memset(d.req_data + len, 0, d.req_size - len);
    memcpy(d.req_data, text, len);
    d.req_data[len] = '\0';
    d.req_size = len;
}

// The device a plain packet is handled for. False (logged) when it must be dropped.
bool plain_target(request_engine &e, const std::string &host_id)
{
    request_type_t &rec = e.request_type;
    if (const zarn_subdev_ref *ref = std::get_if<zarn_subdev_ref>(&rec.ctx); ref != nullptr && *ref) {
        e.subdev_info = *ref;
        if (log_on(ZARN_LOG_INFO))
            ZARN_LOGI("request_type.tcid -> %s", view_of(*ref).mac);
        return true;
    }
    if (rec.sockinfo.type == SOCKET_CONNECT_TYPE_MQTT && std::holds_alternative<std::string>(rec.ctx)) {
        // The cloud's device id is a text, never a record: it names the target as for an
        // envelope, and a device reached over the cloud link must be registered.
        unwrap_t u{e, host_id, true, nullptr, false};
        if (!cloud_target(u, "", -1))
            return false;
        e.subdev_info = u.dev;
        return true;
    }
    e.subdev_info = blank_record(nullptr);
    ZARN_LOGI("request_type.ctx is NULL!");
    return true;
}

// Unwraps a received packet into the request buffer; its key level into *level. False when the
// request is dropped.
bool unwrap_packet(request_engine &e, const std::string &host_id, uint8_t *level)
{
    request_type_t &rec = e.request_type;
    request_data_t &d = e.request_data;
    unwrap_t u{e, host_id, rec.sockinfo.type == SOCKET_CONNECT_TYPE_MQTT, nullptr, false};

    zarn_envelope_open_opts_t opts;
    opts.strict = true;
    opts.need_msgId = !u.mqtt;
    opts.plain_i2 = true;
    opts.max_text = d.req_bufSize;
    opts.log = false;
    const zarn_envelope_key_chooser_t choose = [&u](const zarn_envelope_t &f) { return choose_key(u, f); };
    zarn_envelope_t env;
    const zarn_envelope_err_t err = zarn_envelope_open_with_chooser(d.req_data, choose, &env, opts);

    if (err == ZARN_ENV_NOT_PACK) {
        // No envelope: plain JSON, dispatched as it came, unless it has no type at all.
        zarn_json_ptr root(cJSON_ParseWithLength(d.req_data, d.req_size));
        if (!root) {
            ZARN_LOGW("pack packet is err!");
            return false;
        }
        if (cJSON_GetObjectItem(root.get(), "t") == nullptr) {
            ZARN_LOGW("pack packet have not 't' key!");
            return false;
        }
        *level = AES_KEY_TYPE_NONE;
        return plain_target(e, host_id);
    }
    if (err != ZARN_ENV_OK) {
        log_open_failure(err);
        return false;
    }
    // "i" 2: the pack is the inner JSON itself, opened by no key, so the request is handled as
    // a packet without envelope; the chooser did not see it, its checks come here.
    const bool plain = env.i == AES_KEY_TYPE_NONE;
    if (plain && !envelope_fields_ok(u, env))
        return false;

    memcpy(rec.cid, env.cid, sizeof rec.cid);
    memcpy(rec.tcid, env.tcid, sizeof rec.tcid);
    *level = static_cast<uint8_t>(env.i);
    if (!u.mqtt)
        rec.msgId = static_cast<uint32_t>(env.msgId);
    set_request_text(d, env.inner.data(), env.inner.size());
    if (plain)
        return plain_target(e, host_id);

    if (!u.mqtt) {
        // The pack opened: the request is the sender's. A registered device is reached from now
        // on where its last packet sealed with its own key came from; the default key is the
        // same on every box and proves nothing, so such a packet is answered where it came from
        // and moves nothing (a "UBind" carrying the device's stored key moves it in its handler).
        // Such a packet also proves the device: its record does not expire while it waits for
        // the app. Its link is closed last when the links reach their bound only when the key is
        // the home's: the mini program's, or a record's that the app or the cloud registered (a
        // LAN host that bound a record itself chose its key).
        const dev_socket_t where = rec.sockinfo;
        const uint32_t msgId = rec.msgId;
        const bool own_key = env.i == AES_KEY_TYPE_RANDOM;
        bool vouched = false;
        auto follow = [&where, msgId](zarn_subdev_list_t &dev) { product_subdev_follow(dev, where, msgId); };
        auto proved = [&follow, &vouched](zarn_subdev_list_t &dev) {
            follow(dev);
            product_subdev_proved(dev);
            vouched = product_subdev_vouches(dev);
        };
        if (!u.registered) {
            follow(*u.dev);
            vouched = own_key; // only the mini program is opened with its own key unregistered
        } else if (own_key && !product_subdev_with(u.dev, proved)) {
            vouched = false;
        }
        if (vouched && where.type == SOCKET_CONNECT_TYPE_TCP)
            zarn_subdev_tcp_link_proved(where.fd, where.link_id, u.dev);
    }
    e.subdev_info = u.dev;
    return true;
}

// A message sent by name: the device it goes to and the link it takes.
void prepare_send(request_engine &e)
{
    request_type_t &rec = e.request_type;
    const zarn_subdev_ref *ref = std::get_if<zarn_subdev_ref>(&rec.ctx);
    if (ref == nullptr || !*ref) {
        e.subdev_info = blank_record(nullptr);
        ZARN_LOGI("request_type.ctx is NULL!");
        return;
    }
    e.subdev_info = *ref;
    dev_socket_t where;
    char mac[17] = {0};
    uint32_t msgId = 0;
    auto take = [&](zarn_subdev_list_t &dev) {
        where = dev.dev_socket;
        memcpy(mac, dev.mac, sizeof mac - 1);
        msgId = dev.msgId;
    };
    if (!product_subdev_with(*ref, take))
        take(**ref);
    ZARN_LOGI("subdev_info->dev_socket.type -> %d; %d", where.type, rec.sockinfo.type);
    switch (rec.sockinfo.type) {
    case SOCKET_CONNECT_TYPE_BROADCAST:
    case SOCKET_CONNECT_TYPE_MULTICAST:
        rec.cid[0] = '\0';
        break;
    case SOCKET_CONNECT_TYPE_MQTT:
        break;
    default:
        // The message goes where the device was last heard from, as the answer to its last
        // packet would.
        memcpy(rec.tcid, mac, sizeof rec.tcid);
        memcpy(rec.cid, mac, sizeof rec.cid);
        rec.msgId = msgId;
        rec.sockinfo = where;
        break;
    }
}

// ---- answering ----

// The reply topic of an answer on the cloud link.
void cloud_topic(request_engine &e, const dev_view &v, const std::string &host_id)
{
    request_type_t &rec = e.request_type;
    const request_data_t &d = e.request_data;
    char *topic = rec.sockinfo.topic;
    const size_t size = sizeof rec.sockinfo.topic;
    memset(topic, 0, size);
    // A one-channel id of a multi-channel mesh switch names the switch itself.
    char id[sizeof v.mac];
    memcpy(id, v.mac, sizeof id);
    if (v.dev_type == DEV_TYPE_FASTCON && strlen(id) == 14)
        id[12] = '\0';

    zarn_json_ptr req(cJSON_ParseWithLength(d.req_data, d.req_size));
    if (req) {
        const char *t = cJSON_GetStringValue(cJSON_GetObjectItem(req.get(), "t"));
        if (t != nullptr && strcasecmp(t, "connect") == 0) {
            snprintf(topic, size, "connect/%s", host_id.c_str());
            snprintf(rec.cid, sizeof rec.cid, "0");
        } else if (id[0] == '\0') {
            snprintf(topic, size, "response/%s", host_id.c_str());
        } else {
            snprintf(topic, size, "response/%s/%s", host_id.c_str(), id);
        }
    } else if (strcasecmp(d.req_data, "jsonStatus_mqtt") == 0) {
        snprintf(rec.cid, sizeof rec.cid, "0");
        if (id[0] == '\0')
            snprintf(topic, size, "jsonStatus/%s", host_id.c_str());
        else
            snprintf(topic, size, "jsonStatus/%s/%s", host_id.c_str(), id);
    } else if (v.mac[0] == '\0') {
        snprintf(topic, size, "response/%s", host_id.c_str());
    } else {
        snprintf(topic, size, "response/%s/%s", host_id.c_str(), v.mac);
    }
}

// True when the answer shows the host random key or the network key to anyone who knows
// the default key, or to anyone at all.
bool answer_shows_host_key(const request_data_t &d, connect_type_t link)
{
    const bool clear = d.rsp_key == AES_KEY_TYPE_NONE;
    const bool shared = d.rsp_key == AES_KEY_TYPE_DEFAULT &&
                        (link == SOCKET_CONNECT_TYPE_BROADCAST || link == SOCKET_CONNECT_TYPE_MULTICAST);
    if (!clear && !shared)
        return false;
    const std::string keys[] = {product_get_copy(product_get_random_key), product_get_copy(product_get_Gnetkey)};
    for (const std::string &k : keys) {
        if (!k.empty() && strstr(d.rsp_data, k.c_str()) != nullptr)
            return true;
    }
    return false;
}

// Appends text as cJSON prints a string (quotes, escapes, bytes from 0x80 up unchanged); the
// new end, or null when it would pass limit.
char *json_string_put(char *at, const char *limit, const char *text)
{
    auto put = [&at, limit](const char *s, size_t n) {
        if (at == nullptr || static_cast<size_t>(limit - at) < n) {
            at = nullptr;
            return;
        }
        memcpy(at, s, n);
        at += n;
    };
    put("\"", 1);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        char esc[8];
        switch (*p) {
        case '"': put("\\\"", 2); break;
        case '\\': put("\\\\", 2); break;
        case '\b': put("\\b", 2); break;
        case '\f': put("\\f", 2); break;
        case '\n': put("\\n", 2); break;
        case '\r': put("\\r", 2); break;
        case '\t': put("\\t", 2); break;
        default:
            if (*p < 32) {
                snprintf(esc, sizeof esc, "\\u%04x", *p);
                put(esc, 6);
            } else {
                put(reinterpret_cast<const char *>(p), 1);
            }
        }
    }
    put("\"", 1);
    return at;
}

// Wraps the cipher text that fills the response buffer into the reply envelope, in place:
// {"t":"pack","i","cid","tcid","msgId","pack"} in that order, then "enNet" when en_net is 0 or
// more, then "extras" when given; byte for byte what zarn_envelope_reply_build prints
// unformatted, without building a tree for every answer. The envelope's length, or 0.
size_t reply_envelope_write(request_data_t &d, size_t pack_len, int i, const char *cid, const char *tcid,
                            uint32_t msgId, int en_net, const cJSON *extras)
{
    // Ids are at most 16 characters, 6 bytes each when escaped.
    char head[320];
    const char *limit = head + sizeof head;
    char *at = head + snprintf(head, sizeof head, "{\"t\":\"pack\",\"i\":%d,\"cid\":", i);
    at = json_string_put(at, limit, cid);
    if (at != nullptr && limit - at > 8) {
        memcpy(at, ",\"tcid\":", 8);
        at = json_string_put(at + 8, limit, tcid);
    }
    if (at == nullptr || limit - at < 40) {
        ZARN_LOGW("package_json json create fail!!!");
        return 0;
    }
    at += snprintf(at, static_cast<size_t>(limit - at), ",\"msgId\":%u,\"pack\":\"", msgId);
    const size_t head_len = static_cast<size_t>(at - head);

    char tail_fixed[24];
    size_t tail_len = static_cast<size_t>(
        en_net >= 0 ? snprintf(tail_fixed, sizeof tail_fixed, "\",\"enNet\":%d", en_net)
                    : snprintf(tail_fixed, sizeof tail_fixed, "\""));
    zarn_cstr_ptr extras_text;
    if (extras != nullptr) {
        extras_text.reset(cJSON_PrintUnformatted(extras));
        if (!extras_text) {
            ZARN_LOGW("package_json json create fail!!!");
            return 0;
        }
    }
    const size_t extras_len = extras_text ? strlen(extras_text.get()) + 10 : 0; // ,"extras":
    const size_t total = head_len + pack_len + tail_len + extras_len + 1;
    if (total >= d.rsp_bufSize && request_buffer_expand(&d, total) != 0)
        return 0;

    char *buf = d.rsp_data;
    memmove(buf + head_len, buf, pack_len);
    memcpy(buf, head, head_len);
    char *end = buf + head_len + pack_len;
    memcpy(end, tail_fixed, tail_len);
    end += tail_len;
    if (extras_text) {
        memcpy(end, ",\"extras\":", 10);
        memcpy(end + 10, extras_text.get(), extras_len - 10);
        end += extras_len;
    }
    *end++ = '}';
    *end = '\0';
    return static_cast<size_t>(end - buf);
}

// Encrypts the answer in place and wraps it into the reply envelope in the response buffer;
// its length, or 0 when it cannot be sent.
size_t wrap_answer(request_engine &e, const dev_view &v, const std::string &host_id, zarn_json_ptr extras)
{
    request_type_t &rec = e.request_type;
    request_data_t &d = e.request_data;
    std::string key;
    if (d.rsp_key == AES_KEY_TYPE_RANDOM) {
        const bool host_key = rec.sockinfo.type == SOCKET_CONNECT_TYPE_MULTICAST ||
                              (rec.sockinfo.type == SOCKET_CONNECT_TYPE_MQTT && is_gateway_type(v.dev_type));
        key = host_key ? product_get_copy(product_get_random_key) : std::string(v.key);
    } else {
        key = product_get_copy(product_get_default_key);
    }
    if (key.empty()) {
        // An empty key would be read as sixteen zero bytes: a key anybody has.
        ZARN_LOGW("'%s' has no key, the response is not sent!", v.mac);
        return 0;
    }
    // Base64 of the cipher text needs about 4/3 of the text; the margin covers the padding.
    const size_t need = d.rsp_size * 14 / 10;
    if (d.rsp_bufSize <= need && request_buffer_expand(&d, need) != 0)
        return 0;
    uint64_t sealed = 0;
    if (zarn_aes_encrypt(key.c_str(), d.rsp_data, &sealed) != 0) {
        ZARN_LOGW("zarn_aes_encrypt is fail!");
        return 0;
    }
    int en_net = -1;
    if (rec.sockinfo.type == SOCKET_CONNECT_TYPE_UDP && v.dev_type == DEV_TYPE_UDP)
        en_net = product_get_net_status() != 0 ? 1 : 0;
    ZARN_LOGI("request_type.sockinfo->type is %d, subdev_info->dev_type is %d; mac is %s", rec.sockinfo.type,
              v.dev_type, v.mac);
    const size_t len = reply_envelope_write(d, static_cast<size_t>(sealed), d.rsp_key, host_id.c_str(), rec.cid,
                                            rec.msgId, en_net, extras.get());
    if (len == 0)
        return 0;
    ZARN_LOGD("strlen(pack_data) -> %zu; .connect_type -> %s", len, connect_type_name(rec.sockinfo.type));
    return len;
}

// Addresses, wraps and writes the answer the dispatcher left. 0 when it went out.
int send_answer(request_engine &e, const std::string &host_id)
{
    request_type_t &rec = e.request_type;
    request_data_t &d = e.request_data;
    if (d.rsp_size >= d.rsp_bufSize) {
        ZARN_LOGW("response size %zu does not fit its buffer, dropped!", d.rsp_size);
        return -1;
    }
    d.rsp_data[d.rsp_size] = '\0';
    const dev_view v = view_of(e.subdev_info);

    zarn_json_ptr extras;
    if (rec.sockinfo.type == SOCKET_CONNECT_TYPE_MQTT) {
        cloud_topic(e, v, host_id);
        extras.reset(zarn_sceneTag_extras_res(d.rsp_data));
    } else if (rec.sockinfo.type == SOCKET_CONNECT_TYPE_BROADCAST ||
               rec.sockinfo.type == SOCKET_CONNECT_TYPE_MULTICAST) {
        rec.cid[0] = '\0';
    }
    if (answer_shows_host_key(d, rec.sockinfo.type)) {
        ZARN_LOGW("the response carries a host key and would go out readable, dropped!");
        return -1;
    }
    if (log_on(ZARN_LOG_INFO))
        ZARN_LOGI("response, size: %zu, type: %d, data: %s", d.rsp_size, rec.sockinfo.type,
                  log_text(d.rsp_data).c_str());

    size_t len = d.rsp_size;
    if (d.rsp_key == AES_KEY_TYPE_RANDOM || d.rsp_key == AES_KEY_TYPE_DEFAULT) {
        len = wrap_answer(e, v, host_id, std::move(extras));
        if (len == 0)
            return -1;
    } else if (d.rsp_key != AES_KEY_TYPE_NONE) {
        ZARN_LOGW("response key type %d is unknown, dropped!", static_cast<int>(d.rsp_key));
        return -1;
    }

    // A TCP answer goes on the link of the record it names, unless it must go back where its
    // request came from: then it names no record, and the request's own link carries it.
    const bool own_link = d.rsp_on_origin && rec.sockinfo.type == SOCKET_CONNECT_TYPE_TCP;
    const int ret = socket_connect_write(d.rsp_data, len, &rec.sockinfo, own_link ? nullptr : v.mac);
    memset(d.rsp_data, 0, len);
    if (ret != 0) {
        ZARN_LOGW("<%d> request_httpd_write", ret);
        return -1;
    }
    return 0;
}

// One pass over the record in e.request_type.
int engine_pass(request_engine &e)
{
    request_type_t &rec = e.request_type;
    request_data_t &d = e.request_data;
    // What the engine fills from envelopes is the current request's alone: an answer to a
    // plain packet or a message sent by name never carries another request's ids.
    rec.key_type = AES_KEY_TYPE_NONE;
    rec.msgId = 0;
    rec.cid[0] = '\0';
    rec.tcid[0] = '\0';
    e.submac[0] = '\0';
    e.subdev_info.reset();

    d.data_type = rec.data_type;
    // What a LAN peer sent is logged by its length; the cloud's, the local bus's and the
    // host's own texts as they are, their secrets masked.
    const bool from_lan = rec.data_type == DATA_TYPE_NEED_PARSE && dev_socket_is_lan(rec.sockinfo);
    if (log_on(ZARN_LOG_INFO))
        ZARN_LOGI("Root receive, data_type: %d, conn_type: %d, size: %zu, data: %s", rec.data_type,
                  rec.sockinfo.type, rec.data.size(),
                  from_lan ? zarn_log_length_text(rec.data.size()).c_str() : log_text(rec.data.c_str()).c_str());
    if (rec.data.size() >= d.req_bufSize) {
        ZARN_LOGW("request data is too long (%zu > %zu), dropped!", rec.data.size(), d.req_bufSize - 1);
        return -1;
    }
    set_request_text(d, rec.data.data(), rec.data.size());

    const std::string host_id = product_get_copy(product_get_mac_str);
    uint8_t level = AES_KEY_TYPE_NONE;
    switch (rec.data_type) {
    case DATA_TYPE_NEED_PARSE:
        if (!unwrap_packet(e, host_id, &level))
            return -1;
        if (log_on(ZARN_LOG_INFO))
            ZARN_LOGI("request, size: %zu, type: %d, data: %s", d.req_size, rec.sockinfo.type,
                      from_lan ? zarn_log_length_text(d.req_size).c_str() : log_text(d.req_data).c_str());
        break;
    case DATA_TYPE_ONLY_SEND:
        prepare_send(e);
        break;
    default:
        ZARN_LOGW("request_data.data_type is error! type -> %d", static_cast<int>(rec.data_type));
        return -1;
    }
    rec.key_type = level;
    d.link = rec.sockinfo.type;
    d.key_level = level;
    d.origin = rec.sockinfo;
    d.msgId = rec.msgId;
    d.rsp_on_origin = false;

    const int ret = request_handle(&d, level, e.subdev_info);
    if (ret != 0) {
        ZARN_LOGW("<%d> request_handle", ret);
        return -1;
    }
    if (d.rsp_size == 0) {
        ZARN_LOGW("unnecessary response!");
        return -1;
    }
    return send_answer(e, host_id);
}

// One pass; what a packet from a LAN peer makes the host log goes through that peer's log
// allowance, whatever handler logs it.
int peer_pass(request_engine &e)
{
    const request_type_t &rec = e.request_type;
    if (rec.data_type == DATA_TYPE_NEED_PARSE && dev_socket_is_lan(rec.sockinfo)) {
        zarn_log_peer_scope peer_lines(rec.sockinfo.ip_addr);
        return engine_pass(e);
    }
    return engine_pass(e);
}

} // namespace

request_engine_t *request_engine_create(void) { return new request_engine(); }

void request_engine_destroy(request_engine_t *engine) { delete engine; }

int request_engine_handle(request_engine_t *engine, request_type_t *record)
{
    if (engine == nullptr || record == nullptr)
        return -1;
    engine->request_type = std::move(*record);
    return peer_pass(*engine);
}

void *request_handle_task(void *arg)
{
    (void)arg;
    ZARN_LOGI("request_handle is running");
    std::unique_ptr<request_engine> engine(request_engine_create());
    while (!product_get_resotre_status()) {
        if (zarn_request_queue_recv(&engine->request_type) != 0) {
            ZARN_LOGW("zarn_request_queue_recv is failed!");
            continue;
        }
        peer_pass(*engine);
    }
    ZARN_LOGW("gateway_read_task is exit");
    engine.reset();
    socket_connect_stop();
    g_engine_running.store(false);
    return nullptr;
}

bool request_engine_running(void) { return g_engine_running.load(); }

int request_engine_start(void)
{
    if (zarn_request_queue_create() == -1)
        return -1;
    bool idle = false;
    if (!g_engine_running.compare_exchange_strong(idle, true))
        return 0;
    pthread_t tid;
    if (zarn_pthread_create_detach(&tid, nullptr, request_handle_task, nullptr, "request_handle_task") != 0) {
        g_engine_running.store(false);
        return -1;
    }
    return 0;
}
