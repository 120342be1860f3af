// Peers on the LAN that open link after link to the sub-device TCP server and leave them idle,
// against a host whose descriptor limit is the box's 1024: the host holds a bounded number of
// links, and keeps the descriptors to download over HTTPS, to reconnect to its broker and to
// serve a device that binds. The peers run in a child process with a limit of its own, so their
// 2000 descriptors are not the host's; each batch comes from an address of its own, as many
// hosts would, so the bound in all is what holds them (one address holds only its share).
#include "core/zarn_registry.h"
#include "core/zarn_request.h"
#include "core/zarn_request_engine.h"
#include "core/zarn_socket.h"

#include "corvel_testkit.h"
#include "services_testkit.h"
#include "zarn_aes.h"
#include "zarn_event_loop.h"
#include "zarn_http.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace services_test;
using corvel_test::eventually;

namespace {

constexpr int kLinks = 2000;
constexpr rlim_t kBoxFiles = 1024;

int noop_event(zarn_event_loop_t, void *) { return 0; }

std::string bytes_of_pattern()
{
    std::string s(200000, 'a');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>('a' + (i * 131 + 17) % 26);
    return s;
}

std::mutex g_bus_lock;
std::string g_bus_text;

void on_bus(char *, char *payload)
{
    std::lock_guard<std::mutex> lk(g_bus_lock);
    g_bus_text = payload != nullptr ? payload : "";
}

size_t open_descriptors()
{
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(d))
            n += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    return n;
}

// Connections to the server's port that the host has not taken yet: those in the listening
// socket's accept queue, and those whose handshake the host has not seen through (a full queue
// drops the peer's last handshake packet, and the peer already counts itself connected).
long not_yet_accepted()
{
    std::ifstream in("/proc/self/net/tcp");
    std::string line;
    std::getline(in, line);
    char port[8];
    snprintf(port, sizeof port, ":%04X", ZARN_SUBDEV_TCP_PORT);
    long waiting = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues;
        f >> slot >> local >> remote >> state >> queues;
        if (local.size() <= 5 || local.compare(local.size() - 5, 5, port) != 0)
            continue;
        if (state == "0A")
            waiting += strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
        else if (state == "03")
            ++waiting;
    }
    return waiting;
}

int links_held()
{
    subdev_tcp_link_list_t *list = zarn_subdev_tcp_link_list_get();
    std::lock_guard<std::mutex> lk(list->sem);
    return list->list_size;
}

// The flooding peers: a child that opens kLinks idle links, kBatch at a time, each batch from the
// next address of 127.0.1.0/24: each batch on a byte from `go`, reported with the number it made
// on `report`. It keeps them until the parent's end of `go` closes. Only system calls after the
// fork. (Batches smaller than the server's backlog: a burst past it would leave links the kernel
// never hands to the host; and no larger than one address's share.)
constexpr int kBatch = 16;
struct pollfd g_batch[kBatch];

pid_t flood(const int go[2], const int report[2])
{
    static_assert(kBatch <= ZARN_SUBDEV_TCP_LINKS_PER_PEER, "a batch is one address's share at most");
    struct sockaddr_in from {};
    from.sin_family = AF_INET;
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(ZARN_SUBDEV_TCP_PORT);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    close(go[1]);
    close(report[0]);
    struct rlimit lim {4096, 4096};
    setrlimit(RLIMIT_NOFILE, &lim);
    char c;
    for (uint32_t batch = 0; read(go[0], &c, 1) == 1; ++batch) {
        from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | (1 + batch % 250));
        int pending = 0;
        for (struct pollfd &p : g_batch) {
            p = {socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), POLLOUT, 0};
            if (p.fd >= 0 && bind(p.fd, reinterpret_cast<struct sockaddr *>(&from), sizeof from) == 0 &&
                (connect(p.fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) == 0 || errno == EINPROGRESS))
                ++pending;
            else
                p.fd = -1;
        }
        int made = 0;
        for (int rounds = 0; pending > 0 && rounds < 300; ++rounds) {
            if (poll(g_batch, kBatch, 100) <= 0)
                continue;
            for (struct pollfd &p : g_batch) {
                if (p.fd < 0 || p.revents == 0)
                    continue;
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                made += err == 0 ? 1 : 0;
                --pending;
                p.fd = -p.fd - 1; // done: poll passes it by
            }
        }
        if (write(report[1], &made, sizeof made) != static_cast<ssize_t>(sizeof made))
            _exit(1);
    }
    _exit(0);
}

