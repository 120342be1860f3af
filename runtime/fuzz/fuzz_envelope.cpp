// The envelope opener on arbitrary text (a NUL-terminated copy, as the bus hands it over) with a
// fixed key, in both cipher variants, strict and lenient, with a chooser and the device-packet
// rules, and the bus unwrap on top. Whatever the input, the result is a clean refusal or a
// sound envelope: ids within their 16 characters, a non-empty inner text. The same text is then
// built into an envelope in every mode and must open back to itself.
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_settings.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr char kKey[] = "fuzz-key-0123456";
// The box's default key, as the settings give it.
const char *default_key()
{
    static const std::string key = zarn_default_aes_key();
    return key.c_str();
}

void drop_log(const char *, size_t) {}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void check_sound(zarn_envelope_err_t err, const zarn_envelope_t &env)
{
    check(strlen(env.cid) <= ZARN_ENVELOPE_ID_MAX && strlen(env.tcid) <= ZARN_ENVELOPE_ID_MAX);
    if (err == ZARN_ENV_OK)
        check(!env.inner.empty());
    else
        check(env.inner.empty() && env.cid[0] == '\0' && env.tcid[0] == '\0' && !env.has_i);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (zarn_log_set_sink(drop_log), true);
    (void)quiet;

    const std::string input(reinterpret_cast<const char *>(data), size);
    const char *text = input.c_str();

    for (zarn_aes_variant_t v : {ZARN_AES_HOST, ZARN_AES_BRIDGE}) {
        zarn_aes_set_variant(v);
        zarn_envelope_open_opts_t opts;
        opts.variant = v;
        for (bool strict : {true, false}) {
            opts.strict = strict;
            zarn_envelope_t env;
            check_sound(zarn_envelope_open(text, kKey, &env, opts), env);
        }

        zarn_envelope_open_opts_t lan;
        lan.variant = v;
        lan.plain_i2 = true;
        lan.need_msgId = true;
        zarn_envelope_t env;
        const zarn_envelope_err_t err = zarn_envelope_open_with_chooser(
            text,
            [](const zarn_envelope_t &f) -> std::string {
                check(strlen(f.cid) <= ZARN_ENVELOPE_ID_MAX && f.has_i);
                return f.i == 0 ? kKey : default_key();
            },
            &env, lan);
        check_sound(err, env);

        for (bool isplain : {false, true}) {
            zarn_json_ptr got(local_mqtt_get_pack_str(text, kKey, isplain));
            (void)got;
        }

        // Round trip: the text as inner JSON in every mode.
        zarn_envelope_keys_t keys;
        keys.random_key = kKey;
        keys.default_key = default_key();
        zarn_envelope_build_opts_t bopts;
        bopts.variant = v;
        for (int mode : {AES_KEY_TYPE_RANDOM, AES_KEY_TYPE_DEFAULT, AES_KEY_TYPE_NONE}) {
            zarn_json_ptr built(zarn_envelope_build("h", mode, "d", 0, text, keys, bopts));
            check(built != nullptr);
            const std::string printed = zarn_json_print(built.get());
            check(!printed.empty());
            if (mode == AES_KEY_TYPE_NONE) {
                const cJSON *pack = cJSON_GetObjectItemCaseSensitive(built.get(), "pack");
                check(cJSON_IsString(pack) && strcmp(pack->valuestring, text) == 0);
                continue;
            }
            if (printed.size() >= ZARN_ENVELOPE_MAX_TEXT)
                continue;
            zarn_envelope_t back;
            opts.strict = true;
            check(zarn_envelope_open(printed.c_str(),
                                     mode == AES_KEY_TYPE_RANDOM ? kKey : default_key(), &back,
                                     opts) == ZARN_ENV_OK);
            check(back.inner == std::string(text) + "\n" && back.i == mode);
        }
    }
    zarn_aes_set_variant(ZARN_AES_HOST);
    return 0;
}
