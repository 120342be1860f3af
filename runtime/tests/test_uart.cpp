// Serial port set-up on a pseudo-terminal: the master side sees the speed the slave was given,
// the slave's own settings show the character format, and refused settings leave the port
// as it was (uart_open closes what it opened).
#include "zarn_uart.h"
#include "zarn_testkit.h"

#include <chrono>
#include <climits>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>
#include <filesystem>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// A pty keeps neither a character size nor parity of its own (the kernel forces 8 bits
// without parity), so the settings the module applies are also recorded on their way to the
// kernel.
namespace {
// Guards g_applied and g_applied_count, which the wrapper writes and the tests read between calls
// into the module.
std::mutex g_applied_mu;
// A copy of the last non-null termios handed to tcsetattr. CharacterFormats reads it right after
// uart_parity_set, so at that point it holds that call's settings.
termios g_applied {};
// Grows by one per recorded call. A test notes it before a refused setting and expects it
// unchanged, which shows nothing reached the kernel.
int g_applied_count = 0;
} // namespace

// Defined in the test program with C linkage, this stands in for the C library's tcsetattr on
// calls made through the dynamic linker. It records the settings and then passes the call on.
extern "C" int tcsetattr(int fd, int action, const struct termios *t)
{
    using fn_t = int (*)(int, int, const struct termios *);
    // Looked up once, on first use, as the next tcsetattr in search order after this one.
    static fn_t real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "tcsetattr"));
    // A null pointer is not recorded, but it is still passed on so that the real call reports the
    // error.
    if (t != nullptr) {
        std::lock_guard<std::mutex> lk(g_applied_mu);
        g_applied = *t;
        ++g_applied_count;
    }
    // The real result and errno go back unchanged, so the module sees the kernel's answer.
    return real(fd, action, t);
}

using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

// One pseudo-terminal pair; the slave stands in for a serial device.
class Pty {
public:
    // Grants and unlocks the master, which the slave needs before it can be opened. Any failing
    // step leaves slave_path_ empty, so ok() is false and SetUp stops the test.
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            char name[PATH_MAX];
            if (ptsname_r(master_, name, sizeof name) == 0)
                slave_path_ = name;
        }
    }
    // Only the master is owned here; descriptors opened on the slave are closed by their own Fd.
    ~Pty()
    {
        if (master_ >= 0)
            close(master_);
    }
    // Copying is removed so the master is closed exactly once.
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    bool ok() const { return master_ >= 0 && !slave_path_.empty(); }
    int master() const { return master_; }
    const std::string &slave_path() const { return slave_path_; }

private:
    // Stays -1 until posix_openpt succeeds; ok() and the destructor test for that value.
    int master_ = -1;
    std::string slave_path_;
};

// A descriptor closed at the end of the scope.
struct Fd {
    // Takes the descriptor as given, even a negative failure value, which the destructor then
    // leaves alone.
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int fd;
};

// Counts the entries of /proc/self/fd. These include "." and "..", and also the descriptor opendir
// holds, so a count only compares with another count from this function. Returns 0 if the folder
// cannot be opened.
int open_fd_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

int applied_count()
{
    std::lock_guard<std::mutex> lk(g_applied_mu);
    return g_applied_count;
}

// Compares the flag words, both speeds, VMIN and VTIME, but not the rest of c_cc.
bool same_termios(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Each test gets a fresh pty pair. The open-failure pause is set to 0 so failing opens return at
// once, and TearDown sets it back to 1000 ms.
class UartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        uart_open_fail_pause_ms_set(0);
    }
    void TearDown() override { uart_open_fail_pause_ms_set(1000); }
    Pty pty;
};

