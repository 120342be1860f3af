// How it works. A LAN UDP device takes commands in its own form, which only the plug-in of its
// model knows. The host hands the plug-in one request line: the Base64 text of the JSON
// command, the device's own parameter description ("base64Param" of its binParam) and its
// version. The plug-in is not told how large its output area is, so it writes into a large
// scratch area of this module and only an output shorter than the caller's buffer is copied
// there; a longer one is a failed conversion, never a cut command.
//
// Registry fields are read and written through zarn_subdev_access, under the registry's lock,
// and never held across a plug-in call or a send.
#include "zarn_udpdev_cmd.h"

#include "zarn_send_handles.h"
#include "zarn_subdev_ctrl.h"
#include "zarn_bincmd.h"
#include "zarn_subdev_udp.h"
#include "services/json_hex_transfer.h"

#include "zarn_aes.h"
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The fields of a record the conversion and the settings read, copied under the lock.
struct udpdev_view {
    // The device's mid is passed to the plug-in with the request line; mac is used only in
    // warnings; ver and binParam are written into the request line.
    std::string mac, mid, ver, binParam;
    // The capacity of the record's binParam string, not its length; it only sizes the reservation
    // of the request line.
    size_t binParam_size = 0;
    dev_type_t dev_type = DEV_TYPE_NONE;
    unsigned int roomId = 0;
    // A value of 1 means the default scene is still owed: a default-scene setting is refused for
    // any other value, and every sent setting sets it back to 0.
    uint8_t scene = 0;
};

// All fields are copied in one locked access, so they come from the same moment; the copy is then
// used with no lock held.
udpdev_view view_of(const zarn_subdev_ref &dev)
{
    udpdev_view v;
    zarn_subdev_access(dev, [&v](zarn_subdev_list_t &d) {
        v.mac = d.mac;
        v.mid = d.mid;
        v.ver = d.ver;
        v.binParam = d.binParam;
        v.binParam_size = d.binParam.capacity();
        v.dev_type = d.dev_type;
        v.roomId = d.roomId;
        v.scene = d.scene;
    });
    return v;
}

// Sends a printed setting with the fan-out.
int send_setting(const zarn_subdev_ref &dev, const cJSON *setting)
{
    // The printed text is owned by zarn_cstr_ptr; a failed print gives -1 and nothing is sent.
    zarn_cstr_ptr text(cJSON_PrintUnformatted(setting));
    if (!text)
        return -1;
    // The result of the fan-out send is returned as it is.
    return product_subdev_ctrl_handle(dev, text.get(), strlen(text.get()));
}

} // namespace

// Worked example for cmd_size 100: 100/48 = 2 whole blocks give 130; the remainder 4 adds 4/3*4+4
// = 8, giving 138; the terminator makes 139.
size_t zarn_udpdev_b64_bufsize(size_t cmd_size)
{
    size_t size = cmd_size / 48 * 65;
    const size_t rest = cmd_size % 48;
    if (rest != 0)
        size += rest / 3 * 4 + 4;
    return size + 1;
}

