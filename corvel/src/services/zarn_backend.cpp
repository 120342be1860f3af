// The host run information. Both records sit behind one lock: a refresh builds the new record
// outside it (it reads the registry, the plug-in table and runs df) and swaps it in whole, so a
// reader on another thread sees the old record or the new one, never a mixture.
#include "zarn_backend.h"

#include "core/zarn_dev_monitor.h"
#include "core/zarn_registry.h"
#include "bus/zarn_event_publish.h"
#include "services/zarn_app_clock.h"
#include "services/zarn_sd_service.h"
#include "services/zarn_so.h"
#include "services/zarn_timer_app_restart.h"

#include "zarn_command.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_product.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// One text fills both devMap and devModel.
constexpr char kDevModel[] = "HC-MX42";
// Reported when the plug-in table has no "ver" for the host's model.
constexpr char kDefaultSoVer[] = "V1.00.16";

// current is what the getters and the publish read; compare is overwritten whole by each change
// check, and only its can and unit are set by each refresh.
struct backend_state {
    std::mutex lock;
    info_2_miniapp_t current{};
    info_2_miniapp_t compare{};
};

// A function-local static is built once on first use, whichever thread gets there first.
backend_state &bs()
{
    static backend_state s;
    return s;
}

// Kept outside the record, so every rebuilt record picks up the last value set_host_net stored.
std::atomic<int> mqtt_connect{0};

template <size_t N> void put(char (&field)[N], const std::string &text)
{
    // snprintf cuts to N-1 characters and always terminates; for example, a 40-character version
    // keeps 31 characters in soVer[32].
    snprintf(field, N, "%s", text.c_str());
}

std::string get_host_ipv4(void)
{
    std::string ip = product_get_copy(product_get_LwIP_ip);
    // The address is kept without a line end; one read from a command's output would carry it.
    while (!ip.empty() && (ip.back() == '\n' || ip.back() == '\r'))
        ip.pop_back();
    return ip;
}

// The "ver" of the host's own model in the plug-in table; empty when there is none.
std::string get_host_soVer(void)
{
    const std::string mid = product_get_copy(product_get_mid_str);
    zarn_json_ptr ver(get_jsonValue_from_soConfg(mid.c_str(), "ver"));
    if (!cJSON_IsString(ver.get()) || ver->valuestring[0] == '\0')
        return std::string();
    return ver->valuestring;
}

std::string host_sover_or_default(void)
{
    std::string ver = get_host_soVer();
    return ver.empty() ? std::string(kDefaultSoVer) : ver;
}

std::string get_disk_usage(const char *path)
{
    // Any nonzero card status gives "", which the change check then compares like any other sdCap
    // text.
    if (zarn_sd_hal_status_get() != 0) {
        ZARN_LOGI("sdcard not have");
        return std::string();
    }
    // The card's device path is the box's own; no text from outside reaches the command.
    std::string out;
    const int status = zarn_run_argv({"df", zarn_path(path)}, &out);
    if (status < 0) {
        ZARN_LOGW("fp is null,cmd is %s", "df");
        return std::string();
    }
    // tail -1: the last line that holds anything.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    const size_t nl = out.rfind('\n');
    std::string line = nl == std::string::npos ? out : out.substr(nl + 1);
    if (line.empty()) {
        ZARN_LOGW("Failed to read df output ---> df");
        return std::string();
    }
    if (line.size() > 255)
        line.resize(255);
    return zarn_disk_usage_text(line.c_str());
}

// CAN and RS-485 states from the registry: 0 when every unit of the bus is offline, or when the
// host never had a line-bus device at all.
void set_backend_info_local_dev(info_2_miniapp_t *into, int *can, int *unit)
{
    const zarn_host_info_t host = product_get_host_list();
    if (host.localCnt == 0) {
        *can = 0;
        *unit = 0;
    } else {
        uint32_t off_can = 0;
        uint32_t off_485 = 0;
        zarn_linebus_offline_count(host, &off_can, &off_485);
        *can = 1;
        *unit = 1;
        // A bus is faulty only when it has units and all of them are offline; for example, canCnt
        // 3 with off_can 3 gives can 0, while canCnt 0 leaves can at 1.
        if (host.canCnt > 0 && off_can >= host.canCnt) {
            ZARN_LOGW("@@@@@@@@@@@@@@@@can fault!@@@@@@@@@@@@@@@@");
            *can = 0;
        }
        if (host.d485Cnt > 0 && off_485 >= host.d485Cnt) {
            ZARN_LOGW("@@@@@@@@@@@@@@@@485 fault!@@@@@@@@@@@@@@@@");
            *unit = 0;
        }
    }
    // into may be null; the caller still gets both states through can and unit.
    if (into != nullptr) {
        into->can = *can;
        into->unit = *unit;
    }
}

