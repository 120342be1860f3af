// How it works. Both directions keep no state and may run on any thread. The builder encrypts
// into an owned string first and only then assembles the object, so a failed encryption never
// leaves a half-built envelope behind, and never one whose "pack" holds the plain text under a
// cipher "i" (it returns null instead). The keys come from the caller: the host, the bus bridge
// and the lighting bridge each pass their own random and default keys and their cipher variant.
//
// Opening parses once, checks the members, copies "cid" and "tcid" into 16-character fields
// (an over-long id is refused, never cut), asks the caller's chooser for the key once the fields
// are known, and decrypts. Nothing received is ever written into a fixed buffer unchecked, and
// no key or decrypted text reaches a log line.
#include "zarn_envelope.h"

#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <cstring>
#include <optional>

namespace {

// The host's lines end in "\n"; the bridges print theirs bare.
#define ENV_LOGW(host, fmt, ...)                                                                   \
    do {                                                                                           \
        if (host)                                                                                  \
            ZARN_LOGW(fmt "\n", ##__VA_ARGS__);                                                    \
        else                                                                                       \
            ZARN_LOGW(fmt, ##__VA_ARGS__);                                                         \
    } while (0)

using Key = char[17]; // 16 key bytes and a NUL

// A key is its first 16 characters, zero-filled when shorter (as the cipher reads a shorter key
// field); the cipher always reads 16 bytes, so a caller's shorter text is never read past its
// end. False for a null or empty key.
bool key_of(const char *key, Key &out)
{
    memset(out, 0, sizeof out);
    if (key == nullptr || key[0] == '\0')
        return false;
    memcpy(out, key, strnlen(key, 16));
    return true;
}

void log_create_fail(bool host)
{
    if (host)
        ZARN_LOGC(LOGLEVEL_EVENT, "package_json json create fail!!!\n\n");
    else
        ZARN_LOGW("package_json json create fail!!!");
}

// Copies a text of at most ZARN_ENVELOPE_ID_MAX characters; false when it is longer.
bool copy_id(const char *text, char (&out)[ZARN_ENVELOPE_ID_MAX + 1])
{
    const size_t n = strnlen(text, ZARN_ENVELOPE_ID_MAX + 1);
    if (n > ZARN_ENVELOPE_ID_MAX)
        return false;
    memcpy(out, text, n);
    out[n] = '\0';
    return true;
}

struct Opened {
    zarn_envelope_err_t err;
    zarn_envelope_t env;
};

// The fields of a parsed envelope into env; ZARN_ENV_OK or the first refusal (already logged).
zarn_envelope_err_t take_fields(const cJSON *root, const zarn_envelope_open_opts_t &opts,
                                zarn_envelope_t &env, const cJSON *&pack)
{
    const bool host = opts.variant == ZARN_AES_HOST;
    const bool log = opts.log;
    const cJSON *cid = cJSON_GetObjectItem(root, "cid");
    const cJSON *tcid = cJSON_GetObjectItem(root, "tcid");
    const cJSON *i = cJSON_GetObjectItem(root, "i");
    const cJSON *msgId = cJSON_GetObjectItem(root, "msgId");
    pack = cJSON_GetObjectItem(root, "pack");

    if (opts.strict) {
        const cJSON *t = cJSON_GetObjectItem(root, "t");
        if (t == nullptr) {
            if (log)
                ENV_LOGW(host, "pack packet have not 't' key!");
            return ZARN_ENV_NOT_PACK;
        }
        if (!cJSON_IsString(t) || strcmp(t->valuestring, "pack") != 0) {
            if (log)
                ENV_LOGW(host, "t of the packet is not pack");
            return ZARN_ENV_NOT_PACK;
        }
        if (cid == nullptr || tcid == nullptr || pack == nullptr || i == nullptr) {
            if (log)
                ENV_LOGW(host, "cid_json or tcid_json or pack_json or i_json is null!");
            return ZARN_ENV_INCOMPLETE;
        }
        if (opts.need_msgId && msgId == nullptr) {
            if (log)
                ENV_LOGW(host, "pack packet have not complete!");
            return ZARN_ENV_INCOMPLETE;
        }
    }
    if (!cJSON_IsString(pack)) {
        if (log)
            ENV_LOGW(host, "pack_json is null");
        return ZARN_ENV_NO_PACK;
    }
    if (opts.strict) {
        if (!cJSON_IsString(cid) || !cJSON_IsString(tcid)) {
            if (log)
                ENV_LOGW(host, "Wrong type of cid or tcid in the pack!");
            return ZARN_ENV_BAD_ID;
        }
        if (!copy_id(cid->valuestring, env.cid) || !copy_id(tcid->valuestring, env.tcid)) {
            env.cid[0] = env.tcid[0] = '\0';
            if (log)
                ENV_LOGW(host, "cid or tcid of the pack is longer than %zu characters!",
                         ZARN_ENVELOPE_ID_MAX);
            return ZARN_ENV_ID_TOO_LONG;
        }
        if (!cJSON_IsNumber(i)) {
            if (log)
                ENV_LOGW(host, " i type is error!");
            return ZARN_ENV_BAD_I;
        }
    } else {
        // Not consulted by the caller: taken when sound, never a reason to refuse.
        if (cJSON_IsString(cid) && !copy_id(cid->valuestring, env.cid))
            env.cid[0] = '\0';
        if (cJSON_IsString(tcid) && !copy_id(tcid->valuestring, env.tcid))
            env.tcid[0] = '\0';
    }
    if (cJSON_IsNumber(i)) {
        env.has_i = true;
        env.i = i->valueint; // cJSON saturates out-of-range values
    }
    if (msgId != nullptr) {
        env.has_msgId = true;
        // Echoed in the reply: a number past either end answers with that end.
        env.msgId = zarn_json_int_clamped(msgId, INT64_MIN, INT64_MAX, 0);
    }
    return ZARN_ENV_OK;
}

Opened open_envelope(const char *text, const char *fixed_key,
                     const zarn_envelope_key_chooser_t *choose,
                     const zarn_envelope_open_opts_t &opts)
{
    const bool host = opts.variant == ZARN_AES_HOST;
    const bool log = opts.log;
    Opened r{ZARN_ENV_OK, {}};
    auto fail = [&r](zarn_envelope_err_t e) {
        r.err = e;
        r.env = zarn_envelope_t{};
        return r;
    };

    if (text == nullptr) {
        if (log)
            ENV_LOGW(host, "input data is cjson type");
        return fail(ZARN_ENV_NOT_JSON);
    }
    const size_t n = strnlen(text, opts.max_text);
    if (n >= opts.max_text) {
        if (log)
            ENV_LOGW(host, "envelope of %zu bytes or more is refused", opts.max_text);
        return fail(ZARN_ENV_TOO_LONG);
    }
    Key key{};
    if (choose == nullptr && !opts.plain_i2 && !key_of(fixed_key, key)) {
        if (log)
            ENV_LOGW(host, "aes_key is NULL");
        return fail(ZARN_ENV_NO_KEY);
    }

    zarn_json_ptr root(cJSON_ParseWithLength(text, n));
    if (!cJSON_IsObject(root.get())) {
        if (log)
            ENV_LOGW(host, "input data is cjson type");
        return fail(ZARN_ENV_NOT_JSON);
    }
    const cJSON *pack = nullptr;
    const zarn_envelope_err_t e = take_fields(root.get(), opts, r.env, pack);
    if (e != ZARN_ENV_OK)
        return fail(e);
    if (pack->valuestring[0] == '\0') {
        if (log)
            ENV_LOGW(host, "packet is null form app");
        return fail(ZARN_ENV_EMPTY);
    }

    if (opts.plain_i2 && r.env.has_i && r.env.i == AES_KEY_TYPE_NONE) {
        r.env.inner = pack->valuestring;
        return r;
    }
    const bool have_key =
        choose != nullptr ? key_of((*choose)(r.env).c_str(), key) : key_of(fixed_key, key);
    if (!have_key) {
        if (log)
            ENV_LOGW(host, "aes_key is NULL");
        return fail(ZARN_ENV_NO_KEY);
    }
    std::optional<std::string> inner = zarn_aes_decrypt_str(opts.variant, key, pack->valuestring);
    memset(key, 0, sizeof key);
    if (!inner) {
        // What the sender meant stays unknown: a wrong key and a damaged text look alike.
        if (log)
            ENV_LOGW(host, "payload_json is null");
        return fail(ZARN_ENV_DECRYPT);
    }
    r.env.inner = std::move(*inner);
    return r;
}

zarn_envelope_err_t deliver(Opened &&r, zarn_envelope_t *out)
{
    if (out != nullptr)
        *out = std::move(r.env);
    return r.err;
}

} // namespace

cJSON *zarn_envelope_build(const char *cid, int i, const char *tcid, int uid, const char *text,
                           const zarn_envelope_keys_t &keys, const zarn_envelope_build_opts_t &opts)
{
    const bool host = opts.variant == ZARN_AES_HOST;
    if (i != AES_KEY_TYPE_RANDOM && i != AES_KEY_TYPE_DEFAULT && i != AES_KEY_TYPE_NONE) {
        ENV_LOGW(host, "i value input is error %d", i);
        return nullptr;
    }
    if (text == nullptr) {
        ENV_LOGW(host, "pack text is null");
        return nullptr;
    }

    std::string pack;
    if (i == AES_KEY_TYPE_NONE) {
        pack = text;
    } else {
        const char *given = i == AES_KEY_TYPE_RANDOM ? keys.random_key : keys.default_key;
        Key key{};
        std::optional<std::string> sealed;
        if (key_of(given, key))
            sealed = zarn_aes_encrypt_str(opts.variant, key, text);
        memset(key, 0, sizeof key);
        if (!sealed) {
            ENV_LOGW(host, "aes encrypt fail,pack is %s,random_key is %s",
                     zarn_log_mask_json(text).c_str(), zarn_log_mask(given));
            return nullptr;
        }
        if (i == AES_KEY_TYPE_RANDOM && host)
            ZARN_LOGI("aes encrypt successfully,pack is %s,random_key is %s\n", sealed->c_str(),
                      zarn_log_mask(given));
        pack = std::move(*sealed);
    }

    zarn_json_ptr env(cJSON_CreateObject());
    const int i_value = i == AES_KEY_TYPE_DEFAULT ? 1 : 0;
    bool ok = env != nullptr;
    if (ok && opts.by_name) {
        ok = cJSON_AddStringToObject(env.get(), "cid", cid ? cid : "") &&
             cJSON_AddNumberToObject(env.get(), "i", i_value) &&
             cJSON_AddStringToObject(env.get(), "pack", pack.c_str()) &&
             cJSON_AddStringToObject(env.get(), "t", "pack") &&
             cJSON_AddStringToObject(env.get(), "tcid", tcid ? tcid : "") &&
             (!opts.with_uid || cJSON_AddNumberToObject(env.get(), "uid", uid));
    } else if (ok) {
        ok = cJSON_AddStringToObject(env.get(), "cid", cid ? cid : "") &&
             cJSON_AddStringToObject(env.get(), "tcid", tcid ? tcid : "");
        if (ok && opts.with_uid)
            ok = cJSON_AddNumberToObject(env.get(), "uid", uid) != nullptr;
        ok = ok && cJSON_AddStringToObject(env.get(), "t", "pack") &&
             cJSON_AddNumberToObject(env.get(), "i", i_value) &&
             cJSON_AddStringToObject(env.get(), "pack", pack.c_str());
    }
    if (!ok) {
        log_create_fail(host);
        return nullptr;
    }
    return env.release();
}

cJSON *event_msg_package_aseemble(const char *cid, int i, const char *tcid, int uid,
                                  const char *pack)
{
    const std::string random_key = product_get_copy(product_get_random_key);
    const std::string default_key = product_get_copy(product_get_default_key);
    zarn_envelope_keys_t keys;
    keys.random_key = random_key.c_str();
    keys.default_key = default_key.c_str();
    return zarn_envelope_build(cid, i, tcid, uid, pack, keys);
}

cJSON *zarn_envelope_reply_build(int i, const char *cid, const char *tcid, int64_t msgId,
                                 const char *pack, int en_net, cJSON *extras)
{
    const bool host = zarn_aes_get_variant() == ZARN_AES_HOST;
    zarn_json_ptr env(cJSON_CreateObject());
    bool ok = env && cJSON_AddStringToObject(env.get(), "t", "pack") &&
              cJSON_AddNumberToObject(env.get(), "i", i) &&
              cJSON_AddStringToObject(env.get(), "cid", cid ? cid : "") &&
              cJSON_AddStringToObject(env.get(), "tcid", tcid ? tcid : "") &&
              cJSON_AddNumberToObject(env.get(), "msgId", static_cast<double>(msgId)) &&
              cJSON_AddStringToObject(env.get(), "pack", pack ? pack : "");
    if (ok && en_net >= 0)
        ok = cJSON_AddNumberToObject(env.get(), "enNet", en_net) != nullptr;
    if (ok && extras != nullptr)
        ok = cJSON_AddItemToObject(env.get(), "extras", extras);
    if (!ok) {
        log_create_fail(host);
        return nullptr;
    }
    return env.release();
}

zarn_envelope_err_t zarn_envelope_open(const char *text, const char *key, zarn_envelope_t *out,
                                       const zarn_envelope_open_opts_t &opts)
{
    return deliver(open_envelope(text, key, nullptr, opts), out);
}

zarn_envelope_err_t zarn_envelope_open_with_chooser(const char *text,
                                                    const zarn_envelope_key_chooser_t &choose,
                                                    zarn_envelope_t *out,
                                                    const zarn_envelope_open_opts_t &opts)
{
    if (!choose)
        return deliver(open_envelope(text, nullptr, nullptr, opts), out);
    return deliver(open_envelope(text, nullptr, &choose, opts), out);
}

const char *zarn_envelope_strerror(zarn_envelope_err_t err)
{
    switch (err) {
    case ZARN_ENV_OK: return "ok";
    case ZARN_ENV_NO_KEY: return "no key";
    case ZARN_ENV_TOO_LONG: return "too long";
    case ZARN_ENV_NOT_JSON: return "not a JSON object";
    case ZARN_ENV_NOT_PACK: return "t is not pack";
    case ZARN_ENV_NO_PACK: return "no pack text";
    case ZARN_ENV_INCOMPLETE: return "members missing";
    case ZARN_ENV_BAD_ID: return "cid or tcid not a text";
    case ZARN_ENV_ID_TOO_LONG: return "cid or tcid too long";
    case ZARN_ENV_BAD_I: return "i not a number";
    case ZARN_ENV_EMPTY: return "empty pack";
    case ZARN_ENV_DECRYPT: return "pack does not decrypt";
    }
    return "unknown";
}

cJSON *local_mqtt_get_pack_str(const char *evt_str, const char *aes_key, bool isplain)
{
    zarn_envelope_open_opts_t opts;
    opts.strict = false;
    const bool host = opts.variant == ZARN_AES_HOST;
    zarn_envelope_t env;
    if (zarn_envelope_open(evt_str, aes_key, &env, opts) != ZARN_ENV_OK)
        return nullptr;

    zarn_json_ptr payload(cJSON_Parse(env.inner.c_str()));
    if (!payload) {
        ENV_LOGW(host, "payload_json is null");
        return nullptr;
    }
    if (!isplain)
        return payload.release();
    const cJSON *plain = cJSON_GetObjectItem(payload.get(), "plaintext");
    cJSON *copy = plain != nullptr ? cJSON_Duplicate(plain, true) : nullptr;
    if (copy == nullptr)
        ENV_LOGW(host, "plain_json is null");
    return copy;
}
