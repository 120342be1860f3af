// Builders keep no state but the C library's random generator, which the message ids reseed
// every time; one lock keeps a seed and its five draws together when threads build at once.
//
// The stream buffer is bounded: it never holds OPPLE_STREAM_CAP bytes or more, a frame's
// length is checked against what is buffered before any byte of it is read, and a frame is
// copied out only into a destination longer than its text. The text of a frame is what the
// request handlers parse as a C string, so a frame whose text holds a NUL byte (never valid
// JSON) is refused with the other invalid frames instead of being read short.
#include "opple_message.h"

#include "opple_cipher.h"
#include "zarn_json.h"
#include "zarn_log.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/time.h>
#include <vector>

namespace {

// Held only by zarn_msgId_create_opple, around the reseed and the five rand() calls and nothing
// else.
std::mutex g_rand_lock;

constexpr const char kNs[] = "OppleScreen.SmartHome.";

// ns("Heartbeat") gives "OppleScreen.SmartHome.Heartbeat", the namespace written into the header.
std::string ns(const char *leaf) { return std::string(kNs) + leaf; }

// Hands item to obj. A null item (a failed create or parse) gives false. When the add fails, the
// item is deleted here, so a caller can simply return on false.
bool add_item(cJSON *obj, const char *key, cJSON *item)
{
    if (item == nullptr)
        return false;
    if (!cJSON_AddItemToObject(obj, key, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

// Parses a JSON text that a caller hands over as part of a message; null for no text.
cJSON *parse_given(const char *text) { return text != nullptr ? cJSON_Parse(text) : nullptr; }

// Every builder goes through here with payload version "3", so each builder's payload is
// enciphered. Groups are always null. 40 bytes hold the 36-character id and its NUL, and no id
// means no message.
std::string message(const char *leaf, const char *name, const char *token, const char *type, const char *id,
                    long long channel, const char *attributes, const char *ctrl_attr, const cJSON *ctrl_value)
{
    char msgId[40];
    if (zarn_msgId_create_opple(msgId, sizeof msgId) != 0)
        return "";
    const std::string space = ns(leaf);
    return zarn_gateway_message_create_opple(space.c_str(), name, msgId, OPPLE_PAYLOAD_VERSION, token, type, id,
                                             channel, attributes, ctrl_attr, ctrl_value, nullptr);
}

} // namespace

int zarn_msgId_create_opple(char *target, int size)
{
    // The id is 36 characters: a buffer without room for them and the NUL would cut it short.
    if (target == nullptr || size < 37)
        return -1;
    // Only tv_usec is used, as the last four digits.
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    long r[5];
    {
        std::lock_guard<std::mutex> lk(g_rand_lock);
        srand(static_cast<unsigned>(time(nullptr)));
        for (long &v : r)
            v = rand();
    }
    // Example: draws 1a2b3c4d, 51234, 7, 65535 and 99 with tv_usec 123042 give
    // "1a2b3c4d-c822-0007-0000-000000630042". 65535 % 65535 is 0, so the middle fields never
    // exceed fffe. 123042 % 1000 is 42, printed as "0042". The fields add up to 8+4+4+4+8+4 digits
    // and four dashes, 36 characters.
    snprintf(target, static_cast<size_t>(size), "%08lx-%04lx-%04lx-%04lx-%08lx%04ld", r[0], r[1] % 65535,
             r[2] % 65535, r[3] % 65535, r[4], static_cast<long>(tv.tv_usec % 1000));
    return 0;
}

cJSON *op_message_ctrlValue_create(const char *key, const char *value_text, double value_number)
{
    if (key == nullptr)
        return nullptr;
    // A key that is not JSON text (such as "Value") parses to null and takes the single-key branch
    // below, keeping key as written.
    zarn_json_ptr keys(cJSON_Parse(key));
    zarn_json_ptr values(value_text != nullptr ? cJSON_Parse(value_text) : nullptr);
    zarn_json_ptr out(cJSON_CreateObject());
    if (!out)
        return nullptr;
    if (cJSON_IsArray(keys.get()) && cJSON_IsArray(values.get())) {
        // Equal sizes let the loop below end on both lists together. Each key must be a string, or
        // the whole result is null.
        if (cJSON_GetArraySize(keys.get()) != cJSON_GetArraySize(values.get()))
            return nullptr;
        const cJSON *v = values->child;
        for (const cJSON *k = keys->child; k != nullptr && v != nullptr; k = k->next, v = v->next) {
            if (!cJSON_IsString(k))
                return nullptr;
            cJSON *item = nullptr;
            // The integer value, kept as a double: any number has one, so there is no range to check.
            if (cJSON_IsNumber(v))
                item = cJSON_CreateNumber(std::trunc(v->valuedouble));
            else if (cJSON_IsString(v))
                item = cJSON_CreateString(v->valuestring);
            else
                item = cJSON_Duplicate(v, true);
            // cJSON_AddItemToObject does not check for duplicates, so a repeated key appears twice
            // in the object.
            if (!add_item(out.get(), k->valuestring, item))
                return nullptr;
        }
        return out.release();
    }
    // A given text wins over the number and stays a string: value_text "5" gives {key: "5"}, not
    // {key: 5}.
    cJSON *item = value_text != nullptr ? cJSON_CreateString(value_text) : cJSON_CreateNumber(value_number);
    if (!add_item(out.get(), key, item))
        return nullptr;
    return out.release();
}

std::string zarn_gateway_message_create_opple(const char *nameSpace, const char *name, const char *msgId,
                                              const char *plVer, const char *token, const char *applianceType,
                                              const char *applianceId, long long channelId, const char *attributes,
                                              const char *ctrl_attr, const cJSON *ctrl_value, const char *groups)
{
    if (nameSpace == nullptr || name == nullptr || msgId == nullptr || plVer == nullptr) {
        ZARN_LOGW("param illegal!,nameSpace %s,name %s,msgId%s,plVer %s", nameSpace ? nameSpace : "NULL",
                  name ? name : "NULL", msgId ? msgId : "NULL", plVer ? plVer : "NULL");
        return "";
    }
    zarn_json_ptr root(cJSON_CreateObject());
    cJSON *header = cJSON_CreateObject();
    // Header is attached before it is filled, so its fields are added in place.
    if (!root || !add_item(root.get(), "Header", header))
        return "";
    if (!cJSON_AddStringToObject(header, "Namespace", nameSpace) || !cJSON_AddStringToObject(header, "Name", name) ||
        !cJSON_AddStringToObject(header, "MessageId", msgId) ||
        !cJSON_AddStringToObject(header, "PayloadVersion", plVer))
        return "";

    zarn_json_ptr payload(cJSON_CreateObject());
    if (!payload)
        return "";
    cJSON *p = payload.get();
    if (token != nullptr && !cJSON_AddStringToObject(p, "AccessToken", token))
        return "";
    if (applianceType != nullptr) {
        cJSON *types = cJSON_CreateArray();
        // The single type becomes a one-element array, such as ["Light"].
        if (!add_item(p, "ApplianceType", types) || !cJSON_AddItemToArray(types, cJSON_CreateString(applianceType)))
            return "";
    }
    if (applianceId != nullptr) {
        // "[\"a\",\"b\"]" becomes an array. "123" parses as a number, not an array, so it is sent
        // as the string "123".
        cJSON *ids = cJSON_Parse(applianceId);
        if (!cJSON_IsArray(ids)) {
            cJSON_Delete(ids);
            ids = cJSON_CreateString(applianceId);
        }
        if (!add_item(p, "ApplianceId", ids))
            return "";
    }
    // -1 means no channel. OPPLE_CHANNEL_ALL (65535) is sent as a plain number.
    if (channelId != -1 && !cJSON_AddNumberToObject(p, "ChannelId", static_cast<double>(channelId)))
        return "";
    // An attributes text that does not parse is left out without notice, just as a null one is.
    if (cJSON *attrs = parse_given(attributes); attrs != nullptr && !add_item(p, "Attributes", attrs))
        return "";
    // A copy is attached, so the caller keeps and frees its own ctrl_value.
    if (ctrl_attr != nullptr && ctrl_value != nullptr && !add_item(p, ctrl_attr, cJSON_Duplicate(ctrl_value, true)))
        return "";
    if (cJSON *g = parse_given(groups); g != nullptr && !add_item(p, "ContainsGroups", g))
        return "";

    if (strcmp(plVer, OPPLE_PAYLOAD_VERSION) == 0) {
        const std::string plain = zarn_json_print(p);
        const int len = static_cast<int>(plain.size());
        // Room for the cipher text at 1.5 times the plain length plus 8: a 100-byte payload gets
        // 158 bytes. When len is 0 or the cipher fails, the message is still returned, with a
        // header and no "Payload".
        std::vector<char> cipher(static_cast<size_t>(len) * 3 / 2 + 8, '\0');
        if (len > 0 && op_data_encrypt(plain.c_str(), len, cipher.data(), static_cast<int>(cipher.size())) == 0 &&
            !cJSON_AddStringToObject(root.get(), "Payload", cipher.data()))
            return "";
    } else {
        // payload is released only after root has taken it. If the add fails, the smart pointer
        // still owns it.
        if (!cJSON_AddItemToObject(root.get(), "Payload", payload.get()))
            return "";
        payload.release();
    }
    return zarn_json_print(root.get());
}

std::string zarn_opGateway_discoverMsg_make(void)
{
    return message("UdpDiscovery", "UdpDiscoveryRequest", nullptr, nullptr, nullptr, -1, nullptr, nullptr, nullptr);
}

std::string zarn_opGateway_heartbeatMsg_make(const char *token)
{
    return message("Heartbeat", "HeartbeatRequest", token, nullptr, nullptr, -1, nullptr, nullptr, nullptr);
}

std::string zarn_opGateway_attributesMsg_make(const char *token, const char *type, const char *id,
                                              const char *attributes)
{
    return message("Discovery", "GetApplianceAttributesRequest", token, type, id, -1, attributes, nullptr, nullptr);
}

std::string zarn_opGateway_attributesMsg_batch_make(const char *token, const char *ids)
{
    // The four attribute names and the type "Light" are fixed. Only the ids vary.
    return message("Discovery", "GetDevicesApplianceAttributesRequest", token, "Light", ids, -1,
                   "[\"TurnOnState\",\"Brightness\",\"CCT\",\"Connectivity\"]", nullptr, nullptr);
}

std::string zarn_opGateway_controlMsg_make(const char *token, const char *name, const char *type, const char *id,
                                           long long channel, const char *state, double value)
{
    if (name == nullptr || state == nullptr)
        return "";
    // No text is given, so the result is {"Value": value} with value as a number.
    zarn_json_ptr v(op_message_ctrlValue_create("Value", nullptr, value));
    if (!v)
        return "";
    return message("Control", name, token, type, id, channel, nullptr, state, v.get());
}

std::string zarn_opGateway_sceneCtrlMsg_make(const char *token, const char *name, const char *state,
                                             const char *projectCode, const char *sceneId)
{
    if (state == nullptr || projectCode == nullptr || sceneId == nullptr || name == nullptr) {
        ZARN_LOGW("attr_name or pCode or sceneId is NULL");
        return "";
    }
    zarn_json_ptr keys(cJSON_CreateArray());
    zarn_json_ptr values(cJSON_CreateArray());
    if (!keys || !values)
        return "";
    cJSON_AddItemToArray(keys.get(), cJSON_CreateString("ProjectCode"));
    cJSON_AddItemToArray(keys.get(), cJSON_CreateString("SceneId"));
    cJSON_AddItemToArray(values.get(), cJSON_CreateString(projectCode));
    cJSON_AddItemToArray(values.get(), cJSON_CreateString(sceneId));
    // Both lists are printed to text and parsed again by op_message_ctrlValue_create. The result
    // is {"ProjectCode": projectCode, "SceneId": sceneId}, both strings, because the values are
    // texts.
    const std::string k = zarn_json_print(keys.get()), vt = zarn_json_print(values.get());
    zarn_json_ptr v(op_message_ctrlValue_create(k.c_str(), vt.c_str(), 0));
    if (!v)
        return "";
    return message("Control", name, token, nullptr, nullptr, -1, nullptr, state, v.get());
}

std::string zarn_opGateway_Bright_CCT_UpDown_controlMsg_make(const char *token, const char *name, const char *groupId)
{
    if (name == nullptr || groupId == nullptr)
        return "";
    // No type is sent, the group id goes in "ApplianceId", and channel 65535 is used.
    return message("Control", name, token, nullptr, groupId, OPPLE_CHANNEL_ALL, nullptr, nullptr, nullptr);
}

// ---- frames ----

long long opple_text_number(const char *text) { return text != nullptr ? strtoll(text, nullptr, 10) : 0; }

int opple_text_int(const char *text)
{
    // "99999999999" reads as 99999999999 and is clamped to 2147483647. "-x" reads as 0.
    return static_cast<int>(std::clamp<long long>(opple_text_number(text), INT_MIN, INT_MAX));
}

uint8_t zarn_gateway_checkCommand_opple(const uint8_t *data, int len)
{
    if (data == nullptr || len <= 0)
        return 0xFF;
    uint8_t x = 0;
    for (int i = 0; i < len; ++i)
        x ^= data[i];
    return x;
}

// The length must fit the two length bytes, hence at most 0xFFFF. Example: "{}" packs as AA 00 02
// 7B 7D 04, with dlen 6.
std::unique_ptr<op_msg_t> zarn_gateway_message_pack_opple(const char *data, int len)
{
    if (data == nullptr || len <= 0 || len > 0xFFFF)
        return nullptr;
    auto msg = std::make_unique<op_msg_t>();
    msg->dlen = len + 4;
    msg->data.resize(static_cast<size_t>(msg->dlen));
    auto *b = reinterpret_cast<uint8_t *>(msg->data.data());
    b[0] = OPPLE_FRAME_HEAD;
    b[1] = static_cast<uint8_t>(len >> 8);
    b[2] = static_cast<uint8_t>(len & 0xFF);
    memcpy(b + 3, data, static_cast<size_t>(len));
    // The check covers the two length bytes and the text, not the head. For "{}" it is 00^02^7B^7D
    // = 04.
    b[len + 3] = zarn_gateway_checkCommand_opple(b + 1, len + 2);
    return msg;
}

void opple_stream_clear(opple_stream_t *s)
{
    if (s == nullptr)
        return;
    // The whole array is zeroed, not just len, so the byte after any later end is already a
    // terminator.
    memset(s->buf, 0, sizeof s->buf);
    s->len = 0;
}

bool opple_stream_append(opple_stream_t *s, const uint8_t *data, size_t n)
{
    if (s == nullptr || data == nullptr)
        return false;
    // The >= keeps len at most 5119, leaving buf[len] for the terminator. Example: with 5000
    // buffered, 200 more gives 5200 and clears all 5000 already held as well.
    if (static_cast<size_t>(s->len) + n >= OPPLE_STREAM_CAP) {
        opple_stream_clear(s);
        return false;
    }
    memcpy(s->buf + s->len, data, n);
    s->len += static_cast<int>(n);
    s->buf[s->len] = 0;
    return true;
}

int opple_frame_data_extract(opple_stream_t *s, char *dst, int dst_size)
{
    if (s == nullptr || dst == nullptr || dst_size <= 0) {
        ZARN_LOGW("param illegal!");
        return -1;
    }
    const int len = s->len;
    // Five bytes is the smallest frame with text: the head, two length bytes, one byte and the
    // check.
    if (len < 5) {
        ZARN_LOGI("frame is incomplete");
        return 0;
    }
    bool valid = true;
    int n = 0;
    if (s->buf[0] != OPPLE_FRAME_HEAD) {
        ZARN_LOGW("data illegal!");
        valid = false;
    } else {
        // A header announcing more than 5115 bytes of text can never complete here. Such a stream
        // waits until opple_stream_append reaches the cap and clears it.
        n = s->buf[1] << 8 | s->buf[2];
        // Example: AA 00 10 and 9 more bytes is 12 buffered, under the 20 the frame needs, so it
        // waits.
        if (len < n + 4) {
            ZARN_LOGI("data length [%d] ,source data length [%d],waitting to received more data", n + 4, len);
            ZARN_LOGI("frame is incomplete");
            return 0;
        }
        if (s->buf[n + 3] != zarn_gateway_checkCommand_opple(s->buf + 1, n + 2)) {
            ZARN_LOGW("checksum faiiled");
            valid = false;
        } else if (dst_size <= n) {
            ZARN_LOGW("dst buffer size [%d] is less than source length [%d]", dst_size, n);
            valid = false;
        } else if (memchr(s->buf + 3, '\0', static_cast<size_t>(n)) != nullptr) {
            ZARN_LOGW("frame text holds a NUL byte");
            valid = false;
        }
    }
    // The whole buffer goes, including any frames that followed the bad one.
    if (!valid) {
        opple_stream_clear(s);
        ZARN_LOGW("frame illegal after extracted");
        return -1;
    }
    memcpy(dst, s->buf + 3, static_cast<size_t>(n));
    dst[n] = '\0';
    const int used = n + 4;
    if (len <= used) {
        opple_stream_clear(s);
    } else {
        // After the frame, the stream restarts at the next 0xAA, and the bytes in between are
        // dropped. Example: a 20-byte frame, 3 stray bytes, then a frame from offset 23 in 40
        // buffered bytes keeps 17 bytes. With no 0xAA, keep is 0 and all is dropped.
        const auto *next = static_cast<const uint8_t *>(memchr(s->buf + used, OPPLE_FRAME_HEAD,
                                                               static_cast<size_t>(len - used)));
        const int keep = next != nullptr ? len - static_cast<int>(next - s->buf) : 0;
        if (keep > 0)
            memmove(s->buf, next, static_cast<size_t>(keep));
        // Clearing from keep to the end removes the moved bytes' old copies and leaves buf[keep]
        // as the terminator.
        memset(s->buf + keep, 0, sizeof s->buf - static_cast<size_t>(keep));
        s->len = keep;
    }
    ZARN_LOGI("consumed %d bytes,data:%s", used, dst);
    ZARN_LOGI("joint data length  %d", s->len);
    return n;
}
