// The product record and the installer settings, plus the binding settings that belong to the
// device registry's host record (kept here until the registry exists).
//
// All three records sit behind one mutex. Setters and the numeric getters take it; text
// getters hand out the field itself, as every caller expects a pointer to it, so a reader that
// needs a value another thread may be replacing takes a copy with product_get_copy, which
// reads under the same lock. The lock is never held across a save, a file read or a command:
// a setter updates the field, drops the lock and then saves. Two setters racing on the same
// setting may therefore save in either order; the record and the file end up with the value
// of one of them.
#include "zarn_product.h"

#include "zarn_credentials.h"
#include "zarn_log.h"
#include "zarn_params.h"
#include "zarn_path.h"
#include "zarn_process.h"
#include "zarn_settings.h"
#include "zarn_utils.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

namespace {

// The host id file: product_set_host_mac reads it, and hostMac_regenerate_handle deletes it
// (through zarn_path) before the id is made again.
constexpr const char kHostIdFile[] = "/data/taldero/data/MACFile.config";

// The binding settings of the registry's host record.
typedef struct {
    // Each 64-byte text of the binding record takes at most 63 characters; set_binding_text
    // refuses longer ones through text_fits.
    char province[64];
    char city[64];
    char APIDomain[64];
    char lng[64];
    char lat[64];
    char orderID[64];
    // Loaded at its own width by load_number but saved through save_number at int width.
    unsigned int GnetID;
    // At most 8 characters. Unlike the other fields it lives in memory only: product_set_info
    // copies the product record's Gnetkey here at start, and nothing in this file saves it.
    char Gnetkey[9];
    // Filled from slot 0 on. roomId_to_sId stops at the first slot with an empty name, so a room
    // placed after an empty slot is never found.
    dev_roomlist_t roomlist[PRODUCT_ROOM_MAX];
} host_binding_t;

// A plain, non-recursive mutex. Code that runs under it (the getter in product_get_copy, the
// function in with_restart_field) must not call anything that takes it again, or the thread blocks
// on itself.
std::mutex g_lock; // guards every record below and g_ifname
zarn_dev_info_t zarn_dev_info;
// Built-in installer settings, given in the order of app_ins_info_t's fields. Nothing in this file
// loads them from storage, and no setter here saves them, so they last until a setter changes them
// in memory.
app_ins_info_t zarn_ins_info = {0, 0, "", 90, 1, 1, 0, 0, 3};
// Zero at program start: every text is empty and the room list is empty until product_set_info or
// a setter fills them.
host_binding_t g_host;
// The interface whose address and MAC product_set_LwIP_ip, product_set_mac and
// hostMac_regenerate_handle read.
char g_ifname[32] = "eth0";
// The pause before the second read of the host id in product_set_info. It is atomic so tests can
// change it without g_lock.
std::atomic<unsigned> g_mac_retry_ms{2000};

// Copies text into a fixed field, cleared first; refuses (false) a text that does not fit.
template <size_t N> bool put_text(char (&field)[N], const char *text)
{
    // Refuses null and any text of N or more characters: a 9-byte field takes at most 8. On
    // refusal the field keeps its old value.
    if (text == nullptr || strlen(text) >= N)
        return false;
    // The field is cleared first, so a shorter new text leaves no tail of the old one in a record
    // that is later copied whole.
    memset(field, 0, N);
    memcpy(field, text, strlen(text));
    return true;
}

// Forces the last byte to zero. A text that filled its field is cut to N-1 characters and stays a
// valid string.
template <size_t N> void terminate(char (&field)[N]) { field[N - 1] = '\0'; }

// The accessors of plain fields: one read or write under the records' lock.
template <typename T> T get_field(const T &field)
{
    // The copy is taken under the lock, so a numeric getter never sees a multi-byte field half
    // written.
    std::lock_guard<std::mutex> lk(g_lock);
    return field;
}

template <typename T> int set_field(T &field, T value)
{
    // Always 0. Callers that must report the value (product_set_match_status,
    // product_set_net_status) return it themselves.
    std::lock_guard<std::mutex> lk(g_lock);
    field = value;
    return 0;
}

// put_text under the lock: 0, or -1 for a text that does not fit.
template <size_t N> int set_text_field(char (&field)[N], const char *text)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return put_text(field, text) ? 0 : -1;
}

// A server address kept in memory: a null host keeps the stored one; a host that does not fit
// is refused (-1) and leaves the port alone.
template <size_t N> int set_server(char (&host_field)[N], uint16_t &port_field, const char *host, uint16_t port)
{
    // A null host keeps the stored host but still sets the port: (nullptr, 8080) changes only the
    // port. Nothing is saved.
    std::lock_guard<std::mutex> lk(g_lock);
    if (host != nullptr && !put_text(host_field, host))
        return -1;
    port_field = port;
    return 0;
}

