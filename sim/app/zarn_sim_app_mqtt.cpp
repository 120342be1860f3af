// How it works. Every call that needs the broker's answer starts the operation with a context
// of its own and waits on the shared condition variable until the library's callback marks that
// context done. The contexts live until the client is destroyed, so an answer that comes after
// the caller gave up touches nothing freed. Arrived messages are copied in the callback and
// queued; the library's threads never wait on the caller.
#include "zarn_sim_app_mqtt.h"

#include <MQTTAsync.h>

#include <memory>
#include <vector>

namespace zarn_sim_app {

namespace {

// One record per broker request; finish() fills done, ok, code and message under the shared mutex,
// and the caller reads them only after wait_op returns.
struct OpCtx {
    AppMqtt::Shared *shared = nullptr;
    bool done = false;
    bool ok = false;
    int code = 0;
    std::string message;
};

} // namespace

struct AppMqtt::Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<AppMessage> inbox;
    bool lost = false;
    // Owns every context created by new_op and never removes any, so each connect, subscribe,
    // publish or disconnect adds one entry.
    std::vector<std::unique_ptr<OpCtx>> ops;

    OpCtx *new_op()
    {
        std::lock_guard<std::mutex> lk(mu);
        ops.push_back(std::make_unique<OpCtx>());
        ops.back()->shared = this;
        // The pointer stays valid when the vector grows, because each context sits in its own
        // unique_ptr allocation.
        return ops.back().get();
    }
    bool wait_op(OpCtx *op, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lk(mu);
        // The predicate makes the wait return as soon as this context is done and ignore wakeups
        // meant for other waiters; false means the time ran out, and the callback may still fill
        // the context later.
        cv.wait_for(lk, timeout, [op] { return op->done; });
        return op->done;
    }
};

namespace {

// Shared completion path for every operation callback; a null message is stored as an empty string
// so describe can test it.
void finish(void *context, bool ok, int code, const char *message)
{
    auto *op = static_cast<OpCtx *>(context);
    {
        std::lock_guard<std::mutex> lk(op->shared->mu);
        op->done = true;
        op->ok = ok;
        op->code = code;
        op->message = message != nullptr ? message : "";
    }
    // The lock is released before notifying, and notify_all wakes the message waiter and any
    // request waiter alike.
    op->shared->cv.notify_all();
}

void on_success(void *context, MQTTAsync_successData *data)
{
    int code = 0;
    // A subscription the broker refused is reported as a success with QoS 0x80.
    if (data != nullptr && data->alt.qos == 0x80)
        code = 0x80;
    finish(context, code == 0, code, code == 0 ? nullptr : "refused by the broker");
}

void on_failure(void *context, MQTTAsync_failureData *data)
{
    // With no failure data the operation still completes, with code -1 and an empty message.
    finish(context, false, data != nullptr ? data->code : -1, data != nullptr ? data->message : nullptr);
}

// Also used as the disconnect success callback; it ignores the success data.
void on_connect_success(void *context, MQTTAsync_successData *) { finish(context, true, 0, nullptr); }

int on_message(void *context, char *topic, int topic_len, MQTTAsync_message *m)
{
    auto *shared = static_cast<AppMqtt::Shared *>(context);
    AppMessage msg;
    // A zero length means the topic is NUL-terminated, so its length is taken from the terminator.
    msg.topic = topic_len > 0 ? std::string(topic, static_cast<size_t>(topic_len)) : std::string(topic);
    msg.payload.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    msg.retained = m->retained != 0;
    {
        std::lock_guard<std::mutex> lk(shared->mu);
        shared->inbox.push_back(std::move(msg));
    }
    shared->cv.notify_all();
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    // The payload and topic were copied and freed above, so returning 1 tells the library the
    // message was handled.
    return 1;
}

// Only sets the flag; wait() checks it so a blocked caller returns instead of sleeping out its
// timeout.
void on_lost(void *context, char *)
{
    auto *shared = static_cast<AppMqtt::Shared *>(context);
    {
        std::lock_guard<std::mutex> lk(shared->mu);
        shared->lost = true;
    }
    shared->cv.notify_all();
}

std::string describe(const OpCtx *op, const char *what)
{
    // For example, code -1 with no message gives "connect failed (code -1)".
    std::string s = std::string(what) + " failed (code " + std::to_string(op->code) + ")";
    if (!op->message.empty())
        s += ": " + op->message;
    return s;
}

} // namespace

AppMqtt::AppMqtt(const std::string &uri, const std::string &client_id) : shared_(new Shared)
{
    MQTTAsync h = nullptr;
    // If creation fails, handle_ is not set and no callbacks are registered, and connect then
    // reports the address as unusable.
    if (MQTTAsync_create(&h, uri.c_str(), client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) ==
        MQTTASYNC_SUCCESS) {
        handle_ = h;
        MQTTAsync_setCallbacks(h, shared_, on_lost, on_message, nullptr);
    }
}