void caculate_host_run_time(info_2_miniapp_t *rec, time_t now)
{
    long days, hours, minutes;
    // Mode 2 measures from the start time set_host_run_time keeps; for example, 90061 s gives 1
    // day, 1 h, 1 min. Any other mode splits a minute count instead: 1505 gives 1 day, 1 h, 5 min.
    if (product_get_time_calibration() == 2) {
        set_host_run_time(now, false);
        const long secs = static_cast<long>(now - get_host_run_time(true));
        days = secs / 86400;
        hours = (secs % 86400) / 3600;
        minutes = (secs % 3600) / 60;
        ZARN_LOGI("automatic caculte host tun time");
    } else {
        const long m = get_host_run_minutes();
        days = m / 1440;
        hours = (m / 60) % 24;
        minutes = m % 60;
        ZARN_LOGI("manual caculte host run time");
    }
    // A run time under a minute shows as 1 minute, never all zeros.
    if (days == 0 && hours == 0 && minutes == 0)
        minutes = 1;
    char text[64];
    snprintf(text, sizeof text, "%ld天%ld时%ld分", days, hours, minutes);
    put(rec->runTime, text);
}

} // namespace

std::string zarn_disk_usage_text(const char *df_line)
{
    if (df_line == nullptr)
        return std::string();
    char fs[256] = {0};
    long long size_k = 0, used_k = 0, avail_k = 0;
    int percent = 0;
    // All five fields must parse; df's header line fails at its second field and gives "".
    if (sscanf(df_line, "%255s %lld %lld %lld %d%%", fs, &size_k, &used_k, &avail_k, &percent) != 5)
        return std::string();
    // KiB to GiB; for example, 31250000 KiB shows as 29.8.
    const double size = static_cast<double>(size_k) / 1048576.0;
    const double used = static_cast<double>(used_k) / 1048576.0;
    // Under 0.01 GiB, about 10486 KiB, counts as no card.
    if (size < 0.01)
        return std::string();
    char text[125];
    snprintf(text, sizeof text, "已使用%.1fGB(共%.1fGB)", used, size);
    return text;
}

void set_host_run_info(void)
{
    // The record is built without the lock, because df and the registry reads can be slow; it is
    // swapped in whole below.
    info_2_miniapp_t rec{};
    const time_t now = zarn_app_now();
    // For example, a hidver of "1.02.3" gives "V1.02".
    put(rec.ver, "V" + product_get_copy(product_get_hidver).substr(0, 4));
    put(rec.ipv4, get_host_ipv4());
    put(rec.soVer, host_sover_or_default());
    put(rec.devMap, kDevModel);
    put(rec.devModel, kDevModel);
    rec.systemStatus = 1;
    rec.net = mqtt_connect.load();
    int can = 0, unit = 0;
    set_backend_info_local_dev(&rec, &can, &unit);
    put(rec.sdCap, get_disk_usage(zarn_sd_object()->hal_path));
    caculate_host_run_time(&rec, now);

    backend_state &s = bs();
    std::lock_guard<std::mutex> lk(s.lock);
    s.current = rec;
    // A refresh also aligns the scratch copy's bus states with the record just stored.
    s.compare.can = can;
    s.compare.unit = unit;
}

