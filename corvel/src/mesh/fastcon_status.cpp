// The three tables share one lock: every query kind, the walk step, the control-query pass and
// a report's clearing hold it for their whole update, so a walk never sees an entry half
// written. Store reads happen before the lock is taken and the fixed status reports are handed
// over after it is released; the only store write under it (the walk marking a device
// offline) takes the store's own lock, which is never held while this one is wanted.
#include "mesh/fastcon_status.h"

#include "mesh/fastcon_at.h"
#include "mesh/fastcon_handle.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_recv.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <string>

namespace {

// A table with an entry for every mesh address. It lives in zeroed pages from calloc, which the
// kernel maps only once an entry in them is written, and it keeps the span of entries written
// since it was last cleared: clearing and the full scans cover that span only, so a home with a
// few lights keeps a few pages of the table resident, not all of it.
template <typename T> class addr_table {
public:
    // Zero-filled by calloc, so every entry starts at zero and the span starts empty; a failed
    // allocation throws std::bad_alloc, so a table never holds a null pointer.
    addr_table() : e_(static_cast<T *>(calloc(FASTCON_ADDR_ENTRIES, sizeof(T))))
    {
        if (e_ == nullptr)
            throw std::bad_alloc();
    }
    ~addr_table() { free(e_); }
    addr_table(const addr_table &) = delete;
    addr_table &operator=(const addr_table &) = delete;

    // Reads do not widen the span, so they can look at any entry. Every change must go through
    // write(), or clear() and the span-bounded scans would miss it.
    const T &operator[](uint32_t a) const { return e_[a]; }
    // Widens the span over a, with an exclusive end: writing 5 and then 2 gives begin 2 and end 6.
    T &write(uint32_t a)
    {
        lo_ = std::min(lo_, a);
        hi_ = std::max(hi_, a + 1);
        return e_[a];
    }
    // The span [begin, end) outside which every entry is zero.
    uint32_t begin() const { return lo_; }
    uint32_t end() const { return hi_; }
    // Zeroes only the written span, then sets begin past end, so a scan over [begin, end) runs
    // zero times until the next write.
    void clear()
    {
        if (hi_ > lo_)
            memset(static_cast<void *>(e_ + lo_), 0, (hi_ - lo_) * sizeof(T));
        lo_ = FASTCON_ADDR_ENTRIES;
        hi_ = 0;
    }

private:
    T *e_;
    uint32_t lo_ = FASTCON_ADDR_ENTRIES;
    uint32_t hi_ = 0;
};

// A device whose control asked for a status query some seconds later.
typedef struct {
    // The model id, kept so a later query knows what it asked; strncpy in fastcon_status_ctrl_mark
    // leaves its last byte zero.
    char mid[9];
    // 0 marks a free slot: fastcon_status_ctrl_mark refuses address 0, and the pass and the report
    // clearing treat 0 as nothing pending.
    uint16_t addr;
    // Passes of fastcon_status_ctrl_pass left before the query is due; a mark sets it to 6.
    uint16_t delay_time;
} ctrl_query_t;

// index is the next address the cycle check looks at. It wraps from max_addr back to min_addr, and
// counts (max_addr − min_addr + 1) caps how many addresses one check visits.
typedef struct {
    uint16_t counts;
    uint16_t index;
    uint16_t min_addr;
    uint16_t max_addr;
    addr_table<cycle_query_addr_t> cycle_query_addr;
} cycle_query_t;

// query is 1 while the offline list has entries to retry. The cycle check sets it when it marks a
// device offline; fastcon_offline_device_query clears it once no entry is enabled.
typedef struct {
    uint16_t query;
    addr_table<offline_addr_t> offline_addr_list;
} offline_query_t;

struct tables_state {
    std::mutex lock;
    addr_table<ctrl_query_t> fastcon_status;
    cycle_query_t cycle_query;
    offline_query_t offline_query;
};

tables_state &tables()
{
    // Allocated once and never freed, so the tables are not destroyed at exit while another thread
    // may still use them.
    static tables_state *s = new tables_state(); // lives for the process
    return *s;
}

// Models that never enter the query cycle; the part queries may hand them a fixed status report
// instead.
const char *const kNeverPolled[] = {"70701", "70702", "70703", "70704", "70709", "80205",
                                    "70710", "70718", "70724", "70725", "70727"};

// repeat is how many more check passes query the device. With single set, the device is queried
// alone in a pass. With check_online set, an online device whose repeats run out is marked
// offline.
struct entry_values {
    uint16_t repeat;
    uint16_t online;
    uint16_t single;
    uint16_t check_online;
};

// Enters a device at a into the cycle and widens the cycle over it. Lock held.
void enter(cycle_query_t &c, uint16_t a, const entry_values &v, const char *mac)
{
    // Out-of-range addresses are dropped silently, and the bounds are not widened for them.
    if (a >= FASTCON_ADDR_ENTRIES)
        return;
    cycle_query_addr_t &e = c.cycle_query_addr.write(a);
    e.enable = 1;
    e.addr = a;
    e.repeat = v.repeat;
    e.online = v.online;
    e.single = v.single;
    e.check_online = v.check_online;
    // Clearing before the bounded strncpy keeps the MAC terminated, even when the source fills the
    // field.
    memset(e.mac, 0, sizeof e.mac);
    strncpy(e.mac, mac != nullptr ? mac : "", sizeof e.mac - 1);
    // The bounds only grow until clear_cycle resets them; an entry is never removed from them.
    c.min_addr = std::min(c.min_addr, a);
    c.max_addr = std::max(c.max_addr, a);
}

void set_counts(cycle_query_t &c)
{
    // For example, bounds 0 and 9 give counts 10, so one check visits at most ten addresses.
    c.counts = static_cast<uint16_t>(c.max_addr - c.min_addr + 1);
    fastcon_timer_kick(); // the tick hands a cycle over to a sleeping handle thread
}

void clear_cycle(cycle_query_t &c)
{
    c.counts = c.index = c.min_addr = c.max_addr = 0;
    c.cycle_query_addr.clear();
}

// The fixed status payload of a never-polled model, or an empty one.
std::vector<uint8_t> default_payload(const char *mid, uint16_t addr)
{
    struct row {
        const char *mid;
        std::vector<uint8_t> payload;
    };
    static const row table[] = {
        {"70701", {0x30, 0x00, 0x02, 0x02}},
        {"70702", {0x30, 0x02, 0x02, 0x02}},
        {"70703", {0x30, 0x02, 0x02, 0x02}},
        {"70727", {0x30, 0x02, 0x02, 0x02}},
        {"70704", {0x50, 0x04, 0x01, 0x01, 0x3C, 0x02}},
        {"80205", {0x50, 0x08, 0x02, 0x05, 0x16, 0x65}},
        {"70718", {0x50, 0x07, 0x07, 0x18, 0x10, 0x01}},
        {"70724", {0x50, 0x07, 0x07, 0x24, 0x10, 0x01}},
        {"70725", {0x50, 0x07, 0x07, 0x25, 0x10, 0x01}},
    };
    for (const row &r : table)
        if (strcmp(r.mid, mid) == 0)
            return r.payload;
    // The payload is built from the stored up and low limits of this address; both stay 0 when
    // there is no stored row.
    if (strcmp(mid, "70710") == 0) {
        std::vector<host_limit_set_info_t> limits;
        const fastcon_sql_value key = fa_num(addr);
        uint8_t up = 0, low = 0;
        if (fastcon_limit_set_sql_table_select(FASTCON_LIMIT_DB, FASTCON_LIMIT_TABLE, "LIMITADDR", &key, &limits) > 0) {
            up = limits[0].uplimitsetting;
            low = limits[0].lowlimitsetting;
        }
        return {0x90, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, up, low};
    }
    return {};
}

std::vector<uint8_t> default_report(const char *mid, uint16_t addr)
{
    std::vector<uint8_t> payload = default_payload(mid, addr);
    if (payload.empty())
        return {};
    // Layout: "AT+MDATA" (8 bytes), the low byte of the address, 0, then the payload; a 4-byte
    // payload gives 14 bytes. A model without a payload gives an empty report, which the caller
    // skips.
    std::vector<uint8_t> report(10 + payload.size());
    memcpy(report.data(), "AT+MDATA", 8);
    report[8] = static_cast<uint8_t>(addr & 0xFF);
    report[9] = 0x00;
    memcpy(report.data() + 10, payload.data(), payload.size());
    return report;
}

// The part and new part queries: pollable rows enter the cycle; never-polled rows that the
// kind reports get their fixed status report instead.
void part_query(const host_fastcon_devcie_info_t *rows, int count, bool newly)
{
    // Reports are built before the tables' lock, because a payload may read the store, and handed
    // over after it is released.
    std::vector<std::vector<uint8_t>> reports;
    for (int i = 0; rows != nullptr && i < count; ++i) {
        const host_fastcon_devcie_info_t &r = rows[i];
        if (fastcon_never_polled(r.mid)) {
            // A new part query reports every never-polled model except "70709"; a plain part query
            // reports only "70718", "70724" and "70725".
            bool reported = newly ? strcmp(r.mid, "70709") != 0 : fastcon_mid_is(r.mid, {"70718", "70724", "70725"});
            if (reported)
                reports.push_back(default_report(r.mid, r.addr));
        }
    }
    {
        tables_state &t = tables();
        std::lock_guard<std::mutex> lk(t.lock);
        for (int i = 0; rows != nullptr && i < count; ++i) {
            const host_fastcon_devcie_info_t &r = rows[i];
            if (fastcon_never_polled(r.mid))
                continue;
            FA_LOG("fastcon_part_device_query[%d]\n\r", r.addr);
            // Ten single passes, so each device of a part query is queried on its own up to ten
            // times.
            enter(t.cycle_query, r.addr, {10, r.online, 1, 1}, r.mac);
        }
        set_counts(t.cycle_query);
    }
    for (const std::vector<uint8_t> &rep : reports)
        if (!rep.empty())
            at_mdata_default_status_msg_recv(rep.data(), static_cast<uint16_t>(rep.size()));
}

// While the sublist refresh timer runs, the whole queries do nothing.
bool refresh_pending(void) { return !utimer_idle(fastcon_tm_1s().Sublist_Refresh_Time); }

} // namespace

