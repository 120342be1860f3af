// How it works. One thread owns the sockets and runs the device: it waits in poll() on its UDP
// socket, its TCP link (when it keeps one) and an eventfd that stop() and the *_now() calls
// ring, and runs the device's timers (announce while unbound, heartbeat while bound, rebinding
// after a reset, reconnecting the TCP link) between packets. Other threads never touch a
// socket: they set a flag and ring the eventfd. The observable state sits behind one mutex;
// waiters are woken after every packet and timer step.
//
// Packets from the host are opened by their "i": 0 with the device's own key, 1 with the
// default key, 2 as plain text; a JSON packet without envelope is the host's plain reply.
// The device answers over the link the command came on (TCP when it keeps a link, else UDP to
// the host's port 5000).
#include "zarn_sim_lansub.h"

#include "zarn_box_listen.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <strings.h>

namespace zarn_sim {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Upper bound on the unparsed bytes kept from the TCP stream while no whole JSON object has
// arrived; past it read_tcp drops the buffer instead of letting it grow.
constexpr size_t TCP_BUFFER_MAX = 65536;

// Formats an IPv4 address and port as "a.b.c.d:port" for log lines and error texts, converting the
// port from network order.
std::string addr_text(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// End (one past the closing brace) of the JSON object that starts at text[from] == '{', braces
// inside strings not counted; npos while it is incomplete.
size_t object_end(const std::string &text, size_t from)
{
    // depth counts open braces outside strings and reaches zero at the brace matching text[from].
    // Example: for {"a":"}"} from 0, the brace inside the string is skipped while in_string is
    // set, so the result is 9.
    int depth = 0;
    bool in_string = false;
    for (size_t k = from; k < text.size(); ++k) {
        const char c = text[k];
        if (in_string) {
            // A backslash skips the following character, so an escaped quote does not end the
            // string.
            if (c == '\\')
                ++k;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return k + 1;
        }
    }
    return std::string::npos;
}

// The buffer holds 4 characters per started group of 3 bytes plus one for a terminator (5 bytes
// give room for 9). It is then trimmed to the count the encoder returns.
std::string b64(const std::string &bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = Base64Encode(reinterpret_cast<const unsigned char *>(bytes.data()), out.data(),
                               static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Input is refused unless it is nonempty, a multiple of 4 long, and made only of letters, digits,
// '+', '/' or '='. A decoder count of zero or less also yields nullopt. An output buffer as long
// as the input is enough, since 4 characters decode to at most 3 bytes.
std::optional<std::string> unb64(const std::string &text)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    for (char c : text)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
            return std::nullopt;
    std::string out(text.size(), '\0');
    const int n = Base64Decode(text.c_str(), reinterpret_cast<unsigned char *>(out.data()),
                               static_cast<int>(text.size()));
    if (n <= 0)
        return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
}

// The name and value lists of a command: "opt"/"p", else "cols"/"dat".
bool command_lists(const cJSON *cmd, const cJSON **names, const cJSON **values)
{
    *names = cJSON_GetObjectItemCaseSensitive(cmd, "opt");
    *values = cJSON_GetObjectItemCaseSensitive(cmd, "p");
    // The "opt"/"p" pair is used only when both are present. If either is missing, both pointers
    // are replaced by the "cols"/"dat" lookups, so a command holding "opt" and "dat" yields no
    // lists.
    if (*names == nullptr || *values == nullptr) {
        *names = cJSON_GetObjectItemCaseSensitive(cmd, "cols");
        *values = cJSON_GetObjectItemCaseSensitive(cmd, "dat");
    }
    return *names != nullptr && *values != nullptr;
}

} // namespace

// Fields under mu are read by the public getters from any thread. The loop-thread fields and the
// descriptors are used by the thread started in start(), and by start() and stop() only while that
// thread is not running.
struct LanSubDevice::Impl {
    LanSubConfig cfg;
    // Key for packets of type AES_KEY_TYPE_DEFAULT; once start() succeeds it is always 16
    // characters.
    std::string default_key;
    int udp = -1;
    int tcp = -1;
    int wake = -1;
    std::thread thread;
    std::atomic<bool> running{false};
    // Set by the *_now() calls and consumed with exchange() in run_timers, so each request sends
    // exactly once however often it was made before the loop ran.
    std::atomic<bool> want_announce{false}, want_hb{false}, want_status{false};

    // Observable state.
    mutable std::mutex mu;
    // True from a UBindok until a reset or heartbeat loss; start() may set it from bound_at_start.
    bool bound = false;
    // The host's "mac" from its UBindok, or empty when that is missing or longer than
    // ZARN_ENVELOPE_ID_MAX; it goes into every envelope send_packet builds.
    std::string host_id;
    int room = 0;
    // seen counts every command reaching on_command; answered counts only those that got a result.
    int seen = 0;
    int answered = 0;
    int hb_answered = 0;
    int silent_more = 0; // further commands to leave unanswered (silence_next)
    // The device's settings as one object of name to value, replaced in start() by the parsed
    // initial state and updated by apply.
    zarn_json_ptr state{cJSON_CreateObject()};
    // Every opened inner text that carried a string "t", in arrival order; it is never trimmed.
    std::vector<std::string> rx;

    // Waiters.
    mutable std::mutex ev_mu;
    mutable std::condition_variable ev_cv;

    // Loop-thread state.
    bool host_known = false;
    // Only sin_addr is used: the address UDP and TCP sends fall back to when no host address is
    // configured.
    sockaddr_in host{};
    // Heartbeats sent since the last hbok; reaching cfg.missed_hb_limit drops the binding.
    int missed_hb = 0;
    // Pre-incremented per envelope, so the first packet carries 1.
    int64_t msg_id = 0;
    Clock::time_point next_announce{}, next_hb{}, next_tcp{};
    // Set after a reset when rebind_after is not negative; while set, automatic announcing waits
    // for it to pass.
    std::optional<Clock::time_point> rebind_at;
    bool parked = false; // reset and told to stay unbound
    // Holds stream bytes not yet consumed as whole objects; after each read_tcp it is empty or
    // starts with '{'.
    std::string tcp_buf;

    void log(const std::string &line) const
    {
        if (cfg.log)
            cfg.log(line);
        else
            printf("lansub[%s]: %s\n", cfg.id.c_str(), line.c_str());
    }

    // Taking ev_mu before notify_all means a waiter that has checked its predicate under ev_mu but
    // not yet started waiting cannot miss this wake-up.
    void notify()
    {
        { std::lock_guard<std::mutex> lk(ev_mu); }
        ev_cv.notify_all();
    }

    // Adds 1 to the eventfd counter, making it readable so the loop's poll returns. A failed write
    // is ignored, since poll_timeout wakes the loop within a second anyway.
    void ring()
    {
        if (wake >= 0) {
            uint64_t one = 1;
            ssize_t n = write(wake, &one, sizeof one);
            (void)n;
        }
    }

    std::string state_text() const // caller holds mu
    {
        // Builds {"opt":[names],"p":[values]} in the order the keys sit in state. For example,
        // {"Pow":1,"Mod":2} gives {"opt":["Pow","Mod"],"p":[1,2]}.
        zarn_json_ptr out(cJSON_CreateObject());
        cJSON *opt = cJSON_AddArrayToObject(out.get(), "opt");
        cJSON *p = cJSON_AddArrayToObject(out.get(), "p");
        const cJSON *e = nullptr;
        cJSON_ArrayForEach(e, state.get()) {
            cJSON_AddItemToArray(opt, cJSON_CreateString(e->string));
            cJSON_AddItemToArray(p, cJSON_Duplicate(e, true));
        }
        return zarn_json_print(out.get());
    }

    // ---- sending ----

    bool tcp_send_all(const std::string &text)
    {
        // Loops until every byte is sent. EINTR retries at once. EAGAIN waits up to a second for
        // writability and retries. A poll timeout, any other error or a zero return fails the
        // whole send.
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = send(tcp, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd pf{tcp, POLLOUT, 0};
                if (poll(&pf, 1, 1000) > 0)
                    continue;
            }
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // Destination for UDP sends, always at cfg.host_port. The address is the configured host
    // address, else the learned host, else 255.255.255.255.
    sockaddr_in udp_target() const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(cfg.host_port));
        if (!cfg.host_addr.empty())
            inet_pton(AF_INET, cfg.host_addr.c_str(), &to.sin_addr);
        else if (host_known)
            to.sin_addr = host.sin_addr;
        else
            to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        return to;
    }

    // Wraps inner in the device's envelope (i 0: own key, 1: default key) and sends it.
    void send_packet(const std::string &inner, int i)
    {
        // AES_KEY_TYPE_DEFAULT seals with the default key; every other type seals with cfg.key.
        const std::string &key = i == AES_KEY_TYPE_DEFAULT ? default_key : cfg.key;
        auto sealed = zarn_aes_encrypt_str(ZARN_AES_BRIDGE, key.c_str(), inner);
        if (!sealed) {
            log("cannot encrypt " + zarn_log_mask_json(inner.c_str()));
            return;
        }
        std::string tcid;
        {
            std::lock_guard<std::mutex> lk(mu);
            tcid = host_id;
        }
        zarn_json_ptr env(zarn_envelope_reply_build(i, cfg.id.c_str(), tcid.c_str(), ++msg_id,
                                                    sealed->c_str(), -1, nullptr));
        if (!env) {
            log("cannot build the envelope");
            return;
        }
        const std::string text = zarn_json_print(env.get());
        // With a link, the packet goes over TCP. If that send fails, the link is closed, which
        // schedules a reconnect in 2 s, and the same text falls back to UDP.
        if (tcp >= 0) {
            if (tcp_send_all(text)) {
                log("tx tcp: " + zarn_log_mask_json(inner.c_str()));
                return;
            }
            log("tcp link lost while sending; using udp");
            close_tcp();
        }
        const sockaddr_in to = udp_target();
        ssize_t n = sendto(udp, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        // A failed or short sendto is only logged, never retried.
        if (n != static_cast<ssize_t>(text.size()))
            log("udp send to " + addr_text(to) + " failed: " + strerror(errno));
        else
            log("tx udp " + addr_text(to) + ": " + zarn_log_mask_json(inner.c_str()));
    }

    // Announces model, version, own key and hid. GnetID is added only when mac_id lies in
    // 0..65535, so a negative mac_id leaves it out.
    void send_ubind()
    {
        zarn_json_ptr j(cJSON_CreateObject());
        cJSON_AddStringToObject(j.get(), "t", "UBind");
        cJSON_AddStringToObject(j.get(), "mid", cfg.mid.c_str());
        cJSON_AddStringToObject(j.get(), "ver", cfg.ver.c_str());
        cJSON_AddStringToObject(j.get(), "devkey", cfg.key.c_str());
        cJSON_AddStringToObject(j.get(), "hid", cfg.hid.c_str());
        if (cfg.mac_id >= 0 && cfg.mac_id <= 65535)
            cJSON_AddNumberToObject(j.get(), "GnetID", static_cast<double>(cfg.mac_id));
        // Not yet known to the host: only the default key opens a stranger's packet.
        send_packet(zarn_json_print(j.get()), AES_KEY_TYPE_DEFAULT);
    }

    void send_hb()
    {
        zarn_json_ptr j(cJSON_CreateObject());
        cJSON_AddStringToObject(j.get(), "t", "hb");
        cJSON_AddStringToObject(j.get(), "cid", cfg.id.c_str());
        cJSON_AddNumberToObject(j.get(), "RSSI", -42);
        send_packet(zarn_json_print(j.get()), AES_KEY_TYPE_RANDOM);
    }

    // Snapshots state under mu, then sends outside the lock. Bin or Both sends binStatus holding
    // the Base64 of the state text; Dat or Both sends the state object with "t":"dat". Both
    // therefore sends two packets, binStatus first.
    void send_status()
    {
        std::string st;
        {
            std::lock_guard<std::mutex> lk(mu);
            st = state_text();
        }
        if (cfg.status_form != LanStatusForm::Dat) {
            zarn_json_ptr j(cJSON_CreateObject());
            cJSON_AddStringToObject(j.get(), "t", "binStatus");
            cJSON_AddStringToObject(j.get(), "mac", cfg.id.c_str());
            cJSON_AddStringToObject(j.get(), "binStatus", b64(st).c_str());
            send_packet(zarn_json_print(j.get()), AES_KEY_TYPE_RANDOM);
        }
        if (cfg.status_form != LanStatusForm::Bin) {
            zarn_json_ptr j(cJSON_Parse(st.c_str()));
            cJSON_AddStringToObject(j.get(), "t", "dat");
            send_packet(zarn_json_print(j.get()), AES_KEY_TYPE_RANDOM);
        }
    }

    void send_res(bool ok)
    {
        // A result that carries "code" reports a failed command.
        send_packet(ok ? "{\"t\":\"res\",\"r\":200}" : "{\"t\":\"res\",\"r\":200,\"code\":1}",
                    AES_KEY_TYPE_RANDOM);
    }

    // ---- commands ----

    // Applies the settings a command holds; false (with why) when it holds none or bad ones.
    bool apply(const cJSON *cmd, std::string *why)
    {
        // Owns the object parsed from requestParam. It must live to the end, because names and
        // values may point into it.
        zarn_json_ptr decoded;
        const cJSON *names = nullptr, *values = nullptr;
        bool lists = command_lists(cmd, &names, &values);
        if (!lists) {
            // requestParam is consulted only when the command itself carries no name/value lists.
            const char *rp = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(cmd, "requestParam"));
            if (rp != nullptr) {
                auto raw = unb64(rp);
                if (!raw) {
                    *why = "requestParam is not Base64";
                    return false;
                }
                decoded.reset(cJSON_ParseWithLength(raw->data(), raw->size()));
                if (!cJSON_IsObject(decoded.get())) {
                    *why = "requestParam holds no JSON object";
                    return false;
                }
                // A decoded requestParam without lists leaves lists false, so only roomId or
                // sceneId can still make the command valid.
                lists = command_lists(decoded.get(), &names, &values);
            }
        }
        const cJSON *room = cJSON_GetObjectItemCaseSensitive(cmd, "roomId");
        const cJSON *scene = cJSON_GetObjectItemCaseSensitive(cmd, "sceneId");
        // A command is accepted when it has lists, a numeric roomId or a numeric sceneId.
        if (!lists && !cJSON_IsNumber(room) && !cJSON_IsNumber(scene)) {
            *why = "nothing to set";
            return false;
        }
        if (lists) {
            // All checks run before mu is taken and before any write, so a refused command leaves
            // state untouched. Example: opt ["Pow","Mod"] with p [1] fails the size check and
            // nothing is set.
            if (!cJSON_IsArray(names) || !cJSON_IsArray(values) ||
                cJSON_GetArraySize(names) != cJSON_GetArraySize(values)) {
                *why = "name and value lists do not match";
                return false;
            }
            const cJSON *n = nullptr;
            cJSON_ArrayForEach(n, names) {
                // An empty name is refused as well as a non-string one.
                if (!cJSON_IsString(n) || n->valuestring[0] == '\0') {
                    *why = "a name is not a text";
                    return false;
                }
            }
        }
        std::lock_guard<std::mutex> lk(mu);
        if (lists) {
            int k = 0;
            const cJSON *n = nullptr;
            cJSON_ArrayForEach(n, names) {
                // Values are deep-copied, so state owns them apart from cmd and decoded.
                cJSON *v = cJSON_Duplicate(cJSON_GetArrayItem(values, k++), true);
                // An existing name is replaced in place, keeping its position in state_text's
                // order, while a new name is appended. If a name appears twice in one command, the
                // later value wins.
                if (cJSON_GetObjectItemCaseSensitive(state.get(), n->valuestring) != nullptr)
                    cJSON_ReplaceItemInObjectCaseSensitive(state.get(), n->valuestring, v);
                else
                    cJSON_AddItemToObject(state.get(), n->valuestring, v);
            }
        }
        if (cJSON_IsNumber(room))
            this->room = room->valueint;
        return true;
    }

    void on_command(const cJSON *cmd, const std::string &t)
    {
        int n;
        bool hush = false;
        {
            std::lock_guard<std::mutex> lk(mu);
            n = ++seen;
            // The silence_next budget is spent only on commands after the first
            // cfg.silent_commands, so the two add up. With silent_commands 2 and silence_next(1),
            // commands 1, 2 and 3 go unanswered.
            if (n > cfg.silent_commands && silent_more > 0) {
                --silent_more;
                hush = true;
            }
        }
        // Silenced commands count in seen but not in answered, and they change no state.
        if (n <= cfg.silent_commands) {
            log("command " + std::to_string(n) + " (" + t + ") left unanswered (silent for the first " +
                std::to_string(cfg.silent_commands) + ")");
            return;
        }
        if (hush) {
            log("command " + std::to_string(n) + " (" + t + ") left unanswered (told to stay silent)");
            return;
        }
        bool ok = true;
        std::string why;
        bool reset = false;
        if (strcasecmp(t.c_str(), "reset") == 0) {
            // A reset without "mac" applies to any device; one with "mac" must equal cfg.id
            // exactly. why is logged only when ok is false.
            const char *mac = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(cmd, "mac"));
            ok = mac == nullptr || cfg.id == mac;
            why = "the reset names another device";
            reset = ok;
        } else if (strcasecmp(t.c_str(), "scan") != 0) {
            ok = apply(cmd, &why);
        }
        log("command " + std::to_string(n) + " (" + t + ") " + (ok ? "done" : "refused: " + why));
        // The state changes before the answer leaves, so whoever reads the answer sees them.
        {
            std::lock_guard<std::mutex> lk(mu);
            ++answered;
            if (reset)
                bound = false;
        }
        // rebind_after of zero or more schedules a new announce after that delay; a negative value
        // parks the device until a UBindok arrives. missed_hb is zeroed so a later binding starts
        // fresh.
        if (reset) {
            missed_hb = 0;
            if (cfg.rebind_after.count() >= 0)
                rebind_at = Clock::now() + cfg.rebind_after;
            else
                parked = true;
            log("reset: binding forgotten");
        }
        // The result always goes out, refusals included. A status follows only a successful
        // command that was not a reset.
        send_res(ok);
        if (ok && !reset)
            send_status();
    }