int compare_host_run_info(void)
{
    info_2_miniapp_t scratch{};
    int can = 0, unit = 0;
    set_backend_info_local_dev(&scratch, &can, &unit);
    put(scratch.sdCap, get_disk_usage(zarn_sd_object()->hal_path));
    put(scratch.ipv4, get_host_ipv4());
    put(scratch.soVer, host_sover_or_default());

    const char *change = nullptr;
    {
        backend_state &s = bs();
        std::lock_guard<std::mutex> lk(s.lock);
        s.compare = scratch;
        // Only the first difference, in this order, is logged; any difference triggers the same
        // full refresh.
        if (strcmp(scratch.sdCap, s.current.sdCap) != 0)
            change = "sd status change";
        else if (scratch.can != s.current.can)
            change = "can status change";
        else if (scratch.unit != s.current.unit)
            change = "485 status change";
        else if (strcmp(scratch.ipv4, s.current.ipv4) != 0)
            change = "ip change";
        else if (strcmp(scratch.soVer, s.current.soVer) != 0)
            change = "soVer change";
    }
    if (change == nullptr) {
        ZARN_LOGI("host run info is not change");
        return 0;
    }
    ZARN_LOGI("%s", change);
    // Called after the lock is released, because set_host_run_info takes the same non-recursive
    // mutex.
    set_host_run_info();
    return 1;
}

void publish_hostInfo_2_miniapp(void)
{
    const info_2_miniapp_t rec = get_host_run_info();
    zarn_json_ptr cols(cJSON_CreateArray());
    zarn_json_ptr dat(cJSON_CreateArray());
    // If either array cannot be created, nothing is published.
    if (!cols || !dat)
        return;
    for (const char *name :
         {"devMap", "devModel", "ipv4", "ver", "soVer", "sdCap", "can", "485", "net", "systemStatus", "runTime"})
        cJSON_AddItemToArray(cols.get(), cJSON_CreateString(name));
    // Values follow the column order: six texts, then four numbers ("485" carries unit), then
    // runTime last.
    for (const char *text : {rec.devMap, rec.devModel, rec.ipv4, rec.ver, rec.soVer, rec.sdCap})
        cJSON_AddItemToArray(dat.get(), cJSON_CreateString(text));
    for (int number : {rec.can, rec.unit, rec.net, rec.systemStatus})
        cJSON_AddItemToArray(dat.get(), cJSON_CreateNumber(number));
    cJSON_AddItemToArray(dat.get(), cJSON_CreateString(rec.runTime));
    const std::string cols_text = zarn_json_print(cols.get());
    const std::string dat_text = zarn_json_print(dat.get());
    ZARN_LOGI("[clos] is %s; dat is %s", cols_text.c_str(), dat_text.c_str());
    event_type_1_publish("host/info/resp", cols_text.c_str(), dat_text.c_str(), 0, nullptr);
    ZARN_LOGI("current_host_info.systemStatus is %d", rec.systemStatus);
}

void hostInfo_response_publish(void)
{
    // The refresh comes first, so the response carries fresh values.
    set_host_run_info();
    publish_hostInfo_2_miniapp();
}

info_2_miniapp_t get_host_run_info(void)
{
    backend_state &s = bs();
    std::lock_guard<std::mutex> lk(s.lock);
    // A copy is returned; each getter below takes its own copy, so two getter calls may read
    // different refreshes.
    return s.current;
}

std::string get_host_sover_info(void) { return get_host_run_info().soVer; }
std::string get_host_sdcap_info(void) { return get_host_run_info().sdCap; }
int get_host_can_info(void) { return get_host_run_info().can; }
int get_host_485_info(void) { return get_host_run_info().unit; }
int get_host_net_info(void) { return get_host_run_info().net; }
int get_host_systemStatus_info(void) { return get_host_run_info().systemStatus; }

void set_host_net(int connected)
{
    // The atomic feeds later refreshes, and the record is patched too, so get_host_net_info shows
    // the value at once.
    mqtt_connect.store(connected);
    backend_state &s = bs();
    std::lock_guard<std::mutex> lk(s.lock);
    s.current.net = connected;
}

void zarn_backend_reset_for_test(void)
{
    mqtt_connect.store(0);
    backend_state &s = bs();
    std::lock_guard<std::mutex> lk(s.lock);
    s.current = info_2_miniapp_t{};
    s.compare = info_2_miniapp_t{};
}
