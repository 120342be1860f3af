// Two inbound types that address the host itself: "upgrade" orders a firmware update from a
// download URL, and "configStatus" keeps one text of the app's own on the host (the
// configuration buffer, a file in the data directory).
//
// "upgrade" is taken only from the cloud link addressing this host: the row accepts requests
// without an envelope, so any peer on the LAN could otherwise make the host fetch and install a
// firmware image of its choosing.
//
// The configuration buffer is the app's own text: on the LAN it is read and written only by the
// mini program. The row takes any registered device's key, and a device sends its key under the
// default key (the same on every box) whenever it binds, so any host on the LAN can learn it: a
// device's key proves nothing about the app. What comes over the cloud link is taken as ever.
#include "zarn_handlers.h"

#include "zarn_send_handles.h"
#include "services/zarn_ota.h"

#include "zarn_fileio.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_log_limit.h"
#include "zarn_params.h"
#include "zarn_path.h"
#include "zarn_product.h"
#include "zarn_utils.h"

#include <cstring>
#include <string>

namespace {

constexpr const char kConfigBuffer[] = ZARN_CONFIG_BUFFER_FILE;
// The URL buffer holds 256 bytes.
constexpr size_t kUrlMax = 255;

// The request came over the cloud link for this host (not from a device on the LAN).
bool from_cloud_for_host(const zarn_subdev_ref &dev)
{
    if (!dev)
        return false;
    dev_type_t type = DEV_TYPE_NONE;
    connect_type_t link = SOCKET_CONNECT_TYPE_NONE;
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) {
        type = d.dev_type;
        link = d.dev_socket.type;
    });
    return type == DEV_TYPE_HOST && link != SOCKET_CONNECT_TYPE_UDP && link != SOCKET_CONNECT_TYPE_TCP &&
           link != SOCKET_CONNECT_TYPE_BROADCAST && link != SOCKET_CONNECT_TYPE_MULTICAST;
}

} // namespace

int request_handle_upgrade(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(jroot, "t");
    const cJSON *mac = cJSON_GetObjectItemCaseSensitive(jroot, "mac");
    const cJSON *url = cJSON_GetObjectItemCaseSensitive(jroot, "url");
    if (t == nullptr || mac == nullptr || url == nullptr) {
        ZARN_LOGW("t_json or mac_json or url_json is null!\n");
        return -1;
    }
    if (!cJSON_IsString(t) || strcmp(t->valuestring, "upgrade") != 0) {
        ZARN_LOGW("this isn't upgrade!\n");
        return -1;
    }
    if (!cJSON_IsString(mac) || product_get_copy(product_get_mac_str) != mac->valuestring) {
        ZARN_LOGW("the target host isn't this machine\n");
        return -1;
    }
    const size_t len = cJSON_IsString(url) ? strlen(url->valuestring) : 0;
    if (len <= 8 || len > kUrlMax) {
        ZARN_LOGW("url is error!\n");
        return -1;
    }
    if (!from_cloud_for_host(dev_list)) {
        ZARN_LOGW("an upgrade order is only taken from the cloud, refused!\n");
        return -1;
    }
    ZARN_LOGI("url : %s!\n", url->valuestring);
    zarn_ota_thread(url->valuestring);
    char *echo = cJSON_PrintUnformatted(jroot);
    if (echo == nullptr)
        return -1;
    const int rc = zarn_response_set(data, echo, AES_KEY_TYPE_RANDOM);
    cJSON_free(echo);
    return rc == 0 ? 0 : -1;
}

int request_handle_configStatus(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)
{
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(jroot, "t");
    if (t == nullptr) {
        ZARN_LOGW("t_json is NULL\n");
        return -1;
    }
    if (!cJSON_IsString(t) || strcmp(t->valuestring, "configStatus") != 0) {
        ZARN_LOGW("type isn't configStatus package \n");
        return -1;
    }
    if (data != nullptr && dev_socket_is_lan(data->origin) && zarn_subdev_type(dev_list) != DEV_TYPE_MINIPRO) {
        ZARN_LOGW_OWNER(data->origin.ip_addr.sin_addr.s_addr, "'%s' is not the mini program, configStatus refused",
                        product_subdev_fields(dev_list).mac.c_str());
        return -1;
    }
    const cJSON *oper = cJSON_GetObjectItemCaseSensitive(jroot, "oper");
    if (oper == nullptr) {
        ZARN_LOGW("oper_json is NULL\n");
        return -1;
    }
    if (!cJSON_IsString(oper)) {
        ZARN_LOGW("oper_json value type  is error\n");
        return -1;
    }
    zarn_json_ptr reply(cJSON_CreateObject());
    if (!reply || !cJSON_AddStringToObject(reply.get(), "t", "configStatusAck"))
        return -1;
    if (strcmp(oper->valuestring, "w") == 0) {
        ZARN_LOGI("write operate!\n");
        const cJSON *text = cJSON_GetObjectItemCaseSensitive(jroot, "data");
        if (text == nullptr) {
            ZARN_LOGW("data_json is NULL\n");
            return -1;
        }
        if (!cJSON_IsString(text)) {
            ZARN_LOGW("data_json is not a text\n");
            return -1;
        }
        // From a factory clear to the restart the previous owner's app still opens its packets
        // with the keys in memory: what it writes then would outlive the reset.
        if (zarn_info_cleared()) {
            ZARN_LOGW_ACTION(data != nullptr ? data->origin.ip_addr.sin_addr.s_addr : 0,
                             "the host is being reset: the configuration buffer is not stored");
            return -1;
        }
        // The buffer is replaced whole: a reader or a power cut sees the old text or the new.
        if (zarn_file_write_atomic(zarn_path(kConfigBuffer), text->valuestring, 0644) != zarn_file_status::ok) {
            ZARN_LOGW("open [%s] fail!\n", kConfigBuffer);
            return -1;
        }
        ZARN_LOGI("write ret:%d,data:%s!\n", 1, text->valuestring);
    } else if (strcmp(oper->valuestring, "r") == 0) {
        ZARN_LOGI("read operate!\n");
        std::string text;
        char *content = nullptr;
        const int rc = zarn_file_read(kConfigBuffer, &content);
        if (rc < 0) {
            ZARN_LOGW("the file is not existent!\n");
        } else if (content != nullptr) {
            text = content;
            ZARN_LOGI("read ret:%d,data:%s!\n", static_cast<int>(text.size()), text.c_str());
        }
        free(content);
        if (!cJSON_AddStringToObject(reply.get(), "data", text.c_str()))
            return -1;
    } else {
        ZARN_LOGW("oper_json value is error,%s\n", oper->valuestring);
        return -1;
    }
    return zarn_response_set(data, zarn_json_print(reply.get()), AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}
