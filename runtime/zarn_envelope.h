// Pack envelope: the JSON wrapper in which every local-bus message and every device packet
// carries its inner JSON, encrypted in its "pack" member. Builds the bus form and the request
// engine's reply form with their member orders, and opens received envelopes with bounded ids.
#pragma once

#include "zarn_aes.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Ids in an envelope are 16-character fields (host id, device ids of 12 or 14 characters).
constexpr size_t ZARN_ENVELOPE_ID_MAX = 16;
// Received envelopes of this many bytes or more are refused.
constexpr size_t ZARN_ENVELOPE_MAX_TEXT = 65536;

// The keys a builder may need: "i" 0 takes random_key (the host random key, or a device's own
// key), "i" 1 default_key. A key is its first 16 characters; a null or empty key is none.
struct zarn_envelope_keys_t {
    const char *random_key = nullptr;
    const char *default_key = nullptr;
};

struct zarn_envelope_build_opts_t {
    // Cipher behaviour and log texts (the host logs every "i" 0 encryption; the bridges don't).
    zarn_aes_variant_t variant = zarn_aes_get_variant();
    // The scene library leaves "uid" out of its envelopes.
    bool with_uid = true;
    // The air scene programs write the members in the order of their names:
    // "cid", "i", "pack", "t", "tcid" (and "uid" last when with_uid).
    bool by_name = false;
};

// Builds {"cid","tcid","uid","t":"pack","i","pack"} (members in that order) around text by mode
// (aes_key_t): 0 encrypts with keys.random_key and writes "i" 0; 1 encrypts with
// keys.default_key and writes "i" 1; 2 puts text into "pack" unchanged under "i" 0. A null cid
// or tcid is written as "". Returns a new object the caller owns, or null after a log line (any
// other mode, no text, no key for the mode, a failed encryption, no memory).
cJSON *zarn_envelope_build(const char *cid, int i, const char *tcid, int uid, const char *text,
                           const zarn_envelope_keys_t &keys,
                           const zarn_envelope_build_opts_t &opts = {});

// The same with the product record's host random key and default key, in the process-wide
// cipher variant.
cJSON *event_msg_package_aseemble(const char *cid, int i, const char *tcid, int uid,
                                  const char *pack);

// The request engine's device packet: {"t":"pack","i","cid","tcid","msgId","pack"} in that
// order, then "enNet" when en_net is 0 or more, then "extras" when extras is given. pack is the
// cipher text as the engine made it. On success extras belongs to the result; on failure (null
// after a log line) it stays with the caller.
cJSON *zarn_envelope_reply_build(int i, const char *cid, const char *tcid, int64_t msgId,
                                 const char *pack, int en_net, cJSON *extras);

// Outcome of opening an envelope.
typedef enum {
    ZARN_ENV_OK = 0,
    ZARN_ENV_NO_KEY,      // no key given, or the chooser found none
    ZARN_ENV_TOO_LONG,    // ZARN_ENVELOPE_MAX_TEXT bytes or more (or the caller's limit)
    ZARN_ENV_NOT_JSON,    // not a JSON object
    ZARN_ENV_NOT_PACK,    // strict: "t" missing or not "pack"
    ZARN_ENV_NO_PACK,     // "pack" missing or not a text
    ZARN_ENV_INCOMPLETE,  // strict: "cid", "tcid" or "i" missing (or "msgId" when needed)
    ZARN_ENV_BAD_ID,      // strict: "cid" or "tcid" not a text
    ZARN_ENV_ID_TOO_LONG, // strict: "cid" or "tcid" longer than ZARN_ENVELOPE_ID_MAX
    ZARN_ENV_BAD_I,       // strict: "i" not a number
    ZARN_ENV_EMPTY,       // "pack" is ""
    ZARN_ENV_DECRYPT,     // "pack" does not decrypt with the key
} zarn_envelope_err_t;

// What an opened envelope held. Members are looked up without regard to case.
struct zarn_envelope_t {
    char cid[ZARN_ENVELOPE_ID_MAX + 1] = {};
    char tcid[ZARN_ENVELOPE_ID_MAX + 1] = {};
    bool has_i = false;
    int i = 0;
    bool has_msgId = false;
    int64_t msgId = 0; // 0 when "msgId" is not a number
    // The decrypted inner text, with the "\n" the sender's cipher appended; with plain_i2 and
    // "i" 2, the "pack" text itself.
    std::string inner;
};

struct zarn_envelope_open_opts_t {
    zarn_aes_variant_t variant = zarn_aes_get_variant();
    // Strict: "t" must be "pack", and "cid" and "tcid" (texts of at most 16 characters) and a
    // number "i" must be present. Not strict: only "pack" counts; the other members are taken
    // into the result when they are well-formed and ignored otherwise.
    bool strict = true;
    bool need_msgId = false;
    // "i" 2 marks a plain "pack" (device packets); otherwise every "pack" is decrypted.
    bool plain_i2 = false;
    size_t max_text = ZARN_ENVELOPE_MAX_TEXT;
    // A warning line for every refusal; callers with log lines of their own turn it off.
    bool log = true;
};

// Picks the key for an envelope from its fields (cid, tcid, i as far as present); "" for none.
using zarn_envelope_key_chooser_t = std::function<std::string(const zarn_envelope_t &fields)>;

// Opens the NUL-terminated text with the given key, or with the key the chooser returns once the
// fields are known (an empty chooser gives no key). On ZARN_ENV_OK *out holds the fields and the
// inner text; on failure *out is left cleared. out may be null.
zarn_envelope_err_t zarn_envelope_open(const char *text, const char *key, zarn_envelope_t *out,
                                       const zarn_envelope_open_opts_t &opts = {});
zarn_envelope_err_t zarn_envelope_open_with_chooser(const char *text,
                                                    const zarn_envelope_key_chooser_t &choose,
                                                    zarn_envelope_t *out,
                                                    const zarn_envelope_open_opts_t &opts = {});

const char *zarn_envelope_strerror(zarn_envelope_err_t err);

// Opens a bus envelope with the caller's key (its "i", "cid" and "tcid" are not consulted) and
// returns the parsed inner JSON, or with isplain its "plaintext" member (a deep copy); null after
// a log line. The caller owns the result.
cJSON *local_mqtt_get_pack_str(const char *evt_str, const char *aes_key, bool isplain);