    // ---- receiving ----

    void on_packet(const std::string &raw, const sockaddr_in *from, bool broadcast, bool via_tcp)
    {
        const std::string origin = via_tcp ? "tcp" : "udp " + addr_text(*from) + (broadcast ? " (broadcast)" : "");
        if (cfg.log_datagrams)
            log("rx " + origin + " " + std::to_string(raw.size()) + " bytes: " + raw);

        zarn_json_ptr root(cJSON_ParseWithLength(raw.data(), raw.size()));
        if (!cJSON_IsObject(root.get())) {
            log("rx " + origin + ": not a JSON object, dropped");
            return;
        }
        std::string inner;
        const char *t0 = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root.get(), "t"));
        if (t0 != nullptr && strcmp(t0, "pack") == 0) {
            const cJSON *ij = cJSON_GetObjectItemCaseSensitive(root.get(), "i");
            // A missing or non-numeric "i" counts as 0, the device's own key.
            const int i = cJSON_IsNumber(ij) ? ij->valueint : 0;
            zarn_envelope_open_opts_t opts;
            opts.variant = ZARN_AES_HOST;
            opts.strict = false;
            opts.log = false;
            opts.plain_i2 = i == AES_KEY_TYPE_NONE;
            const std::string &key = i == AES_KEY_TYPE_DEFAULT ? default_key : cfg.key;
            zarn_envelope_t env;
            const zarn_envelope_err_t e = zarn_envelope_open(raw.c_str(), key.c_str(), &env, opts);
            if (e != ZARN_ENV_OK) {
                log("rx " + origin + ": envelope refused: " + zarn_envelope_strerror(e));
                return;
            }
            inner = std::move(env.inner);
            // Trailing newlines and NULs are cut so the parse and the text stored in rx hold only
            // the JSON.
            while (!inner.empty() && (inner.back() == '\n' || inner.back() == '\0'))
                inner.pop_back();
        } else {
            inner = raw;
        }
        zarn_json_ptr msg(cJSON_ParseWithLength(inner.data(), inner.size()));
        const char *t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(msg.get(), "t"));
        // Inner text that is not JSON or lacks a string "t" is logged and dropped, and is not
        // recorded in rx.
        if (t == nullptr) {
            log("rx " + origin + ": no \"t\" in " + zarn_log_mask_json(inner.c_str()));
            return;
        }
        if (cfg.log_datagrams)
            log("  opened: " + zarn_log_mask_json(inner.c_str()));
        {
            std::lock_guard<std::mutex> lk(mu);
            rx.push_back(inner);
        }
        // When no host address is configured, each opened UDP packet updates the learned host.
        // Later UDP sends and TCP connects then follow the latest sender; TCP packets have no
        // source to learn from.
        if (!via_tcp && cfg.host_addr.empty() && from != nullptr) {
            host_known = true;
            host.sin_addr = from->sin_addr;
        }
        const std::string type = t;
        if (type == "UBindok") {
            const char *mac = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(msg.get(), "mac"));
            const cJSON *room = cJSON_GetObjectItemCaseSensitive(msg.get(), "roomId");
            {
                std::lock_guard<std::mutex> lk(mu);
                bound = true;
                host_id = mac != nullptr && strlen(mac) <= ZARN_ENVELOPE_ID_MAX ? mac : "";
                if (cJSON_IsNumber(room))
                    this->room = room->valueint;
            }
            missed_hb = 0;
            rebind_at.reset();
            parked = false;
            // The first heartbeat is due one interval after binding.
            next_hb = Clock::now() + cfg.hb_interval;
            log("bound to host " + (mac != nullptr ? std::string(mac) : std::string("?")));
            // The host takes commands for the device only once it knows its binary status.
            send_status();
        } else if (type == "hbok") {
            // Resetting the count keeps the binding alive; see run_timers.
            missed_hb = 0;
            std::lock_guard<std::mutex> lk(mu);
            ++hb_answered;
        } else if (type == "ret" || type == "resUtm" || type == "res") {
            // Acknowledgements and answers of the host: nothing to do.
        } else if (strcasecmp(t, "scan") == 0 && broadcast) {
            // Only a broadcast scan stays out of on_command. An unbound device that is free to
            // announce sends UBind on the next timer pass; a bound device answers allRange 1 with
            // its status; anything else is ignored.
            bool is_bound;
            {
                std::lock_guard<std::mutex> lk(mu);
                is_bound = bound;
            }
            const cJSON *all = cJSON_GetObjectItemCaseSensitive(msg.get(), "allRange");
            if (!is_bound && !rebind_at && !parked)
                next_announce = Clock::now();
            else if (is_bound && cJSON_IsNumber(all) && all->valueint == 1)
                send_status();
        } else if (strcasecmp(t, "scan") == 0 || strcasecmp(t, "binCmd") == 0 || strcasecmp(t, "cmd") == 0 ||
                   strcasecmp(t, "reset") == 0) {
            on_command(msg.get(), type);
        } else if (!broadcast) {
            log("no handling for \"" + type + "\"; acknowledged");
            send_packet("{\"t\":\"ret\",\"r\":200}", AES_KEY_TYPE_RANDOM);
        }
    }

    void read_udp()
    {
        // Drains the socket without blocking until recvmsg fails, as it does once the queue is
        // empty, so one poll wake handles every queued datagram.
        for (;;) {
            char buf[8192];
            char ctrl[CMSG_SPACE(sizeof(in_pktinfo))];
            sockaddr_in from{};
            // The iovec is one byte short of buf, so a datagram of 8192 bytes or more is flagged
            // MSG_TRUNC and dropped.
            iovec iov{buf, sizeof buf - 1};
            msghdr mh{};
            mh.msg_name = &from;
            mh.msg_namelen = sizeof from;
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ctrl;
            mh.msg_controllen = sizeof ctrl;
            ssize_t n = recvmsg(udp, &mh, MSG_DONTWAIT);
            if (n < 0)
                return;
            bool broadcast = false;
            for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo pi;
                    memcpy(&pi, CMSG_DATA(c), sizeof pi);
                    broadcast = pi.ipi_addr.s_addr == htonl(INADDR_BROADCAST);
                }
            if (mh.msg_flags & MSG_TRUNC) {
                log("rx udp " + addr_text(from) + ": datagram over " + std::to_string(sizeof buf - 1) +
                    " bytes, dropped");
                continue;
            }
            on_packet(std::string(buf, static_cast<size_t>(n)), &from, broadcast, false);
        }
    }

    // Clearing tcp_buf discards any partial object. The next connect attempt comes no sooner than
    // 2 s later.
    void close_tcp()
    {
        if (tcp >= 0)
            close(tcp);
        tcp = -1;
        tcp_buf.clear();
        next_tcp = Clock::now() + milliseconds(2000);
    }

    void read_tcp()
    {
        char buf[4096];
        // One recv per call; poll returns again while more data waits. A zero read or a hard error
        // closes the link, while EAGAIN, EWOULDBLOCK and EINTR just return.
        ssize_t n = recv(tcp, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            log("tcp link to the host closed");
            close_tcp();
            return;
        }
        if (n < 0)
            return;
        tcp_buf.append(buf, static_cast<size_t>(n));
        for (;;) {
            // Bytes before the first '{' are discarded, skipping separators between objects.
            // Example: the buffer \n{"t":"hbok"}{"t": yields one packet and keeps {"t":.
            const size_t start = tcp_buf.find('{');
            if (start == std::string::npos) {
                tcp_buf.clear();
                return;
            }
            const size_t end = object_end(tcp_buf, start);
            if (end == std::string::npos) {
                tcp_buf.erase(0, start);
                if (tcp_buf.size() > TCP_BUFFER_MAX) {
                    log("tcp: " + std::to_string(tcp_buf.size()) + " bytes without a whole object, dropped");
                    tcp_buf.clear();
                }
                return;
            }
            std::string obj = tcp_buf.substr(start, end - start);
            tcp_buf.erase(0, end);
            on_packet(obj, nullptr, false, true);
        }
    }

    void connect_tcp()
    {
        // The target is the TCP port on the configured host, else the learned host, else loopback
        // rather than UDP's broadcast.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(cfg.tcp_port));
        if (!cfg.host_addr.empty())
            inet_pton(AF_INET, cfg.host_addr.c_str(), &to.sin_addr);
        else if (host_known)
            to.sin_addr = host.sin_addr;
        else
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
            if (fd >= 0)
                close(fd);
            // A failed socket or connect retries 2 s later.
            next_tcp = Clock::now() + milliseconds(2000);
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        tcp = fd;
        log("tcp link to " + addr_text(to) + " up");
        // The host learns the link from the device's next packet on it.
        bool is_bound;
        {
            std::lock_guard<std::mutex> lk(mu);
            is_bound = bound;
        }
        // On a new link, a bound device heartbeats at once and an unbound one announces on this
        // pass's timer run, so the host hears from it over the link.
        if (is_bound)
            send_hb();
        else
            next_announce = Clock::now();
    }

    // ---- timers and loop ----

    void run_timers()
    {
        const auto now = Clock::now();
        // The connect comes first, so everything sent later in this pass can use the new link.
        if (cfg.tcp && tcp < 0 && now >= next_tcp)
            connect_tcp();
        if (rebind_at && now >= *rebind_at) {
            rebind_at.reset();
            // An expired rebind makes the announce due in this same pass.
            next_announce = now;
        }
        bool is_bound;
        {
            std::lock_guard<std::mutex> lk(mu);
            is_bound = bound;
        }
        // Manual requests go out whatever the binding state, even while parked.
        if (want_announce.exchange(false))
            send_ubind();
        if (want_hb.exchange(false))
            send_hb();
        if (want_status.exchange(false))
            send_status();
        // Automatic announcing runs only while unbound, not waiting for a rebind and not parked.
        if (!is_bound && !rebind_at && !parked && now >= next_announce) {
            send_ubind();
            next_announce = now + cfg.announce_interval;
        }
        if (is_bound && now >= next_hb) {
            // The limit is checked before sending. With limit 3, three heartbeats go unanswered;
            // at the fourth due time the binding is dropped instead of sending.
            if (missed_hb >= cfg.missed_hb_limit) {
                log(std::to_string(missed_hb) + " heartbeats unanswered: binding anew");
                {
                    std::lock_guard<std::mutex> lk(mu);
                    bound = false;
                }
                missed_hb = 0;
                next_announce = now;
                // Returning leaves the UBind to the next pass, which poll_timeout makes immediate
                // because next_announce is now.
                return;
            }
            send_hb();
            ++missed_hb;
            next_hb = now + cfg.hb_interval;
        }
    }

    // Returns milliseconds until the earliest relevant timer, capped at 1000, or 0 when one is
    // past due. The +1 rounds up truncation so poll does not wake just early and spin: 250.4 ms
    // left gives 250 after the cast, then 251.
    int poll_timeout() const
    {
        const auto now = Clock::now();
        auto next = now + milliseconds(1000);
        auto consider = [&next](Clock::time_point t) { next = std::min(next, t); };
        bool is_bound;
        {
            std::lock_guard<std::mutex> lk(mu);
            is_bound = bound;
        }
        if (is_bound)
            consider(next_hb);
        else if (!rebind_at && !parked)
            consider(next_announce);
        if (rebind_at)
            consider(*rebind_at);
        if (cfg.tcp && tcp < 0)
            consider(next_tcp);
        auto ms = std::chrono::duration_cast<milliseconds>(next - now).count();
        return ms < 0 ? 0 : static_cast<int>(ms) + 1;
    }

    void loop()
    {
        while (running) {
            // The wake fd sits at index 0 and UDP at 1. The TCP entry is watched only while a link
            // is up.
            pollfd fds[3] = {{wake, POLLIN, 0}, {udp, POLLIN, 0}, {tcp, POLLIN, 0}};
            const nfds_t nfds = tcp >= 0 ? 3 : 2;
            int r = poll(fds, nfds, poll_timeout());
            if (r < 0 && errno != EINTR) {
                log(std::string("poll failed: ") + strerror(errno));
                break;
            }
            if (r > 0 && (fds[0].revents & POLLIN)) {
                uint64_t v;
                // Reading the eventfd resets its counter so it stops polling readable.
                ssize_t n = read(wake, &v, sizeof v);
                (void)n;
            }
            // Checked right after the wake, so stop() does not wait for packet handling or timers.
            if (!running)
                break;
            if (r > 0 && (fds[1].revents & POLLIN))
                read_udp();
            // POLLHUP and POLLERR also reach read_tcp, whose recv then reports the closure and
            // drops the link.
            if (r > 0 && nfds == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)))
                read_tcp();
            // Timers run on every pass, after any packets, then waiters are woken to re-check
            // their predicates.
            run_timers();
            notify();
        }
    }
};

