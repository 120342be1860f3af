// Shared pieces of the CAN link tests: a box root whose link starts from its start values with
// short waits, captured kestrin log lines, frames made by hand, and a socketpair standing in for
// the bus.
#pragma once

#include "can.h"
#include "can_transport.h"
#include "g_log.h"
#include "zarn_settings.h"
#include "zarn_testkit.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace can_test {

// Captures the bridge's log while it lives.
class GLogCapture {
public:
    GLogCapture() : old_level_(g_log_level_min.load()) { g_log_set_sink(&GLogCapture::sink, this); }
    ~GLogCapture()
    {
        g_log_set_sink(nullptr, nullptr);
        g_log_level_min = old_level_;
    }
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(lk_);
        return text_;
    }
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }

private:
    static void sink(const char *text, size_t len, void *ctx)
    {
        auto *self = static_cast<GLogCapture *>(ctx);
        std::lock_guard<std::mutex> lock(self->lk_);
        self->text_.append(text, len);
    }
    mutable std::mutex lk_;
    std::string text_;
    int old_level_;
};

// A box root with the stub commands on PATH, the link at its start values and short waits.
// The transport is forgotten before and after, so each test picks its own.
class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        zarn_test::use_stub_bin();
        zarn_settings_reload();
        can_transport_set(nullptr);
        can_link_state_reset();
        can_setting_pause_set(0);
        can_read_wait_set(100000);
    }
    void TearDown() override
    {
        can_transport_set(nullptr);
        can_link_state_reset();
        zarn_settings_reload();
        can_setting_pause_set(3000);
        can_read_wait_set(12005000);
    }
    void use_user_bus()
    {
        root.write("/etc/zarn/settings.json", "{\"can_transport\":\"user\"}");
        zarn_settings_reload();
        can_transport_set(nullptr);
    }
    std::string polarity() const { return root.read(CAN_POLARITY_FILE); }
    void set_polarity(const std::string &v) const { root.write(CAN_POLARITY_FILE, v); }
    std::string commands() const
    {
        return root.exists("/var/commands.log") ? root.read("/var/commands.log") : "";
    }

    zarn_test::TempRoot root;
};

// Both ends of a datagram socketpair; the first is handed to the link.
struct BusPair {
    int link = -1;
    int peer = -1;
    BusPair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0) {
            link = sv[0];
            peer = sv[1];
        }
    }
    ~BusPair()
    {
        if (peer >= 0)
            close(peer);
    }
    // Gives the link end to the transport (which closes it).
    void attach()
    {
        can_transport_set(can_transport_fd(link));
    }
    void send_frame(const can_frame &f) const { ASSERT_EQ(send(peer, &f, sizeof f, 0), (ssize_t)sizeof f); }
    void send_bytes(const void *p, size_t n) const { ASSERT_EQ(send(peer, p, n, 0), (ssize_t)n); }
    // Next frame the link wrote, waiting up to the timeout.
    bool recv_frame(can_frame *f, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            ssize_t n = recv(peer, f, sizeof *f, 0);
            if (n == (ssize_t)sizeof *f)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

inline uint32_t can_id_of(uint8_t fun, uint8_t can2, uint8_t can1, uint8_t type)
{
    return CAN_EFF_FLAG | type | (uint32_t(can1) << 7) | (uint32_t(can2) << 14) | (uint32_t(fun) << 21);
}

inline can_frame raw_frame(uint32_t id, std::vector<uint8_t> data)
{
    can_frame f{};
    f.can_id = id;
    f.can_dlc = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size() && i < 8; i++)
        f.data[i] = data[i];
    return f;
}

inline uart_can_zarn_frm_t unit_frame(uint8_t fun, uint8_t can2, uint8_t can1, uint8_t type,
                                      std::vector<uint8_t> data)
{
    uart_can_zarn_frm_t f{};
    f.preamble[0] = f.preamble[1] = 0xAA;
    f.flag = 0x8;
    f.dat_len = static_cast<uint8_t>(data.size() & 0x0F);
    f.fun_code = fun;
    f.can2_ip = can2;
    f.can1_ip = can1;
    f.data_type = type;
    for (size_t i = 0; i < data.size() && i < 8; i++)
        f.dat[i] = data[i];
    f.eof = 0xFF;
    return f;
}

} // namespace can_test
