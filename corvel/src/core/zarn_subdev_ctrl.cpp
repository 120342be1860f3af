// How it works. A device that another process serves (bus bridge, lighting bridge), a mesh
// device or a central controller gets its command as a device request on the local bus: the
// command is stored in the record's binCmd, from which the control publisher builds the
// message. A store and its publish happen as one step, so two threads controlling the same
// device never publish each other's command. LAN UDP and Wi-Fi devices get theirs through the
// binCmd retry list, which owns the record's binCmd while a command is in flight; the host's
// own record hands the command to the host command handler.
#include "zarn_subdev_ctrl.h"

#include "bus/zarn_dev_publish.h"
#include "zarn_bincmd.h"
#include "zarn_host_cmd.h"
#include "zarn_send_handles.h"
#include "zarn_subdev_udp.h"
#include "zarn_udpdev_cmd.h"

#include "zarn_json.h"
#include "zarn_log.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex &ctrl_publish_lock()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

bool type_in_range(int type)
{
    return type >= DEV_TYPE_CAN && type < DEV_TYPE_MAX;
}

// Whether the record has had a command buffer made (an empty string that never held one has
// no storage of its own).
bool binCmd_made(const std::string &binCmd)
{
    return !binCmd.empty() || binCmd.capacity() > std::string().capacity();
}

// Makes sure the record's binCmd can hold a command of len bytes. False for a LAN UDP device
// that has not described its binary parameters (nothing could convert or check its commands).
bool binCmd_prepare(const zarn_subdev_ref &dev, size_t len)
{
    bool refused = false;
    bool first = false;
    std::string mac;
    size_t size = 0;     // the buffer's size before a growth
    bool grown = false;
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &rec) {
        if (rec.dev_type == DEV_TYPE_UDP && rec.binParam.empty()) {
            refused = true;
            return;
        }
        mac = rec.mac;
        first = !binCmd_made(rec.binCmd);
        if (first) {
            size_t want = !rec.binParam.empty() ? 4 * rec.binParam.size() : 1024;
            if (want <= len)
                want = len + 256;
            rec.binCmd.reserve(want);
        }
        size = rec.binCmd.capacity();
        if (len >= size) {
            // The command in flight stays: the retry list and the packet builder still read it.
            rec.binCmd.reserve(len + 512);
            grown = true;
        }
    });
    if (refused) {
        ZARN_LOGW("subdev type is UDP,but binParam is NULL\n");
        return false;
    }
    if (first)
        ZARN_LOGI("'%s' applied for memory of binCmd for the first time\n", mac.c_str());
    else
        ZARN_LOGI("subdev->binCmdSize = %d\n", static_cast<int>(size));
    if (grown)
        ZARN_LOGW("command size [%d] is more than bincmd_size [%d],expanded it\n", static_cast<int>(len),
                  static_cast<int>(size));
    return true;
}

// A device request on the local bus, under the device's own key.
void ctrl_by_local_bus(const zarn_subdev_ref &dev, const std::string &text, bool mesh)
{
    std::lock_guard<std::mutex> lk(ctrl_publish_lock());
    zarn_subdev_access(dev, [&text](zarn_subdev_list_t &rec) { rec.binCmd = text; });
    if (even_dev_ctrl_publish(dev, UDS_TYPE_CTRL) == 0) {
        if (mesh)
            ZARN_LOGI("even_dev_ctrl_publish ok.\n");
        else
            ZARN_LOGI("even_dev_ctrl_publish  ok.\n");
    }
}

void ctrl_queue(const zarn_subdev_ref &dev, const char *text)
{
    if (subdev_udp_bincmd_ctrl(dev, text) == 0)
        ZARN_LOGI("subdev_udp_bincmd_ctrl ok.\n");
}

// A LAN UDP device: a JSON "cmd" is converted by the model's plug-in first; any other command
// goes as it is. Queued for the device and announced on the local bus.
void ctrl_udp(const zarn_subdev_ref &dev, const std::string &text, const char *mid)
{
    zarn_json_ptr j_cmd(cJSON_Parse(text.c_str()));
    if (!j_cmd) {
        ZARN_LOGW("j_cmd is NULL\n");
        return;
    }
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItem(j_cmd.get(), "t"));
    std::string send;
    if (t != nullptr && strcmp(t, "cmd") == 0) {
        std::vector<char> buffer(SUBDEV_CTRL_UDP_BUFFER_SIZE, '\0');
        if (zarn_json_to_hex_to_buffer(text.c_str(), dev, buffer.data(), SUBDEV_CTRL_UDP_BUFFER_SIZE) != 0) {
            ZARN_LOGW("It's not binCmd,zarn_json_to_hex_handle failed:mid:%s\n", mid);
            return;
        }
        buffer.back() = '\0';
        send = buffer.data();
        ZARN_LOGI("It's not binCmd,buffer : %s\n", send.c_str());
    } else {
        if (text.size() >= SUBDEV_CTRL_UDP_BUFFER_SIZE) {
            ZARN_LOGW("command size [%d] does not fit the UDP command buffer [%d], dropped\n",
                      static_cast<int>(text.size()), SUBDEV_CTRL_UDP_BUFFER_SIZE);
            return;
        }
        send = text;
    }
    ctrl_queue(dev, send.c_str());
    pub_binReques_event(dev, send.c_str(), send.size());
}

