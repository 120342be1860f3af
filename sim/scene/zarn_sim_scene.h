// The scene engine of the simulated box: a peer outside the host that creates, deletes and
// checks scenes on the host's request. It hears the host's requests on the scene-engine topics
// (envelopes under the host random key) and answers on "<family>/resp" under the default key,
// as the host expects. This part holds the engine's state and its protocol; the program around
// it (zarn_sim_scene_main.cpp) connects it to the broker.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarn_sim_scene {

// The topics the engine subscribes.
extern const std::vector<std::string> kRequestTopics;

struct EngineOptions {
    std::string host_id;
    std::string random_key;  // opens requests under "i" 0
    std::string default_key; // opens requests under "i" 1 and seals every answer
    // How the engine misbehaves for tests: "answer" (as it should), "other-reqid" (every answer
    // names another request), "fail" (every answer "r" 500), "no-fastcon" (create answers
    // without "fastconId"), "silent" (no answer).
    std::string mode = "answer";
};

struct Answer {
    std::string topic;
    std::string payload; // the envelope text
};

class Engine {
public:
    explicit Engine(EngineOptions opt) : opt_(std::move(opt)) {}
    // The answer to one message on a request topic, or none (not a request it can read, or the
    // silent mode). *log gets one line on what happened.
    std::optional<Answer> handle(const std::string &topic, const std::string &payload, std::string *log);
    // The scenes it holds: id -> the scene object as created.
    const std::map<int, std::string> &scenes() const { return scenes_; }

private:
    EngineOptions opt_;
    std::map<int, std::string> scenes_;
    int next_scene_ = 1001;
    int next_fastcon_ = 1;
};

// AES-128-ECB with PKCS#7 padding and standard Base64 (one line), the sender appending "\n"
// first, as the host's packet cipher does; written here on OpenSSL's EVP alone.
std::optional<std::string> seal(const std::string &key, const std::string &plain);
std::optional<std::string> unseal(const std::string &key, const std::string &b64);

} // namespace zarn_sim_scene
