// How it works. Every publisher builds its content as a cJSON tree, wraps the printed text in a
// pack envelope (host random key unless a row says otherwise) and hands the printed envelope to
// mqtt_event_publish, which only queues it. Nothing here waits for the broker or keeps state,
// except the pending list of the delayed room publication.
//
// Device records are read through zarn_subdev_access: under the registry's lock while the
// record is registered (other threads change its fields), directly when it is a record built
// for one publication. A device id is checked before it becomes a topic level, so no id can
// re-target a message to another topic or turn it into a filter.
#include "bus/zarn_event_publish.h"

#include "core/zarn_send_handles.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_msg_list.h"
#include "zarn_payload.h"
#include "zarn_product.h"

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Copies the host's own id through product_get_copy; it serves as the envelope sender, as a topic
// level and as the payload's "mac" when no parent is given.
std::string host_id() { return product_get_copy(product_get_mac_str); }
// The host's mid, which goes into the payload when a publication names no device.
std::string host_mid() { return product_get_copy(product_get_mid_str); }

// What a publication reads of a device record.
struct dev_fields {
    // Every field is copied out of the record, so the registry can change the record after
    // fields_of returns without touching a publication that is still being built.
    std::string mac;
    std::string mid;
    // The three numeric fields here, with dev_type and f_register, go into the devinfo list as
    // JSON numbers (doubles).
    uint16_t macId = 0;
    int dev_type = 0;
    unsigned int roomId = 0;
    std::string hid;
    std::string ver;
    std::string vender;
    std::string key;
    std::string name;
    std::string devExt;
    std::string noteName;
    int f_register = 0;
    // Counted in two ways: the online list takes only a value of exactly 1, while the check answer
    // puts any nonzero value under "online"; a value of 2 is online there but missing from
    // "/onlineSub".
    uint8_t online = 0;
    // The pending command as JSON text; the scene response parses it to find its "reqId".
    std::string binCmd;
};

// All fields are read in one zarn_subdev_access call, so the snapshot comes from one state of the
// record and is never mixed from two.
dev_fields fields_of(const zarn_subdev_ref &dev)
{
    dev_fields f;
    zarn_subdev_access(dev, [&f](zarn_subdev_list_t &rec) {
        f.mac = rec.mac;
        f.mid = rec.mid;
        f.macId = rec.macId;
        f.dev_type = rec.dev_type;
        f.roomId = rec.roomId;
        f.hid = rec.hid;
        f.ver = rec.ver;
        f.vender = rec.vender;
        f.key = rec.key;
        f.name = rec.name;
        f.devExt = rec.devExt;
        f.noteName = rec.noteName;
        f.f_register = rec.f_register;
        f.online = rec.online;
        f.binCmd = rec.binCmd;
    });
    return f;
}

// Joins topic levels with "/" and checks none of them; every caller that puts a device id in a
// level passes it through uds_topic_id_ok first.
std::string topic_of(const char *a, const std::string &b) { return std::string(a) + "/" + b; }
std::string topic_of(const char *a, const std::string &b, const std::string &c)
{
    return std::string(a) + "/" + b + "/" + c;
}

// The plaintext shape around a tree the caller hands over (freed on every path). The envelope
// names the payload's "mac" as its sender, or the host with host_sender.
int publish_plain(const char *topic, const zarn_subdev_ref &parent, const zarn_subdev_ref &dev, cJSON *plaintext,
                  bool retain, bool host_sender = false)
{
    // Takes ownership at once, so the tree is freed on every early return until the payload owns
    // it.
    zarn_json_ptr owned(plaintext);
    // The payload's "mac" is the parent's id when there is a parent, else the host's id.
    const std::string mac = parent ? fields_of(parent).mac : host_id();
    std::string sub;
    std::string mid;
    // Without a device, the payload and envelope target stay empty and the host's mid is used in
    // its place.
    if (dev) {
        dev_fields f = fields_of(dev);
        sub = f.mac;
        mid = f.mid;
    } else {
        mid = host_mid();
    }
    zarn_json_ptr payload(event_msg_payload_aseemble(mac.c_str(), sub.c_str(), mid.c_str(), owned.get()));
    if (!payload) {
        ZARN_LOGW("pload json is null\n\n");
        return -1;
    }
    // Released only after the payload call succeeded: from here the payload frees the tree, and
    // keeping both owners would free it twice.
    owned.release(); // now the payload's
    const std::string inner = zarn_json_print(payload.get());
    // Only the "soUpdateRes" topic is sealed with the default key; every other topic through this
    // path uses the random key. For example event_soUpdateRes_publish reaches this line with
    // "soUpdateRes" and gets AES_KEY_TYPE_DEFAULT.
    const int mode = strcmp(topic, "soUpdateRes") == 0 ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM;
    // With host_sender the envelope names the host as sender while the payload still names mac
    // (the parent); only the persistent event store asks for this.
    const std::string cid = host_sender ? host_id() : mac;
    // An empty print leaves env null, which is then reported as -1 like a failed envelope.
    zarn_json_ptr env(inner.empty() ? nullptr
                                    : event_msg_package_aseemble(cid.c_str(), mode, sub.c_str(), 0, inner.c_str()));
    if (!env) {
        ZARN_LOGW("msg_json json is null\n\n");
        return -1;
    }
    return uds_envelope_publish(env.get(), topic, retain, "-->");
}

// The plaintext shape whose plaintext is built here: a null tree means creation failed.
int publish_built(const char *topic, cJSON *plaintext, const char *fail_text, bool retain = false)
{
    // Callers pass "ok ? tree.release() : nullptr", so on a failed build their own smart pointer
    // still frees the partial tree and only the log line and -1 come from here.
    if (plaintext == nullptr) {
        ZARN_LOGW("%s", fail_text);
        return -1;
    }
    return publish_plain(topic, nullptr, nullptr, plaintext, retain);
}