int zarn_json_to_hex_to_buffer(const char *json_cmd, const zarn_subdev_ref &dev, char *buffer, int bufsize)
{
    // Bad arguments are refused before anything is allocated or read from the registry.
    if (json_cmd == nullptr || !dev || buffer == nullptr || bufsize <= 0) {
        ZARN_LOGW("json_cmd or dev_list or buffer or bufsize is illegal\n");
        return -1;
    }
    const size_t cmd_size = strlen(json_cmd);
    const size_t enCmdLen = zarn_udpdev_b64_bufsize(cmd_size);
    ZARN_LOGD("cmd_size -> %d; enCmdLen -> %zu\n", static_cast<int>(cmd_size), enCmdLen);
    // The buffer is zeroed and includes the terminator byte counted by zarn_udpdev_b64_bufsize.
    zarn_cstr_ptr encoded(static_cast<char *>(calloc(1, enCmdLen)));
    if (!encoded) {
        ZARN_LOGE("<ZARN_ERR_NO_MEM> Calloc size: %ld, ptr: %p\n", static_cast<long>(enCmdLen),
                  static_cast<void *>(encoded.get()));
        return -1;
    }
    // enc_len is only logged; the encoded text is read from the buffer itself.
    const int enc_len = Base64Encode(json_cmd, encoded.get(), static_cast<int>(cmd_size));
    ZARN_LOGD("cmd_size -> %d; %s\n", enc_len, encoded.get());

    // The record is read only after encoding, and the lock is not held during the plug-in call
    // below.
    const udpdev_view v = view_of(dev);
    if (v.binParam.empty()) {
        ZARN_LOGW("'%s' binParam is NULL, Unable to control!\n", v.mac.c_str());
        return -1;
    }
    // If binParam does not parse, param is null, the lookup gives null, and the check below
    // returns -1.
    zarn_json_ptr param(cJSON_Parse(v.binParam.c_str()));
    // base64Param points into param, which stays alive until the function returns, so it is still
    // valid when appended.
    const char *base64Param = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(param.get(), "base64Param"));
    if (base64Param == nullptr) {
        ZARN_LOGW("'%s' binParam has no base64Param, Unable to control!\n", v.mac.c_str());
        return -1;
    }
    // The request line is written, not built as JSON.
    if (!zarn_input_fits_between_quotes(base64Param) || !zarn_input_fits_between_quotes(v.ver.c_str())) {
        ZARN_LOGW("'%s' base64Param or ver cannot be quoted, Unable to control!\n", v.mac.c_str());
        return -1;
    }
    // The request fits binParam_size + enCmdLen + 64 bytes: base64Param is part of binParam,
    // and the fixed text with a version of at most 15 characters takes less than 64.
    std::string cmdbuf;
    // Reserving the bound given in the comment above lets the appends run without reallocating.
    cmdbuf.reserve(v.binParam_size + enCmdLen + 64);
    cmdbuf.append("{\"requestParam\":\"").append(encoded.get());
    cmdbuf.append("\",\"binParam\":\"").append(base64Param);
    cmdbuf.append("\", \"ver\":\"").append(v.ver).append("\"}");
    ZARN_LOGI("cmdbuf -> %s\n", cmdbuf.c_str());

    // At least ZARN_UDPDEV_CONVERT_SCRATCH bytes, or bufsize if that is larger, all zeroed,
    // because the plug-in is given no size.
    std::vector<unsigned char> scratch(std::max<size_t>(ZARN_UDPDEV_CONVERT_SCRATCH, static_cast<size_t>(bufsize)), 0);
    const int n = json_to_hex(v.mid.c_str(), cmdbuf.c_str(), scratch.data());
    // The output needs n bytes plus the terminator. With bufsize 1024, n = 1023 fits exactly,
    // while n = 1024 fails and leaves buffer untouched.
    if (n < 0 || n >= bufsize) {
        ZARN_LOGW("[%d]json_to_hex is fail!\n", n);
        return -1;
    }
    memcpy(buffer, scratch.data(), static_cast<size_t>(n));
    buffer[n] = '\0';
    ZARN_LOGI("[%d]json_to_hex output -> %s\n", n, buffer);
    return 0;
}

// The output area is 4 × the capacity of binParam. If that capacity is 0, bufsize is 0 and the
// conversion returns -1.
int zarn_json_to_hex_handle(const char *json_cmd, const zarn_subdev_ref &dev_list)
{
    size_t size = 0;
    zarn_subdev_access(dev_list, [&size](zarn_subdev_list_t &d) { size = d.binParam.capacity() * 4; });
    // The extra element keeps the output zero-terminated even when the plug-in fills all size
    // bytes.
    std::vector<char> out(size + 1, '\0');
    if (zarn_json_to_hex_to_buffer(json_cmd, dev_list, out.data(), static_cast<int>(size)) != 0)
        return -1;
    // The text is copied out first, so the second access only stores it into binCmd under the
    // lock.
    const std::string text(out.data());
    zarn_subdev_access(dev_list, [&text](zarn_subdev_list_t &d) { d.binCmd = text; });
    return 0;
}

int zarn_udpdev_set_reportFreq(const zarn_subdev_ref &dev_list)
{
    if (!dev_list) {
        ZARN_LOGW("dev_list is NULL\n");
        return -1;
    }
    // A device without binParam is refused here, before the fixed report-period command is
    // converted.
    if (view_of(dev_list).binParam.empty()) {
        ZARN_LOGW("binParam is NULL\n");
        return -1;
    }
    char buffer[ZARN_UDPDEV_CMD_BUF_SIZE];
    memset(buffer, 0, sizeof buffer);
    if (zarn_json_to_hex_to_buffer(ZARN_UDPDEV_REPORTFREQ_CMD, dev_list, buffer, sizeof buffer) != 0) {
        ZARN_LOGW("zarn_json_to_hex_to_buffer fail!\n");
        return -1;
    }
    return product_subdev_ctrl_handle(dev_list, buffer, strlen(buffer));
}