// Only stores the config; nothing is opened until start().
LanSubDevice::LanSubDevice(LanSubConfig cfg) : impl_(new Impl)
{
    impl_->cfg = std::move(cfg);
}

LanSubDevice::~LanSubDevice()
{
    // stop() joins the thread before Impl is freed, because the thread's lambda refers to it.
    stop();
    delete impl_;
}

void LanSubDevice::silence_next(int n)
{
    // Replaces the remaining budget rather than adding to it; zero or less ends any silence.
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->silent_more = n;
}

// Every setting is checked before anything is opened. On failure *err tells why, and any socket
// opened so far is closed again.
bool LanSubDevice::start(std::string *err)
{
    Impl &d = *impl_;
    if (d.running) {
        *err = "already running";
        return false;
    }
    const LanSubConfig &c = d.cfg;
    if (c.key.size() != 16) {
        *err = "the device key must be 16 characters";
        return false;
    }
    if (c.id.empty() || c.id.size() > ZARN_ENVELOPE_ID_MAX || c.id.find_first_of("/+# ") != std::string::npos) {
        *err = "the device id must be 1 to 16 characters without '/', '+', '#' or blanks";
        return false;
    }
    zarn_json_ptr st(cJSON_Parse(c.state.c_str()));
    if (!cJSON_IsObject(st.get())) {
        *err = "the initial state must be a JSON object";
        return false;
    }
    d.state = std::move(st);
    d.default_key = c.default_key;
    if (d.default_key.empty())
        d.default_key = zarn_default_aes_key();
    if (d.default_key.size() != 16) {
        *err = "the default key must be 16 characters";
        return false;
    }
    in_addr probe{};
    if (inet_pton(AF_INET, c.bind_addr.c_str(), &probe) != 1 ||
        (!c.host_addr.empty() && inet_pton(AF_INET, c.host_addr.c_str(), &probe) != 1)) {
        *err = "addresses must be IPv4 addresses";
        return false;
    }

    d.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Only on a socket: a call on -1 would leave EBADF where the reason of the failed socket() is.
    if (d.udp >= 0) {
        setsockopt(d.udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(d.udp, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        setsockopt(d.udp, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(c.port));
    inet_pton(AF_INET, c.bind_addr.c_str(), &a.sin_addr);
    if (d.udp < 0 || bind(d.udp, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        *err = zarn_box::cannot_listen(addr_text(a) + " (UDP)", errno);
        if (d.udp >= 0)
            close(d.udp);
        d.udp = -1;
        return false;
    }
    // The eventfd is non-blocking so the loop's read of it never blocks.
    d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wake < 0) {
        *err = std::string("eventfd: ") + strerror(errno);
        close(d.udp);
        d.udp = -1;
        return false;
    }
    const auto now = Clock::now();
    // Every timer is due at once: the first pass announces, or heartbeats when bound_at_start is
    // set, and connects when cfg.tcp is set.
    d.next_announce = now;
    d.next_tcp = now;
    d.next_hb = now;
    {
        std::lock_guard<std::mutex> lk(d.mu);
        d.bound = c.bound_at_start;
    }
    d.log("up: udp " + addr_text(a) + ", model " + c.mid + (c.tcp ? ", tcp link to port " + std::to_string(c.tcp_port) : ""));
    // running is set before the thread starts so loop's while does not exit at once.
    d.running = true;
    d.thread = std::thread([&d] { d.loop(); });
    return true;
}

void LanSubDevice::stop()
{
    Impl &d = *impl_;
    // exchange makes a second call, or a call without start(), return at once.
    if (!d.running.exchange(false))
        return;
    d.ring();
    if (d.thread.joinable())
        d.thread.join();
    // Descriptors are closed only after the join, so the loop never uses a closed one.
    if (d.tcp >= 0)
        close(d.tcp);
    if (d.udp >= 0)
        close(d.udp);
    if (d.wake >= 0)
        close(d.wake);
    d.tcp = d.udp = d.wake = -1;
}

bool LanSubDevice::bound() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->bound;
}

std::string LanSubDevice::host_id() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->host_id;
}

int LanSubDevice::room_id() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->room;
}