bool fastcon_never_polled(const char *mid)
{
    if (mid == nullptr)
        return false;
    for (const char *m : kNeverPolled)
        if (fastcon_mid_is(mid, {m}))
            return true;
    return false;
}

void fastcon_offline_device_query(void)
{
    FA_LOG("fastcon_offline_device_query\n\r");
    tables_state &t = tables();
    std::lock_guard<std::mutex> lk(t.lock);
    // Runs only while the offline flag is set and no cycle is in progress, so it never joins a
    // running cycle.
    if (t.offline_query.query != 1 || t.cycle_query.counts != 0)
        return;
    int active = 0;
    addr_table<offline_addr_t> &list = t.offline_query.offline_addr_list;
    // Walks the written span only; write() is needed because check_time and enable change.
    for (uint32_t a = list.begin(); a < list.end(); ++a) {
        offline_addr_t &e = list.write(a);
        if (e.enable != 1)
            continue;
        ++active;
        // Queried once per call, with online 0, so running out of repeats cannot mark the device
        // offline a second time.
        enter(t.cycle_query, e.addr, {1, 0, 0, 1}, e.mac);
        // check_time starts at 255 from the cycle check, so an entry is retried for 255 calls
        // before it is disabled.
        if (e.check_time > 0)
            --e.check_time;
        if (e.check_time == 0)
            e.enable = 0;
    }
    set_counts(t.cycle_query);
    if (active == 0)
        t.offline_query.query = 0;
}