struct record_view {
    dev_type_t dev_type = DEV_TYPE_NONE;
    unsigned int roomId = 0;
};

// Every registered record in slot order with its type and room at the time of the walk.
std::vector<std::pair<zarn_subdev_ref, record_view>> registry_records()
{
    std::vector<std::pair<zarn_subdev_ref, record_view>> out;
    const zarn_host_info_t registry = product_get_host_list();
    product_host_for_each_subdev(registry, [&out](uint32_t, const zarn_subdev_ref &dev) {
        record_view v;
        zarn_subdev_access(dev, [&v](zarn_subdev_list_t &rec) {
            v.dev_type = rec.dev_type;
            v.roomId = rec.roomId;
        });
        out.emplace_back(dev, v);
    });
    return out;
}

int ctrl_text(const zarn_subdev_ref &dev, const char *cmd)
{
    return product_subdev_ctrl_handle(dev, cmd, strlen(cmd));
}

int batch_by_room(unsigned int roomId, const char *cmd, bool skip_lan_and_mesh)
{
    if (roomId == 0 || cmd == nullptr) {
        ZARN_LOGW("oomid or command or host is error;\n");
        return -1;
    }
    for (const auto &[dev, v] : registry_records()) {
        if (v.roomId != roomId)
            continue;
        if (skip_lan_and_mesh &&
            (v.dev_type == DEV_TYPE_FASTCON || v.dev_type == DEV_TYPE_CENTCTRL || v.dev_type == DEV_TYPE_UDP))
            continue;
        ctrl_text(dev, cmd);
    }
    return 0;
}

} // namespace

int product_subdev_ctrl_handle(const zarn_subdev_ref &dev, const char *cmd, size_t len)
{
    if (!dev || cmd == nullptr) {
        ZARN_LOGW("subdev or command is null\n");
        return -1;
    }
    // The command ends at its length or its terminator, whichever comes first.
    const std::string text(cmd, strnlen(cmd, len));
    dev_type_t type = DEV_TYPE_NONE;
    std::string mid;
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &rec) {
        type = rec.dev_type;
        mid = rec.mid;
    });

    if (type != DEV_TYPE_HOST && type != DEV_TYPE_NONE && !binCmd_prepare(dev, text.size()))
        return -1;

    switch (type) {
    case DEV_TYPE_CAN:
    case DEV_TYPE_485:
    case DEV_TYPE_CENTCTRL:
    case DEV_TYPE_OPGATEWAY:
    case DEV_TYPE_OPDEV:
    case DEV_TYPE_QXGATEWAY:
        ctrl_by_local_bus(dev, text, false);
        break;
    case DEV_TYPE_FASTCON:
        ctrl_by_local_bus(dev, text, true);
        break;
    case DEV_TYPE_UDP:
        ctrl_udp(dev, text, mid.c_str());
        break;
    case DEV_TYPE_HOST:
        if (host_cloud_cmd_handle(text.c_str()) == 0)
            ZARN_LOGI("host_cloud_cmd_handle  ok.\n");
        break;
    case DEV_TYPE_PWRGATEWAY:
    case DEV_TYPE_GATEWAY:
    case DEV_TYPE_BLE:
        break;
    case DEV_TYPE_WIFI:
        ctrl_queue(dev, text.c_str());
        break;
    default:
        ZARN_LOGW("device type error,type:%s!\n", product_get_subdev_type_str(type));
        return -1;
    }
    return 0;
}

int subdev_ctrl_batch_by_type(int type, const char *cmd)
{
    if (!type_in_range(type) || cmd == nullptr) {
        ZARN_LOGW("type or command or host is error;\n");
        return -1;
    }
    int ret = 0;
    for (const auto &[dev, v] : registry_records()) {
        if (v.dev_type != type)
            continue;
        ret = ctrl_text(dev, cmd);
        // Only the first Opple gateway is controlled.
        if (type == DEV_TYPE_OPGATEWAY)
            break;
    }
    return ret;
}

int subdev_ctrl_batch_by_roomid_devType(unsigned int roomId, int type, const char *cmd)
{
    if (roomId == 0 || !type_in_range(type) || cmd == nullptr) {
        ZARN_LOGW("oomid or command or host is error;\n");
        return -1;
    }
    for (const auto &[dev, v] : registry_records())
        if (v.roomId == roomId && v.dev_type == type)
            ctrl_text(dev, cmd);
    return 0;
}

int subdev_ctrl_batch_by_roomid(unsigned int roomId, const char *cmd)
{
    return batch_by_room(roomId, cmd, false);
}

int subdev_nonFast_ctrl_batch_by_roomid(unsigned int roomId, const char *cmd)
{
    return batch_by_room(roomId, cmd, true);
}
