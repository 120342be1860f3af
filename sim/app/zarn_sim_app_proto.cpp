/*
 * Reads a box's identity from files below a host root, checks ids and topic filters, builds the
 * app's request envelopes and opens the host's messages. read_box_identity reads the host-id file
 * and the parameter file, then the optional cloud password and device list, and fills *out only
 * after every step has succeeded. build_request seals a JSON object under one key type and wraps
 * it in an envelope. open_message is its counterpart: it picks candidate keys from "i" and accepts
 * the first whose plain text is wholly one JSON value. parse_whole is the shared strictness check
 * behind is_json_text, is_object_text and open_message.
 */
#include "zarn_sim_app_proto.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace zarn_sim_app {

// Streams through rdbuf until end of file, so a file whose size is unknown ahead is read whole;
// *out is assigned only on success.
bool read_whole(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

namespace {

// Strips trailing newlines, carriage returns and spaces, then leading spaces only; tabs stay.
// Example: "  ab \r\n" becomes "ab".
std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    size_t b = 0;
    while (b < s.size() && s[b] == ' ')
        ++b;
    return s.substr(b);
}

// The text parsed when the whole of it is one JSON value (blanks around it, and NULs a sender
// counted in, aside), else none.
// cJSON's parse stops after the first value and ignores what follows, so a Base64 "pack" that
// begins with a digit would read as a number: 10 of the 64 Base64 letters are digits.
zarn_json_ptr parse_whole(const std::string &text)
{
    const char *end = nullptr;
    zarn_json_ptr j(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false));
    // With null termination not required, end points just past the first value; a failed parse
    // yields null and the text is rejected.
    if (j == nullptr || end == nullptr)
        return nullptr;
    const char *const stop = text.data() + text.size();
    // Only blanks and NULs may follow the value. "{}" plus a counted NUL passes, while "5abc"
    // stops at 'a' and is rejected.
    while (end < stop && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\0'))
        ++end;
    return end == stop ? std::move(j) : nullptr;
}

bool is_json_text(const std::string &text) { return parse_whole(text) != nullptr; }

// Gives "" when the member is absent or is not a string.
std::string member_text(const cJSON *obj, const char *name)
{
    const char *v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, name));
    return v != nullptr ? v : "";
}

// The cloud's device list below root, when the box wrote one.
bool read_devices(const std::string &root, BoxIdentity *id, std::string *err)
{
    std::string text;
    const std::string path = root + "/var/cloud/devices.json";
    // A missing file is not an error: the identity keeps has_devices false.
    if (!read_whole(path, &text))
        return true;
    zarn_json_ptr list(cJSON_Parse(text.c_str()));
    // A file that exists but does not parse to an object fails the whole identity read.
    if (!cJSON_IsObject(list.get())) {
        *err = path + " is not a JSON object";
        return false;
    }
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, list.get()) {
        // Entries that are not objects, or whose name is not a usable id, are skipped silently.
        if (!cJSON_IsObject(e) || e->string == nullptr || !valid_id(e->string))
            continue;
        BoxDevice d{member_text(e, "mid"), member_text(e, "name"), member_text(e, "key"), member_text(e, "link")};
        // A key of any other length is cleared, which the key rules treat as not known.
        if (d.key.size() != 16)
            d.key.clear();
        // A repeated device name overwrites the earlier entry.
        id->devices[e->string] = std::move(d);
    }
    // Set even when the object holds no usable entries.
    id->has_devices = true;
    return true;
}

} // namespace

bool read_box_identity(const std::string &root, BoxIdentity *out, std::string *err)
{
    // Built in a local so that *out is left unchanged on every failure path.
    BoxIdentity id;
    const std::string data = root + "/data/taldero/data/";
    std::string text;
    if (!read_whole(data + "MACFile.config", &text)) {
        *err = "cannot read " + data + "MACFile.config";
        return false;
    }
    id.host_id = trim(text);
    if (!valid_id(id.host_id)) {
        *err = "the host-id file holds no usable host id";
        return false;
    }
    if (!read_whole(data + "zarn_params.json", &text)) {
        *err = "cannot read " + data + "zarn_params.json";
        return false;
    }
    // If the file does not parse, params is null, the lookup finds nothing, and the randomkey
    // error below is reported.
    zarn_json_ptr params(cJSON_Parse(text.c_str()));
    const char *key = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(params.get(), "randomkey"));
    if (key == nullptr || strlen(key) != 16) {
        *err = "the parameter file holds no 16-character \"randomkey\" (has the box started once?)";
        return false;
    }
    id.random_key = key;
    id.local_user = member_text(params.get(), "mqttUser");
    id.local_password = member_text(params.get(), "mqttPsw");
    // The cloud password is optional; when the file is absent it stays "".
    if (read_whole(root + "/var/cloud/password", &text))
        id.cloud_password = trim(text);
    if (!read_devices(root, &id, err))
        return false;
    *out = std::move(id);
    return true;
}

