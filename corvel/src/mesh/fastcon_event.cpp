/*
 * Routes local-bus messages to the mesh handlers and opens their contents. A message topic is
 * matched against the table by prefix, and every matching row's handler gets the same package
 * text. A handler's text can then be cut into brace-balanced packages. Each package may carry an
 * encrypted "pack" member, which is opened with the host random key into inner JSON. The two
 * getters copy a text or integer member out of a parsed object.
 */
#include "mesh/fastcon_event.h"

#include "mesh/fastcon_ctrl.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_scene.h"

#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_utils.h"

#include <cstring>

// A row matches when its text is a prefix of the message topic. For a topic beginning "scene/set",
// both "scene/set" rows run, the delete handler before the set handler.
const event_handle_map_s fastcon_event_handle_map[FASTCON_EVENT_MAP_ROWS] = {
    {"/jsonRequest", fastcon_ctrl_handle},
    {"deletedev8app/", fastcon_device_delete_handle},
    {"/key", fastcon_key_handle},
    {"/host", fastcon_status_handle},
    {"scene/set", fastcon_scene_delete_handle},
    {"scene/set", fastcon_scene_set_handle},
    {"scene/deleteb/", fastcon_scene_deleteb_handle},
    {"scene/bind/", fastcon_scene_bind_handle},
    {"scene/unbind/", fastcon_scene_unbind_handle},
    {"scene/broadcast", fastcon_scene_ctrl_handle},
    {"/parameter", fastcon_scene_lock_handle},
    {"/scene/lock2", fastcon_scene2_lock_handle},
    {"fastcon/check", fastcon_query_device_handle},
    {"device/bind", fastcon_device_bind_handle},
};

int fastcon_event_dispatch_handle(const char *topic, const char *package)
{
    if (topic == nullptr) {
        FA_LOG("fastcon topic is null!\n\r");
        return -1;
    }
    int matched = 0;
    // Every matching row runs, not only the first one; handler results are ignored, and a null
    // package is passed on unchanged.
    for (const event_handle_map_s &row : fastcon_event_handle_map) {
        if (strncmp(topic, row.topic, strlen(row.topic)) != 0)
            continue;
        ++matched;
        row.handler(topic, package);
    }
    if (matched == 0) {
        FA_LOG("fastcon topic can't paired\n\r");
        return -1;
    }
    return 0;
}

int get_adhesion_json(const char *start, char *out, size_t out_size)
{
    if (start == nullptr || out == nullptr || out_size == 0)
        return -1;
    memset(out, 0, out_size);
    if (zarn_json_package_get(start, out, out_size) == nullptr)
        return -1;
    return static_cast<int>(strlen(out));
}

std::vector<std::string> fastcon_event_packages(const char *text)
{
    std::vector<std::string> packages;
    if (text == nullptr)
        return packages;
    const size_t len = strlen(text);
    if (len >= FASTCON_TEM_DATA_SIZE) {
        FA_LOG_ERR("message of %zu characters is too long\n\r", len);
        return packages;
    }
    std::vector<char> package(FASTCON_PACKAGE_SIZE);
    const char *cursor = text;
    // Each pass starts at the next '{', so text between objects is skipped. After a package is
    // taken, the cursor moves past it, so braces nested inside it are never taken as new starts.
    // Example: in {"a":{"b":1}}x{"c":2} the first object is 13 characters long, the cursor lands
    // on x, and strchr then finds the second object.
    while ((cursor = strchr(cursor, '{')) != nullptr) {
        if (packages.size() >= FASTCON_PACKAGE_MAX) {
            FA_LOG_ERR("more than %d packages in one message\n\r", FASTCON_PACKAGE_MAX);
            break;
        }
        const int len = get_adhesion_json(cursor, package.data(), package.size());
        if (len < 0) {
            // No complete object here, or one too long for a package slot: skip that object.
            char *whole = nullptr;
            const char *probe = cursor;
            // The fallback advances probe past the object, and the loop resumes from there. Its
            // heap copy is freed after its length is logged. If even this fails, the rest of the
            // text is given up.
            if (get_json_item_iter_str(&probe, &whole) != 0)
                break;
            FA_LOG_ERR("package of %zu characters is too long\n\r", strlen(whole));
            free(whole);
            cursor = probe;
            continue;
        }
        packages.emplace_back(package.data(), static_cast<size_t>(len));
        cursor += len;
    }
    return packages;
}

cJSON *fastcon_event_pack_get(const char *package)
{
    zarn_json_ptr env(cJSON_Parse(package != nullptr ? package : ""));
    if (!env) {
        FA_LOG_JSON("[%s]cJSON_Parse error!\n\r", __func__);
        return nullptr;
    }
    if (cJSON_IsNumber(cJSON_GetObjectItem(env.get(), "r")))
        return nullptr;
    char pack[FASTCON_PACKAGE_SIZE];
    // The pack text must fit the 16,384-byte buffer with its terminator, so it can be at most
    // 16,383 characters.
    if (zarn_cJSON_Get_String(env.get(), "pack", pack, sizeof pack) != 1) {
        FA_LOG_JSON("[%s]get [pack] string error!\n\r", __func__);
        return nullptr;
    }
    const std::string key = product_get_copy(product_get_random_key);
    // The key is cut or zero-padded to exactly 16 bytes: a 10-character key leaves bytes 10 to 16
    // zero, and a 20-character key keeps its first 16. The copy is wiped right after decryption,
    // whether or not decryption succeeded.
    char key16[17] = {0};
    memcpy(key16, key.data(), std::min<size_t>(key.size(), 16));
    std::optional<std::string> plain = zarn_aes_decrypt_str(key16, pack);
    memset(key16, 0, sizeof key16);
    if (!plain)
        return nullptr;
    FA_LOG("[fastcon_event_pack_get]%s \n\r", zarn_log_mask_json(plain->c_str()).c_str());
    cJSON *inner = cJSON_Parse(plain->c_str());
    if (inner == nullptr)
        FA_LOG_JSON("[%s]cjson parse [pack] error!\n\r", __func__);
    return inner;
}

int zarn_cJSON_Get_String(const cJSON *obj, const char *key, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return 0;
    // buf is cleared first, so every later 0 leaves it an empty string, and a copied text keeps
    // the zero after it as its terminator. Example: size 15 accepts a 14-character text and
    // refuses a 15-character one.
    memset(buf, 0, size);
    const cJSON *item = cJSON_GetObjectItem(obj, key);
    if (item == nullptr)
        return 0;
    if (!cJSON_IsString(item)) {
        FA_LOG_JSON("[%s] type is not String!\n\r", __func__);
        return 0;
    }
    const size_t len = strlen(item->valuestring);
    if (len >= size) {
        FA_LOG_JSON("[%s]max_len is too small!\n\r", __func__);
        return 0;
    }
    memcpy(buf, item->valuestring, len);
    return 1;
}

int zarn_cJSON_Get_Int(const cJSON *obj, const char *key, int *value)
{
    const cJSON *item = cJSON_GetObjectItem(obj, key);
    if (item == nullptr || value == nullptr)
        return 0;
    // A number an int cannot hold counts as none: the frames cut these values to 8 or 16 bits,
    // and cJSON's own int would be INT_MAX whatever the number.
    if (!zarn_json_int_as(item, value)) {
        FA_LOG_JSON("[%s]type is not Number!\n\r", __func__);
        return 0;
    }
    return 1;
}