// False, with the refusal logged in the caller's name, for a text longer than its field.
template <size_t N> bool text_fits(const char (&)[N], const char *name, const char *text, const char *caller)
{
    // N counts the terminator: a 64-byte field passes 63 characters, and a 64-character text is
    // logged as longer than 63.
    if (strlen(text) < N)
        return true;
    zarn_log_line(ZARN_LOG_WARN, caller, __LINE__, "%s is longer than %zu characters, refused\n", name, N - 1);
    return false;
}

int save_text(const char *key, const char *value)
{
    // The length counts the terminator, so the saved value reads back as a zero-terminated text in
    // load_text.
    return zarn_info_save(key, value, static_cast<int>(strlen(value) + 1), TYPE_STRING);
}

int save_number(const char *key, int value)
{
    return zarn_info_save(key, &value, static_cast<int>(sizeof value), TYPE_NUMBER);
}

std::string ifname_copy()
{
    // A copy, so that getifaddrs and phy_mac_get run without g_lock held.
    std::lock_guard<std::mutex> lk(g_lock);
    return g_ifname;
}

// A persisted text: left alone when unchanged, else stored and saved. The text is not null.
template <size_t N> int set_saved_text(char (&field)[N], const char *key, const char *text, const char *caller)
{
    // The length is checked and logged before the lock is taken.
    if (!text_fits(field, key, text, caller))
        return -1;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // An unchanged value returns 0 without touching the file, so repeated sets of the same
        // value cost no save.
        if (strcmp(field, text) == 0)
            return 0;
        put_text(field, text);
    }
    // The save runs after the lock is dropped. The record already holds the new text, even when
    // the save fails and -1 comes back.
    return save_text(key, text);
}

// A persisted number: left alone when unchanged, else stored and saved.
template <typename T> int set_saved_number(T &field, T value, const char *key)
{
    {
        std::lock_guard<std::mutex> lk(g_lock);
        if (field == value)
            return 0;
        // Numbers follow the same compare, store, then save order; the value is narrowed to int
        // for the save.
        field = value;
    }
    return save_number(key, static_cast<int>(value));
}

// A persisted text of the binding record: refused when null, empty or too long, left alone
// when unchanged, else stored and saved.
template <size_t N> int set_binding_text(char (&field)[N], const char *key, const char *text)
{
    // Null and empty are refused here. product_set_Gnetkey, by contrast, accepts an empty key.
    if (text == nullptr || text[0] == '\0')
        return -1;
    return set_saved_text(field, key, text, __func__);
}

template <size_t N> void load_text(const char *key, char (&field)[N])
{
    // A failed load leaves the field as it was, for example the value product_info brought in
    // product_set_info.
    char buf[N] = {0};
    if (zarn_info_load(key, buf, static_cast<int>(N), TYPE_STRING) != 0)
        return;
    // A stored value that fills all N bytes is cut to N-1 characters here, so put_text accepts it.
    buf[N - 1] = '\0';
    std::lock_guard<std::mutex> lk(g_lock);
    put_text(field, buf);
}

// Loads a stored number of the field's own width into the field; false when none is stored.
template <typename T> bool load_number(const char *key, T &field)
{
    // The value goes into a local first, so the field changes only when the load succeeds, and
    // only under the lock.
    T v{};
    if (zarn_info_load(key, &v, static_cast<int>(sizeof v), TYPE_NUMBER) != 0)
        return false;
    std::lock_guard<std::mutex> lk(g_lock);
    field = v;
    return true;
}

void terminate_texts(zarn_dev_info_t &d)
{
    terminate(d.hid);
    terminate(d.tcphost);
    terminate(d.dathost);
    terminate(d.dishost);
    terminate(d.nluhost);
    terminate(d.reportclientID);
    terminate(d.wifi_mac_str);
    terminate(d.ble_mac_str);
    terminate(d.bssid_str);
    terminate(d.systime);
    terminate(d.default_key);
    terminate(d.random_key);
    terminate(d.Gnetkey);
    terminate(d.protocol_ver);
    terminate(d.product_name);
    terminate(d.LwIP_ip);
    terminate(d.mid_str);
    terminate(d.hidver);
    terminate(d.version);
    terminate(d.mqttUser);
    terminate(d.mqttPsw);
    terminate(d.redisPsw);
}

// The host id names this host in topics and envelopes: 16 letters and digits.
bool host_id_sound(const char *text)
{
    // Exactly 16 ASCII letters or digits: a file holding the id followed by a newline has 17
    // characters and is refused.
    if (strlen(text) != 16)
        return false;
    for (const char *p = text; *p; ++p) {
        if (!isalnum(static_cast<unsigned char>(*p)))
            return false;
    }
    return true;
}

} // namespace

