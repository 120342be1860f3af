// Host credentials and the system clock.
//
// Credentials are made once per parameter file, in a fixed order: the random key, the broker
// user (the host id), the broker password (MD5 of the key and six random characters) and the
// Redis password (equal to the broker password). Each setter keeps a stored value and only
// creates, writes the server's files for and saves a missing one. Key and password characters
// come from the kernel's CSPRNG, drawn without modulo bias onto the same character tables the
// box has always used. Secrets never reach the log: their lines print the mask instead.
//
// The clock is set through timedatectl and checked by reading it back; calibration (from the
// cloud's time text or from NTP) is guarded by a compare-exchange of the record's calibration
// state, so of two concurrent calls only one sets the clock and the other returns -1.
#include "zarn_credentials.h"

#include "zarn_command.h"
#include "zarn_fileio.h"
#include "zarn_log.h"
#include "zarn_params.h"
#include "zarn_path.h"
#include "zarn_product.h"
#include "zarn_settings.h"
#include "zarn_utils.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Digits, lower case, upper case: the random key's table.
constexpr char kKeyTable[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Lower case, upper case, digits: the table of generate_random_string.
constexpr char kStringTable[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
static_assert(sizeof kKeyTable == 63 && sizeof kStringTable == 63);

constexpr const char kConfigDir[] = "/data/taldero/configs";
constexpr const char kDefaultNtpServer[] = "ntp.aliyun.com";

std::atomic<void (*)(void)> g_calibration_hook{nullptr};
std::atomic<bool> g_calibrated_once{false};

bool random_bytes(uint8_t *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(buf + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno != EINTR) {
            break;
        }
    }
    if (got == n)
        return true;
    return RAND_bytes(buf, static_cast<int>(n)) == 1;
}

// n characters of a 62-character table and a NUL. Bytes of 248 and above are drawn again, so
// every character is equally likely.
bool random_from_table(const char *table, char *out, int n)
{
    constexpr unsigned kLimit = 62 * 4;
    int filled = 0;
    uint8_t pool[64];
    while (filled < n) {
        if (!random_bytes(pool, sizeof pool)) {
            OPENSSL_cleanse(pool, sizeof pool);
            return false;
        }
        for (size_t i = 0; i < sizeof pool && filled < n; ++i) {
            if (pool[i] < kLimit)
                out[filled++] = table[pool[i] % 62];
        }
    }
    out[n] = '\0';
    OPENSSL_cleanse(pool, sizeof pool);
    return true;
}

std::string config_file(const char *name) { return std::string(kConfigDir) + "/" + name; }

// Copies a box file over another in-process; the destination gets mode when it is created
// and is set to it otherwise. A missing source is only logged.
int copy_box_file(const char *from, const std::string &to, mode_t mode)
{
    switch (zarn_file_copy(zarn_path(from), zarn_path(to), {.mode = mode, .set_mode = true})) {
    case zarn_file_status::ok:
        return 0;
    case zarn_file_status::open_fail:
        ZARN_LOGW("cp %s %s failed: %s\n", from, to.c_str(), strerror(errno));
        return -1;
    case zarn_file_status::write_fail:
        break;
    }
    ZARN_LOGW("cp %s %s failed\n", from, to.c_str());
    return -1;
}

// Appends one line to a box file (created 0600 when missing), starting a new line first when
// the file does not end with one.
int append_line(const std::string &box_path, const std::string &line)
{
    std::string path = zarn_path(box_path);
    zarn_fd fd(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        ZARN_LOGW("%s open fail!\n", box_path.c_str());
        return -1;
    }
    std::string text;
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && st.st_size > 0) {
        char last = '\n';
        if (pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
            text += '\n';
    }
    text += line;
    text += '\n';
    bool ok = zarn_write_all(fd.get(), text.data(), text.size());
    OPENSSL_cleanse(text.data(), text.size());
    ok = fd.close() && ok;
    return ok ? 0 : -1;
}

// Loads a stored credential into the record; true when one was found.
template <size_t N> bool load_credential(const char *key, product_cred_t which, char (&buf)[N])
{
    memset(buf, 0, N);
    if (zarn_info_load(key, buf, static_cast<int>(N), TYPE_STRING) != 0)
        return false;
    buf[N - 1] = '\0';
    if (buf[0] == '\0')
        return false;
    product_store_credential(which, buf);
    return true;
}

int save_text(const char *key, const char *value)
{
    return zarn_info_save(key, value, static_cast<int>(strlen(value) + 1), TYPE_STRING);
}

// "Local time" of `timedatectl status`, as `grep -w "Local time" | awk '{ print $4, $5}'` would
// print it for the first such line: the date and the time of day.
std::string local_time_of(const std::string &status)
{
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("Local time") == std::string::npos)
            continue;
        std::istringstream words(line);
        std::vector<std::string> fields;
        std::string w;
        while (words >> w)
            fields.push_back(w);
        std::string date = fields.size() > 3 ? fields[3] : std::string();
        std::string clock = fields.size() > 4 ? fields[4] : std::string();
        return (date + " " + clock).substr(0, 19);
    }
    return std::string();
}

} // namespace