// Opens the slave at each listed rate and reads the speeds through the master. Each Fd closes at
// the end of its pass, before the next rate is opened.
TEST_F(UartTest, EverySupportedSpeedReachesTheMaster)
{
    const struct {
        int rate;
        speed_t constant;
    } rows[] = {{38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
                {2400, B2400},   {1200, B1200},   {300, B300}};
    for (const auto &row : rows) {
        Fd fd(uart_open(pty.slave_path().c_str(), row.rate, 8, 1, 'N'));
        ASSERT_GE(fd.fd, 0) << row.rate;
        termios m {};
        ASSERT_EQ(tcgetattr(pty.master(), &m), 0);
        EXPECT_EQ(cfgetospeed(&m), row.constant) << row.rate;
        EXPECT_EQ(cfgetispeed(&m), row.constant) << row.rate;
        EXPECT_EQ(uart_speed_get(fd.fd), row.rate);
    }
    // An invalid descriptor yields 0 rather than a rate.
    EXPECT_EQ(uart_speed_get(-1), 0);
}

TEST_F(UartTest, UnlistedSpeedIsRefusedWithoutChange)
{
    Fd fd(uart_open_device(pty.slave_path().c_str()));
    ASSERT_GE(fd.fd, 0);
    // A known 9600 baseline lets each refusal be checked as no change.
    ASSERT_EQ(uart_speed_set(fd.fd, 9600), 1);
    // Rates above 38400, zero, a negative rate and a near miss of a listed rate must each return
    // 0. They must also make no tcsetattr call, log nothing and leave the master at 9600.
    for (int rate : {115200, 57600, 0, -1, 38401}) {
        int applied = applied_count();
        LogCapture log;
        EXPECT_EQ(uart_speed_set(fd.fd, rate), 0) << rate;
        EXPECT_EQ(applied_count(), applied) << rate;
        EXPECT_EQ(log.text(), "") << rate;
        termios m {};
        ASSERT_EQ(tcgetattr(pty.master(), &m), 0);
        EXPECT_EQ(cfgetospeed(&m), B9600) << rate;
        EXPECT_EQ(uart_speed_get(fd.fd), 9600) << rate;
    }
}

TEST_F(UartTest, SpeedChangeLeavesNothingPending)
{
    Fd fd(uart_open_device(pty.slave_path().c_str()));
    ASSERT_GE(fd.fd, 0);
    // Raw mode first: with ICANON off, queued bytes count without a newline, and VMIN and VTIME of
    // 0 keep the final read from waiting.
    ASSERT_EQ(uart_parity_set(fd.fd, 8, 1, 'N'), 1);
    // Input waiting on the slave, output the master has not read.
    ASSERT_EQ(write(pty.master(), "abcdef", 6), 6);
    ASSERT_EQ(write(fd.fd, "xyz", 3), 3);
    // Gives the pty 20 ms to carry the bytes across before the queues are measured.
    usleep(20000);
    int in = -1;
    ASSERT_EQ(ioctl(fd.fd, FIONREAD, &in), 0);
    ASSERT_GT(in, 0);

    // Setting the same 9600 still empties both queues, so the flush does not depend on the rate
    // changing.
    EXPECT_EQ(uart_speed_set(fd.fd, 9600), 1);
    ASSERT_EQ(ioctl(fd.fd, FIONREAD, &in), 0);
    EXPECT_EQ(in, 0);
    int out = -1;
    ASSERT_EQ(ioctl(fd.fd, TIOCOUTQ, &out), 0);
    EXPECT_EQ(out, 0);
    char c;
    EXPECT_LE(read(fd.fd, &c, 1), 0) << "a read of the empty port returns at once";
}

// Parity letters are matched in either case. 'O' and 'E' set PARENB and INPCK, with PARODD only
// for 'O'. 'S' leaves PARENB off but sets INPCK, and 2 stop bits set CSTOPB.
TEST_F(UartTest, CharacterFormats)
{
    const struct {
        int data, stop, parity;
        tcflag_t size;
        bool parenb, parodd, inpck, cstopb;
    } rows[] = {
        {8, 1, 'N', CS8, false, false, false, false}, {8, 1, 'n', CS8, false, false, false, false},
        {7, 1, 'O', CS7, true, true, true, false},    {7, 2, 'o', CS7, true, true, true, true},
        {8, 1, 'E', CS8, true, false, true, false},   {8, 2, 'e', CS8, true, false, true, true},
        {8, 1, 'S', CS8, false, false, true, false},  {8, 2, 's', CS8, false, false, true, true},
    };
    Fd fd(uart_open_device(pty.slave_path().c_str()));
    ASSERT_GE(fd.fd, 0);
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.data << char(r.parity) << r.stop);
        // Start from the opposite of every flag under test.
        termios t {};
        ASSERT_EQ(tcgetattr(fd.fd, &t), 0);
        // Each flag under test is set to the value the row does not expect, so an expectation can
        // only pass if uart_parity_set changed it.
        t.c_cflag = (t.c_cflag & ~(PARENB | PARODD | CSTOPB)) | (r.parenb ? 0 : PARENB) |
                    (r.parodd ? 0 : PARODD) | (r.cstopb ? 0 : CSTOPB);
        t.c_iflag = r.inpck ? (t.c_iflag & ~INPCK) : (t.c_iflag | INPCK);
        // Line editing, echo, signals, CR mapping, XON flow control, output processing and VMIN 1
        // are switched on. The raw-mode checks below then show that the function clears them.
        t.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
        t.c_iflag |= ICRNL | IXON;
        t.c_oflag |= OPOST;
        t.c_cc[VMIN] = 1;
        ASSERT_EQ(tcsetattr(fd.fd, TCSANOW, &t), 0);

        ASSERT_EQ(uart_parity_set(fd.fd, r.data, r.stop, r.parity), 1);
        {
            std::lock_guard<std::mutex> lk(g_applied_mu);
            t = g_applied;
        }
        EXPECT_EQ(t.c_cflag & CSIZE, r.size);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, r.parenb);
        // PARODD means nothing without PARENB, so it is checked only on the odd and even rows.
        if (r.parenb) {
            EXPECT_EQ((t.c_cflag & PARODD) != 0, r.parodd);
        }
        EXPECT_EQ((t.c_iflag & INPCK) != 0, r.inpck);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, r.cstopb);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        // VMIN and VTIME of 0 make a read return at once with whatever is queued.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

