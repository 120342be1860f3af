// The box does not know the line polarity or bit rate of the units' bus in advance, so the read
// searches for them: while the search is active every empty wait, and every sixth readable wait
// that brought no frame from a plausible unit address, moves to the next of four settings
// (start polarity at 20 kbit/s, inverted at 20, inverted at 50, start polarity at 50). Once six
// readable waits have brought a plausible frame the search stops; six empty waits after that
// start it again. All of it runs on the CAN link's thread; the two flags other threads read are
// atomics, and so is the rest so that tests may look at it while the link runs.
//
// Frames heard before a change of setting are no evidence for the new one: a change empties
// the link's socket (what the bus sent at the old setting may still stand in it) and forgets
// that a plausible frame was seen, and the frame read in the turn that made the change is
// handed on but not judged.
//
// The wait also watches an eventfd that a write request signals: a frame to send ends the wait
// at once instead of waiting (up to 12 s on a quiet bus) for the next unrelated frame. Such a
// wake is not an empty wait and moves the search not at all.
#include "can.h"

#include "can_transport.h"

#include "zarn_command.h"
#include "zarn_input.h"
#include "zarn_path.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t CAN_SETTING_PAUSE_MS = 3000;
constexpr uint32_t CAN_READ_WAIT_US = 12 * 1000000 + 5000;
constexpr uint32_t CAN_POLARITY_PAUSE_MS = 10;
// A full send queue is waited out this many times, this long each, before a frame is dropped.
constexpr int kWriteRetries = 20;
constexpr int kWriteRetryWaitMs = 10;

struct link_state {
    std::atomic<bool> can2_bitrate{true};
    std::atomic<bool> CAN2_FLG{true};
    std::atomic<bool> can_socket_data_scan_flg{true};
    std::atomic<bool> invert_flag{true};
    std::atomic<uint8_t> CanBus_change_count{1};
    std::atomic<int> rcv_count{0};
    std::atomic<bool> rcv_effect_frame{false};
    std::atomic<uint8_t> can_timeout{0};
    // Counts the search's changes, so a read can tell that its turn made one.
    std::atomic<uint32_t> changes{0};

    std::atomic<uint32_t> setting_pause_ms{CAN_SETTING_PAUSE_MS};
    std::atomic<uint32_t> read_wait_us{CAN_READ_WAIT_US};
};

link_state s_link;