// Disconnect runs first, then the handle is destroyed, and only then is the shared state freed,
// because the library's callbacks still point at that state until the handle is gone.
AppMqtt::~AppMqtt()
{
    disconnect();
    if (handle_ != nullptr) {
        MQTTAsync h = handle_;
        MQTTAsync_destroy(&h);
    }
    delete shared_;
}

bool AppMqtt::connect(const std::string &user, const std::string &password,
                      std::chrono::milliseconds timeout, std::string *err)
{
    if (handle_ == nullptr) {
        *err = "the broker address is not usable";
        return false;
    }
    OpCtx *op = shared_->new_op();
    MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
    o.keepAliveInterval = 60;
    o.cleansession = 1;
    // Whole seconds with a floor of one: 2500 ms gives 2, and 400 ms gives 1.
    o.connectTimeout = static_cast<int>(std::max<long long>(1, timeout.count() / 1000));
    o.username = user.empty() ? nullptr : user.c_str();
    o.password = password.empty() ? nullptr : password.c_str();
    o.onSuccess = on_connect_success;
    o.onFailure = on_failure;
    o.context = op;
    int rc = MQTTAsync_connect(handle_, &o);
    if (rc != MQTTASYNC_SUCCESS) {
        *err = "connect could not start (code " + std::to_string(rc) + ")";
        return false;
    }
    // The extra second lets the library's own connect timeout report a failure before this wait
    // gives up.
    if (!shared_->wait_op(op, timeout + std::chrono::seconds(1))) {
        *err = "no answer from the broker";
        return false;
    }
    if (!op->ok) {
        *err = describe(op, "connect");
        return false;
    }
    return true;
}

bool AppMqtt::subscribe(const std::string &filter, int qos, std::chrono::milliseconds timeout,
                        std::string *err)
{
    OpCtx *op = shared_->new_op();
    MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
    o.onSuccess = on_success;
    o.onFailure = on_failure;
    o.context = op;
    int rc = MQTTAsync_subscribe(handle_, filter.c_str(), qos, &o);
    if (rc != MQTTASYNC_SUCCESS) {
        *err = "subscribe to " + filter + " could not start (code " + std::to_string(rc) + ")";
        return false;
    }
    if (!shared_->wait_op(op, timeout) || !op->ok) {
        *err = op->done ? describe(op, ("subscribe to " + filter).c_str()) : "no subscribe answer";
        return false;
    }
    return true;
}

bool AppMqtt::publish(const std::string &topic, const std::string &payload, int qos, bool retained,
                      std::chrono::milliseconds timeout, std::string *err)
{
    OpCtx *op = shared_->new_op();
    MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
    o.onSuccess = on_success;
    o.onFailure = on_failure;
    o.context = op;
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = const_cast<char *>(payload.data());
    // The length comes from the string size, so payloads containing zero bytes are sent whole.
    m.payloadlen = static_cast<int>(payload.size());
    m.qos = qos;
    m.retained = retained ? 1 : 0;
    int rc = MQTTAsync_sendMessage(handle_, topic.c_str(), &m, &o);
    if (rc != MQTTASYNC_SUCCESS) {
        *err = "publish on " + topic + " could not start (code " + std::to_string(rc) + ")";
        return false;
    }
    if (!shared_->wait_op(op, timeout) || !op->ok) {
        *err = op->done ? describe(op, ("publish on " + topic).c_str()) : "no publish acknowledgement";
        return false;
    }
    return true;
}

std::optional<AppMessage> AppMqtt::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lk(shared_->mu);
    // Wakes on a queued message or on a lost connection; messages already queued before the loss
    // are still handed out first.
    shared_->cv.wait_for(lk, timeout, [this] { return !shared_->inbox.empty() || shared_->lost; });
    if (shared_->inbox.empty())
        return std::nullopt;
    AppMessage m = std::move(shared_->inbox.front());
    shared_->inbox.pop_front();
    return m;
}

bool AppMqtt::lost() const
{
    std::lock_guard<std::mutex> lk(shared_->mu);
    return shared_->lost;
}

void AppMqtt::disconnect()
{
    // Returns at once when there is no handle or no connection, so the destructor's call does
    // nothing in those cases.
    if (handle_ == nullptr || !MQTTAsync_isConnected(handle_))
        return;
    OpCtx *op = shared_->new_op();
    MQTTAsync_disconnectOptions o = MQTTAsync_disconnectOptions_initializer;
    // The library is given 1000 ms, and the wait allows 2000 ms so the callback can arrive; the
    // outcome is not reported.
    o.timeout = 1000;
    o.onSuccess = on_connect_success;
    o.onFailure = on_failure;
    o.context = op;
    if (MQTTAsync_disconnect(handle_, &o) == MQTTASYNC_SUCCESS)
        shared_->wait_op(op, std::chrono::milliseconds(2000));
}

} // namespace zarn_sim_app
