// zarn_sim_eventbus: the socket event bus, a JSON event broker on a UNIX stream socket. Clients
// write unformatted JSON objects back to back without a separator; the broker cuts them by
// matching braces and answers:
//   {"type","topicFilter","cmd":"sub"}     registers a subscription: {"r":1,"topicFilter":F}, or
//                                          {"r":2} for a refused filter (--refuse, or empty)
//   {"type","topicFilter","cmd":"select"}  answers the retained messages matching the filter,
//                                          {"r":1,"data":{"len":n,"data":[{"topic","payload"}]}}
//                                          ({"r":2} for a refused filter), then closes the
//                                          connection
//   {"type","topic","payload","source","cmd","retain"}   (a publication) delivers
//                                          {"r":1,"data":{"len":1,"data":[{"topic","payload"}]}}
//                                          to every matching subscription; "payload" goes out as
//                                          the standard Base64 of its unformatted JSON (of the
//                                          text itself when it is a text); retained when "retain"
//   {"cmd":"raw","topic","text"}           writes text verbatim to the subscriptions matching
//                                          topic (tests shape the byte stream with it)
// Filters match like MQTT's ("+" one level, "#" the rest). One line per request on stdout, and
// the text of every subscription and query as it came.
//
//   zarn_sim_eventbus --socket PATH [--refuse FILTER]...
#include "zarn_box_listen.h"

#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Per-connection state: `in` holds bytes read but not yet cut into whole objects, `filters` the
// accepted subscriptions, and `close_after_write` asks the main loop to close the connection once
// the current read has been handled.
struct client {
    int fd = -1;
    std::string in;
    std::vector<std::string> filters;
    bool close_after_write = false;
};

// Filters named by --refuse are compared as whole strings, so refusing "a/#" does not refuse
// "a/+".
std::set<std::string> g_refused;
// Only the newest retained publication is kept for each topic; a later retained publication on the
// same topic replaces it.
std::map<std::string, std::string> g_retained; // topic -> Base64 payload
// Keyed by descriptor; the main loop rebuilds its poll list from this map on every round.
std::map<int, client> g_clients;

// Every format passed here must hold exactly two %s, because both strings are always passed;
// callers with a single value use "%s%s" so that the empty second one adds nothing.
void say(const char *fmt, const std::string &a, const std::string &b = "")
{
    printf(fmt, a.c_str(), b.c_str());
    printf("\n");
    fflush(stdout);
}

std::string base64(const std::string &bytes)
{
    // Room for the 4 output characters of each started 3-byte group, plus the terminating NUL
    // written by EVP_EncodeBlock; 5 bytes give 4*((5+2)/3) = 8 characters, plus 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL, so the resize drops it; an empty input gives "".
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Splits on every "/", keeping empty levels: "a/" gives ["a",""] and "" gives [""].
std::vector<std::string> levels(const std::string &s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t slash = s.find('/', start);
        out.push_back(s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            return out;
        start = slash + 1;
    }
}

// "#" matches the rest, including no level at all: "a/#" matches both "a" and "a/b/c". "+" matches
// any one level, including an empty one: "box/+/state" matches "box/7/state" but not "box/7",
// which fails when index 2 runs past the topic's levels.
bool matches(const std::string &filter, const std::string &topic)
{
    const std::vector<std::string> f = levels(filter), t = levels(topic);
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == "#")
            return true;
        if (i >= t.size())
            return false;
        if (f[i] != "+" && f[i] != t[i])
            return false;
    }
    // Without "#", the filter and the topic must have the same depth, so "a" does not match "a/b".
    return f.size() == t.size();
}

// Whole objects off the front of the buffer (braces inside strings do not count).
std::vector<std::string> cut(std::string &buf)
{
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        // Bytes before the next "{" are dropped with the consumed part, including stray "}" or
        // separators between objects.
        const size_t open = buf.find('{', pos);
        if (open == std::string::npos) {
            pos = buf.size();
            break;
        }
        int depth = 0;
        bool str = false, esc = false;
        size_t end = std::string::npos;
        for (size_t i = open; i < buf.size() && end == std::string::npos; ++i) {
            const char c = buf[i];
            if (str) {
                if (esc)
                    esc = false;
                else if (c == '\\')
                    esc = true;
                else if (c == '"')
                    str = false;
            } else if (c == '"') {
                // While inside a string, a backslash makes the following character literal, so
                // "\"{" neither ends the string nor opens an object.
                str = true;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                end = i;
            }
        }
        if (end == std::string::npos) {
            // An object that is not finished stays in the buffer from its "{" and is completed by
            // later reads: from `{"a":1}{"b"` one object is returned and `{"b"` is left.
            pos = open;
            break;
        }
        out.push_back(buf.substr(open, end + 1 - open));
        pos = end + 1;
    }
    buf.erase(0, pos);
    return out;
}

void send_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        // An interrupted send is retried. Any other error, or a zero return, ends the write
        // silently and leaves the rest unsent; the reading side notices the dead peer.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Takes ownership of j and deletes it after printing.
std::string print(cJSON *j)
{
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s != nullptr ? s : "";
    free(s);
    cJSON_Delete(j);
    return out;
}

// The same envelope serves a single live publication (len 1) and a select answer, whose len may be
// 0.
std::string delivery(const std::vector<std::pair<std::string, std::string>> &messages)
{
    cJSON *root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "r", 1);
    cJSON *data = cJSON_AddObjectToObject(root, "data");
    cJSON_AddNumberToObject(data, "len", static_cast<double>(messages.size()));
    cJSON *list = cJSON_AddArrayToObject(data, "data");
    for (const auto &m : messages) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "topic", m.first.c_str());
        cJSON_AddStringToObject(item, "payload", m.second.c_str());
        cJSON_AddItemToArray(list, item);
    }
    return print(root);
}

