// A small blocking MQTT client for the simulated phone app: connect, subscribe and publish
// wait for the broker's answer, and arrived messages queue until the caller takes them. Built
// on the Paho asynchronous client, the library the programs themselves link.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace zarn_sim_app {

struct AppMessage {
    std::string topic;
    std::string payload;
    bool retained = false; // sent by the broker from its store when the subscription was made
};

class AppMqtt {
public:
    AppMqtt(const std::string &uri, const std::string &client_id);
    ~AppMqtt();
    AppMqtt(const AppMqtt &) = delete;
    AppMqtt &operator=(const AppMqtt &) = delete;

    // False with *err set when the broker cannot be reached or refuses the login.
    bool connect(const std::string &user, const std::string &password,
                 std::chrono::milliseconds timeout, std::string *err);
    bool subscribe(const std::string &filter, int qos, std::chrono::milliseconds timeout,
                   std::string *err);
    bool publish(const std::string &topic, const std::string &payload, int qos, bool retained,
                 std::chrono::milliseconds timeout, std::string *err);
    // The next arrived message, or none when the time runs out (or the connection was lost).
    std::optional<AppMessage> wait(std::chrono::milliseconds timeout);
    bool lost() const;
    void disconnect();

    struct Shared; // state the library's callbacks reach

private:
    void *handle_ = nullptr;
    Shared *shared_ = nullptr;
};

} // namespace zarn_sim_app