// {"t":"devinfo","newly","infolist":[13 values in their fixed order]}.
cJSON *devinfo_record(const dev_fields &f, bool newly)
{
    // ok is carried through every append; once an append fails, the && short-circuit skips the
    // later ones, including the creation of their items, so nothing is made that would not be
    // attached.
    zarn_json_ptr list(cJSON_CreateArray());
    bool ok = list != nullptr;
    auto text = [&](const std::string &s) {
        ok = ok && cJSON_AddItemToArray(list.get(), cJSON_CreateString(s.c_str()));
    };
    auto num = [&](double n) { ok = ok && cJSON_AddItemToArray(list.get(), cJSON_CreateNumber(n)); };
    text(f.mac);
    text(f.mid);
    // Numbers are stored as doubles; a uint16_t, int or unsigned int fits exactly.
    num(f.macId);
    num(f.dev_type);
    num(f.roomId);
    text(f.hid);
    text(f.ver);
    text(f.vender);
    text(f.key);
    text(f.name);
    text(f.devExt);
    text(f.noteName);
    num(f.f_register);
    // list is attached last; until AddItemToObject succeeds it stays owned by list, so a failure
    // frees both trees separately.
    zarn_json_ptr rec(cJSON_CreateObject());
    ok = ok && rec && cJSON_AddStringToObject(rec.get(), "t", "devinfo") &&
         cJSON_AddNumberToObject(rec.get(), "newly", newly ? 1 : 0) &&
         cJSON_AddItemToObject(rec.get(), "infolist", list.get());
    if (!ok)
        return nullptr;
    // Released only on success: the record now holds the list, and rec.release() hands the whole
    // tree to the caller.
    list.release(); // now the record's
    return rec.release();
}

// A one-element array of a text or a number.
cJSON *one_of(const char *text, int number)
{
    // The text wins whenever it is non-null; the number is used only for a null text. For example
    // one_of("ver", 5) gives ["ver"] and one_of(nullptr, 1) gives [1].
    cJSON *a = cJSON_CreateArray();
    cJSON *v = text != nullptr ? cJSON_CreateString(text) : cJSON_CreateNumber(number);
    // On any failure both are deleted separately, since v was never attached to a; cJSON_Delete
    // does nothing for a null item.
    if (a == nullptr || v == nullptr || !cJSON_AddItemToArray(a, v)) {
        cJSON_Delete(a);
        cJSON_Delete(v);
        return nullptr;
    }
    return a;
}

// Walks the registry as the online list and the check answer do: types 0 and 5 (the mini
// program) never count, the host's own id is a fault worth a line.
void for_each_counted_subdev(const std::function<void(const dev_fields &)> &fn)
{
    const std::string host = host_id();
    // The walk runs over the host list returned by product_get_host_list.
    zarn_host_info_t reg = product_get_host_list();
    product_host_for_each_subdev(reg, [&](uint32_t index, const zarn_subdev_ref &dev) {
        dev_fields f = fields_of(dev);
        // Types none and mini program are skipped without a line.
        if (f.dev_type == DEV_TYPE_NONE || f.dev_type == DEV_TYPE_MINIPRO)
            return;
        // A record carrying the host's own id is logged and left out of the lists.
        if (f.mac == host) {
            ZARN_LOGW("index %u,type:%d;why the subList have host info %s??????\n", index, f.dev_type, f.mac.c_str());
            return;
        }
        fn(f);
    });
}

// The pending room ids: an empty optional means no collection is open, an engaged but empty vector
// means one is open with nothing in it yet.
struct room_set_pending {
    std::mutex lock;
    std::optional<std::vector<std::string>> ids;
};
room_set_pending &room_pending()
{
    // A function-local static is initialised once, and C++ makes that initialisation thread-safe
    // for the first concurrent callers.
    static room_set_pending p;
    return p;
}

} // namespace

// ---- shared ----

bool uds_topic_id_ok(const char *id)
{
    // A null id is refused as well and printed as "(null)", so a null is never passed to the log's
    // %s.
    if (zarn_input_id_ok(id, ZARN_ENVELOPE_ID_MAX))
        return true;
    ZARN_LOGW("device id '%s' cannot be a topic level, refused\n", id ? id : "(null)");
    return false;
}

// Prints the envelope, logs the whole text with its length, and returns mqtt_event_publish's
// result; retain goes out as 1 or 0.
int uds_envelope_publish(cJSON *envelope, const char *topic, bool retain, const char *arrow)
{
    if (envelope == nullptr || topic == nullptr)
        return -1;
    const std::string text = zarn_json_print(envelope);
    if (text.empty())
        return -1;
    ZARN_LOGI("publish package:%d; %s %s%s\n", static_cast<int>(text.size()), text.c_str(), arrow, topic);
    return mqtt_event_publish(topic, text.c_str(), static_cast<int>(text.size()), retain ? 1 : 0);
}

// ---- the three shapes ----

int event_type_0_publish(const char *topic, const zarn_subdev_ref &parent, const zarn_subdev_ref &dev,
                         const char *plaintext, bool retain)
{
    // Both pointers are checked first; the text is parsed here and the tree handed to
    // publish_plain, which frees it on every path.
    if (topic == nullptr || plaintext == nullptr) {
        ZARN_LOGW("topic or plaintext is null\n\n");
        return -1;
    }
    cJSON *parsed = cJSON_Parse(plaintext);
    if (parsed == nullptr) {
        ZARN_LOGW("create json failed\n\n");
        return -1;
    }
    return publish_plain(topic, parent, dev, parsed, retain);
}

