#include "corvel_testkit.h"

#include "zarn_json.h"

#include "zarn_aes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace corvel_test {

zarn_subdev_ref add_subdev(const char *mac, const char *mid, dev_type_t type, uint8_t online,
                           register_flag_t f_register)
{
    zarn_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    d.dev_type = type;
    d.online = online;
    d.f_register = f_register;
    return product_add_subdev_to_host(&d);
}

void fresh_registry(const char *host_id)
{
    product_set_mac_str(host_id);
    product_subdev_info_list_init();
    product_registry_reset_for_test();
}

Reply reply_of(int rc, const request_data_t &data)
{
    return {rc, std::string(data.rsp_data, data.rsp_size), data.rsp_key};
}

namespace {
zarn_test::TempRoot *g_suite_root = nullptr;
}

void event_loop_suite_open(zarn_event_loop_cb_t handler)
{
    g_suite_root = new zarn_test::TempRoot();
    ASSERT_NE(zarn_request_queue_create(), -1);
    ASSERT_EQ(zarn_event_loop_init(handler), 0);
}

void event_loop_suite_close()
{
    zarn_event_loop_deinit();
    delete g_suite_root;
    g_suite_root = nullptr;
}

int move_high(int fd)
{
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 500);
    close(fd);
    return high;
}

struct sockaddr_in addr_of(const char *ip, uint16_t port)
{
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

std::string ip_of(const struct sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return ip;
}

int tcp_peer(uint16_t port)
{
    int fd = move_high(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_in to = addr_of("127.0.0.1", port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int udp_peer(const char *ip, uint16_t port)
{
    int fd = move_high(socket(AF_INET, SOCK_DGRAM, 0));
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    struct sockaddr_in a = addr_of(ip, port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

bool wait_log(const zarn_test::LogCapture &log, const std::string &text, std::chrono::milliseconds limit,
              size_t times)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (count_of(log.text(), text) < times) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<Published> all_published_on(const std::string &log, const std::string &topic, const std::string &key)
{
    std::vector<Published> all;
    for (size_t at = log.find("publish package:"); at != std::string::npos;
         at = log.find("publish package:", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        const size_t body = line.find("; ");
        const size_t arrow = line.rfind(" -->");
        if (body == std::string::npos || arrow == std::string::npos || arrow < body)
            continue;
        std::string to = line.substr(arrow + 4);
        if (!to.empty() && to[0] == ' ')
            to.erase(0, 1);
        if (to != topic)
            continue;
        zarn_json_ptr env(cJSON_Parse(line.substr(body + 2, arrow - body - 2).c_str()));
        const cJSON *tcid = cJSON_GetObjectItemCaseSensitive(env.get(), "tcid");
        const cJSON *pack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
        Published p;
        p.tcid = cJSON_IsString(tcid) ? tcid->valuestring : "";
        if (cJSON_IsString(pack))
            p.inner = zarn_aes_decrypt_str(key.c_str(), pack->valuestring).value_or("");
        all.push_back(p);
    }
    return all;
}

std::optional<Published> published_on(const std::string &log, const std::string &topic, const std::string &key)
{
    std::vector<Published> all = all_published_on(log, topic, key);
    if (all.empty())
        return std::nullopt;
    return all.back();
}

} // namespace corvel_test