int LanSubDevice::commands_seen() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->seen;
}

int LanSubDevice::commands_answered() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->answered;
}

int LanSubDevice::heartbeats_answered() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->hb_answered;
}

std::string LanSubDevice::state_json() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->state_text();
}

std::vector<std::string> LanSubDevice::received() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Returns a copy, so the caller can read it while the device keeps receiving.
    return impl_->rx;
}

// pred runs with ev_mu held, so it may call the getters, which lock mu instead. It is checked
// before the deadline, so a true pred returns true even with a zero timeout.
bool LanSubDevice::wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lk(impl_->ev_mu);
    while (!pred()) {
        if (Clock::now() >= deadline)
            return false;
        // Short slices: pred may depend on what the caller changes, not only on this device.
        impl_->ev_cv.wait_for(lk, milliseconds(20));
    }
    return true;
}

void LanSubDevice::announce_now()
{
    // The announce goes out on the next loop pass, apart from the timers and regardless of binding
    // state.
    impl_->want_announce = true;
    impl_->ring();
}

void LanSubDevice::heartbeat_now()
{
    impl_->want_hb = true;
    impl_->ring();
}

void LanSubDevice::status_now()
{
    impl_->want_status = true;
    impl_->ring();
}

// Accepts exactly the lowercase words; *out is left unchanged when false is returned.
bool lan_status_form_parse(const std::string &text, LanStatusForm *out)
{
    if (text == "bin")
        *out = LanStatusForm::Bin;
    else if (text == "dat")
        *out = LanStatusForm::Dat;
    else if (text == "both")
        *out = LanStatusForm::Both;
    else
        return false;
    return true;
}

} // namespace zarn_sim