// Built-in values and start-up.

void product_builtin_values(zarn_dev_info_t *rec)
{
    // Zeroes the whole record, then sets the built-in texts. put_text silently skips any text that
    // does not fit its field.
    if (rec == nullptr)
        return;
    memset(rec, 0, sizeof *rec);
    put_text(rec->hid, "880000000002+KXR40DV2.011.img");
    put_text(rec->default_key, zarn_default_aes_key().c_str());
    put_text(rec->protocol_ver, "V3.2.MF");
    put_text(rec->mid_str, "70501");
    put_text(rec->version, "1");
}

int product_set_info(const zarn_dev_info_t *product_info)
{
    ZARN_CHECK_ARG(product_info);
    // Filled anew from the files: whatever a factory clear left in memory is gone.
    zarn_info_cleared_end();

    // The hid is copied out under the lock so the version extraction below runs without the lock
    // held.
    char hid[sizeof zarn_dev_info.hid];
    {
        std::lock_guard<std::mutex> lk(g_lock);
        zarn_dev_info = *product_info;
        terminate_texts(zarn_dev_info);
        memcpy(hid, zarn_dev_info.hid, sizeof hid);
    }
    char hidver[sizeof zarn_dev_info.hidver] = {0};
    // hidver is replaced only when version_extract_in_string returns 0; otherwise it keeps what
    // product_info held.
    if (version_extract_in_string(hid, hidver, ".img", sizeof hidver) == 0) {
        std::lock_guard<std::mutex> lk(g_lock);
        put_text(zarn_dev_info.hidver, hidver);
    }

    // A failed address read is only logged; start-up goes on with whatever product_set_LwIP_ip
    // left.
    if (product_set_LwIP_ip() != 0)
        ZARN_LOGW("host ip set fail!\n");

    // The host id is read a second time after g_mac_retry_ms; if that read fails too, the box
    // reboots.
    if (product_set_host_mac() != 0) {
        ZARN_LOGW("host mac set fail!\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(g_mac_retry_ms.load()));
        if (product_set_host_mac() != 0) {
            ZARN_LOGW("host mac set fail on second times,it will reboot now!\n");
            zarn_reboot();
            // Still here: the box did not go down. Credentials made now would carry no host
            // id and would be kept for good, so nothing more is filled in.
            return -1;
        }
    }

    // Each keeps a stored value; the broker password depends on the key, the Redis password
    // on the broker password, hence the order.
    product_set_random_key();
    product_set_mqttuser();
    product_set_mqttpsw();
    product_set_redispsw();

    // Each key with nothing stored keeps the value product_info brought in.
    load_text("Gnetkey", zarn_dev_info.Gnetkey);
    load_text("dishost", zarn_dev_info.dishost);
    load_number("disport", zarn_dev_info.disport);
    load_number("homeId", zarn_dev_info.homeId);
    load_number("active", zarn_dev_info.is_actived);
    load_number("nluport", zarn_dev_info.nluport);
    load_text("nluhost", zarn_dev_info.nluhost);

    load_text("province", g_host.province);
    load_text("city", g_host.city);
    load_text("domain", g_host.APIDomain);
    load_text("lng", g_host.lng);
    load_text("lat", g_host.lat);
    load_number("GnetID", g_host.GnetID);

    // With no stored activation state, 0 is set and saved, so the next start finds a stored value.
    if (!load_number("activation", zarn_dev_info.is_activation))
        product_set_activation(0, 1);

    load_text("orderID", g_host.orderID);
    load_number("nluinfo_flag", zarn_dev_info.nluinfo_flag);

    // Read under the lock through product_get_copy; the host record receives the same key, and the
    // match status depends only on whether it is empty.
    std::string gnetkey = product_get_copy(product_get_Gnetkey);
    product_set_host_info_gnetkey(gnetkey.c_str());
    {
        std::lock_guard<std::mutex> lk(g_lock);
        zarn_dev_info.is_matched = gnetkey.empty() ? 0 : 1;
    }
    return 0;
}

int product_get_info(zarn_dev_info_t *out)
{
    ZARN_CHECK_ARG(out);
    std::lock_guard<std::mutex> lk(g_lock);
    *out = zarn_dev_info;
    return 0;
}

void product_set_netif(const char *ifname)
{
    std::lock_guard<std::mutex> lk(g_lock);
    // A null name, or one of 32 or more characters, falls back to "eth0".
    if (ifname == nullptr || !put_text(g_ifname, ifname))
        put_text(g_ifname, "eth0");
}

void product_host_mac_retry_ms_set(unsigned ms) { g_mac_retry_ms = ms; }

// Getters.

std::string product_get_copy(const char *(*getter)(void))
{
    // The getter runs under g_lock, so it must be one of the lock-free text getters; a getter that
    // returns null gives an empty string.
    if (getter == nullptr)
        return std::string();
    std::lock_guard<std::mutex> lk(g_lock);
    const char *p = getter();
    return p ? std::string(p) : std::string();
}

// Text getters take no lock and return pointers into the live record. A concurrent setter may
// rewrite the text under a reader; product_get_copy avoids that.
const char *product_get_hid(void) { return zarn_dev_info.hid; }
const char *product_get_hidver(void) { return zarn_dev_info.hidver; }
const char *product_get_version(void) { return zarn_dev_info.version; }
const char *product_get_protocol_ver(void) { return zarn_dev_info.protocol_ver; }
const char *product_get_product_name(void) { return zarn_dev_info.product_name; }
const char *product_get_mid_str(void) { return zarn_dev_info.mid_str; }
const char *product_get_default_key(void)
{
    // The bridges never load the whole record; their "i" 1 envelopes still use the configured
    // default key.
    static std::once_flag filled;
    // The first test skips call_once once the key is set; the second, inside call_once, keeps a
    // key filled in the meantime. The fill itself runs without g_lock.
    if (zarn_dev_info.default_key[0] == '\0')
        std::call_once(filled, [] {
            if (zarn_dev_info.default_key[0] == '\0')
                put_text(zarn_dev_info.default_key, zarn_default_aes_key().c_str());
        });
    return zarn_dev_info.default_key;
}
const char *product_get_random_key(void) { return zarn_dev_info.random_key; }
const char *product_get_Gnetkey(void) { return zarn_dev_info.Gnetkey; }
const char *product_get_mac_str(void) { return zarn_dev_info.wifi_mac_str; }
const char *product_get_LwIP_ip(void) { return zarn_dev_info.LwIP_ip; }
const char *product_get_bssid_str(void) { return zarn_dev_info.bssid_str; }
const char *product_get_reportclientID(void) { return zarn_dev_info.reportclientID; }
const char *product_get_dat_host(void) { return zarn_dev_info.dathost; }
const char *product_get_tcp_host(void) { return zarn_dev_info.tcphost; }
const char *product_get_dis_host(void) { return zarn_dev_info.dishost; }
const char *product_get_nlu_host(void) { return zarn_dev_info.nluhost; }
const char *product_get_mqttuser(void) { return zarn_dev_info.mqttUser; }
const char *product_get_mqttpsw(void) { return zarn_dev_info.mqttPsw; }
const char *product_get_redispsw(void) { return zarn_dev_info.redisPsw; }

// Numeric getters take the lock through get_field.
uint32_t product_get_mid(void) { return get_field(zarn_dev_info.mid); }
uint32_t product_get_MidType(void) { return get_field(zarn_dev_info.MidType); }
int product_get_homeId(void) { return get_field(zarn_dev_info.homeId); }
uint16_t product_get_dat_port(void) { return get_field(zarn_dev_info.datport); }
uint16_t product_get_tcp_port(void) { return get_field(zarn_dev_info.tcpport); }
uint16_t product_get_dis_port(void) { return get_field(zarn_dev_info.disport); }
uint16_t product_get_nlu_port(void) { return get_field(zarn_dev_info.nluport); }
uint8_t product_get_server_state(void) { return get_field(zarn_dev_info.server_state); }
uint8_t product_get_server_time_enable(void) { return get_field(zarn_dev_info.server_time_enable); }
uint8_t product_get_time_calibration(void) { return get_field(zarn_dev_info.time_calibration); }
uint8_t product_get_ReportFreq(void) { return get_field(zarn_dev_info.ReportFreq); }
uint8_t product_get_fastconCnt(void) { return get_field(zarn_dev_info.fastconCnt); }
uint8_t product_get_match_status(void) { return get_field(zarn_dev_info.is_matched); }
int product_get_active_status(void) { return get_field(zarn_dev_info.is_actived); }
uint8_t product_get_net_status(void) { return get_field(zarn_dev_info.is_connected); }
int product_get_activation(void) { return get_field(zarn_dev_info.is_activation); }
unsigned int product_get_GnetID(void) { return get_field(g_host.GnetID); }
int product_get_cloud_backup_sw(void) { return get_field(zarn_ins_info.cloud_backup_sw); }
int product_get_restart_sw(void) { return get_field(zarn_ins_info.restart_timer_sw); }
int product_get_restart_interval(void) { return get_field(zarn_ins_info.host_restart_interval); }
int product_get_restore_download(void) { return get_field(zarn_ins_info.restore_download); }
bool product_get_resotre_status(void) { return get_field(zarn_dev_info.hostRestoreStatus); }

// The bytes are written only by product_set_mac; product_set_host_mac changes only the text.
const uint8_t *product_get_mac(void) { return zarn_dev_info.wifi_mac; }

int product_get_ReportFreqBuff(uint8_t value)
{
    std::lock_guard<std::mutex> lk(g_lock);
    const uint8_t *buf = zarn_dev_info.ReportFreqBuff;
    // buf[2] sets the last index checked. With buf[2] = 7, bytes 5 to 8 are searched; with buf[2]
    // below 4 nothing is searched and the result is 0.
    size_t last = static_cast<size_t>(buf[2]) + 1;
    // The last index is clamped to the array, so a large count cannot read past it.
    if (last >= sizeof zarn_dev_info.ReportFreqBuff)
        last = sizeof zarn_dev_info.ReportFreqBuff - 1;
    for (size_t i = 5; i <= last; ++i) {
        // -1 when the value is among the searched bytes, 0 when it is not.
        if (buf[i] == value)
            return -1;
    }
    return 0;
}

// Setters.

int product_set_Gnetkey(const char *key)
{
    // Null is refused, but an empty key is stored and saved, which clears the match key.
    if (key == nullptr)
        return -1;
    return set_saved_text(zarn_dev_info.Gnetkey, "Gnetkey", key, __func__);
}

int product_set_dis_server_info(const char *host, uint16_t port)
{
    // A null host leaves only the port to compare; the length check runs before the lock.
    if (host != nullptr && !text_fits(zarn_dev_info.dishost, "dishost", host, __func__))
        return -1;
    bool host_changed = false;
    bool port_changed = false;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // Host and port are compared separately, so only the part that changed is saved.
        if (host != nullptr && strcmp(zarn_dev_info.dishost, host) != 0) {
            put_text(zarn_dev_info.dishost, host);
            host_changed = true;
        }
        if (zarn_dev_info.disport != port) {
            zarn_dev_info.disport = port;
            port_changed = true;
        }
    }
    int rc = 0;
    // Both saves are tried even after the first fails; -1 when either failed, with memory already
    // updated.
    if (host_changed && save_text("dishost", host) != 0)
        rc = -1;
    if (port_changed && save_number("disport", port) != 0)
        rc = -1;
    return rc;
}