int zarn_udpdev_set_scene(const zarn_subdev_ref &dev_list, bool if_default, int sceneId, int operType, const char *cmd,
                          const char *reqId)
{
    if (!dev_list) {
        ZARN_LOGW("dev_list is NULL\n");
        return -1;
    }
    const udpdev_view v = view_of(dev_list);
    const bool no_binParam = v.binParam.empty();
    // The request is refused in three cases: a default scene the device does not owe (scene != 1),
    // a LAN UDP device with no binParam, or a non-default scene with no command that is not a
    // removal (operType 2).
    if ((if_default && v.scene != 1) || (v.dev_type == DEV_TYPE_UDP && no_binParam) ||
        (!if_default && cmd == nullptr && operType != 2)) {
        ZARN_LOGW("dev_list->scene: %d,binParam:%d\n", v.scene, no_binParam ? 1 : 0);
        return -1;
    }
    if (v.dev_type != DEV_TYPE_UDP && v.dev_type != DEV_TYPE_CENTCTRL) {
        ZARN_LOGW("dev type:%s\n", product_get_subdev_type_str(v.dev_type));
        return -1;
    }

    char buffer[ZARN_UDPDEV_CMD_BUF_SIZE];
    memset(buffer, 0, sizeof buffer);
    // A removal (operType 2) converts no command; only the small setting built below is sent.
    if (operType != 2) {
        if (v.dev_type == DEV_TYPE_CENTCTRL) {
            // Central controllers take JSON: the command goes as it is, whole or not at all.
            if (cmd != nullptr && zarn_copy_bounded(buffer, cmd, "scene cmd") != 0)
                return -1;
        } else if (zarn_json_to_hex_to_buffer(if_default ? ZARN_UDPDEV_SCENEON_CMD : cmd, dev_list, buffer,
                                              sizeof buffer) != 0) {
            ZARN_LOGW("zarn_json_to_hex_to_buffer fail!\n");
            return -1;
        }
    }

    zarn_json_ptr setting;
    // A removal carries only "t": "binCmd" for LAN UDP devices and "cmd" for central controllers,
    // plus the fields added below.
    if (operType == 2) {
        setting.reset(cJSON_CreateObject());
        if (setting && !cJSON_AddStringToObject(setting.get(), "t", v.dev_type == DEV_TYPE_UDP ? "binCmd" : "cmd"))
            setting.reset();
    } else {
        // Otherwise the converted or copied command must parse into a JSON object to be sent.
        setting.reset(cJSON_Parse(buffer));
    }
    if (!cJSON_IsObject(setting.get())) {
        ZARN_LOGW("joutbinCmd cjson prarse fail!\n");
        return -1;
    }
    // The default scene always goes as sceneId 1 with operType 1, whatever values were passed in.
    cJSON_AddNumberToObject(setting.get(), "sceneId", if_default ? 1 : sceneId);
    cJSON_AddNumberToObject(setting.get(), "operType", if_default ? 1 : operType);
    if (reqId != nullptr)
        cJSON_AddStringToObject(setting.get(), "reqId", reqId);
    cJSON_AddNumberToObject(setting.get(), "roomId", v.roomId);
    // The send result is ignored; once a setting is built, 0 is returned.
    send_setting(dev_list, setting.get());
    // The report period follows only the default scene of a LAN UDP device.
    if (if_default && v.dev_type == DEV_TYPE_UDP)
        zarn_udpdev_set_reportFreq(dev_list);

    // Resetting scene to 0 means a later default-scene request is refused until something sets
    // scene to 1 again.
    zarn_subdev_access(dev_list, [](zarn_subdev_list_t &d) { d.scene = 0; });
    return 0;
}

int zarn_udpdev_set_roomId(const zarn_subdev_ref &dev_list, unsigned int roomId)
{
    if (!dev_list) {
        ZARN_LOGW("dev_list is NULL\n");
        return -1;
    }
    if (view_of(dev_list).dev_type != DEV_TYPE_UDP)
        return -1;
    zarn_json_ptr setting(cJSON_CreateObject());
    zarn_cstr_ptr text;
    // The text is printed only when the object and both fields were created; any failure leads to
    // the -1 below.
    if (setting && cJSON_AddStringToObject(setting.get(), "t", "binCmd") &&
        cJSON_AddNumberToObject(setting.get(), "roomId", roomId))
        text.reset(cJSON_PrintUnformatted(setting.get()));
    if (!text) {
        ZARN_LOGW("joutbinCmd cjson prarse fail!\n");
        return -1;
    }
    // The queued control result is only logged; the bus event is published either way and 0 is
    // returned.
    if (subdev_udp_bincmd_ctrl(dev_list, text.get()) == 0)
        ZARN_LOGI("subdev_udp_bincmd_ctrl ok.\n");
    pub_binReques_event(dev_list, text.get(), strlen(text.get()));
    return 0;
}