bool is_object_text(const std::string &text)
{
    zarn_json_ptr j = parse_whole(text);
    return cJSON_IsObject(j.get());
}

// Bytes are compared unsigned, so bytes of 0x80 and above pass, while space and all control bytes
// fail.
bool valid_id(const std::string &id)
{
    if (id.empty() || id.size() > ZARN_ENVELOPE_ID_MAX)
        return false;
    for (unsigned char c : id)
        if (c <= ' ' || c == 0x7f || c == '/' || c == '+' || c == '#')
            return false;
    return true;
}

// Splits on '/' and checks each level; empty levels such as in "a//b" are allowed. "a/#" passes,
// while "a/#/b" and "a/b#" fail. Unlike valid_id, spaces are accepted here.
bool valid_filter(const std::string &filter)
{
    if (filter.empty() || filter.size() > 256)
        return false;
    size_t start = 0;
    for (;;) {
        const size_t end = filter.find('/', start);
        const std::string level = filter.substr(start, end == std::string::npos ? std::string::npos : end - start);
        for (unsigned char c : level)
            if (c < ' ' || c == 0x7f)
                return false;
        if (level.find('#') != std::string::npos && (level != "#" || end != std::string::npos))
            return false;
        if (level.find('+') != std::string::npos && level != "+")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

std::string request_topic(const std::string &host, const std::string &dev)
{
    if (dev.empty() || dev == host)
        return "request/" + host;
    return "request/" + host + "/" + dev;
}

std::string status_topic(const std::string &host, const std::string &dev)
{
    if (dev.empty() || dev == host)
        return "jsonStatus/" + host;
    if (dev == "#" || dev == "all")
        return "jsonStatus/" + host + "/#";
    return "jsonStatus/" + host + "/" + dev;
}

// Returns everything after the second '/': "jsonStatus/H/x/y" gives "x/y", and "jsonStatus/H"
// gives "".
std::string topic_device(const std::string &topic)
{
    const size_t first = topic.find('/');
    if (first == std::string::npos)
        return std::string();
    const size_t second = topic.find('/', first + 1);
    if (second == std::string::npos)
        return std::string();
    return topic.substr(second + 1);
}

std::string build_request(const std::string &inner, int i, const std::string &key,
                          const AppKeys &keys, const std::string &cid, const std::string &host_id,
                          int64_t msgId, std::string *err)
{
    // The checks run in order: object text first, then both ids, then the requirement that the two
    // ids differ.
    if (!is_object_text(inner)) {
        *err = "the command is not a JSON object";
        return std::string();
    }
    if (!valid_id(cid) || !valid_id(host_id)) {
        *err = "the sender id and the host id must be 1 to 16 characters without '/', '+', '#' or blanks";
        return std::string();
    }
    if (cid == host_id) {
        // The host drops packets that claim to come from itself.
        *err = "the sender id must differ from the host id";
        return std::string();
    }
    std::string pack;
    // AES_KEY_TYPE_NONE puts the object text itself into "pack" without encryption.
    if (i == AES_KEY_TYPE_NONE) {
        pack = inner;
    } else if (i == AES_KEY_TYPE_RANDOM || i == AES_KEY_TYPE_DEFAULT) {
        const std::string &k = i == AES_KEY_TYPE_RANDOM ? key : keys.default_key;
        if (k.size() != 16) {
            *err = i == AES_KEY_TYPE_RANDOM ? "no 16-character key for \"i\" 0"
                                            : "no 16-character default key";
            return std::string();
        }
        // Encrypts with the bridge variant; a failed encryption reports an error.
        auto sealed = zarn_aes_encrypt_str(ZARN_AES_BRIDGE, k.c_str(), inner);
        if (!sealed) {
            *err = "encryption failed";
            return std::string();
        }
        pack = std::move(*sealed);
    } else {
        *err = "\"i\" must be 0, 1 or 2";
        return std::string();
    }
    zarn_json_ptr env(zarn_envelope_reply_build(i, cid.c_str(), host_id.c_str(), msgId, pack.c_str(), -1, nullptr));
    if (!env) {
        *err = "the envelope could not be built";
        return std::string();
    }
    return zarn_json_print(env.get());
}

Opened open_message(const std::string &payload, const AppKeys &keys)
{
    Opened r;
    zarn_json_ptr root = parse_whole(payload);
    if (!cJSON_IsObject(root.get())) {
        r.error = "not a JSON object";
        return r;
    }
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root.get(), "t"));
    const cJSON *pack = cJSON_GetObjectItemCaseSensitive(root.get(), "pack");
    // Anything that is not a "t":"pack" envelope with a string "pack" counts as a plain reply: ok
    // is set, enveloped stays false and i stays -1.
    if (t == nullptr || strcmp(t, "pack") != 0 || !cJSON_IsString(pack)) {
        r.ok = true;
        r.key_name = "none";
        r.inner = payload;
        return r;
    }
    r.enveloped = true;
    if (const cJSON *extras = cJSON_GetObjectItemCaseSensitive(root.get(), "extras"))
        r.extras = zarn_json_print(extras);
    const cJSON *ij = cJSON_GetObjectItemCaseSensitive(root.get(), "i");
    // A missing or non-numeric "i" is treated as 0.
    r.i = cJSON_IsNumber(ij) ? ij->valueint : 0;

    std::vector<std::pair<const char *, const std::string *>> tries;
    if (r.i == AES_KEY_TYPE_DEFAULT) {
        tries.emplace_back("default", &keys.default_key);
    } else {
        tries.emplace_back("device", &keys.device_key);
        // Other keys equal to the random key are skipped, so that key is tried only once, last,
        // under the name "random".
        for (const std::string &k : keys.other_keys)
            if (k != keys.random_key)
                tries.emplace_back("device", &k);
        tries.emplace_back("random", &keys.random_key);
    }
    zarn_envelope_open_opts_t opts;
    opts.variant = ZARN_AES_HOST; // strict unpadding: a wrong key fails rather than yields noise
    opts.strict = false;
    opts.log = false;
    // For AES_KEY_TYPE_NONE a single try is made, and the 16-character check below is bypassed.
    opts.plain_i2 = r.i == AES_KEY_TYPE_NONE;
    if (opts.plain_i2)
        tries.assign(1, {"none", &keys.random_key});
    for (const auto &[name, key] : tries) {
        // Keys of any other length, including the empty ones meaning not known, are skipped.
        if (!opts.plain_i2 && key->size() != 16)
            continue;
        zarn_envelope_t env;
        if (zarn_envelope_open(payload.c_str(), key->c_str(), &env, opts) != ZARN_ENV_OK)
            continue;
        std::string inner = env.inner;
        // Strips the trailing newline and NUL padding before the JSON check.
        while (!inner.empty() && (inner.back() == '\n' || inner.back() == '\0'))
            inner.pop_back();
        // A key that decrypts to text that is not wholly JSON is treated as the wrong key, and the
        // next key is tried.
        if (!is_json_text(inner))
            continue;
        r.ok = true;
        r.cid = env.cid;
        r.tcid = env.tcid;
        r.key_name = name;
        r.inner = std::move(inner);
        return r;
    }
    // The local bus's unencrypted form: "i" 0 with the inner JSON itself as "pack".
    if (is_json_text(pack->valuestring)) {
        r.ok = true;
        r.cid = member_text(root.get(), "cid");
        r.tcid = member_text(root.get(), "tcid");
        r.key_name = "none";
        r.inner = pack->valuestring;
        return r;
    }
    r.error = r.i == AES_KEY_TYPE_DEFAULT ? "does not open with the default key"
                                          : "opens with none of the keys the app holds";
    return r;
}

} // namespace zarn_sim_app
