// The mini program's kept address.
//
// The file is read where it is needed (a binding in the mini program's name) rather than held in
// memory, so a factory reset that removes it takes effect at once, and it is written only when
// the address the mini program pairs from changes: the app that pairs from the same address again
// and again costs no write. A factory clear may remove the file while a write is under way (the
// clear holds another lock): a write checks for the clear again once its file is in place and
// removes it when the clear came meanwhile, so the reset never ends with an address in place. A
// write goes to a temporary file that is synced and renamed over the old one, so a power cut
// leaves the old address or the new; a file that still holds anything but one address and a line
// end is taken as none.
#include "zarn_miniapp_addr.h"

#include "zarn_fileio.h"
#include "zarn_log.h"
#include "zarn_log_limit.h"
#include "zarn_params.h"
#include "zarn_path.h"
#include "zarn_product.h"
#include "zarn_utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// "255.255.255.255\n" and one byte more, to tell a longer file from a whole one.
constexpr size_t kReadMax = INET_ADDRSTRLEN + 1;

std::mutex g_lock;

// Lock held.
in_addr_t read_locked(void)
{
    const std::string path = zarn_path(MINIAPP_ADDR_FILE);
    zarn_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno != ENOENT)
            ZARN_LOGW("%s cannot be read: %s", MINIAPP_ADDR_FILE, strerror(errno));
        return 0;
    }
    char buf[kReadMax + 1] = {0};
    size_t len = 0;
    while (len < kReadMax) {
        const ssize_t n = read(fd.get(), buf + len, kReadMax - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<size_t>(n);
    }
    // Exactly the text and its line end: a file cut anywhere has lost the line end.
    bool whole = len >= 2 && buf[len - 1] == '\n';
    if (whole) {
        buf[len - 1] = '\0';
        whole = strlen(buf) == len - 1;
    }
    struct in_addr a {};
    if (!whole || inet_pton(AF_INET, buf, &a) != 1 || a.s_addr == 0) {
        ZARN_LOGW("%s holds no address, taken as none", MINIAPP_ADDR_FILE);
        return 0;
    }
    return a.s_addr;
}

// The host's data was cleared by a factory reset: addr is not kept (said), -1.
int refused_while_cleared(in_addr_t addr)
{
    ZARN_LOGW_OWNER(addr, "the host is being reset: %s is not kept as the mini program's address",
                    zarn_ipv4_text(addr).c_str());
    return -1;
}

} // namespace

in_addr_t miniapp_addr_get(void)
{
    if (zarn_info_cleared())
        return 0;
    std::lock_guard<std::mutex> lk(g_lock);
    return read_locked();
}

int miniapp_addr_proved(in_addr_t addr)
{
    if (addr == 0)
        return -1;
    if (zarn_info_cleared())
        return refused_while_cleared(addr);
    std::lock_guard<std::mutex> lk(g_lock);
    if (read_locked() == addr)
        return 0;
    const std::string path = zarn_path(MINIAPP_ADDR_FILE);
    const std::string text = zarn_ipv4_text(addr) + "\n";
    if (zarn_file_write_atomic(path, text, 0600) != zarn_file_status::ok) {
        ZARN_LOGW("%s cannot be written: %s", MINIAPP_ADDR_FILE, strerror(errno));
        return -1;
    }
    if (zarn_info_cleared()) {
        unlink(path.c_str());
        return refused_while_cleared(addr);
    }
    ZARN_LOGI_OWNER(addr, "the mini program paired from %s", zarn_ipv4_text(addr).c_str());
    return 0;
}

void miniapp_addr_start_check(void)
{
    if (!product_get_copy(product_get_Gnetkey).empty())
        return;
    std::lock_guard<std::mutex> lk(g_lock);
    const std::string path = zarn_path(MINIAPP_ADDR_FILE);
    if (unlink(path.c_str()) == 0)
        ZARN_LOGI("no network key is stored: the mini program's kept address is removed");
    else if (errno != ENOENT)
        ZARN_LOGW("%s cannot be removed: %s", MINIAPP_ADDR_FILE, strerror(errno));
}
