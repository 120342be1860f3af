// The phone app's side of the cloud protocol, for the simulated app: the request envelope it
// publishes, the cloud topics it uses, opening the host's answers and statuses with the keys it
// holds, and the box identity (host id, host random key, cloud login) read from a box root.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zarn_sim_app {

// The keys the app may hold. Empty means not known.
struct AppKeys {
    std::string random_key;  // the host random key ("randomkey" of the parameter file)
    std::string default_key; // the product's fixed default key
    std::string device_key;  // one device's own key, when the user gave it
    std::vector<std::string> other_keys; // the own keys of the home's devices that the app knows
};

// One device of the home as the cloud's device list gives it to the app.
struct BoxDevice {
    std::string mid;
    std::string name;
    std::string key;  // the device's own key
    std::string link; // "lan" for a LAN sub-device, "bus" for a device behind the host
};

// What a box root tells the app about its box.
struct BoxIdentity {
    std::string host_id;        // data/taldero/data/MACFile.config
    std::string random_key;     // "randomkey" of data/taldero/data/zarn_params.json
    std::string cloud_password; // var/cloud/password of the simulated cloud ("" when absent)
    // The local broker's login ("mqttUser", "mqttPsw" of the parameter file; "" when absent).
    std::string local_user;
    std::string local_password;
    // The cloud's list of the home's devices (var/cloud/devices.json, an object of device id to
    // {"mid","name","key","link"}); has_devices is false when the box wrote none.
    bool has_devices = false;
    std::map<std::string, BoxDevice> devices;
};

// The whole of a file (also one of /proc, whose size is not known ahead); false when unreadable.
bool read_whole(const std::string &path, std::string *out);

// Reads the box identity below root (a host directory, not a box path). Nothing is written.
// False with *err set when the host id or the random key cannot be read, or when the device
// list is there but unreadable.
bool read_box_identity(const std::string &root, BoxIdentity *out, std::string *err);

// Whether the whole text is one JSON object (blanks around it aside; nothing after it).
bool is_object_text(const std::string &text);

// A device or host id usable as one topic level: 1 to 16 characters, none of '/', '+', '#',
// and no control characters or blanks.
bool valid_id(const std::string &id);

// "request/<host>" for the host itself (dev empty or the host id), else "request/<host>/<dev>".
std::string request_topic(const std::string &host, const std::string &dev);
// "jsonStatus/<host>" for the host, "jsonStatus/<host>/#" for dev "#" or "all", else
// "jsonStatus/<host>/<dev>".
std::string status_topic(const std::string &host, const std::string &dev);
// The id a cloud topic names after "<family>/<host>/" ("" when it names only the host).
std::string topic_device(const std::string &topic);

// Builds the request envelope {"t":"pack","i","cid","tcid","msgId","pack"} around the JSON
// object text inner: i 0 encrypts it with key, i 1 with the default key, i 2 carries it as it
// is. tcid is the host id. "" with *err set for a text that is no JSON object, a missing key or
// an id that is not valid.
std::string build_request(const std::string &inner, int i, const std::string &key,
                          const AppKeys &keys, const std::string &cid, const std::string &host_id,
                          int64_t msgId, std::string *err);

// One message of the host, opened.
struct Opened {
    bool ok = false;
    bool enveloped = false; // false: the host sent plain JSON (a reply under no key)
    int i = -1;
    std::string cid;
    std::string tcid;
    std::string key_name;   // "device", "random", "default" or "none"
    std::string inner;      // the inner JSON text, without the cipher's trailing "\n"
    std::string extras;     // the envelope's "extras", printed, when it has one
    std::string error;
};

// A topic filter the app may subscribe: 1 to 256 characters, '#' only as the whole last level,
// '+' only as a whole level.
bool valid_filter(const std::string &filter);

// Opens a host answer or status, or a message of the local bus. An envelope with "i" 1 is opened
// with the default key; any other "i" with the device key, the other device keys, then the host
// random key (the first whose plain text is wholly one JSON value wins), "i" 2 also as plain
// text; a "pack" that opens with no key but is wholly one JSON value itself was sent unencrypted
// ("none"). A payload that is a JSON object but no envelope is the host's plain reply and comes
// back as it stands.
Opened open_message(const std::string &payload, const AppKeys &keys);

} // namespace zarn_sim_app