// The device id is also the envelope's target.
int event_type_1_publish(const char *topic, const char *cols, const char *dat, int dat_int, const char *dev_id)
{
    return event_type_1_publish_to(topic, cols, dat, dat_int, dev_id, dev_id);
}

int event_type_1_publish_to(const char *topic, const char *cols, const char *dat, int dat_int, const char *dev_id,
                            const char *tcid)
{
    if (topic == nullptr || cols == nullptr) {
        ZARN_LOGW("topic or cols is null\n");
        return -1;
    }
    // A cols text that does not parse to an array counts as absent. For example "[\"a\",\"b\"]"
    // stays an array, while "Temp" (not JSON) and "5" (a number) are both dropped.
    zarn_json_ptr cols_j(cJSON_Parse(cols));
    if (!cJSON_IsArray(cols_j.get()))
        cols_j.reset();
    // The same rule for dat; a null dat is absent.
    zarn_json_ptr dat_j(dat != nullptr ? cJSON_Parse(dat) : nullptr);
    if (!cJSON_IsArray(dat_j.get()))
        dat_j.reset();

    // Neither is an array: both become one-element arrays, cols as its raw text and dat as its
    // text or else dat_int. For example ("ver", nullptr, 3) gives cols ["ver"] and dat [3], and
    // cols "5" gives ["5"], a string.
    if (!cols_j && !dat_j) {
        cols_j.reset(one_of(cols, 0));
        dat_j.reset(one_of(dat, dat_int));
    } else if (!cols_j || !dat_j) {
        if (cols_j)
            ZARN_LOGW("cols_json type :%d,value:%d\n", cols_j->type, cols_j->valueint);
        if (dat_j)
            ZARN_LOGW("dat_json type :%d,value:%s\n", dat_j->type, dat);
        ZARN_LOGW("parameter type illegal\n");
        return -1;
    }
    // The arrays are released just after this succeeds, so a failure here still frees them through
    // their own pointers.
    zarn_json_ptr plaintext(event_msg_plaintext_aseemble(cols_j.get(), dat_j.get()));
    if (!plaintext) {
        ZARN_LOGW("create json failed\n");
        return -1;
    }
    cols_j.release(); // now the plaintext's
    dat_j.release();

    const std::string host = host_id();
    const std::string mid = host_mid();
    // Without a device id the payload names no sub-device.
    const char *sub = dev_id != nullptr ? dev_id : "";
    zarn_json_ptr payload(event_msg_payload_aseemble(host.c_str(), sub, mid.c_str(), plaintext.get()));
    if (!payload) {
        ZARN_LOGW("pload json is null\n\n");
        return -1;
    }
    plaintext.release();
    const std::string inner = zarn_json_print(payload.get());
    // tcid becomes the envelope's target; with event_type_1_publish it is the same as dev_id, and
    // null becomes "".
    zarn_json_ptr env(inner.empty() ? nullptr
                                    : event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_RANDOM,
                                                                 tcid != nullptr ? tcid : "", 0, inner.c_str()));
    if (!env) {
        ZARN_LOGW("msg_json json is null\n\n");
        return -1;
    }
    return uds_envelope_publish(env.get(), topic, false, "--> ");
}

// Opens the envelope with the key through local_mqtt_get_pack_str and checks its steps in order,
// returning the first that fails. Only the first element of "cols" and of "dat" is read, and both
// must be strings, so a numeric dat[0] gives EVENT_TYPE_1_NO_VALUE. The outputs are written only
// on EVENT_TYPE_1_OK, and either may be null.
event_type_1_read_t event_type_1_read(const char *envelope, const char *key, std::string *name, std::string *value)
{
    zarn_json_ptr plaintext(envelope != nullptr && key != nullptr ? local_mqtt_get_pack_str(envelope, key, true)
                                                                  : nullptr);
    if (!plaintext)
        return EVENT_TYPE_1_NO_PLAINTEXT;
    const cJSON *cols = cJSON_GetObjectItem(plaintext.get(), "cols");
    if (cols == nullptr)
        return EVENT_TYPE_1_NO_COLS;
    const cJSON *dat = cJSON_GetObjectItem(plaintext.get(), "dat");
    if (dat == nullptr)
        return EVENT_TYPE_1_NO_DAT;
    const char *n = cJSON_GetStringValue(cJSON_GetArrayItem(cols, 0));
    if (n == nullptr)
        return EVENT_TYPE_1_NO_NAME;
    const char *v = cJSON_GetStringValue(cJSON_GetArrayItem(dat, 0));
    if (v == nullptr)
        return EVENT_TYPE_1_NO_VALUE;
    if (name != nullptr)
        *name = n;
    if (value != nullptr)
        *value = v;
    return EVENT_TYPE_1_OK;
}