int product_set_nlu_server_info(const char *host, uint16_t port)
{
    // A null or empty host, or port 0, counts as not given.
    bool host_given = host != nullptr && host[0] != '\0';
    bool port_given = port != 0;
    if (host_given && !text_fits(zarn_dev_info.nluhost, "nluhost", host, __func__))
        return -1;
    bool flag_set = false;
    bool host_changed = false;
    bool port_changed = false;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // Once nluinfo_flag is 1, a partial update is ignored and returns 0. For example, ("",
        // 9000) after a full pair changes nothing.
        if (zarn_dev_info.nluinfo_flag == 1 && (!host_given || !port_given)) {
            ZARN_LOGI("nluinfo has been gotten from dis server\n");
            return 0;
        }
        // Only a full host-and-port pair sets the flag. It is saved, so the rule above holds
        // across restarts.
        if (host_given && port_given && zarn_dev_info.nluinfo_flag != 1) {
            zarn_dev_info.nluinfo_flag = 1;
            flag_set = true;
        }
        if (host_given && strcmp(zarn_dev_info.nluhost, host) != 0) {
            put_text(zarn_dev_info.nluhost, host);
            host_changed = true;
        }
        if (port_given && zarn_dev_info.nluport != port) {
            zarn_dev_info.nluport = port;
            port_changed = true;
        }
    }
    // Save results are not checked; the function returns 0 either way.
    if (flag_set)
        save_number("nluinfo_flag", 1);
    if (host_changed)
        save_text("nluhost", host);
    if (port_changed)
        save_number("nluport", port);
    return 0;
}