// Credentials.

int product_set_random_key(void)
{
    char key[17];
    if (load_credential("randomkey", PRODUCT_CRED_RANDOM_KEY, key)) {
        ZARN_LOGI("randomkey is already exists! -> %s\n", zarn_log_mask(key));
        OPENSSL_cleanse(key, sizeof key);
        return -1;
    }
    if (!random_from_table(kKeyTable, key, 16)) {
        ZARN_LOGE("no random source for the host random key\n");
        return -1;
    }
    product_store_credential(PRODUCT_CRED_RANDOM_KEY, key);
    int rc = save_text("randomkey", key);
    OPENSSL_cleanse(key, sizeof key);
    return rc;
}

int product_set_mqttuser(void)
{
    char user[20];
    if (load_credential("mqttUser", PRODUCT_CRED_MQTT_USER, user)) {
        ZARN_LOGI("mqttUser is already exists! -> %s\n", user);
        return -1;
    }
    std::string id = product_get_copy(product_get_mac_str);
    if (id.empty()) {
        ZARN_LOGW("no host id, mqttUser not created\n");
        return -1;
    }
    if (product_store_credential(PRODUCT_CRED_MQTT_USER, id.c_str()) != 0)
        return -1;
    return save_text("mqttUser", id.c_str());
}

int product_set_mqttpsw(void)
{
    char psw[33];
    if (load_credential("mqttPsw", PRODUCT_CRED_MQTT_PSW, psw)) {
        ZARN_LOGI("mqttPsw is already exists! -> %s\n", zarn_log_mask(psw));
        OPENSSL_cleanse(psw, sizeof psw);
        return -1;
    }
    std::string key = product_get_copy(product_get_random_key);
    std::string user = product_get_copy(product_get_mqttuser);
    if (key.empty() || user.empty()) {
        ZARN_LOGW("no random key or mqttUser, mqttPsw not created\n");
        return -1;
    }
    char salt[7];
    generate_random_string(salt, 6);
    std::string material = key + salt;
    md5_to_hex_string(material.c_str(), psw);
    OPENSSL_cleanse(material.data(), material.size());
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(salt, sizeof salt);
    ZARN_LOGI("mqttPsw is %s\n", zarn_log_mask(psw));
    product_store_credential(PRODUCT_CRED_MQTT_PSW, psw);

    create_directories(kConfigDir);
    copy_box_file("/etc/mosquitto.conf", config_file("mosquitto.conf"), 0644);

    std::string passwd_box = config_file("mqtt_passwd");
    std::string passwd = zarn_path(passwd_box);
    int fd = open(passwd.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
    } else if (errno != EEXIST) {
        ZARN_LOGW("%s create fail\n", passwd_box.c_str());
        OPENSSL_cleanse(psw, sizeof psw);
        return -1;
    }
    std::string tool_out;
    int st = zarn_run_argv({"mosquitto_passwd", "-b", passwd, user, psw}, &tool_out);
    if (st != 0)
        ZARN_LOGW("mosquitto_passwd ended with %d\n", st);

    const char *cmd = "systemctl restart mosquitto";
    zarn_executeCommand_nonret(cmd);
    ZARN_LOGI("cmd is %s\n", cmd);

    int rc = save_text("mqttPsw", psw);
    OPENSSL_cleanse(psw, sizeof psw);
    return rc;
}

int product_set_redispsw(void)
{
    char psw[33];
    if (load_credential("redisPsw", PRODUCT_CRED_REDIS_PSW, psw)) {
        ZARN_LOGI("redisPsw is already exists! -> %s\n", zarn_log_mask(psw));
        OPENSSL_cleanse(psw, sizeof psw);
        return -1;
    }
    std::string broker = product_get_copy(product_get_mqttpsw);
    if (broker.empty()) {
        ZARN_LOGW("no mqttPsw, redisPsw not created\n");
        return -1;
    }
    product_store_credential(PRODUCT_CRED_REDIS_PSW, broker.c_str());

    create_directories(kConfigDir);
    std::string conf = config_file("redis.conf");
    copy_box_file("/etc/redis.conf", conf, 0600);
    append_line(conf, "requirepass " + broker);

    const char *cmd = "systemctl restart redis";
    zarn_executeCommand_nonret(cmd);
    ZARN_LOGI("cmd is %s\n", cmd);

    int rc = save_text("redisPsw", broker.c_str());
    OPENSSL_cleanse(broker.data(), broker.size());
    return rc;
}