// With a null topic the record goes to "devinfo/<sender>/<device>" under the default key; a given
// topic keeps the random key and is used as it is. The payload's "mac" is the parent or the host,
// while the envelope sender is always the host.
int event_type_7_publish(const zarn_subdev_ref &parent, const zarn_subdev_ref &dev, bool newly, const char *topic,
                         bool retain)
{
    if (!dev) {
        ZARN_LOGW("topic or subdev is null\n\n");
        return -1;
    }
    const dev_fields f = fields_of(dev);
    zarn_json_ptr record(devinfo_record(f, newly));
    if (!record) {
        ZARN_LOGW("create json failed\n\n");
        return -1;
    }
    const std::string host = host_id();
    const std::string mac = parent ? fields_of(parent).mac : host;
    std::string own_topic;
    int mode = AES_KEY_TYPE_RANDOM;
    if (topic == nullptr) {
        // Both ids are checked, because both become levels of the topic built below.
        if (!uds_topic_id_ok(mac.c_str()) || !uds_topic_id_ok(f.mac.c_str()))
            return -1;
        own_topic = topic_of("devinfo", mac, f.mac);
        // own_topic lives to the end of the function, so the pointer stays valid through the
        // publish.
        topic = own_topic.c_str();
        mode = AES_KEY_TYPE_DEFAULT;
    }
    zarn_json_ptr payload(event_msg_payload_aseemble(mac.c_str(), f.mac.c_str(), f.mid.c_str(), record.get()));
    if (!payload) {
        ZARN_LOGW("pload json is null\n\n");
        return -1;
    }
    record.release();
    const std::string inner = zarn_json_print(payload.get());
    zarn_json_ptr env(inner.empty() ? nullptr
                                    : event_msg_package_aseemble(host.c_str(), mode, f.mac.c_str(), 0, inner.c_str()));
    if (!env) {
        ZARN_LOGW("msg_json json is null\n\n");
        return -1;
    }
    return uds_envelope_publish(env.get(), topic, retain, "--> ");
}

// ---- parameter lists ----

namespace {
// No device id: the payload has no sub-device and the envelope target is "".
int parameter_publish(const char *topic, const char *name, const char *text_value, int value)
{
    if (name == nullptr) {
        ZARN_LOGW("cols is null\n\n");
        return -1;
    }
    return event_type_1_publish(topic, name, text_value, value, nullptr);
}
} // namespace

int event_host_publish(const char *name, const char *text_value, int value)
{
    return parameter_publish("/host", name, text_value, value);
}

int event_parameter_publish(const char *name, const char *text_value, int value)
{
    return parameter_publish("/parameter", name, text_value, value);
}

int event_subDevList_publish(const char *name, const char *text_value, int value)
{
    return parameter_publish("/subDevList", name, text_value, value);
}

// Device types with no check topic return 0 and publish nothing; 485 devices and the QX gateway
// share "485/check". A null dat with dat_int 1 sends dat [1], for example cols ["online"] and dat
// [1] for kind "online".
int uds_subdev_status_check_publish(int dev_type, const char *kind, const char *dev_id)
{
    if (kind == nullptr) {
        ZARN_LOGW("cols is null\n\n");
        return -1;
    }
    const char *topic = nullptr;
    switch (dev_type) {
    case DEV_TYPE_CAN: topic = "can/check"; break;
    case DEV_TYPE_485:
    case DEV_TYPE_QXGATEWAY: topic = "485/check"; break;
    case DEV_TYPE_FASTCON: topic = "fastcon/check"; break;
    case DEV_TYPE_OPGATEWAY: topic = "opGateway/check"; break;
    case DEV_TYPE_OPDEV: topic = "opDevices/check"; break;
    default: return 0;
    }
    return event_type_1_publish(topic, kind, nullptr, 1, dev_id);
}

int event_host_onlinesub_publish(void)
{
    zarn_json_ptr ids(cJSON_CreateArray());
    for_each_counted_subdev([&ids](const dev_fields &f) {
        // Only devices whose online field is exactly 1 are listed.
        if (f.online == 1 && ids)
            cJSON_AddItemToArray(ids.get(), cJSON_CreateString(f.mac.c_str()));
    });
    // The ids as the printed array with its brackets and quotes dropped and "," made "|".
    std::string joined;
    // The printed array is flattened into one text. For example ["a1","b2"] becomes "a1|b2", and
    // an empty list "[]" becomes "".
    for (char c : zarn_json_print(ids.get())) {
        if (c == ',')
            joined += '|';
        else if (c != '[' && c != ']' && c != '"')
            joined += c;
    }
    const std::string host = host_id();
    const std::string mid = host_mid();
    // The plaintext here is a bare JSON string, not an object.
    cJSON *text = cJSON_CreateString(joined.c_str());
    zarn_json_ptr payload(text ? event_msg_payload_aseemble(host.c_str(), "", mid.c_str(), text) : nullptr);
    if (!payload) {
        // The string was never attached when the payload failed, so it is freed here; for a null
        // text this does nothing.
        cJSON_Delete(text);
        ZARN_LOGW("pload json is null\n\n");
        return -1;
    }
    const std::string inner = zarn_json_print(payload.get());
    zarn_json_ptr env(inner.empty() ? nullptr
                                    : event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_RANDOM, "", 0,
                                                                 inner.c_str()));
    if (!env) {
        ZARN_LOGW("msg_json json is null\n\n");
        return -1;
    }
    return uds_envelope_publish(env.get(), "/onlineSub", false, "--> ");
}

// ---- device information records ----

int event_sub_devinfo_publish(const zarn_subdev_ref &dev, int newly)
{
    if (!dev) {
        ZARN_LOGW("subdev is NULL\n");
        return -1;
    }
    // Retained, and because no topic is given it goes to "devinfo/<host>/<id>" under the default
    // key.
    return event_type_7_publish(nullptr, dev, newly != 0, nullptr, true);
}

int event_virtual_devinfo_publish(const zarn_subdev_ref &dev)
{
    if (!dev) {
        ZARN_LOGW("subdev is NULL\n");
        return -1;
    }
    // Always marked newly and not retained, on the same default-key devinfo topic.
    return event_type_7_publish(nullptr, dev, true, nullptr, false);
}

int event_pub_http_devinfo_publish(const zarn_subdev_ref &dev, int newly)
{
    if (!dev) {
        ZARN_LOGW("subdev is NULL\n");
        return -1;
    }
    const std::string id = fields_of(dev).mac;
    if (!uds_topic_id_ok(id.c_str()))
        return -1;
    // A given topic, so the random key is used; the host is the middle level.
    const std::string topic = topic_of("devInfoHttp", host_id(), id);
    return event_type_7_publish(nullptr, dev, newly != 0, topic.c_str(), true);
}