int product_set_homeId(int id) { return set_saved_number(zarn_dev_info.homeId, id, "homeId"); }

int product_set_activation(int state, int save)
{
    // Only states 0, 1 and 2 are accepted.
    if (state < 0 || state > 2)
        return -1;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // Unlike set_saved_number, there is no change check: with save non-zero the state is
        // written to storage every time.
        zarn_dev_info.is_activation = state;
    }
    if (save != 0)
        return save_number("activation", state);
    return 0;
}

int product_set_match_status(uint8_t state)
{
    // Returns the state it set, not set_field's 0.
    set_field(zarn_dev_info.is_matched, state);
    return state;
}

int product_set_active_status(int state) { return set_field(zarn_dev_info.is_actived, state); }

int product_set_net_status(uint8_t state)
{
    set_field(zarn_dev_info.is_connected, state);
    return state;
}

int product_set_time_calibration(uint8_t state) { return set_field(zarn_dev_info.time_calibration, state); }

bool product_time_calibration_cas(uint8_t expected, uint8_t desired)
{
    // Compare and set as one step under the lock. Of two callers both passing expected 0 and
    // desired 1, only one gets true.
    std::lock_guard<std::mutex> lk(g_lock);
    if (zarn_dev_info.time_calibration != expected)
        return false;
    zarn_dev_info.time_calibration = desired;
    return true;
}

