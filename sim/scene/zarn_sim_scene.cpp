#include "zarn_sim_scene.h"

#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace zarn_sim_scene {

// The same five topics that handle's create, delete and checkExe branches accept.
const std::vector<std::string> kRequestTopics = {
    "scene/create/scene", "scene/create/interactive", "scene/delete/scene", "scene/delete/interactive",
    "scene/checkExe",
};

namespace {

// Lets json_ptr free a parsed or built cJSON tree on every return path.
struct json_deleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

struct ctx_deleter {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// Returns "" when cJSON cannot print, so callers never get a null string.
std::string print(const cJSON *j)
{
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s != nullptr ? s : "";
    cJSON_free(s);
    return out;
}

// Keys shorter than 16 bytes are refused, and only the first 16 bytes are used. The cipher keeps
// EVP's default block padding, so output is in.size() rounded up to the next 16, plus a whole
// block when it already fits: 10 bytes become 16, and 16 become 32. The +32 buffer covers that.
std::optional<std::string> cipher(const std::string &key, const std::string &in, bool encrypt)
{
    if (key.size() < 16)
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter> ctx(EVP_CIPHER_CTX_new());
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) != 1)
        return std::nullopt;
    std::vector<unsigned char> out(in.size() + 32);
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char *>(in.data()),
                         static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        return std::nullopt;
    return std::string(reinterpret_cast<const char *>(out.data()), static_cast<size_t>(n + tail));
}

// {"cid","tcid","uid":0,"t":"pack","i":1,"pack"} around the payload, sealed with the default key.
std::optional<std::string> answer_envelope(const EngineOptions &opt, cJSON *plaintext)
{
    // The payload takes ownership of plaintext, so the caller's object is freed with payload,
    // including when sealing fails.
    json_ptr payload(cJSON_CreateObject());
    cJSON_AddStringToObject(payload.get(), "mac", opt.host_id.c_str());
    cJSON_AddStringToObject(payload.get(), "sub", "");
    cJSON_AddStringToObject(payload.get(), "mid", "");
    cJSON_AddItemToObject(payload.get(), "plaintext", plaintext);
    std::optional<std::string> pack = seal(opt.default_key, print(payload.get()));
    if (!pack)
        return std::nullopt;
    json_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "cid", "sceneEngine");
    cJSON_AddStringToObject(env.get(), "tcid", opt.host_id.c_str());
    cJSON_AddNumberToObject(env.get(), "uid", 0);
    cJSON_AddStringToObject(env.get(), "t", "pack");
    // "i" 1 tells the reader the pack is under the default key, the key handle uses for any "i"
    // other than 0.
    cJSON_AddNumberToObject(env.get(), "i", 1);
    cJSON_AddStringToObject(env.get(), "pack", pack->c_str());
    return print(env.get());
}

} // namespace

std::optional<std::string> seal(const std::string &key, const std::string &plain)
{
    std::optional<std::string> raw = cipher(key, plain + "\n", true);
    if (!raw)
        return std::nullopt;
    // Sizes the buffer as 4 chars per 3 bytes, rounded up, plus one for the NUL that
    // EVP_EncodeBlock writes. For example, 32 bytes give 44 chars and a 45-byte buffer, and n,
    // which leaves out the NUL, then trims it to 44.
    std::string b64(4 * ((raw->size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()),
                                  reinterpret_cast<const unsigned char *>(raw->data()), static_cast<int>(raw->size()));
    b64.resize(static_cast<size_t>(n));
    return b64;
}

std::optional<std::string> unseal(const std::string &key, const std::string &b64)
{
    // Accepts only whole base64 groups, so an empty string or a truncated length fails before
    // decoding.
    if (b64.empty() || b64.size() % 4 != 0)
        return std::nullopt;
    std::string raw(b64.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(raw.data()),
                                  reinterpret_cast<const unsigned char *>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0)
        return std::nullopt;
    size_t len = static_cast<size_t>(n);
    // For example, 44 chars ending in one '=' decode to n = 33, and this trims them to the 32 real
    // bytes.
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i)
        --len; // EVP_DecodeBlock counts the padding as data
    raw.resize(len);
    return cipher(key, raw, false);
}