void fastcon_part_device_query(const host_fastcon_devcie_info_t *rows, int count) { part_query(rows, count, false); }

void fastcon_new_part_device_query(const host_fastcon_devcie_info_t *rows, int count) { part_query(rows, count, true); }

// Adds the stored offline devices to any cycle already in progress without clearing it, then
// restarts the walk at min_addr.
void fastcon_whole_offline_device_query(void)
{
    if (refresh_pending())
        return;
    std::vector<host_fastcon_devcie_info_t> rows;
    const fastcon_sql_value offline = fa_num(0);
    if (fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "ONLINE", &offline, &rows) < 1)
        return;
    tables_state &t = tables();
    std::lock_guard<std::mutex> lk(t.lock);
    for (const host_fastcon_devcie_info_t &r : rows)
        enter(t.cycle_query, r.addr, {1, r.online, 0, 1}, r.mac);
    t.cycle_query.index = t.cycle_query.min_addr;
    set_counts(t.cycle_query);
}

void fastcon_whole_device_query(uint8_t check_online)
{
    FA_LOG("fastcon_whole_device_query\n\r");
    if (refresh_pending())
        return;
    std::vector<host_fastcon_devcie_info_t> rows;
    if (fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows) < 1)
        return;
    tables_state &t = tables();
    std::lock_guard<std::mutex> lk(t.lock);
    cycle_query_t &c = t.cycle_query;
    // A whole query replaces any running cycle.
    clear_cycle(c);
    for (const host_fastcon_devcie_info_t &r : rows) {
        if (fastcon_never_polled(r.mid) || r.addr >= FASTCON_ADDR_ENTRIES)
            continue;
        // A duplicate address among the rows is entered only once, and reading it with [] does not
        // widen the span.
        if (c.cycle_query_addr[r.addr].enable != 1)
            enter(c, r.addr, {6, r.online, 0, check_online}, r.mac);
        c.min_addr = std::min(c.min_addr, r.addr);
        c.max_addr = std::max(c.max_addr, r.addr);
    }
    c.index = c.min_addr;
    FA_LOG("fastcon_whole_device_query  cycle_query.min_addr[%02x]  cycle_query.max_addr[%02x] cycle_query.index[%02x]\n\r",
           c.min_addr, c.max_addr, c.index);
    set_counts(c);
}