// The wake-up descriptor of can_read, made at first use and kept for the life of the process.
int wake_fd(void)
{
    static int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

// Takes every pending wake-up; true when there was one.
bool wake_drain(void)
{
    uint64_t n = 0;
    return wake_fd() >= 0 && read(wake_fd(), &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n > 0;
}

void sleep_ms(uint32_t ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool write_polarity(const std::string &path, const char *value)
{
    FILE *fp = fopen(path.c_str(), "w");
    if (fp == nullptr) {
        printf("Failed to open main_mcan0_inv/brightness for writing!\n");
        return false;
    }
    fputs(value, fp);
    fclose(fp);
    sleep_ms(CAN_POLARITY_PAUSE_MS);
    return true;
}

bool plausible_unit(uint8_t can1_ip)
{
    return can1_ip == CAN1_OUTDOOR || (can1_ip >= CAN1_FIRST && can1_ip <= CAN1_LAST);
}

} // namespace

int can_init(const char *dev_name)
{
    return can_transport_get().open(dev_name);
}

int can_setting(const char *dev_name, int bitrate, int on)
{
    // The name becomes part of a shell text: only an interface name in its plain form passes.
    if (!zarn_input_ifname_ok(dev_name)) {
        printf("can interface name refused: %s\n", dev_name == nullptr ? "(null)" : "not an interface name");
        return -1;
    }
    char cmd[256] = "";
    if (on == 1 && bitrate == 20000) {
        snprintf(cmd, sizeof cmd,
                 "ip link set %s down;  ip link set main_mcan0 type can tq 3125 prop-seg 6 "
                 "phase-seg1 7 phase-seg2 2 sjw 1; ip link set %s up",
                 dev_name, dev_name);
    } else if (on == 1 && bitrate == 50000) {
        snprintf(cmd, sizeof cmd,
                 "ip link set %s down; ip link set main_mcan0 type can tq 1250 prop-seg 6 "
                 "phase-seg1 7 phase-seg2 2 sjw 1; ip link set %s up",
                 dev_name, dev_name);
    } else if (on == 0) {
        snprintf(cmd, sizeof cmd, "ip link set %s down", dev_name);
    }
    s_link.can2_bitrate = (bitrate == 50000);

    int status = 0;
    if (cmd[0] != '\0') {
        status = zarn_executeCommand_nonret(cmd);
        can_transport_get().announce_link_command(cmd);
        can_transport_get().discard_received();
    }
    printf("执行的cmdline：\n%s\n", cmd);
    sleep_ms(s_link.setting_pause_ms);
    return status;
}

void gpio_set_invert(void)
{
    std::string path = zarn_path(CAN_POLARITY_FILE);
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        printf("Failed to open main_mcan0_inv/brightness for reading!\n");
        return;
    }
    int c = fgetc(fp);
    fclose(fp);
    if (c == EOF) {
        printf("Failed to read main_mcan0_inv/brightness!\n");
        return;
    }
    if (c == '1') {
        if (!write_polarity(path, "0"))
            return;
        printf("the value of main_mcan0_inv/brightness is high, invert to low success!\n");
    } else if (c == '0') {
        if (!write_polarity(path, "1"))
            return;
        printf("the value of main_mcan0_inv/brightness is low, invert to 1 success!\n");
    } else {
        printf("invert error!\n");
        return;
    }
    can_transport_get().discard_received();
}

void can_change_polar(void)
{
    if (s_link.CanBus_change_count != 0) {
        gpio_set_invert();
        s_link.CanBus_change_count--;
        printf("select can timeout, execute the can invert function\n");
    } else {
        if (s_link.can2_bitrate) {
            can_setting(CAN_DEV_NAME, 20000, 1);
            printf("change canbus to can1\n");
        } else {
            can_setting(CAN_DEV_NAME, 50000, 1);
            printf("change canbus to can2\n");
        }
        s_link.CanBus_change_count = 1;
    }
    s_link.rcv_count = 0;
    s_link.rcv_effect_frame = false;
    s_link.changes++;
}

void can_read_wake(void)
{
    const uint64_t one = 1;
    if (wake_fd() >= 0 && write(wake_fd(), &one, sizeof one) < 0 && errno != EAGAIN)
        perror("can wake");
}

int can_read(int fd, struct can_frame *frame)
{
    uint32_t wait_us = s_link.read_wait_us;
    struct timespec timeout = {static_cast<time_t>(wait_us / 1000000),
                               static_cast<long>(wait_us % 1000000) * 1000};
    // A negative descriptor is ignored by ppoll: without a link the wait is as quiet as a silent
    // bus, and only a wake-up ends it early.
    struct pollfd pfd[2] = {{fd, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
    int ret = ppoll(pfd, 2, &timeout, nullptr);
    int wait_errno = errno;
    const bool woken = ret > 0 && (pfd[1].revents & POLLIN) != 0 && wake_drain();
    if (fd < 0) {
        if (woken)
            return CAN_READ_WOKEN;
        errno = EBADF;
        return -1;
    }
    if (ret > 0)
        ret = (pfd[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? 1 : 0;
    if (woken && ret == 0)
        return CAN_READ_WOKEN;

    // The frame is taken before the search may change the setting (which empties the socket)
    // and judged after it. Room for more than a frame, so a longer datagram shows its length
    // rather than passing for a frame cut to 16 bytes.
    union {
        struct can_frame frame;
        uint8_t bytes[128];
    } buf;
    ssize_t n = 0;
    int read_errno = 0;
    if (ret > 0) {
        n = recv(fd, buf.bytes, sizeof buf.bytes, 0);
        read_errno = errno;
    }
    const uint32_t changes_before = s_link.changes;

    if (s_link.can_socket_data_scan_flg) {
        if (ret < 0) {
            fprintf(stderr, "select can fd\n: %s\n", strerror(wait_errno));
        } else if (ret == 0 && s_link.can_timeout <= 6) {
            if (s_link.invert_flag)
                can_change_polar();
            else
                s_link.can_timeout++;
        } else if (ret > 0 && s_link.invert_flag) {
            s_link.rcv_count++;
        }
        if (s_link.rcv_count > 5) {
            if (!s_link.rcv_effect_frame) {
                can_change_polar();
            } else {
                s_link.invert_flag = false;
                s_link.rcv_count = 0;
                s_link.can_timeout = 0;
            }
        }
    }
    if (s_link.can_timeout >= 6) {
        s_link.invert_flag = true;
        s_link.rcv_effect_frame = false;
        s_link.can_timeout = 0;
    }

    if (ret <= 0) {
        errno = wait_errno;
        return ret;
    }
    if (n == static_cast<ssize_t>(sizeof(struct can_frame))) {
        *frame = buf.frame;
        uart_can_zarn_frm_t judged;
        can_raw2zarn(frame, &judged);
        if (plausible_unit(judged.can1_ip) && s_link.changes == changes_before)
            s_link.rcv_effect_frame = true;
    } else if (n < 0) {
        errno = read_errno;
    }
    return static_cast<int>(n);
}

uint8_t uart_can_zarn_frm_xor(const uart_can_zarn_frm_t *frm)
{
    // Over the 15 bytes before the checksum.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(frm);
    uint8_t x = 0;
    for (size_t i = 0; i < offsetof(uart_can_zarn_frm_t, xor_check); i++)
        x ^= bytes[i];
    return x;
}

int can_write(int fd, const struct can_frame *frame, size_t len)
{
    // Both links are non-blocking: a full send queue (ENOBUFS on SocketCAN, EAGAIN on the
    // user-space bus) is waited out for a short while rather than losing the frame unseen.
    for (int tries = 0;; ++tries) {
        ssize_t n = write(fd, frame, len);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) || tries >= kWriteRetries) {
            if (n < 0)
                printf("can write failed, frame dropped: %s\n", strerror(errno));
            return static_cast<int>(n);
        }
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, kWriteRetryWaitMs);
    }
}

int can_raw2zarn(const struct can_frame *raw, uart_can_zarn_frm_t *zarn)
{
    memset(zarn, 0, sizeof *zarn);
    zarn->preamble[0] = UART_CAN_ZARN_FRM_PREAMBLE;
    zarn->preamble[1] = UART_CAN_ZARN_FRM_PREAMBLE;
    uint32_t id = raw->can_id;
    uint8_t len = raw->can_dlc & 0x0F;
    zarn->dat_len = len;
    // Bits 30-31 of the identifier (remote, extended) land in bits 6-7 of byte 2.
    zarn->flag = static_cast<uint8_t>(((id >> 30) & 0x3) << 2);
    zarn->fun_code = static_cast<uint8_t>((id >> 21) & 0xFF);
    uint8_t can2 = static_cast<uint8_t>((id >> 14) & 0x7F);
    if (can2 == 127) {
        zarn->can2_ip = 0;
        s_link.CAN2_FLG = false;
    } else {
        zarn->can2_ip = can2;
        s_link.CAN2_FLG = true;
    }
    zarn->can1_ip = static_cast<uint8_t>((id >> 7) & 0x7F);
    zarn->data_type = static_cast<uint8_t>(id & 0x7F);
    memcpy(zarn->dat, raw->data, len < CAN_MAX_DLEN ? len : CAN_MAX_DLEN);
    zarn->xor_check = uart_can_zarn_frm_xor(zarn);
    zarn->eof = UART_CAN_ZARN_FRM_EOF;
    return 0;
}

int can_zarn2raw(const uart_can_zarn_frm_t *zarn, struct can_frame *raw)
{
    memset(raw, 0, sizeof *raw);
    // A unit without CAN2 address is reached with field value 127; any other address keeps to
    // its 7 bits so it never spills into the function code.
    uint32_t can2 = (!s_link.CAN2_FLG && zarn->can2_ip == 0) ? 127u : (zarn->can2_ip & 0x7Fu);
    uint32_t flag_bits = (zarn->flag >> 1) & 0x7; // byte 2 bits 5-7
    raw->can_id = (zarn->data_type & 0x7Fu) | ((zarn->can1_ip & 0x7Fu) << 7) | (can2 << 14) |
                  (static_cast<uint32_t>(zarn->fun_code) << 21) | (flag_bits << 29);
    uint8_t len = zarn->dat_len;
    if (len > CAN_MAX_DLEN)
        len = CAN_MAX_DLEN;
    raw->can_dlc = len;
    memcpy(raw->data, zarn->dat, len);
    return 0;
}

bool can_get_can2_bitrate(void)
{
    return s_link.can2_bitrate;
}

bool can_get_CAN2_FLG(void)
{
    return s_link.CAN2_FLG;
}

can_link_state_t can_link_state_get(void)
{
    can_link_state_t st;
    st.can2_bitrate = s_link.can2_bitrate;
    st.CAN2_FLG = s_link.CAN2_FLG;
    st.can_socket_data_scan_flg = s_link.can_socket_data_scan_flg;
    st.invert_flag = s_link.invert_flag;
    st.CanBus_change_count = s_link.CanBus_change_count;
    st.rcv_count = s_link.rcv_count;
    st.rcv_effect_frame = s_link.rcv_effect_frame;
    st.can_timeout = s_link.can_timeout;
    return st;
}

void can_link_state_reset(void)
{
    s_link.can2_bitrate = true;
    s_link.CAN2_FLG = true;
    s_link.can_socket_data_scan_flg = true;
    s_link.invert_flag = true;
    s_link.CanBus_change_count = 1;
    s_link.rcv_count = 0;
    s_link.rcv_effect_frame = false;
    s_link.can_timeout = 0;
}

void can_setting_pause_set(uint32_t ms)
{
    s_link.setting_pause_ms = ms;
}

void can_read_wait_set(uint32_t us)
{
    s_link.read_wait_us = us;
}