int zarn_cjson_array_to_keypair(const cJSON *input, cJSON *output)
{
    if (input == nullptr || output == nullptr) {
        ZARN_LOGW("input is NULL!\n");
        return -1;
    }
    const cJSON *opt = cJSON_GetObjectItem(input, "opt");
    const cJSON *p = cJSON_GetObjectItem(input, "p");
    if (opt == nullptr || p == nullptr) {
        ZARN_LOGW("dev->data opt or p is NULL!\n");
        return -1;
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p) || cJSON_GetArraySize(opt) == 0 || cJSON_GetArraySize(p) == 0)
        return -1;
    const cJSON *name = nullptr;
    // Each value is advanced before its name is checked, so a skipped name still uses up its value
    // and the pairing stays aligned. For example, with opt ["a",5,"b"] and p [1,2,3], "b" gets 3.
    const cJSON *value = p->child;
    cJSON_ArrayForEach(name, opt) {
        // Values are walked alongside the names: element k of "p" belongs to name k.
        const cJSON *at = value;
        if (value != nullptr)
            value = value->next;
        if (!cJSON_IsString(name) || name->valuestring == nullptr) {
            ZARN_LOGW("jtemp_opt->type is not cJSON_String!\n");
            continue;
        }
        // When "p" is shorter than "opt", the names past its end are skipped.
        if (at == nullptr)
            continue;
        cJSON *copy = nullptr;
        if (cJSON_IsNumber(at)) {
            // A null result, for a number past an int, leaves the name out of the output.
            copy = zarn_device_int_value(name->valuestring, at);
        } else if (cJSON_IsString(at)) {
            copy = cJSON_CreateString(at->valuestring);
        } else if (cJSON_IsArray(at) || cJSON_IsObject(at)) {
            copy = cJSON_Duplicate(at, true);
        } else {
            // Booleans, null and any other kinds are passed over with a warning.
            ZARN_LOGW("jtemp_p->type is ERR!\n");
            continue;
        }
        // cJSON_AddItemToObject appends without replacing, so a name that appears twice in "opt"
        // gives two keys in output.
        if (copy != nullptr)
            cJSON_AddItemToObject(output, name->valuestring, copy);
    }
    return 0;
}

cJSON *zarn_device_int_value(const char *name, const cJSON *number)
{
    int v = 0;
    if (zarn_json_int_as(number, &v))
        return cJSON_CreateNumber(v);
    ZARN_LOGW("%s: %s is no integer, left out\n", name, zarn_json_value_text(number).c_str());
    return nullptr;
}

int zarn_update_shadow_data(const cJSON *names, const cJSON *values, const zarn_subdev_ref &dev_list)
{
    if (!cJSON_IsArray(names) || !cJSON_IsArray(values) || !dev_list) {
        ZARN_LOGW("names, values or dev_list is NULL!\n");
        return -1;
    }
    int rc = -1;
    // Read, change and store in one step, so a status arriving meanwhile is not overwritten
    // with an older text.
    zarn_subdev_access(dev_list, [&](zarn_subdev_list_t &d) {
        // If the stored status does not parse, shadow is null, both lookups give null, and the
        // function returns -1 with the record unchanged.
        zarn_json_ptr shadow(cJSON_Parse(d.data.c_str()));
        cJSON *opt = cJSON_GetObjectItem(shadow.get(), "opt");
        cJSON *p = cJSON_GetObjectItem(shadow.get(), "p");
        if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
            ZARN_LOGW("'%s' data has no opt or p!\n", d.mac);
            return;
        }
        const cJSON *name = nullptr;
        const cJSON *value = values->child;
        cJSON_ArrayForEach(name, names) {
            const cJSON *given = value;
            if (value != nullptr)
                value = value->next;
            if (!cJSON_IsString(name) || given == nullptr)
                continue;
            // k ends as the index of the first "opt" entry equal to the name; known is null if no
            // entry matched.
            int k = 0;
            const cJSON *known = nullptr;
            cJSON_ArrayForEach(known, opt) {
                if (cJSON_IsString(known) && strcmp(known->valuestring, name->valuestring) == 0)
                    break;
                ++k;
            }
            // A name missing from "opt", or one whose place is past the end of "p", is passed
            // over.
            if (known == nullptr || k >= cJSON_GetArraySize(p))
                continue;
            // The caller's value is copied, since the array takes ownership of the copy; if the
            // replacement fails, the copy is deleted.
            cJSON *copy = cJSON_Duplicate(given, true);
            if (copy != nullptr && !cJSON_ReplaceItemInArray(p, k, copy))
                cJSON_Delete(copy);
        }
        // The text is printed and stored again even when no name matched, in which case rc is
        // still 0.
        const std::string text = zarn_json_print(shadow.get());
        // A text that is empty or not shorter than ZARN_SUBDEV_DATA_SIZE is not stored, so the
        // record keeps its old status.
        if (text.empty() || text.size() >= ZARN_SUBDEV_DATA_SIZE) {
            ZARN_LOGW("status data is too long (%zu > %d)\n", text.size(), ZARN_SUBDEV_DATA_SIZE - 1);
            return;
        }
        d.data = text;
        rc = 0;
    });
    return rc;
}