void fastcon_status_ctrl_mark(uint16_t addr, const char *mid)
{
    // Address 0 is refused because 0 marks a free slot.
    if (addr == 0 || addr >= FASTCON_ADDR_ENTRIES)
        return;
    tables_state &t = tables();
    std::lock_guard<std::mutex> lk(t.lock);
    ctrl_query_t &e = t.fastcon_status.write(addr);
    memset(e.mid, 0, sizeof e.mid);
    strncpy(e.mid, mid != nullptr ? mid : "", sizeof e.mid - 1);
    e.addr = addr;
    // A second mark before the query is due restarts the wait at 6.
    e.delay_time = 6;
}

bool fastcon_status_ctrl_pass(uint16_t *due)
{
    tables_state &t = tables();
    std::lock_guard<std::mutex> lk(t.lock);
    addr_table<ctrl_query_t> &s = t.fastcon_status;
    // Returns at the first due entry, so entries above it are not counted down in that call, and
    // only one address is due per call. For example, a fresh mark becomes due on its sixth pass
    // when nothing below it is due.
    for (uint32_t a = s.begin(); a < s.end(); ++a) {
        if (s[a].addr == 0)
            continue;
        ctrl_query_t &e = s.write(a);
        if (e.delay_time > 0)
            --e.delay_time;
        if (e.delay_time == 0) {
            e.addr = 0;
            if (due != nullptr)
                *due = static_cast<uint16_t>(a);
            return true;
        }
    }
    return false;
}

void fastcon_status_report_clear(uint16_t addr)
{
    if (addr >= FASTCON_ADDR_ENTRIES)
        return;
    tables_state &t = tables();
    std::lock_guard<std::mutex> lk(t.lock);
    // Only entries that were ever written can hold a mark (the others are zero).
    if (t.offline_query.offline_addr_list[addr].enable != 0)
        t.offline_query.offline_addr_list.write(addr).enable = 0;
    if (t.cycle_query.cycle_query_addr[addr].enable != 0)
        t.cycle_query.cycle_query_addr.write(addr).enable = 0;
    if (t.fastcon_status[addr].addr != 0)
        t.fastcon_status.write(addr).addr = 0;
}