int event_subsub_devinfo_publish(const zarn_subdev_ref &parent, const zarn_subdev_ref &child)
{
    if (!parent || !child) {
        ZARN_LOGW("dev or subdev is NULL\n");
        return -1;
    }
    // Under the parent's id, where the record is read back at the next start as a child of that
    // parent (a record under the host id is a direct sub-device).
    const std::string parent_id = fields_of(parent).mac;
    const std::string id = fields_of(child).mac;
    if (!uds_topic_id_ok(parent_id.c_str()) || !uds_topic_id_ok(id.c_str()))
        return -1;
    const std::string topic = topic_of("devInfoHttp", parent_id, id);
    // The parent is passed so the payload names it as "mac"; the envelope sender is still the
    // host.
    return event_type_7_publish(parent, child, false, topic.c_str(), true);
}

int event_opDevices_info_publish(const zarn_subdev_ref &parent, const zarn_subdev_ref &dev, int dev_type, int newly)
{
    if (!dev) {
        ZARN_LOGW("subdev is NULL\n");
        return -1;
    }
    // A gateway goes to a fixed topic with no parent; only an opDevices device gets a topic with
    // its own id, and any other type returns -1 without a line.
    if (dev_type == DEV_TYPE_OPGATEWAY)
        return event_type_7_publish(nullptr, dev, newly != 0, "opGateway/subInfo", true);
    if (dev_type != DEV_TYPE_OPDEV)
        return -1;
    const std::string id = fields_of(dev).mac;
    if (!uds_topic_id_ok(id.c_str()))
        return -1;
    const std::string topic = topic_of("opDevices/subInfo", id);
    return event_type_7_publish(parent, dev, newly != 0, topic.c_str(), true);
}

int event_syncAckHttp_devListPush_publish(const zarn_subdev_ref &dev, int newly)
{
    (void)newly; // the app service reads every synchronised record as already known
    if (!dev) {
        ZARN_LOGW("subdev is NULL\n");
        return -1;
    }
    const std::string id = fields_of(dev).mac;
    if (!uds_topic_id_ok(id.c_str()))
        return -1;
    const std::string topic = topic_of("syncAckHttp", id);
    // newly is always sent as 0 and the record is not retained.
    return event_type_7_publish(nullptr, dev, false, topic.c_str(), false);
}

int event_syncAckHttp_subdev_info_publish(const zarn_subdev_info_t *entry, int newly)
{
    if (entry == nullptr) {
        ZARN_LOGW("subdev is NULL\n");
        return -1;
    }
    // A standalone record built only for this publication; only the fields copied below are set,
    // and the rest are whatever a value-initialised zarn_subdev_list_t holds.
    auto rec = std::make_shared<zarn_subdev_list_t>();
    // "%.*s" with the source field's size stops reading at the end of that field even when it has
    // no terminator, and snprintf truncates to the target and always terminates it.
    snprintf(rec->mac, sizeof rec->mac, "%.*s", static_cast<int>(sizeof entry->mac), entry->mac);
    snprintf(rec->mid, sizeof rec->mid, "%.*s", static_cast<int>(sizeof entry->mid), entry->mid);
    rec->macId = entry->macId;
    rec->dev_type = entry->dev_type;
    rec->roomId = entry->roomId;
    snprintf(rec->hid, sizeof rec->hid, "%.*s", static_cast<int>(sizeof entry->hid), entry->hid);
    snprintf(rec->ver, sizeof rec->ver, "%.*s", static_cast<int>(sizeof entry->ver), entry->ver);
    snprintf(rec->vender, sizeof rec->vender, "%.*s", static_cast<int>(sizeof entry->vender), entry->vender);
    snprintf(rec->key, sizeof rec->key, "%.*s", static_cast<int>(sizeof entry->key), entry->key);
    snprintf(rec->name, sizeof rec->name, "%.*s", static_cast<int>(sizeof entry->name), entry->name);
    return event_syncAckHttp_devListPush_publish(rec, newly);
}

// Two sources: registry_mode walks the live registry, otherwise the given info list; list may be
// null only in registry mode. Once the walk starts, 0 is returned whatever each publication gave.
int event_syncAckHttp_send(int registry_mode, zarn_subdev_info_list_t *list, int sync_type)
{
    if (!registry_mode && list == nullptr) {
        ZARN_LOGW("dev or list is NULL\n");
        return -1;
    }
    auto count_now = [&]() -> unsigned {
        return registry_mode ? product_get_host_subdev_count() : product_subdev_info_list_count(list);
    };
    ZARN_LOGI("will sync %d devices\n", static_cast<int>(count_now()));
    zarn_host_info_t reg;
    if (registry_mode)
        reg = product_get_host_list();
    // The count is read again at every step: devices added during the walk are followed.
    for (unsigned i = 0; i < count_now(); ++i) {
        if (registry_mode) {
            // The snapshot is taken again once the index passes its device count, so devices added
            // since the last snapshot are reached.
            if (i >= reg.devCnt)
                reg = product_get_host_list();
            // An index beyond the snapshot gives no device and is skipped, not an error.
            zarn_subdev_ref dev = i < reg.subList.size() ? reg.subList[i] : nullptr;
            if (!dev)
                continue;
            dev_fields f = fields_of(dev);
            // A device is sent only when product_dev_type_isPaired returns 0 for its type, the
            // sync type and its mid.
            if (product_dev_type_isPaired(f.dev_type, sync_type, f.mid.c_str()) == 0)
                event_syncAckHttp_devListPush_publish(dev, 0);
        } else {
            zarn_subdev_info_ref entry = product_subdev_info_list_at(list, i);
            if (!entry)
                continue;
            if (product_dev_type_isPaired(entry->dev_type, sync_type, entry->mid) == 0)
                event_syncAckHttp_subdev_info_publish(entry.get(), 0);
            // Each existing entry is marked synced whether or not it was published; only a missing
            // entry is left unmarked.
            product_subdev_info_list_synced_index_set(list, i);
        }
    }
    return 0;
}

