// The phone app's side of the cloud protocol, for the simulated app: the request envelope it
// publishes, the cloud topics it uses, opening the host's answers and statuses with the keys it
// holds, and the box identity (host id, host random key, cloud login) read from a box root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn_sim_app {

// The keys the app may hold. Empty means not known.
struct AppKeys {
    std::string random_key;  // the host random key ("randomkey" of the parameter file)
    std::string default_key; // the product's fixed default key
    std::string device_key;  // one device's own key, when the user gave it
};

// What a box root tells the app about its box.
struct BoxIdentity {
    std::string host_id;        // data/taldero/data/MACFile.config
    std::string random_key;     // "randomkey" of data/taldero/data/zarn_params.json
    std::string cloud_password; // var/cloud/password of the simulated cloud ("" when absent)
};

// The whole of a file (also one of /proc, whose size is not known ahead); false when unreadable.
bool read_whole(const std::string &path, std::string *out);

// Reads the box identity below root (a host directory, not a box path). Nothing is written.
// False with *err set when the host id or the random key cannot be read.
bool read_box_identity(const std::string &root, BoxIdentity *out, std::string *err);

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

// Opens a host answer or status. An envelope with "i" 1 is opened with the default key; any
// other "i" with the device key, then the host random key (the first whose plain text is a JSON
// object wins), "i" 2 also as plain text. A payload that is a JSON object but no envelope is the
// host's plain reply and comes back as it stands.
Opened open_message(const std::string &payload, const AppKeys &keys);

} // namespace zarn_sim_app