class LanFlood : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        // The box's own limit: what the host must live within.
        struct rlimit lim {};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::min(kBoxFiles, lim.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
        SuiteOptions o;
        o.file_server = ZARN_SIM_FILES;
        ASSERT_NE(suite_open(o), nullptr);
        product_subdev_info_list_init();
        ASSERT_NE(zarn_request_queue_create(), -1);
        ASSERT_EQ(zarn_event_loop_init(noop_event), 0);
        ASSERT_TRUE(corvel_test::lan_side_start(true));
        // The one-a-second pace would make the flood last half an hour; the bound is the same.
        zarn_subdev_tcp_accept_pause_set_for_test(0);
    }
    static void TearDownTestSuite() { suite_close(); }
    void SetUp() override { ZARN_REQUIRE_NS(); }
};

} // namespace

TEST_F(LanFlood, TwoThousandIdleLinksLeaveTheHostAbleToDownloadAndReconnect)
{
    zarn_log_level_set(ZARN_LOG_WARN); // a line per accepted link would only slow the flood
    const char *filters[] = {"/lanflood/#"};
    local_sub_topic_3("lan_flood", filters, 1, on_bus);
    ASSERT_EQ(local_mqtt_wait_subscribed("lan_flood", 0, 20000), 0);
    const unsigned connects = local_mqtt_connect_count("lan_flood");

    int go[2], report[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t peer = flood(go, report);
    ASSERT_GT(peer, 0);
    close(go[0]);
    close(report[1]);
    int made = 0;
    for (int batch = 0; batch < kLinks / kBatch; ++batch) {
        ASSERT_EQ(write(go[1], "g", 1), 1);
        struct pollfd p {report[0], POLLIN, 0};
        int got = 0;
        ASSERT_EQ(poll(&p, 1, 30000), 1) << "the peer did not finish batch " << batch;
        ASSERT_EQ(read(report[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
        made += got;
        // The host takes the batch before the next comes.
        ASSERT_TRUE(eventually([] { return not_yet_accepted() == 0; }, 30000ms)) << "batch " << batch;
    }
    EXPECT_EQ(made, kLinks);

    // Those past the bound were closed again.
    ASSERT_TRUE(eventually([] { return links_held() == ZARN_SUBDEV_TCP_LINKS_MAX; }, 30000ms))
        << "held " << links_held();
    EXPECT_LT(open_descriptors(), ZARN_SUBDEV_TCP_LINKS_MAX + 200u);

    // A download over HTTPS.
    const std::string body = bytes_of_pattern();
    suite().files->put("flood.bin", body);
    zarn_curl_class_t get;
    zarn_curl_object_deinit(&get);
    const std::string url = suite().files->url("/files/flood.bin");
    ASSERT_EQ(zarn_curl_url_load(&get, url.c_str(), static_cast<unsigned>(url.size())), 0);
    get.timeout = 20;
    char *got = zarn_curl_data_get(&get);
    ASSERT_NE(got, nullptr) << suite().files->log();
    EXPECT_TRUE(std::string(got) == body) << "the download differs";
    free(got);
    zarn_curl_object_clean(&get);

    // The broker restarts: the bus client connects again and its subscription carries messages.
    suite().broker->restart();
    ASSERT_EQ(local_mqtt_wait_subscribed("lan_flood", connects, 60000), 0);
    ASSERT_EQ(mqtt_event_publish("/lanflood/ping", "after the flood", 15, 0), 0);
    EXPECT_TRUE(eventually([] {
        std::lock_guard<std::mutex> lk(g_bus_lock);
        return g_bus_text == "after the flood";
    }));

    // A device still binds over its own link, which closes the idlest flood link.
    const int dev = corvel_test::tcp_peer();
    ASSERT_GE(dev, 0);
    const std::string dk = product_get_copy(product_get_default_key);
    const std::string bind = corvel_test::lan_envelope(
        "c1b2c3d4e5f6", "", 1, 5,
        corvel_test::seal(dk, R"({"t":"UBind","mid":"82001","ver":"V1","devkey":"FloodDevKey00001","hid":"h"})"));
    ASSERT_EQ(send(dev, bind.data(), bind.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bind.size()));
    struct pollfd d {dev, POLLIN, 0};
    ASSERT_EQ(poll(&d, 1, 10000), 1) << "the device was not answered";
    char line[4096] = {0};
    ASSERT_GT(recv(dev, line, sizeof line - 1, 0), 0);
    zarn_json_ptr env(cJSON_Parse(std::string(line, strcspn(line, "\n")).c_str()));
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
    ASSERT_NE(pack, nullptr) << line;
    EXPECT_NE(zarn_aes_decrypt_str("FloodDevKey00001", pack).value_or("").find("UBindok"), std::string::npos);
    EXPECT_TRUE(eventually([] { return links_held() == ZARN_SUBDEV_TCP_LINKS_MAX; }));
    close(dev);

    close(go[1]);
    close(report[0]);
    int status = 0;
    EXPECT_EQ(waitpid(peer, &status, 0), peer);
    zarn_log_level_set(ZARN_LOG_INFO);
}