// ---- device events ----

int event_event_persistent_publish(const zarn_subdev_ref &parent, const zarn_subdev_ref &child)
{
    if (!parent || !child) {
        ZARN_LOGW("dev or subdev is NULL\n");
        return -1;
    }
    const std::string id = fields_of(child).mac;
    if (!uds_topic_id_ok(id.c_str()))
        return -1;
    zarn_json_ptr events(cJSON_CreateArray());
    if (!events) {
        ZARN_LOGW("event_json is NULL\n");
        return -1;
    }
    // The event list is read under the record's access, so the queue does not change while it is
    // copied into the array.
    zarn_subdev_access(child, [&events](zarn_subdev_list_t &rec) {
        if (!rec.event_list)
            return;
        const int n = getTheQueMsgNodeNumInList(rec.event_list.get());
        for (int i = 0; i < n; ++i) {
            std::string event;
            // The copy stops at the first node that cannot be read; the events before it are still
            // sent.
            if (readTheQueMsgInList(rec.event_list.get(), i, event) != 0)
                break;
            // Each event is cut to one character less than ZARN_SUBDEV_DATA_SIZE.
            if (event.size() > ZARN_SUBDEV_DATA_SIZE - 1)
                event.resize(ZARN_SUBDEV_DATA_SIZE - 1);
            cJSON_AddItemToArray(events.get(), cJSON_CreateString(event.c_str()));
        }
    });
    // The host reads these back at its next start, and under "i" 0 an envelope from a
    // registered device opens with that device's key: sent in the parent's name under the host
    // key, the events would be lost as soon as the parent is known again. The host sends them
    // as itself; the payload still names the parent.
    const std::string topic = "store4massage/event/" + id;
    // Retained, and sent with host_sender so the envelope names the host while the payload names
    // the parent.
    return publish_plain(topic.c_str(), parent, child, events.release(), true, true);
}

int event_device_event_publish(const zarn_subdev_ref &parent, const zarn_subdev_ref &dev, const char *event)
{
    if (!dev) {
        ZARN_LOGW("subdev is NULL\n");
        return -1;
    }
    const dev_fields f = fields_of(dev);
    if (!uds_topic_id_ok(f.mac.c_str()))
        return -1;
    // A null event or one that does not parse gives -1, before any payload is built.
    zarn_json_ptr parsed(event != nullptr ? cJSON_Parse(event) : nullptr);
    if (!parsed) {
        ZARN_LOGW("event_json is NULL\n");
        return -1;
    }
    const std::string host = host_id();
    const std::string mac = parent ? fields_of(parent).mac : host;
    zarn_json_ptr payload(event_msg_payload_aseemble(mac.c_str(), f.mac.c_str(), f.mid.c_str(), parsed.get()));
    if (!payload) {
        ZARN_LOGW("pload_json is NULL\n");
        return -1;
    }
    parsed.release();
    const std::string inner = zarn_json_print(payload.get());
    // The envelope targets the device; the sender is always the host.
    zarn_json_ptr env(inner.empty() ? nullptr
                                    : event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_RANDOM, f.mac.c_str(), 0,
                                                                 inner.c_str()));
    if (!env) {
        ZARN_LOGW("msg_json is NULL\n");
        return -1;
    }
    const std::string topic = topic_of("device/event", f.mac);
    // Retained on "device/event/<id>", so the broker keeps the last event of each device.
    return uds_envelope_publish(env.get(), topic.c_str(), true, "--> ");
}

// ---- rooms, scenes, app-service answers ----

void publish_cbackup_restart_event(void)
{
    // The settings are read and queued under one lock: several threads announce them (the
    // restart scheduler after it moves the date on, the backup schedule, the cloud's command),
    // and the retained message the broker keeps, which a restarting box reads back, must be the
    // one read last, never an older read queued late.
    static std::mutex order;
    std::lock_guard<std::mutex> lk(order);
    zarn_json_ptr app(cJSON_CreateObject());
    cJSON *backup = nullptr;
    cJSON *restart = nullptr;
    cJSON *info = nullptr;
    const std::string backup_time = product_get_copy(product_get_cloud_backup_time);
    // cJSON_AddObjectToObject returns the new child, which is kept so the next adds go into it;
    // the first failed step skips every later one through the && chain.
    bool ok = app && cJSON_AddStringToObject(app.get(), "t", "appInfo") &&
              (backup = cJSON_AddObjectToObject(app.get(), "cloudBackup")) != nullptr &&
              cJSON_AddNumberToObject(backup, "cloud_backup_sw", product_get_cloud_backup_sw()) &&
              cJSON_AddStringToObject(backup, "cloud_backup_time", backup_time.c_str()) &&
              (restart = cJSON_AddObjectToObject(app.get(), "restart")) != nullptr &&
              cJSON_AddNumberToObject(restart, "restart_timer_sw", product_get_restart_sw()) &&
              (info = cJSON_AddObjectToObject(restart, "restart_timer_info")) != nullptr &&
              cJSON_AddNumberToObject(info, "restart_month", product_get_restart_time_info("month")) &&
              cJSON_AddNumberToObject(info, "restart_day", product_get_restart_time_info("day")) &&
              cJSON_AddNumberToObject(info, "restart_hour", product_get_restart_time_info("hour")) &&
              cJSON_AddNumberToObject(info, "restart_min", product_get_restart_time_info("minutes")) &&
              cJSON_AddNumberToObject(info, "restart_interval", product_get_restart_interval());
    // Retained; on a failed build app keeps ownership and frees the partial tree.
    publish_built("/appInsInfo", ok ? app.release() : nullptr, "create json failed\n\n", true);
}