std::optional<Answer> Engine::handle(const std::string &topic, const std::string &payload, std::string *log)
{
    // Overwrites rather than appends, so *log ends up holding only the last message of this call.
    auto say = [log](const std::string &line) {
        if (log != nullptr)
            *log = line;
    };
    json_ptr env(cJSON_Parse(payload.c_str()));
    const cJSON *pack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
    const cJSON *i = cJSON_GetObjectItemCaseSensitive(env.get(), "i");
    if (!cJSON_IsString(pack) || !cJSON_IsNumber(i)) {
        say("not an envelope on " + topic);
        return std::nullopt;
    }
    std::optional<std::string> inner = unseal(i->valueint == 0 ? opt_.random_key : opt_.default_key,
                                              pack->valuestring);
    json_ptr request(inner ? cJSON_Parse(inner->c_str()) : nullptr);
    const cJSON *plain = cJSON_GetObjectItemCaseSensitive(request.get(), "plaintext");
    // A missing plaintext gives null here, so anything that fails to open, parse or carry a string
    // reqId ends at the next check.
    const cJSON *reqId = cJSON_GetObjectItemCaseSensitive(plain, "reqId");
    if (!cJSON_IsString(reqId)) {
        say("a request on " + topic + " that does not open or has no reqId");
        return std::nullopt;
    }
    const bool failing = opt_.mode == "fail";
    const std::string answer_id = opt_.mode == "other-reqid" ? std::string(reqId->valuestring) + "-other"
                                                             : std::string(reqId->valuestring);
    cJSON *out = cJSON_CreateObject();
    cJSON_AddStringToObject(out, "reqId", answer_id.c_str());
    std::string answer_topic;
    if (topic.rfind("scene/create/", 0) == 0) {
        // The scene id is used up even in "fail" mode, where the scene is not stored, so the next
        // create gets the id after it.
        const int id = next_scene_++;
        const cJSON *data = cJSON_GetObjectItemCaseSensitive(plain, "data");
        if (!failing)
            scenes_[id] = data != nullptr ? print(data) : "null";
        cJSON_AddNumberToObject(out, "r", failing ? 500 : 200);
        cJSON_AddNumberToObject(out, "sceneId", id);
        if (opt_.mode != "no-fastcon")
            cJSON_AddNumberToObject(out, "fastconId", next_fastcon_++);
        answer_topic = "scene/create/resp";
    } else if (topic.rfind("scene/delete/", 0) == 0) {
        const cJSON *scene = cJSON_GetObjectItemCaseSensitive(plain, "sceneId");
        const int id = cJSON_IsNumber(scene) ? scene->valueint : -1;
        const bool known = scenes_.erase(id) > 0;
        // Answers 200 only when not failing and the id was stored. A missing or non-numeric
        // sceneId becomes -1 and gets 500.
        cJSON_AddNumberToObject(out, "r", !failing && known ? 200 : 500);
        cJSON_AddNumberToObject(out, "sceneId", id);
        answer_topic = "scene/delete/resp";
    } else if (topic == "scene/checkExe") {
        const cJSON *scene = cJSON_GetObjectItemCaseSensitive(plain, "sceneId");
        const int id = cJSON_IsNumber(scene) ? scene->valueint : -1;
        cJSON_AddNumberToObject(out, "sceneId", id);
        cJSON_AddNumberToObject(out, "canExe", !failing && scenes_.count(id) > 0 ? 1 : 0);
        answer_topic = "scene/checkExe/resp";
    } else {
        cJSON_Delete(out);
        say("not a scene-engine topic: " + topic);
        return std::nullopt;
    }
    // Printed before out is handed to answer_envelope, which takes ownership of it.
    const std::string answer_text = print(out);
    // Silent mode still applies a create's or delete's effects on the counters and scenes_ and
    // only drops the answer.
    if (opt_.mode == "silent") {
        cJSON_Delete(out);
        say(topic + " " + print(plain) + " -> (silent)");
        return std::nullopt;
    }
    std::optional<std::string> text = answer_envelope(opt_, out);
    if (!text) {
        say("cannot seal the answer to " + topic);
        return std::nullopt;
    }
    say(topic + " " + print(plain) + " -> " + answer_topic + " " + answer_text);
    return Answer{answer_topic, *text};
}

} // namespace zarn_sim_scene