int reset_host_randomkey_psw(void)
{
    product_store_credential(PRODUCT_CRED_RANDOM_KEY, "");
    product_store_credential(PRODUCT_CRED_MQTT_USER, "");
    product_store_credential(PRODUCT_CRED_MQTT_PSW, "");
    product_store_credential(PRODUCT_CRED_REDIS_PSW, "");
    product_set_random_key();
    product_set_mqttuser();
    product_set_mqttpsw();
    product_set_redispsw();
    return 0;
}

void generate_random_string(char *buf, int n)
{
    if (buf == nullptr || n < 0)
        return;
    if (!random_from_table(kStringTable, buf, n)) {
        ZARN_LOGE("no random source\n");
        buf[0] = '\0';
    }
}


// System clock.

std::string product_get_systime_at(time_t now)
{
    const std::string text = zarn_local_time_format(now, "%Y-%m-%d %H:%M:%S");
    product_store_systime(text.c_str());
    return text;
}

const char *product_get_systime(void)
{
    return product_store_systime(zarn_local_time_format(time(nullptr), "%Y-%m-%d %H:%M:%S").c_str());
}

int product_set_systime(const char *text, int hours)
{
    if (text == nullptr)
        return -1;
    // The caller's text is the cloud's own string: it is parsed, never written, and only the
    // numeric reprint reaches timedatectl.
    int year, mon, day, hour, min, sec;
    if (sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d", &year, &mon, &day, &hour, &min, &sec) != 6) {
        ZARN_LOGW("systime text is not a time: %s\n", std::string(text).substr(0, 32).c_str());
        return -1;
    }
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    struct tm out {};
    char systime[80] = {0};
    if (when != static_cast<time_t>(-1)) {
        when += static_cast<time_t>(hours) * 3600;
        if (localtime_r(&when, &out) != nullptr)
            snprintf(systime, sizeof systime, "%04d-%02d-%02d %02d:%02d:%02d", out.tm_year + 1900,
                     out.tm_mon + 1, out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec);
    }
    if (strlen(systime) != 19) {
        ZARN_LOGW("systime text is not a time: %s\n", std::string(text).substr(0, 32).c_str());
        return -1;
    }
    ZARN_LOGW("systime -> %s\n", systime);

    zarn_run_argv({"timedatectl", "set-ntp", "false"});
    zarn_run_argv({"timedatectl", "set-time", systime});
    std::string status;
    int rc;
    if (zarn_run_argv({"timedatectl", "status"}, &status) < 0) {
        ZARN_LOGW("f_timestatus file popen is fail!\n");
        rc = -1;
    } else {
        std::string read = local_time_of(status);
        if (strncmp(read.c_str(), systime, 16) != 0) {
            ZARN_LOGW("RTC time set fail! time:%s\n", read.c_str());
            rc = -1;
        } else {
            ZARN_LOGI("RTC time set success!\n");
            rc = 0;
        }
    }
    zarn_run_argv({"timedatectl", "set-ntp", "true"});
    return rc;
}

int product_synctime_autoSync(void)
{
    std::string server = zarn_setting_str("ntp_server", kDefaultNtpServer);
    std::string out;
    if (zarn_run_argv({"ntpdate", server}, &out) < 0) {
        ZARN_LOGW("popen failed!\n");
        ZARN_LOGW("the ntpdate failed!\n");
        return -1;
    }
    if (out.empty()) {
        ZARN_LOGW("read failed!\n");
        ZARN_LOGW("the ntpdate failed!\n");
        return -1;
    }
    if (out.size() > 1024)
        out.resize(1024);
    ZARN_LOGI("read content is %s\n", out.c_str());
    if (out.find("offset") == std::string::npos)
        return -1;
    ZARN_LOGI("the ntpdate success!\n");
    return 0;
}

int product_systime_calibrate(int mode, const char *text)
{
    for (;;) {
        uint8_t state = product_get_time_calibration();
        if (state == 2) {
            ZARN_LOGI("the system time is calibrated!\n");
            return 0;
        }
        if (state == 1) {
            ZARN_LOGI("the system time is calibrating!\n");
            return -1;
        }
        if (product_time_calibration_cas(state, 1))
            break;
    }

    bool ok = false;
    if (mode == 0) {
        ZARN_LOGI("calibrate the system time by manual,time:%s\n",
                  text ? std::string(text).substr(0, 64).c_str() : "");
        ok = text != nullptr && product_set_systime(text, 0) == 0;
    } else if (mode == 1) {
        ZARN_LOGI("calibrate the system time by automatic\n");
        ok = product_synctime_autoSync() == 0;
    }

    if (!ok) {
        product_set_time_calibration(0);
        return -1;
    }
    product_set_time_calibration(2);
    if (!g_calibrated_once.exchange(true)) {
        void (*hook)(void) = g_calibration_hook.load();
        if (hook)
            hook();
    }
    return 0;
}

void product_set_calibration_hook(void (*hook)(void)) { g_calibration_hook = hook; }