namespace {
// The room list may be any JSON value; it is published retained on "<prefix>/<host>" with no
// device in the payload.
int room_list_publish(const char *prefix, const char *roomlist)
{
    if (roomlist == nullptr) {
        ZARN_LOGW("roomlist is NULL\n");
        return -1;
    }
    zarn_json_ptr rooms(cJSON_Parse(roomlist));
    zarn_json_ptr plaintext(cJSON_CreateObject());
    // Until the add succeeds, rooms is still owned by its own pointer, so this failure frees both
    // trees.
    if (!rooms || !plaintext || !cJSON_AddStringToObject(plaintext.get(), "t", "roomList") ||
        !cJSON_AddItemToObject(plaintext.get(), "roomList", rooms.get())) {
        ZARN_LOGW("plaintext_json is NULL\n");
        return -1;
    }
    rooms.release(); // now the plaintext's
    const std::string topic = topic_of(prefix, host_id());
    return publish_plain(topic.c_str(), nullptr, nullptr, plaintext.release(), true);
}
} // namespace

int event_roomListInfo_publish(const char *roomlist) { return room_list_publish("roominfo", roomlist); }

int event_roomInfoHttp_publish(const char *roomlist) { return room_list_publish("roomInfoHttp", roomlist); }

// The plaintext itself is sealed, with no payload wrapper around it; the device id is the envelope
// target and the host the sender.
int event_room_set_publish(const char *mid, const char *dev_id, unsigned int room_id)
{
    if (mid == nullptr || dev_id == nullptr) {
        ZARN_LOGW("submid or  submac is null\n\n");
        return -1;
    }
    const std::string host = host_id();
    zarn_json_ptr plaintext(cJSON_CreateObject());
    bool ok = plaintext && cJSON_AddStringToObject(plaintext.get(), "mac", host.c_str()) &&
              cJSON_AddStringToObject(plaintext.get(), "subMac", dev_id) &&
              cJSON_AddStringToObject(plaintext.get(), "mid", mid) &&
              cJSON_AddNumberToObject(plaintext.get(), "roomid", room_id);
    if (!ok) {
        ZARN_LOGW("payload_json json create fail!!!\n\n");
        return -1;
    }
    const std::string inner = zarn_json_print(plaintext.get());
    zarn_json_ptr env(inner.empty() ? nullptr
                                    : event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_RANDOM, dev_id, 0,
                                                                 inner.c_str()));
    if (!env) {
        ZARN_LOGW("msg_json json is null\n\n");
        return -1;
    }
    return uds_envelope_publish(env.get(), "room/set", false, "--> ");
}

// Collects ids while send_now is 0 and publishes them all when it is set. For example calls (A,0),
// (B,0), (C,1) send A, B and C; then (D,1) finds no open collection and returns 0 with D dropped.
// A repeated id is kept and sent twice.
int event_room_set_delay_publish(const char *dev_id, int send_now)
{
    if (dev_id == nullptr && !send_now) {
        ZARN_LOGW("submac is null\n\n");
        return -1;
    }
    std::vector<std::string> due;
    {
        room_set_pending &p = room_pending();
        std::lock_guard<std::mutex> lk(p.lock);
        // A flush with no open collection is not an error and sends nothing.
        if (!p.ids) {
            if (send_now) {
                ZARN_LOGI("nothing data to send!\n");
                return 0;
            }
            p.ids.emplace();
        }
        if (dev_id != nullptr) {
            // Only ids of known devices are collected; an unknown id is refused while collecting
            // and skipped silently on the flush.
            if (product_get_subdev_form_host(dev_id)) {
                p.ids->push_back(dev_id);
            } else if (!send_now) {
                ZARN_LOGW("device isn't exist\n\n");
                return -1;
            }
        }
        if (!send_now)
            return 0;
        // The list is taken out and the collection closed under the lock, so a later id opens a
        // new one.
        due = std::move(*p.ids);
        p.ids.reset();
    }
    // Published outside the lock: a collector never waits for the bus.
    for (const std::string &id : due) {
        // The device is looked up again and its fields read now, so a device removed since
        // collection is skipped and the current room id is the one sent.
        zarn_subdev_ref dev = product_get_subdev_form_host(id.c_str());
        if (!dev)
            continue;
        dev_fields f = fields_of(dev);
        event_room_set_publish(f.mid.c_str(), f.mac.c_str(), f.roomId);
    }
    return 0;
}

int event_update_roomId_publish(const cJSON *update)
{
    // A deep copy: the caller keeps its tree, and publish_built logs the text for a null update.
    cJSON *copy = update != nullptr ? cJSON_Duplicate(update, true) : nullptr;
    return publish_built("/updateRoomId", copy, "jupdate_roomId is NULL\n");
}

int event_switch_bind_publish(const cJSON *result)
{
    zarn_json_ptr copy(result != nullptr ? cJSON_Duplicate(result, true) : nullptr);
    if (!copy) {
        ZARN_LOGW("event_cjson is null\n");
        return -1;
    }
    const std::string host = host_id();
    const std::string mid = host_mid();
    zarn_json_ptr payload(event_msg_payload_aseemble(host.c_str(), "", mid.c_str(), copy.get()));
    if (!payload) {
        ZARN_LOGW("json_payload is null\n");
        return -1;
    }
    copy.release();
    const std::string inner = zarn_json_print(payload.get());
    zarn_json_ptr env(inner.empty() ? nullptr
                                    : event_msg_package_aseemble(host.c_str(), AES_KEY_TYPE_RANDOM, "", 0,
                                                                 inner.c_str()));
    if (!env) {
        ZARN_LOGW("msg_json json is null\n\n");
        return -1;
    }
    // The publish result is not passed on; this returns 0 once the envelope was built.
    uds_envelope_publish(env.get(), "switchBindRes", false, "--> ");
    return 0;
}