void to_subscribers(const std::string &topic, const std::string &text)
{
    // The break gives a client at most one copy even when several of its filters match. A
    // publisher that has subscribed to its own topic gets its publication back too.
    for (auto &[fd, c] : g_clients) {
        for (const std::string &f : c.filters) {
            if (matches(f, topic)) {
                send_all(fd, text);
                break;
            }
        }
    }
}

void handle(client &c, const std::string &text)
{
    // The text came from cut, so it is a brace-balanced object that may still fail to parse; it is
    // logged cut to 80 characters and dropped.
    cJSON *msg = cJSON_Parse(text.c_str());
    if (msg == nullptr) {
        say("bad request %s%s", text.substr(0, 80));
        return;
    }
    const char *cmd = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(msg, "cmd"));
    const char *filter = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(msg, "topicFilter"));
    const char *topic = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(msg, "topic"));
    const std::string cmd_s = cmd != nullptr ? cmd : "";
    // Only subscriptions and queries are echoed in full; publications are logged by topic only.
    if (cmd_s == "sub" || cmd_s == "select")
        say("request %s%s", text);
    if (cmd_s == "sub") {
        const std::string f = filter != nullptr ? filter : "";
        // An empty or missing filter is refused, with the same {"r":2} as a filter named by
        // --refuse.
        if (f.empty() || g_refused.count(f) != 0) {
            say("sub %s refused%s", f);
            send_all(c.fd, "{\"r\":2}");
        } else {
            say("sub %s%s", f);
            c.filters.push_back(f);
            cJSON *ok = cJSON_CreateObject();
            cJSON_AddNumberToObject(ok, "r", 1);
            cJSON_AddStringToObject(ok, "topicFilter", f.c_str());
            send_all(c.fd, print(ok));
        }
    } else if (cmd_s == "select" && (filter == nullptr || g_refused.count(filter) != 0)) {
        say("select %s refused%s", filter != nullptr ? filter : "");
        send_all(c.fd, "{\"r\":2}");
        // The close waits for the main loop, so the other objects cut from the same read are still
        // handled first.
        c.close_after_write = true;
    } else if (cmd_s == "select") {
        const std::string f = filter;
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto &[t, p] : g_retained)
            if (matches(f, t))
                found.emplace_back(t, p);
        say("select %s: %s", f, std::to_string(found.size()));
        send_all(c.fd, delivery(found));
        c.close_after_write = true;
    } else if (cmd_s == "raw" && topic != nullptr) {
        const char *raw = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(msg, "text"));
        say("raw %s%s", topic);
        to_subscribers(topic, raw != nullptr ? raw : "");
    } else if (topic != nullptr) {
        const cJSON *payload = cJSON_GetObjectItemCaseSensitive(msg, "payload");
        std::string bytes;
        // A text payload goes out as its own bytes, not quoted. Any other JSON value goes out as
        // its unformatted print. A missing payload becomes the empty Base64 text.
        if (cJSON_IsString(payload)) {
            bytes = payload->valuestring;
        } else if (payload != nullptr) {
            char *p = cJSON_PrintUnformatted(payload);
            bytes = p != nullptr ? p : "";
            free(p);
        }
        const std::string b64 = base64(bytes);
        say("pub %s%s", topic);
        // A non-retained publication leaves an existing retained one untouched.
        if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(msg, "retain")))
            g_retained[topic] = b64;
        // The retained copy is stored before delivery, so a select issued after this publication
        // already sees it.
        to_subscribers(topic, delivery({{topic, b64}}));
    } else {
        say("unknown request %s%s", text.substr(0, 80));
    }
    cJSON_Delete(msg);
}

[[noreturn]] void usage(const char *why)
{
    fprintf(stderr, "zarn_sim_eventbus: %s\nusage: zarn_sim_eventbus --socket PATH [--refuse FILTER]...\n", why);
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            usage("an option needs a value");
        if (a == "--socket")
            path = argv[++i];
        else if (a == "--refuse")
            g_refused.insert(argv[++i]);
        else
            usage("unknown option");
    }
    if (path.empty())
        usage("--socket is required");
    signal(SIGPIPE, SIG_IGN);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating NUL, which memcpy copies along with the path.
    if (path.size() >= sizeof addr.sun_path)
        usage("the socket path is too long");
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Removes a socket file left by an earlier run, because bind fails on an existing path.
    unlink(path.c_str());
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(server, 16) != 0) {
        fprintf(stderr, "zarn_sim_eventbus: %s\n", zarn_box::cannot_listen(path, errno).c_str());
        return 1;
    }
    say("listening on %s%s", path);
    for (;;) {
        // The list is rebuilt each round, so a client accepted in this round is polled only in the
        // next one.
        std::vector<pollfd> fds{{server, POLLIN, 0}};
        for (const auto &[fd, c] : g_clients)
            fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                g_clients[fd].fd = fd;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            // POLLHUP and POLLERR are read too: the read then returns 0 or -1, and the client is
            // removed.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            client &c = g_clients[fds[i].fd];
            char buf[8192];
            const ssize_t n = read(c.fd, buf, sizeof buf);
            if (n <= 0) {
                close(c.fd);
                // The map entry is erased only after closing its own descriptor, so the remaining
                // entries of fds still refer to live clients.
                g_clients.erase(fds[i].fd);
                continue;
            }
            c.in.append(buf, static_cast<size_t>(n));
            // cut leaves any unfinished object in c.in for the next read.
            for (const std::string &text : cut(c.in))
                handle(c, text);
            if (c.close_after_write) {
                close(c.fd);
                g_clients.erase(fds[i].fd);
            }
        }
    }
}