void fastcon_status_query_cycle_check(void)
{
    tables_state &t = tables();
    std::vector<uint16_t> collected;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lk(t.lock);
        cycle_query_t &c = t.cycle_query;
        // The check waits until it has a cycle, both radio queues are empty and the query wait
        // timer is idle.
        if (c.counts == 0 || fastcon_ring_count(FA_QUEUE) > 0 || fastcon_ring_count(FA_SCENE_QUEUE) > 0 ||
            !utimer_idle(fastcon_tm_100ms().Query_Wait_Time))
            return;
        FA_LOG("fastcon_status_query_cycle_check  cycle_query.min_addr[%02x]  cycle_query.max_addr[%02x] "
               "cycle_query.index[%02x]\n\r",
               c.min_addr, c.max_addr, c.index);
        auto advance = [&c] {
            // For example, with min 0 and max 9, index 9 wraps to 0.
            c.index = c.index >= c.max_addr ? c.min_addr : static_cast<uint16_t>(c.index + 1);
        };
        for (uint32_t visited = 0; visited < c.counts; ++visited) {
            if (c.index >= FASTCON_ADDR_ENTRIES) {
                advance();
                continue;
            }
            if (c.cycle_query_addr[c.index].enable == 1) {
                cycle_query_addr_t &e = c.cycle_query_addr.write(c.index);
                FA_LOG("enable query addr %d\n\r", e.addr);
                // A single device goes alone: when addresses are already collected, the loop stops
                // before it and leaves index on it, so the next check starts there.
                if (e.repeat != 0 && e.single == 1) {
                    if (!collected.empty())
                        break;
                    FA_LOG("single query addr %d\n\r", e.addr);
                    collected.push_back(e.addr);
                    --e.repeat;
                    advance();
                    break;
                }
                if (e.repeat != 0) {
                    collected.push_back(e.addr);
                    --e.repeat;
                    // At most 8 addresses go into one bypass list; index moves past the last one
                    // taken.
                    if (collected.size() == 8) {
                        advance();
                        break;
                    }
                } else if (e.check_online == 1 && e.online == 1) {
                    e.enable = 0;
                    e.online = 0;
                    changed = true;
                    fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, e.addr, "ONLINE", fa_num(0));
                    offline_addr_t &o = t.offline_query.offline_addr_list.write(e.addr);
                    o.enable = 1;
                    o.addr = e.addr;
                    o.check_time = 255;
                    memcpy(o.mac, e.mac, sizeof o.mac);
                    t.offline_query.query = 1;
                }
            }
            advance();
        }
        if (!collected.empty()) {
            FA_LOG("at_bypass_list_msg_add_queue\n\r");
            at_bypass_list_msg_add_queue(collected.data(), static_cast<uint8_t>(collected.size()));
        } else {
            FA_LOG("clear cycle_query\n\r");
            clear_cycle(c);
        }
    }
    // Both notifications go out after the lock is released.
    if (changed)
        fastcon_device_online_change_set();
    if (collected.empty())
        fastcon_online_change_check_send();
}

cycle_query_header_t fastcon_status_cycle_header(void)
{
    tables_state &t = tables();
    std::lock_guard<std::mutex> lk(t.lock);
    const cycle_query_t &c = t.cycle_query;
    return {c.counts, c.index, c.min_addr, c.max_addr};
}

cycle_query_addr_t fastcon_status_cycle_entry(uint16_t addr)
{
    tables_state &t = tables();
    std::lock_guard<std::mutex> lk(t.lock);
    return addr < FASTCON_ADDR_ENTRIES ? t.cycle_query.cycle_query_addr[addr] : cycle_query_addr_t{};
}

offline_addr_t fastcon_status_offline_entry(uint16_t addr)
{
    tables_state &t = tables();
    std::lock_guard<std::mutex> lk(t.lock);
    return addr < FASTCON_ADDR_ENTRIES ? t.offline_query.offline_addr_list[addr] : offline_addr_t{};
}

uint16_t fastcon_status_offline_flag(void)
{
    tables_state &t = tables();
    std::lock_guard<std::mutex> lk(t.lock);
    return t.offline_query.query;
}

int fastcon_status_ctrl_delay(uint16_t addr)
{
    tables_state &t = tables();
    std::lock_guard<std::mutex> lk(t.lock);
    // -1 when the address is out of range or has no pending control query.
    if (addr >= FASTCON_ADDR_ENTRIES || t.fastcon_status[addr].addr == 0)
        return -1;
    return t.fastcon_status[addr].delay_time;
}

// Tests use this to return every table and flag to its start state.
void fastcon_status_reset(void)
{
    tables_state &t = tables();
    std::lock_guard<std::mutex> lk(t.lock);
    t.fastcon_status.clear();
    clear_cycle(t.cycle_query);
    t.offline_query.query = 0;
    t.offline_query.offline_addr_list.clear();
}