int event_scene_rsp_publish(const zarn_subdev_ref &dev, int failed)
{
    if (!dev) {
        ZARN_LOGW("subdev is NULL\n");
        return -1;
    }
    const dev_fields f = fields_of(dev);
    // The scene's request id is taken from the device's pending command.
    zarn_json_ptr cmd(f.binCmd.empty() ? nullptr : cJSON_Parse(f.binCmd.c_str()));
    if (!cmd) {
        ZARN_LOGW("cmd_json is NULL\n");
        return -1;
    }
    const cJSON *reqId = cJSON_GetObjectItem(cmd.get(), "reqId");
    if (!cJSON_IsString(reqId)) {
        ZARN_LOGW("Haven't reqId\n");
        return -1;
    }
    return event_scene_rsp_publish_reqid(dev, reqId->valuestring, failed);
}

int event_scene_rsp_publish_reqid(const zarn_subdev_ref &dev, const char *reqId, int failed)
{
    if (!dev || reqId == nullptr) {
        ZARN_LOGW("subdev or reqId is NULL\n");
        return -1;
    }
    zarn_json_ptr plaintext(cJSON_CreateObject());
    if (!plaintext || !cJSON_AddStringToObject(plaintext.get(), "reqId", reqId) ||
        !cJSON_AddNumberToObject(plaintext.get(), "r", failed ? 500 : 200)) {
        ZARN_LOGW("j_plaintext is NULL\n");
        return -1;
    }
    // No parent, so the payload's "mac" is the host and the device is the sub-device.
    return publish_plain("scene/resp", nullptr, dev, plaintext.release(), false);
}

// The result is dropped; a null or unparsable text is only logged.
void publish_groupCtrl_event(const char *text) { event_type_0_publish("/GroupCtrl", nullptr, nullptr, text, false); }

int event_failDevHttp_publish(int kind, const char *request_id)
{
    zarn_json_ptr res(cJSON_CreateObject());
    if (!res || !cJSON_AddStringToObject(res.get(), "t", "CheckRes")) {
        ZARN_LOGW("json_checkRes is NULL\n");
        return -1;
    }
    zarn_json_ptr online(cJSON_CreateArray());
    zarn_json_ptr offline(cJSON_CreateArray());
    if (!online || !offline) {
        ZARN_LOGW("online_json or offline_json is NULL\n");
        return -1;
    }
    for_each_counted_subdev([&](const dev_fields &f) {
        // Any nonzero online value counts as online here.
        cJSON_AddItemToArray(f.online ? online.get() : offline.get(), cJSON_CreateString(f.mac.c_str()));
    });
    bool ok;
    // Kind 0 answers with both lists; any other kind sends only the offline list as "failDev", and
    // the unused online array is freed by its own pointer.
    if (kind == 0)
        ok = cJSON_AddItemToObject(res.get(), "online", online.release()) &&
             cJSON_AddItemToObject(res.get(), "offline", offline.release());
    else
        ok = cJSON_AddItemToObject(res.get(), "failDev", offline.release());
    // A null request id is sent as "".
    ok = ok && cJSON_AddStringToObject(res.get(), "requestId", request_id ? request_id : "");
    return publish_built("checkDevAckHttp", ok ? res.release() : nullptr, "json_checkRes is NULL\n");
}

int event_activationResHttp_send(const char *net_key, int result)
{
    zarn_json_ptr res(cJSON_CreateObject());
    bool ok = res != nullptr;
    // Three cases: with a key, "activationResHttp" with "GnetKey" and "r"; with no key and a
    // result other than -1, "activationPush" with "r"; no key and -1 publish an empty object {}.
    if (ok && net_key != nullptr)
        ok = cJSON_AddStringToObject(res.get(), "t", "activationResHttp") &&
             cJSON_AddStringToObject(res.get(), "GnetKey", net_key) &&
             cJSON_AddNumberToObject(res.get(), "r", result);
    else if (ok && result != -1)
        ok = cJSON_AddStringToObject(res.get(), "t", "activationPush") &&
             cJSON_AddNumberToObject(res.get(), "r", result);
    return publish_built("activationResHttp", ok ? res.release() : nullptr, "j_res is NULL\n");
}

int event_soUpdateRes_publish(int result)
{
    zarn_json_ptr res(cJSON_CreateObject());
    bool ok = res && cJSON_AddNumberToObject(res.get(), "r", result);
    // Sealed with the default key by publish_plain because of this topic; returns 0 even when
    // nothing was sent.
    publish_built("soUpdateRes", ok ? res.release() : nullptr, "create json failed\n\n");
    return 0;
}

int cloud_backup_result(int result, int file_id)
{
    zarn_json_ptr res(cJSON_CreateObject());
    bool ok = res && cJSON_AddNumberToObject(res.get(), "r", result) &&
              cJSON_AddNumberToObject(res.get(), "fileId", file_id) &&
              cJSON_AddStringToObject(res.get(), "t", "cloudReplaceRes");
    // The answer to a cloud restore: result and file id with type "cloudReplaceRes", not retained.
    return publish_built("restore/cloud/result", ok ? res.release() : nullptr, "create json failed\n\n");
}