// Rows with 6 or 9 data bits, 0 or 3 stop bits, or a parity of 'x' or 0 must each return 0 and log
// their own line. They must also make no tcsetattr call and leave the settings as read before.
TEST_F(UartTest, UnsupportedFormatIsRefusedWithoutChange)
{
    const struct {
        int data, stop, parity;
        const char *line;
    } rows[] = {
        {8, 1, 'x', "Unsupported parity.\n"}, {8, 1, 0, "Unsupported parity.\n"},
        {6, 1, 'N', "Unsupported data size.\n"}, {9, 1, 'N', "Unsupported data size.\n"},
        {8, 0, 'N', "Unsupported stopbits.\n"}, {8, 3, 'E', "Unsupported stopbits.\n"},
    };
    Fd fd(uart_open_device(pty.slave_path().c_str()));
    ASSERT_GE(fd.fd, 0);
    for (const auto &r : rows) {
        termios before {}, after {};
        ASSERT_EQ(tcgetattr(fd.fd, &before), 0);
        int applied = applied_count();
        LogCapture log;
        EXPECT_EQ(uart_parity_set(fd.fd, r.data, r.stop, r.parity), 0);
        EXPECT_EQ(log.text(), r.line);
        EXPECT_EQ(applied_count(), applied) << r.line;
        ASSERT_EQ(tcgetattr(fd.fd, &after), 0);
        EXPECT_TRUE(same_termios(before, after)) << r.line;
    }
}

// /dev/null is no terminal, so tcgetattr fails inside both setters; each returns 0 and logs its
// own line.
TEST_F(UartTest, SettingsOnSomethingThatIsNoTerminal)
{
    Fd fd(open("/dev/null", O_RDWR));
    ASSERT_GE(fd.fd, 0);
    LogCapture log;
    EXPECT_EQ(uart_speed_set(fd.fd, 9600), 0);
    EXPECT_EQ(uart_parity_set(fd.fd, 8, 1, 'N'), 0);
    EXPECT_EQ(log.text(), "tcgetattr fd error \ntcgetattr fd \n");
}

// Each row makes uart_open return -1 at a different step, and the log shows speed is set before
// the format. Equal descriptor counts before and after show that the device it opened is closed
// again. A path that cannot be opened logs nothing.
TEST_F(UartTest, FailedOpenClosesWhatItOpened)
{
    const struct {
        std::string path;
        int speed, parity;
        const char *line;
    } rows[] = {
        {pty.slave_path(), 115200, 'N', "set uart_speed_set faield \n"},
        {pty.slave_path(), 9600, 'x', "Unsupported parity.\nset uart_parity_set faield \n"},
        {"/dev/null", 9600, 'N', "tcgetattr fd error \nset uart_speed_set faield \n"},
        {"/nonexistent/ttyS9", 9600, 'N', ""},
    };
    for (const auto &r : rows) {
        int before = open_fd_count();
        LogCapture log;
        EXPECT_EQ(uart_open(r.path.c_str(), r.speed, 8, 1, r.parity), -1) << r.path;
        EXPECT_EQ(log.text(), r.line) << r.path;
        EXPECT_EQ(open_fd_count(), before) << r.path;
    }
}

// With a 300 ms pause, a refused speed makes uart_open take at least that long. steady_clock
// ignores changes to the wall clock.
TEST_F(UartTest, FailedSettingPausesBeforeReturning)
{
    uart_open_fail_pause_ms_set(300);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(uart_open(pty.slave_path().c_str(), 115200, 8, 1, 'N'), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

// uart_open finds "/dev/ttyS5" under the temporary root, here a symlink to the pty slave, and
// opens it non-blocking and close-on-exec.
TEST_F(UartTest, OpensTheBoxPathUnderTheRoot)
{
    TempRoot root;
    std::filesystem::create_directories(root.at("/dev"));
    ASSERT_EQ(symlink(pty.slave_path().c_str(), root.at("/dev/ttyS5").c_str()), 0);
    Fd fd(uart_open("/dev/ttyS5", 38400, 8, 1, 'N'));
    ASSERT_GE(fd.fd, 0);
    EXPECT_NE(fcntl(fd.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd.fd, F_GETFD) & FD_CLOEXEC, 0);
    termios m {};
    ASSERT_EQ(tcgetattr(pty.master(), &m), 0);
    EXPECT_EQ(cfgetospeed(&m), B38400);
    // Bytes pass unchanged both ways.
    ASSERT_EQ(write(pty.master(), "\r\n\x11", 3), 3);
    usleep(20000);
    char buf[8] = {};
    EXPECT_EQ(read(fd.fd, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "\r\n\x11");
}

} // namespace
