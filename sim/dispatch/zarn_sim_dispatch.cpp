// zarn_sim_dispatch: the dispatch server of the simulated cloud. It answers each request line
// ({"t":"dis","mac":...}) with one pack envelope whose "pack" holds, under the default key, the
// cloud broker and NLU addresses it was given on its command line, then closes the connection.
// One connection at a time; every request line is logged, the login never.
//
//   zarn_sim_dispatch --port P --broker-host H --broker-port N --user U --password-file F
//                     [--listen 127.0.0.1] [--nlu-host H] [--nlu-port N]
//                     [--mode answer|wrong-key|silent|garbage]
//
// The broker password is the first line of the file F, so that it never shows on a command
// line.
//
// The modes other than "answer" make the failures a box must survive: an answer under another
// key, a connection closed without an answer, an answer that is no JSON.
#include "zarn_box_listen.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_settings.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct options {
    std::string listen = "127.0.0.1";
    int port = 0;
    std::string broker_host;
    int broker_port = 0;
    std::string user;
    std::string password_file;
    std::string password;
    std::string nlu_host = "127.0.0.1";
    int nlu_port = 1886;
    std::string mode = "answer";
};

[[noreturn]] void usage(const char *why)
{
    fprintf(stderr,
            "zarn_sim_dispatch: %s\nusage: zarn_sim_dispatch --port P --broker-host H --broker-port N "
            "--user U --password-file F [--listen A] [--nlu-host H] [--nlu-port N] "
            "[--mode answer|wrong-key|silent|garbage]\n",
            why);
    exit(2);
}

int port_arg(const char *text)
{
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > 65535)
        usage("a port must be a number from 1 to 65535");
    return static_cast<int>(v);
}

options parse(int argc, char **argv)
{
    options o;
    std::map<std::string, std::string *> texts = {{"--listen", &o.listen},     {"--broker-host", &o.broker_host},
                                                  {"--user", &o.user},         {"--password-file", &o.password_file},
                                                  {"--nlu-host", &o.nlu_host}, {"--mode", &o.mode}};
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc)
            usage(("missing value of " + name).c_str());
        const char *value = argv[++i];
        if (auto it = texts.find(name); it != texts.end())
            *it->second = value;
        else if (name == "--port")
            o.port = port_arg(value);
        else if (name == "--broker-port")
            o.broker_port = port_arg(value);
        else if (name == "--nlu-port")
            o.nlu_port = port_arg(value);
        else
            usage(("unknown option " + name).c_str());
    }
    if (o.port == 0 || o.broker_host.empty() || o.broker_port == 0 || o.password_file.empty())
        usage("--port, --broker-host, --broker-port and --password-file are needed");
    std::ifstream in(o.password_file);
    if (!in || !std::getline(in, o.password) || o.password.empty())
        usage("the password file cannot be read or holds no password");
    if (o.password.back() == '\r')
        o.password.pop_back();
    if (o.mode != "answer" && o.mode != "wrong-key" && o.mode != "silent" && o.mode != "garbage")
        usage("unknown mode");
    return o;
}

// The answer to one request of the host with that id.
std::string answer_for(const options &o, const std::string &host_id)
{
    if (o.mode == "garbage")
        return "dispatch is busy\n";
    zarn_json_ptr inner(cJSON_CreateObject());
    cJSON *mqtt = cJSON_AddObjectToObject(inner.get(), "mqttInfo");
    cJSON_AddStringToObject(mqtt, "host", o.broker_host.c_str());
    cJSON_AddNumberToObject(mqtt, "port", o.broker_port);
    cJSON_AddStringToObject(mqtt, "username", o.user.c_str());
    cJSON_AddStringToObject(mqtt, "password", o.password.c_str());
    cJSON *nlu = cJSON_AddObjectToObject(inner.get(), "nluInfo");
    cJSON_AddStringToObject(nlu, "nluHost", o.nlu_host.c_str());
    cJSON_AddNumberToObject(nlu, "nluPort", o.nlu_port);
    const std::string text = zarn_json_print(inner.get());

    // Another key of the same length: the host must refuse what it cannot open.
    std::string key = zarn_default_aes_key();
    if (o.mode == "wrong-key")
        for (char &c : key)
            c = c == 'x' ? 'y' : 'x';
    zarn_envelope_keys_t keys;
    keys.default_key = key.c_str();
    zarn_json_ptr env(zarn_envelope_build("", AES_KEY_TYPE_DEFAULT, host_id.c_str(), 0, text.c_str(), keys));
    return env ? zarn_json_print(env.get()) : std::string();
}

void serve(int client, const options &o)
{
    struct timeval tv {};
    tv.tv_sec = 5;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string line;
    char buf[512];
    while (line.find('\n') == std::string::npos && line.size() < 1024) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    if (size_t nl = line.find('\n'); nl != std::string::npos)
        line.resize(nl);
    printf("request: %s\n", line.c_str());

    zarn_json_ptr req(cJSON_Parse(line.c_str()));
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(req.get(), "t"));
    const char *mac = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(req.get(), "mac"));
    if (t == nullptr || strcmp(t, "dis") != 0 || mac == nullptr) {
        printf("not a dispatch request, closed\n");
        return;
    }
    if (o.mode == "silent") {
        printf("closed without an answer\n");
        return;
    }
    const std::string answer = answer_for(o, mac);
    ssize_t sent = send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    printf("answered %zd bytes (%s): broker %s:%d user %s\n", sent, o.mode.c_str(), o.broker_host.c_str(),
           o.broker_port, o.user.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    zarn_log_level_set(ZARN_LOG_WARN);
    // Same cipher text as the host's variant, without its per-encryption prints.
    zarn_aes_set_variant(ZARN_AES_BRIDGE);
    const options o = parse(argc, argv);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Only on a socket: a call on -1 would leave EBADF where the reason of the failed socket() is.
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.listen.c_str(), &addr.sin_addr) != 1)
        usage("--listen must be an IPv4 address");
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        const std::string why = zarn_box::cannot_listen(o.listen + ":" + std::to_string(o.port), errno);
        fprintf(stderr, "zarn_sim_dispatch: %s\n", why.c_str());
        return 1;
    }
    printf("zarn_sim_dispatch: listening on %s:%d (%s)\n", o.listen.c_str(), o.port, o.mode.c_str());
    for (;;) {
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        serve(client, o);
        close(client);
    }
}
