/*
 * Test support for the mesh component. A publish hook records everything the component sends, and
 * helpers build device rows, sealed request packages and registry sub-devices. The radio port is
 * one end of a SOCK_SEQPACKET socket pair, so each frame the component writes arrives as one
 * packet. MeshTest::SetUp starts the box, sets the registry and keys, and clears the recorder and
 * each part of the component's state before it creates the tables and hands the component its
 * port. TearDown undoes the port and the hook. tick and pump drive the timer and the send queue by
 * hand, and queued and payloads read a snapshot of one ring.
 */
#include "mesh_testkit.h"

#include "mesh/fastcon_init.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_recv.h"
#include "mesh/fastcon_scene.h"
#include "mesh/fastcon_status.h"

#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_product.h"

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace mesh_test {

namespace {

// record_publish, sent() and clear_sent() all touch g_sent under this lock, so publishes from
// another thread cannot race a reader. sent() hands out a copy, so callers iterate without holding
// the lock.
std::mutex g_lock;
std::vector<Sent> g_sent;

// The hook installed in SetUp. It keeps the topic and exactly len bytes of text, so the text need
// not be terminated. The last argument is ignored, and the hook always returns 0.
int record_publish(const char *topic, const char *text, int len, int)
{
    std::lock_guard<std::mutex> lk(g_lock);
    g_sent.push_back({topic, std::string(text, static_cast<size_t>(len))});
    return 0;
}

// Returns the named member when it is a string. It returns "" when the envelope is not JSON, the
// member is missing or the member is not a string.
std::string member(const std::string &envelope, const char *name)
{
    zarn_json_ptr env(cJSON_Parse(envelope.c_str()));
    const cJSON *item = cJSON_GetObjectItem(env.get(), name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

} // namespace

std::string Sent::cid() const { return member(envelope, "cid"); }

std::string Sent::inner() const
{
    // If the pack does not open with the host random key, the result is "<sealed>" rather than "".
    // This makes a comparison against the expected inner text fail visibly.
    std::optional<std::string> plain = zarn_aes_decrypt_str(kRandomKey, member(envelope, "pack"));
    if (!plain)
        return "<sealed>";
    std::string text = *plain;
    // Trailing newlines are dropped, so "{\"a\":1}\n\n" compares equal to "{\"a\":1}".
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::vector<Sent> sent()
{
    std::lock_guard<std::mutex> lk(g_lock);
    return g_sent;
}

// Filters a copy of the recorded list, so the messages stay in publish order.
std::vector<Sent> sent_on(const std::string &topic)
{
    std::vector<Sent> out;
    for (const Sent &s : sent())
        if (s.topic == topic)
            out.push_back(s);
    return out;
}

void clear_sent()
{
    std::lock_guard<std::mutex> lk(g_lock);
    g_sent.clear();
}

std::string hex(const std::vector<uint8_t> &bytes) { return zarn_test::hex_spaced(bytes); }

std::vector<uint8_t> bytes_of(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

host_fastcon_devcie_info_t row(uint16_t addr, const char *mac, const char *mid, uint8_t online, uint8_t gid)
{
    // The row is zero-initialised and strncpy copies at most size-1 bytes, so the last byte stays
    // a terminator and a long mac or mid is cut short.
    host_fastcon_devcie_info_t r{};
    r.addr = addr;
    strncpy(r.mac, mac, sizeof r.mac - 1);
    strncpy(r.mid, mid, sizeof r.mid - 1);
    r.online = online;
    r.gid = gid;
    strcpy(r.status, "0");
    return r;
}

std::string package(const std::string &inner, int i, const char *key)
{
    return corvel_test::envelope(kHost, "", i, corvel_test::seal(key, inner));
}

zarn_subdev_ref mesh_subdev(const char *mac, const char *mid, uint16_t macId, unsigned room, uint8_t online)
{
    // Registers the device as a mesh (DEV_TYPE_FASTCON) sub-device, then edits its record to set
    // the mesh address and the room.
    zarn_subdev_ref dev = corvel_test::add_subdev(mac, mid, DEV_TYPE_FASTCON, online);
    product_subdev_with(dev, [=](zarn_subdev_list_t &d) {
        d.macId = macId;
        d.roomId = room;
    });
    return dev;
}

// A record with atcmd "AT+IHG" and payload {0x01, 0xff} gives "AT+IHG 01 ff".
std::vector<std::string> payloads(int ring)
{
    std::vector<std::string> out;
    for (const Queued &q : queued(ring))
        out.push_back(q.atcmd + " " + hex(q.payload));
    return out;
}

void MeshTest::SetUp()
{
    // ASSERT ends SetUp at the first failing step, so later steps never run against a box that did
    // not start.
    ASSERT_EQ(box_.start(), 0);
    corvel_test::fresh_registry(kHost);
    ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey), 0);
    product_set_Gnetkey(kGnetKey);
    fastcon_debug_set(0x0F);
    fastcon_publish_set_hook(record_publish);
    // The recorder and every component reset run before the tables are created and the port is
    // set, so each test starts with empty rings, status, scene and receive state.
    clear_sent();
    fastcon_rings_reset();
    fastcon_status_reset();
    fastcon_timer_words_reset();
    fastcon_publish_reset();
    fastcon_scene_reset();
    fastcon_recv_reset();
    fastcon_get_host_mac();
    fastcon_sql_tables_create();
    // SEQPACKET keeps frame boundaries for frames(). The radio side is made non-blocking so that
    // draining stops when nothing is pending instead of waiting.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, port_), 0);
    fcntl(port_[1], F_SETFL, fcntl(port_[1], F_GETFL) | O_NONBLOCK);
    fastcon_uart_fd_set(port_[0]);
}

void MeshTest::TearDown()
{
    // The component's port is cleared before the descriptors close, so the component is left
    // holding no closed number. The hook is removed so later publishes are not added to g_sent.
    fastcon_uart_fd_set(-1);
    for (int &fd : port_)
        if (fd >= 0)
            close(fd);
    fastcon_publish_set_hook(nullptr);
    product_registry_reset_for_test();
}

void MeshTest::add_rows(const std::vector<host_fastcon_devcie_info_t> &rows)
{
    // ASSERT_TRUE inside a void helper returns only from add_rows, so the calling test goes on
    // unless it checks for a fatal failure.
    for (const host_fastcon_devcie_info_t &r : rows)
        ASSERT_TRUE(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r));
}

std::vector<std::vector<uint8_t>> MeshTest::frames()
{
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[512];
    for (;;) {
        // On the non-blocking side, recv gives -1 once the queue is empty, which ends the loop. A
        // packet longer than 512 bytes comes back cut to 512.
        ssize_t n = recv(port_[1], buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.emplace_back(buf, buf + n);
    }
    return out;
}

void MeshTest::tick(int n)
{
    // The two calls alternate: tick(3) runs timer, timeout, timer, timeout, timer, timeout.
    for (int i = 0; i < n; ++i) {
        fastcon_timer_cb(nullptr);
        fastcon_event_timeout_handle();
    }
}

void MeshTest::pump(int n)
{
    for (int i = 0; i < n; ++i)
        fastcon_msg_queue_check();
}

void MeshTest::install_light_plugin(const std::string &mid)
{
    // Each installer copies one built plug-in into the box's lib folder as lib<mid>.so, which is
    // the name the component loads.
    corvel_test::install_plugin(box_.root.at("/data/taldero/data/lib"), ZARN_MESH_LIGHT_PLUGIN, mid);
}

void MeshTest::install_panel_plugin(const std::string &mid)
{
    corvel_test::install_plugin(box_.root.at("/data/taldero/data/lib"), ZARN_MESH_PANEL_PLUGIN, mid);
}

void MeshTest::install_curtain_plugin(const std::string &mid)
{
    corvel_test::install_plugin(box_.root.at("/data/taldero/data/lib"), ZARN_MESH_CURTAIN_PLUGIN, mid);
}

std::vector<Queued> queued(int ring)
{
    std::vector<Queued> out;
    // Each record's payload is copied as atlen bytes from atdata, together with its repeat count,
    // scene request id and scene binding.
    for (const fastcon_msg_t &m : fastcon_ring_snapshot(static_cast<fastcon_ring_t>(ring)))
        out.push_back({m.atcmd, m.addr, std::vector<uint8_t>(m.atdata, m.atdata + m.atlen), m.repeat_times,
                       m.scene_reqId, m.scene_bind});
    return out;
}

} // namespace mesh_test