int product_set_LwIP_ip(void)
{
    std::string ifname = ifname_copy();
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        ZARN_LOGW("f_ifconfig file popen is fail!\n");
        return -1;
    }
    // The interface's first IPv4 address, as ifconfig shows it; none leaves the field empty.
    std::string ip;
    // Only entries whose name equals the interface exactly are taken, and of those the first IPv4
    // one.
    for (struct ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr ||
            ifname != a->ifa_name)
            continue;
        ip = zarn_ipv4_text(*reinterpret_cast<const struct sockaddr_in *>(a->ifa_addr));
        break;
    }
    freeifaddrs(list);
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // An interface with no IPv4 address empties the field, yet the function still returns 0.
        put_text(zarn_dev_info.LwIP_ip, ip.c_str());
    }
    ZARN_LOGI("LwIP_ip ->%s\n", ip.c_str());
    return 0;
}

int product_set_mac(void)
{
    std::string ifname = ifname_copy();
    char mac[13] = {0};
    // phy_mac_get writes into 13 bytes; anything but 12 characters is refused and the record is
    // left alone.
    if (phy_mac_get(ifname.c_str(), mac) != 0 || strlen(mac) != 12)
        return -1;
    uint8_t bytes[6];
    for (int i = 0; i < 6; ++i) {
        // Each pair of characters is read as one hex byte: "a0" gives 0xa0.
        char pair[3] = {mac[2 * i], mac[2 * i + 1], '\0'};
        bytes[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
    }
    std::lock_guard<std::mutex> lk(g_lock);
    // The text goes into wifi_mac_str, the same field product_set_host_mac fills with the host id;
    // whichever runs last wins.
    put_text(zarn_dev_info.wifi_mac_str, mac);
    memcpy(zarn_dev_info.wifi_mac, bytes, sizeof bytes);
    return 0;
}

int product_set_host_mac(void)
{
    char *text = nullptr;
    // The buffer zarn_file_read fills is copied into id and freed at once, on success and on
    // failure alike.
    int rc = zarn_file_read(kHostIdFile, &text);
    std::string id = (rc >= 0 && text != nullptr) ? std::string(text) : std::string();
    free(text);
    if (rc < 0 || !host_id_sound(id.c_str())) {
        // The file is local but may hold anything: only its beginning reaches the log.
        ZARN_LOGW("read host mac error: %s\n", id.substr(0, 64).c_str());
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // The host id is what product_get_mac_str returns afterwards.
        put_text(zarn_dev_info.wifi_mac_str, id.c_str());
    }
    ZARN_LOGI("read host mac success: %s\n", id.c_str());
    return 0;
}

// Setters nothing in the system calls.

int product_clear_info(void) { return zarn_info_erase("random_key"); }

int product_set_server_state(uint8_t state) { return set_field(zarn_dev_info.server_state, state); }

int product_set_dat_server_info(const char *host, uint16_t port)
{
    // Kept in memory only; nothing is saved.
    return set_server(zarn_dev_info.dathost, zarn_dev_info.datport, host, port);
}

int product_set_tcp_server_info(const char *host, uint16_t port)
{
    return set_server(zarn_dev_info.tcphost, zarn_dev_info.tcpport, host, port);
}

int product_set_mac_str(const char *mac) { return set_text_field(zarn_dev_info.wifi_mac_str, mac); }

int product_set_bssid_str(const uint8_t bssid[6])
{
    if (bssid == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(g_lock);
    // Six bytes become 12 lower-case hex digits, cut to the size of bssid_str.
    snprintf(zarn_dev_info.bssid_str, sizeof zarn_dev_info.bssid_str, "%02x%02x%02x%02x%02x%02x", bssid[0],
             bssid[1], bssid[2], bssid[3], bssid[4], bssid[5]);
    return 0;
}

int product_set_mid_str(const char *mid) { return set_text_field(zarn_dev_info.mid_str, mid); }

int product_set_mid(uint32_t mid)
{
    char text[16];
    // The number is written as hex: 0x70501 gives "70501".
    snprintf(text, sizeof text, "%x", mid);
    std::lock_guard<std::mutex> lk(g_lock);
    // The number is stored even when its text is refused.
    zarn_dev_info.mid = mid;
    // Eight hex digits do not fit the 8-byte text with its terminator.
    return put_text(zarn_dev_info.mid_str, text) ? 0 : -1;
}

int product_set_MidType(uint32_t type) { return set_field(zarn_dev_info.MidType, type); }

int product_set_dev_protocol_ver(uint32_t ver)
{
    std::lock_guard<std::mutex> lk(g_lock);
    // Written as hex, cut to the field by snprintf.
    snprintf(zarn_dev_info.protocol_ver, sizeof zarn_dev_info.protocol_ver, "%x", ver);
    return 0;
}

int product_set_server_time_enable(uint8_t enable) { return set_field(zarn_dev_info.server_time_enable, enable); }

int product_set_fastconCnt(uint8_t cnt) { return set_field(zarn_dev_info.fastconCnt, cnt); }

int hostMac_regenerate_handle(void)
{
    std::string ifname = ifname_copy();
    char mac[13] = {0};
    if (phy_mac_get(ifname.c_str(), mac) != 0)
        return -1;
    std::string id = product_get_copy(product_get_mac_str);
    // The first 12 characters of the stored host id are compared with the interface MAC: with an
    // id "a0b1c2d3e4f5" plus four more characters and a MAC of "a0b1c2d3e4f5", the host counts as
    // native.
    if (id.compare(0, 12, mac) == 0) {
        ZARN_LOGI("Native host\n");
        return 0;
    }
    ZARN_LOGI("Restore host\n");
    // Otherwise the id file is deleted, zarn_mac_file_verify runs, and the id is read anew; the
    // result of that read is returned.
    unlink(zarn_path(kHostIdFile).c_str());
    zarn_mac_file_verify();
    int rc = product_set_host_mac();
    ZARN_LOGI("regenerate mac :%s\n", product_get_copy(product_get_mac_str).c_str());
    return rc;
}

// Binding settings of the registry's host record.

int product_set_province(const char *text) { return set_binding_text(g_host.province, "province", text); }
int product_set_city(const char *text) { return set_binding_text(g_host.city, "city", text); }
// Stored under the key "domain", the same key product_set_info loads it from.
int product_set_APIDomain(const char *text) { return set_binding_text(g_host.APIDomain, "domain", text); }
int product_set_lng(const char *text) { return set_binding_text(g_host.lng, "lng", text); }
int product_set_lat(const char *text) { return set_binding_text(g_host.lat, "lat", text); }
int product_set_orderID(const char *text) { return set_binding_text(g_host.orderID, "orderID", text); }
// Lock-free pointers into the binding record, like the product text getters.
const char *product_get_province(void) { return g_host.province; }
const char *product_get_city(void) { return g_host.city; }
const char *product_get_APIDomain(void) { return g_host.APIDomain; }
const char *product_get_lng(void) { return g_host.lng; }
const char *product_get_lat(void) { return g_host.lat; }
const char *product_get_orderID(void) { return g_host.orderID; }

int product_set_GnetID(unsigned int id) { return set_saved_number(g_host.GnetID, id, "GnetID"); }

int product_set_host_info_gnetkey(const char *key)
{
    if (key == nullptr)
        return -1;
    // The length is checked before the lock: at most 8 characters.
    if (strlen(key) >= sizeof g_host.Gnetkey) {
        ZARN_LOGW("setting gnetkey is too biggrt\n");
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_lock);
    // Memory only; the key is not saved.
    put_text(g_host.Gnetkey, key);
    return 0;
}

const char *product_get_host_info_gnetkey(void) { return g_host.Gnetkey; }

unsigned int roomId_to_sId(unsigned int roomId)
{
    std::lock_guard<std::mutex> lk(g_lock);
    // A linear search that ends at the first empty name; UINT_MAX when no room matches.
    for (const dev_roomlist_t &room : g_host.roomlist) {
        if (room.name[0] == '\0')
            break;
        if (room.id == roomId)
            return room.sId;
    }
    return UINT_MAX;
}

int product_set_room(int slot, unsigned int id, unsigned int sId, const char *name)
{
    if (slot < 0 || slot >= PRODUCT_ROOM_MAX)
        return -1;
    // The room is built before the lock is taken; product_room caps its name at 127 characters.
    const dev_roomlist_t room = product_room(id, sId, name);
    std::lock_guard<std::mutex> lk(g_lock);
    g_host.roomlist[slot] = room;
    return 0;
}

void product_clear_rooms(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    memset(g_host.roomlist, 0, sizeof g_host.roomlist);
}

int product_set_rooms(const dev_roomlist_t *rooms, int count)
{
    // A null list with count 0 (or a negative count) clears every slot. Rooms beyond
    // PRODUCT_ROOM_MAX are dropped.
    if (rooms == nullptr && count > 0)
        return -1;
    std::lock_guard<std::mutex> lk(g_lock);
    memset(g_host.roomlist, 0, sizeof g_host.roomlist);
    for (int i = 0; i < count && i < PRODUCT_ROOM_MAX; ++i)
        g_host.roomlist[i] = product_room(rooms[i].id, rooms[i].sId, rooms[i].name);
    return 0;
}

dev_roomlist_t product_room(unsigned int id, unsigned int sId, const char *name)
{
    dev_roomlist_t r{};
    r.id = id;
    r.sId = sId;
    // A null name gives an empty name, which ends the search in roomId_to_sId.
    snprintf(r.name, sizeof r.name, "%.127s", name != nullptr ? name : "");
    return r;
}

int product_get_room(int slot, dev_roomlist_t *out)
{
    if (out == nullptr || slot < 0 || slot >= PRODUCT_ROOM_MAX)
        return -1;
    std::lock_guard<std::mutex> lk(g_lock);
    *out = g_host.roomlist[slot];
    return 0;
}

// Installer settings.

int product_set_cloud_backup_sw(int sw) { return set_field(zarn_ins_info.cloud_backup_sw, sw); }

int product_set_restart_sw(int sw) { return set_field(zarn_ins_info.restart_timer_sw, sw); }

int product_set_restart_interval(int days) { return set_field(zarn_ins_info.host_restart_interval, days); }

int product_set_restore_download(int state) { return set_field(zarn_ins_info.restore_download, state); }

int product_set_cloud_backup_timer(const char *text)
{
    if (text == nullptr)
        return -1;
    // A refused text is logged here; set_text_field then checks it again under the lock.
    if (!text_fits(zarn_ins_info.cloud_backup_time, "cloud_backup_time", text, __func__))
        return -1;
    return set_text_field(zarn_ins_info.cloud_backup_time, text);
}

const char *product_get_cloud_backup_time(void) { return zarn_ins_info.cloud_backup_time; }

namespace {
// Caller holds g_lock.
int *restart_field(const char *key_string)
{
    // Only these exact names are accepted: "minute" or "Hour" match nothing.
    if (strcmp(key_string, "month") == 0)
        return &zarn_ins_info.restart_month;
    if (strcmp(key_string, "day") == 0)
        return &zarn_ins_info.restart_day;
    if (strcmp(key_string, "hour") == 0)
        return &zarn_ins_info.restart_hour;
    if (strcmp(key_string, "minutes") == 0)
        return &zarn_ins_info.restart_minutes;
    return nullptr;
}

// Runs fn on the restart field named key_string under the lock; an unknown name is logged in
// the caller's name, after the lock is dropped.
template <typename Fn> void with_restart_field(const char *key_string, const char *caller, Fn fn)
{
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // fn runs with g_lock held, so it must not call anything that takes the lock.
        if (int *field = restart_field(key_string)) {
            fn(*field);
            return;
        }
    }
    // An unknown name is only logged: the setter still returns 0, and the getter returns -1.
    zarn_log_line(ZARN_LOG_WARN, caller, __LINE__, "key_string is error type -->%s\n", key_string);
}
} // namespace

int product_set_restart_time(const char *key_string, int value)
{
    if (key_string == nullptr) {
        ZARN_LOGW("key_string is null \n");
        return -1;
    }
    with_restart_field(key_string, __func__, [value](int &field) { field = value; });
    return 0;
}

int product_get_restart_time_info(const char *key_string)
{
    if (key_string == nullptr) {
        ZARN_LOGW("key_string is null\n");
        return -1;
    }
    int value = -1;
    // value stays -1 for an unknown name, so -1 means a null or unknown name, or a stored -1.
    with_restart_field(key_string, __func__, [&value](int &field) { value = field; });
    return value;
}

int product_set_resotre_status(bool restoring) { return set_field(zarn_dev_info.hostRestoreStatus, restoring); }

// Field writers of the credentials and clock module.

int product_store_credential(product_cred_t which, const char *value)
{
    // Memory only; saving is the credentials module's concern. A null or too-long value, or an
    // unknown kind, returns -1 and leaves the field as it was.
    std::lock_guard<std::mutex> lk(g_lock);
    switch (which) {
    case PRODUCT_CRED_RANDOM_KEY:
        return put_text(zarn_dev_info.random_key, value) ? 0 : -1;
    case PRODUCT_CRED_MQTT_USER:
        return put_text(zarn_dev_info.mqttUser, value) ? 0 : -1;
    case PRODUCT_CRED_MQTT_PSW:
        return put_text(zarn_dev_info.mqttPsw, value) ? 0 : -1;
    case PRODUCT_CRED_REDIS_PSW:
        return put_text(zarn_dev_info.redisPsw, value) ? 0 : -1;
    }
    return -1;
}

const char *product_store_systime(const char *text)
{
    std::lock_guard<std::mutex> lk(g_lock);
    // A null or too-long text empties the field instead of keeping the old time. The pointer
    // returned points into the live record.
    if (!put_text(zarn_dev_info.systime, text))
        zarn_dev_info.systime[0] = '\0';
    return zarn_dev_info.systime;
}
