// Device registry.
//
// One recursive mutex guards the slot table, the counters and every field of every record
// (product_subdev_with runs its callback under it; the callback may call back into the
// registry). Records are shared_ptrs: the table holds one reference, lookups hand out more.
// Deleting a record drops the table's reference and clears its in_registry flag, so a holder
// keeps a readable, detached record and product_subdev_with refuses it.
//
// The slot order is part of what the mini-program and the cloud see (page positions, "i"
// indices), so its rules never change: slots 0..devCnt-1 are filled, a new
// record goes last except that, once a mini-program record was added, it takes the place
// before the last record (pushing that one up), and a delete moves the last record into the
// hole. At most 999 of the 1000 slots are ever used.
//
// Records that LAN devices make by binding themselves are bounded until the app or the cloud
// registers them: in all, per peer address, and in time (one whose device never proves its key
// again expires). An address holds a share of the bound (an eighth of it at most), and a full
// bound makes room for an address below its share by dropping a record of the addresses that
// hold the most, the one whose key was proved least recently: a flood, from one address or many,
// churns its own records, a real new device elsewhere still binds, and a waiting device that
// seals its heartbeats with its key outlasts records bound after it that never did. A flood keeps
// its records from expiring at no cost (it holds their keys), so what decides first is how many
// its address holds.
//
// Each linking list has its own mutex; the registry lock may be held while a list's is taken
// (the type adapter does so), never the other way round. The device-number counter has a leaf
// mutex of its own. Publishers are called with no registry lock held by this module.
#include "core/zarn_registry.h"

#include "bus/zarn_publish_stub.h"
#include "core/zarn_bind.h"
#include "core/zarn_mid_config.h"

#include "zarn_input.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_log_limit.h"
#include "zarn_settings.h"
#include "zarn_utils.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

struct zarn_subdev_info_list {
    std::mutex lock;
    unsigned list_size = 0;
    unsigned synced_index = 0;
    std::vector<zarn_subdev_info_ref> subdev_info; // entries in use, without holes
};

zarn_subdev_list::~zarn_subdev_list()
{
    if (event_list)
        clearQueueMsgList(event_list.get());
}

// The plain member-wise move would drop an event queue without releasing its entries.
zarn_subdev_list &zarn_subdev_list::operator=(zarn_subdev_list &&other) noexcept
{
    if (this != &other) {
        this->~zarn_subdev_list();
        new (this) zarn_subdev_list(std::move(other));
    }
    return *this;
}

namespace {

constexpr const char kLineDevHid[] = "880000000002+KXR40DV2.011.img";
constexpr const char kLinkingHid[] = "9880000000001+KXR40DV1.0.bin";
constexpr size_t kTextMax = ZARN_SUBDEV_DATA_SIZE - 1;

struct registry_state {
    std::recursive_mutex lock;
    zarn_subdev_ref subList[ZARN_SUBDEV_SLOTS];
    uint8_t minipro = 0;
    uint32_t devCnt = 0;
    uint32_t fastconCnt = 0;
    uint32_t localCnt = 0;
    uint32_t canCnt = 0;
    uint32_t d485Cnt = 0;
    uint32_t centctrlCnt = 0;
    uint32_t miniproCnt = 0;
    uint32_t miniprocurCnt = 0;
    dev_type_t t_syncPersistent = DEV_TYPE_MAX;
    uint64_t lan_seq_next = 1; // order of the records LAN devices made by binding themselves
};

std::string miniapp_where(void);

// Never destroyed: the threads that read the registry run until the process ends, also while
// its static objects are torn down.
registry_state &reg()
{
    static registry_state *r = [] {
        // Any line about the mini program comes once its record can exist.
        zarn_log_owner_where_set(miniapp_where);
        return new registry_state();
    }();
    return *r;
}

// The linking lists live for the whole process once created; only their entries change.
struct linking_state {
    std::mutex init_lock;
    std::atomic<zarn_subdev_info_list_t *> can{nullptr};
    std::atomic<zarn_subdev_info_list_t *> d485{nullptr};
    std::atomic<zarn_subdev_info_list_t *> shared{nullptr};
};

linking_state &links()
{
    static linking_state l;
    return l;
}

std::mutex g_macid_lock;
uint16_t macId_toBe_alloc = ZARN_MACID_START;

const char *const type_name[12] = {"NONE",     "CAN",      "485",  "UDP",        "FASTCON", "MINIPRO",
                                   "CENTCTRL", "HOST",     "PWRGATEWAY", "GATEWAY", "BLE",     "WIFI"};

// ---- record helpers ----

// A fixed text field of a caller's record must hold its terminator before it is copied.
template <size_t N> bool field_fits(const char (&f)[N], const char *what)
{
    if (memchr(f, '\0', N) != nullptr)
        return true;
    ZARN_LOGW("%s is too long (%zu > %zu)\n", what, N, N - 1);
    return false;
}

bool record_texts_fit(const zarn_subdev_list_t &s)
{
    return field_fits(s.mac, "mac") && field_fits(s.mid, "mid") && field_fits(s.hid, "hid") &&
           field_fits(s.ver, "ver") && field_fits(s.vender, "vender") && field_fits(s.key, "key") &&
           field_fits(s.name, "name") && field_fits(s.noteName, "noteName") &&
           field_fits(s.dev_socket.topic, "topic");
}

// The id and model id of a record that is to be stored: the id becomes a topic level, the
// model id names a plug-in.
bool record_ids_ok(const zarn_subdev_list_t &s)
{
    if (!record_texts_fit(s))
        return false;
    if (!zarn_input_id_ok(s.mac, sizeof s.mac - 1)) {
        ZARN_LOGW("device id is not valid, refused\n");
        return false;
    }
    // The mini program's type comes from its id; it names no plug-in and may carry no model.
    if (s.dev_type == DEV_TYPE_MINIPRO && s.mid[0] == '\0')
        return true;
    if (!zarn_input_mid_ok(s.mid)) {
        ZARN_LOGW("'%s' mid is not valid, refused\n", s.mac);
        return false;
    }
    return true;
}

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool lan_unregistered(const zarn_subdev_ref &rec) { return rec && product_subdev_waits_for_app(*rec); }

// Registry lock held. Records made by LAN devices' own bindings still waiting for the app (of
// one peer address when peer is given).
uint32_t lan_unregistered_count(std::optional<uint32_t> peer = std::nullopt)
{
    registry_state &r = reg();
    uint32_t n = 0;
    for (uint32_t i = 0; i < r.devCnt; ++i) {
        const zarn_subdev_ref &rec = r.subList[i];
        if (lan_unregistered(rec) && (!peer || rec->lan_peer == *peer))
            ++n;
    }
    return n;
}

uint32_t *type_counter(registry_state &r, dev_type_t type)
{
    switch (type) {
    case DEV_TYPE_CAN: return &r.canCnt;
    case DEV_TYPE_485: return &r.d485Cnt;
    case DEV_TYPE_FASTCON: return &r.fastconCnt;
    case DEV_TYPE_CENTCTRL: return &r.centctrlCnt;
    default: return nullptr;
    }
}

// Copies what a caller may set; the status text, the event queue, the sub-sub-devices and the
// registry's own flag are the caller's to decide.
void copy_record(zarn_subdev_list_t &d, const zarn_subdev_list_t &s)
{
    zarn_copy_bounded(d.mac, s.mac, "mac");
    zarn_copy_bounded(d.mid, s.mid, "mid");
    d.macId = s.macId;
    d.dev_type = s.dev_type;
    d.dev_socket = s.dev_socket;
    d.file_socket = s.file_socket;
    d.MidType = s.MidType;
    d.roomId = s.roomId;
    d.lock = s.lock;
    d.scene = s.scene;
    d.msgId = s.msgId;
    zarn_copy_bounded(d.hid, s.hid, "hid");
    zarn_copy_bounded(d.ver, s.ver, "ver");
    zarn_copy_bounded(d.vender, s.vender, "vender");
    zarn_copy_bounded(d.key, s.key, "key");
    zarn_copy_bounded(d.name, s.name, "name");
    zarn_copy_bounded(d.noteName, s.noteName, "noteName");
    d.binParam = s.binParam;
    d.binCmd = s.binCmd;
    d.RSSI = s.RSSI;
    d.hb_ticks = s.hb_ticks;
    d.online = s.online;
    d.devExt = s.devExt;
    d.f_register = s.f_register;
    d.lan_self_bound = s.lan_self_bound;
    d.lan_peer = s.lan_peer;
    d.lan_proved_ms = s.lan_proved_ms;
    d.lan_key_proved_ms = s.lan_key_proved_ms;
    d.lan_seq = s.lan_seq;
}

void detach(const zarn_subdev_ref &rec)
{
    rec->in_registry = false;
    for (zarn_subdev_ref &child : rec->sub_subdev_list) {
        if (child)
            child->in_registry = false;
    }
}

bool same_or_base_id(const char *stored, const char *given)
{
    if (strcmp(stored, given) == 0)
        return true;
    // A multi-channel device is found by its 12-character base id.
    return strlen(given) == 12 && strlen(stored) == 14 && strncmp(stored, given, 12) == 0;
}

// Registry lock held. Slot of the first record matching by the lookup rule, or -1.
int find_slot(const char *mac, bool exact)
{
    registry_state &r = reg();
    for (uint32_t i = 0; i < r.devCnt; ++i) {
        const zarn_subdev_ref &rec = r.subList[i];
        if (rec && (exact ? strcmp(rec->mac, mac) == 0 : same_or_base_id(rec->mac, mac)))
            return static_cast<int>(i);
    }
    return -1;
}

// Where the mini program is reached now: the end of the summary of the lines about it.
std::string miniapp_where(void)
{
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    const int slot = find_slot(ZARN_MINIAPP_ID, true);
    if (slot < 0)
        return "the mini program has no record";
    const dev_socket_t &at = r.subList[slot]->dev_socket;
    if (!dev_socket_is_lan(at))
        return "the mini program is reached at no LAN address";
    return "the mini program is reached at " + zarn_ipv4_text(at.ip_addr.sin_addr.s_addr);
}

void count_down(uint32_t &counter)
{
    if (counter > 0)
        --counter;
}

// Registry lock held. A record leaves the table: its type counter drops (localCnt keeps counting
// every line-bus device ever added) and it is detached.
void count_out(registry_state &r, const zarn_subdev_ref &rec)
{
    if (uint32_t *counter = type_counter(r, rec->dev_type))
        count_down(*counter);
    if (rec->dev_type == DEV_TYPE_MINIPRO)
        r.minipro = 0;
    detach(rec);
}

// Registry lock held. A new record joins the table: its counters rise.
void count_in(registry_state &r, const zarn_subdev_ref &rec)
{
    if (uint32_t *counter = type_counter(r, rec->dev_type))
        ++*counter;
    if (rec->dev_type == DEV_TYPE_CAN || rec->dev_type == DEV_TYPE_485)
        ++r.localCnt;
    if (rec->dev_type == DEV_TYPE_MINIPRO)
        r.minipro = 1;
}

// Registry lock held. Takes the record out of its slot: the counters follow, and the last record
// moves into the hole.
void remove_slot(registry_state &r, uint32_t slot)
{
    zarn_subdev_ref rec = std::move(r.subList[slot]);
    --r.devCnt;
    count_out(r, rec);
    if (slot != r.devCnt)
        r.subList[slot] = std::move(r.subList[r.devCnt]);
    r.subList[r.devCnt].reset();
}

// Registry lock held. Drops the records LAN devices made by binding themselves that are still
// waiting for the app and whose device has not proved its key for the expiry time.
void lan_unregistered_expire(registry_state &r)
{
    const long expire_s = zarn_setting_int("lan_unregistered_expire_s", ZARN_LAN_UNREGISTERED_EXPIRE_S);
    const int64_t oldest = steady_ms() - std::max(expire_s, 1L) * 1000;
    uint32_t dropped = 0;
    std::string first;
    in_addr_t first_peer = 0;
    for (uint32_t slot = r.devCnt; slot-- > 0;) {
        const zarn_subdev_ref &rec = r.subList[slot];
        if (!lan_unregistered(rec) || rec->lan_proved_ms > oldest)
            continue;
        if (dropped++ == 0) {
            first = rec->mac;
            first_peer = rec->lan_peer;
        }
        remove_slot(r, slot);
    }
    if (dropped > 0)
        ZARN_LOGW_ACTION(first_peer,
                         "%u devices that bound themselves over the LAN did not prove their key in %ld s and are "
                         "dropped ('%s' first)\n",
                         dropped, expire_s, first.c_str());
}

// The share of the bound on those records that one peer address holds: an eighth of the bound
// at most, at least one, and never more than the setting.
long lan_unregistered_share(long limit)
{
    const long setting = zarn_setting_int("lan_unregistered_per_peer", ZARN_LAN_UNREGISTERED_PER_PEER);
    return std::max(1L, std::min(setting, limit / 8));
}

// Whether record a goes before record b when a full bound makes room: the one whose key was
// proved less recently (never, since it was bound, first), then the older one. A device that
// keeps sealing its packets with its key goes last, whatever a flood binds after it.
bool lan_goes_first(const zarn_subdev_list_t &a, const zarn_subdev_list_t &b)
{
    if (a.lan_key_proved_ms != b.lan_key_proved_ms)
        return a.lan_key_proved_ms < b.lan_key_proved_ms;
    return a.lan_seq < b.lan_seq;
}

// Registry lock held. The slot of the record that makes room in a full bound: among the records
// of the addresses that hold the most such records, the one lan_goes_first puts first; -1 when
// there is none.
int lan_unregistered_victim(registry_state &r)
{
    struct peer_hold {
        uint32_t count = 0;
        int first = -1; // slot
    };
    std::map<uint32_t, peer_hold> held;
    for (uint32_t i = 0; i < r.devCnt; ++i) {
        const zarn_subdev_ref &rec = r.subList[i];
        if (!lan_unregistered(rec))
            continue;
        peer_hold &h = held[rec->lan_peer];
        ++h.count;
        if (h.first < 0 || lan_goes_first(*rec, *r.subList[h.first]))
            h.first = static_cast<int>(i);
    }
    const peer_hold *most = nullptr;
    for (const auto &[peer, h] : held) {
        if (most == nullptr || h.count > most->count ||
            (h.count == most->count && lan_goes_first(*r.subList[h.first], *r.subList[most->first])))
            most = &h;
    }
    return most != nullptr ? most->first : -1;
}

// Registry lock held. Whether a new record that a LAN device makes by binding itself may join:
// the expired ones go first; its peer address may not hold its share already; in a full bound it
// takes the place of the record lan_unregistered_victim names (its slot into *reuse), else -1 is
// left there.
bool lan_unregistered_admit(registry_state &r, const zarn_subdev_list_t &s, int *reuse)
{
    *reuse = -1;
    lan_unregistered_expire(r);
    const long limit = zarn_setting_int("lan_unregistered_max", ZARN_LAN_UNREGISTERED_MAX);
    const long share = lan_unregistered_share(limit);
    if (static_cast<long>(lan_unregistered_count(s.lan_peer)) >= share) {
        ZARN_LOGW_ACTION(s.lan_peer, "'%s' refused: %ld devices that bound themselves from %s wait for the app\n",
                         s.mac, share, zarn_ipv4_text(s.lan_peer).c_str());
        return false;
    }
    if (static_cast<long>(lan_unregistered_count()) < limit)
        return true;
    *reuse = lan_unregistered_victim(r);
    if (*reuse < 0) {
        ZARN_LOGW_ACTION(s.lan_peer, "'%s' refused: %ld devices bound themselves over the LAN and wait for the app\n",
                         s.mac, limit);
        return false;
    }
    const zarn_subdev_list_t &old = *r.subList[*reuse];
    ZARN_LOGW_ACTION(old.lan_peer,
                     "'%s' of %s is dropped: %ld devices bound themselves over the LAN and wait for the app, '%s' "
                     "of %s takes its place\n",
                     old.mac, zarn_ipv4_text(old.lan_peer).c_str(), limit, s.mac, zarn_ipv4_text(s.lan_peer).c_str());
    return true;
}

// Registry lock held. A new record that a LAN device made by binding itself takes its place in
// the order of such records, and its wait for a proof starts with the binding that made it.
void lan_bound_stamp(registry_state &r, zarn_subdev_list_t &rec)
{
    if (!rec.lan_self_bound)
        return;
    rec.lan_seq = r.lan_seq_next++;
    if (rec.lan_proved_ms == 0)
        rec.lan_proved_ms = steady_ms();
}

// Registry lock held. Whether a record belongs to a type (1 to 14) or a group (50, 52, 70).
bool type_selects(const zarn_subdev_list_t &rec, int type)
{
    switch (type) {
    case DEV_TYPE_GROUP_UDP_CENTCTRL:
        return rec.dev_type == DEV_TYPE_UDP || rec.dev_type == DEV_TYPE_CENTCTRL;
    case DEV_TYPE_GROUP_UDP_CENTCTRL_GW:
        return rec.dev_type == DEV_TYPE_UDP || rec.dev_type == DEV_TYPE_CENTCTRL || rec.dev_type == DEV_TYPE_GATEWAY;
    case DEV_TYPE_CURTAINER:
        return rec.dev_type == DEV_TYPE_FASTCON && strcmp(rec.mid, "80501") == 0;
    default:
        return type >= DEV_TYPE_CAN && type < DEV_TYPE_MAX && rec.dev_type == type;
    }
}

cJSON *page_object(const char *mac, unsigned macId, const char *name, unsigned roomId, const char *mid,
                   const char *hid, const char *key, const char *ver, const char *vender)
{
    cJSON *o = cJSON_CreateObject();
    if (o == nullptr)
        return nullptr;
    cJSON_AddStringToObject(o, "mac", mac);
    cJSON_AddNumberToObject(o, "macId", macId);
    cJSON_AddStringToObject(o, "name", name);
    cJSON_AddNumberToObject(o, "roomId", roomId);
    cJSON_AddStringToObject(o, "mid", mid);
    cJSON_AddStringToObject(o, "hid", hid);
    cJSON_AddStringToObject(o, "key", key);
    cJSON_AddStringToObject(o, "ver", ver);
    cJSON_AddStringToObject(o, "vender", vender);
    return o;
}

// ---- model settings ----

enum class type_value_result { ok, no_config, no_model, bad };

// Reads a model's "type_value" from mid_config.json with the registry's messages.
type_value_result config_type_value(const char *mid, int *out)
{
    std::shared_ptr<const cJSON> tree = get_mid_config_json();
    if (!tree)
        return type_value_result::no_config;
    const cJSON *model = cJSON_GetObjectItem(tree.get(), mid);
    if (model == nullptr) {
        ZARN_LOGW("mid %s isn't existed in mid config\n", mid);
        return type_value_result::no_model;
    }
    const cJSON *value = cJSON_GetObjectItem(model, "type_value");
    if (value == nullptr) {
        ZARN_LOGW("mid %s haven't type value\n", mid);
        return type_value_result::bad;
    }
    if (!cJSON_IsNumber(value)) {
        ZARN_LOGW("Is't number type\n");
        return type_value_result::bad;
    }
    if (value->valueint < DEV_TYPE_NONE || value->valueint >= DEV_TYPE_MAX) {
        ZARN_LOGW("type value is illegal:%d\n", value->valueint);
        return type_value_result::bad;
    }
    *out = value->valueint;
    return type_value_result::ok;
}

// ---- linking-list helpers ----

zarn_subdev_info_list_t *linking_list_by_type(int type)
{
    switch (type) {
    case DEV_TYPE_CAN:
        return links().can.load();
    case DEV_TYPE_485:
    case DEV_TYPE_QXGATEWAY:
        return links().d485.load();
    default:
        return nullptr;
    }
}

int linking_entry_add(const char *mac, const char *mid, dev_type_t type)
{
    if (mac == nullptr || mid == nullptr) {
        ZARN_LOGW("mac or mid is NULL!\n");
        return -1;
    }
    zarn_subdev_info_t entry{};
    if (zarn_copy_bounded(entry.mac, mac, "mac") != 0 || zarn_copy_bounded(entry.mid, mid, "mid") != 0)
        return -1;
    if (!zarn_input_id_ok(entry.mac, sizeof entry.mac - 1) || !zarn_input_mid_ok(entry.mid)) {
        ZARN_LOGW("mac or mid is not valid, refused\n");
        return -1;
    }
    entry.macId = macId_allocate();
    zarn_copy_bounded(entry.hid, kLinkingHid, "hid");
    zarn_copy_bounded(entry.ver, "V3.2.MF", "ver");
    zarn_copy_bounded(entry.vender, "1", "vender");
    entry.online = 1;
    if (zarn_copy_bounded(entry.key, product_get_copy(product_get_random_key).c_str(), "key") != 0)
        return -1;
    entry.roomId = 0;
    entry.dev_type = type;
    return zarn_linkinglist_dev_add(&entry);
}

} // namespace

// ---- the registry record ----

zarn_host_info_t product_get_host_counters(void)
{
    zarn_host_info_t h;
    {
        registry_state &r = reg();
        std::lock_guard<std::recursive_mutex> lk(r.lock);
        h.minipro = r.minipro;
        h.devCnt = r.devCnt;
        h.fastconCnt = r.fastconCnt;
        h.localCnt = r.localCnt;
        h.canCnt = r.canCnt;
        h.d485Cnt = r.d485Cnt;
        h.centctrlCnt = r.centctrlCnt;
        h.miniproCnt = r.miniproCnt;
        h.miniprocurCnt = r.miniprocurCnt;
        h.t_syncPersistent = r.t_syncPersistent;
    }
    h.list_can_linking = links().can.load();
    h.list_485_linking = links().d485.load();
    h.subLinkingList = links().shared.load();
    return h;
}

zarn_host_info_t product_get_host_list(void)
{
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    zarn_host_info_t h = product_get_host_counters();
    h.subList.assign(r.subList, r.subList + ZARN_SUBDEV_SLOTS);
    return h;
}

void product_host_for_each_subdev(const zarn_host_info_t &registry,
                                  const std::function<void(uint32_t, const zarn_subdev_ref &)> &fn)
{
    for (uint32_t i = 0; i < registry.devCnt && i < registry.subList.size(); ++i) {
        const zarn_subdev_ref &entry = registry.subList[i];
        if (!entry) {
            ZARN_LOGW("host_info->subList is NULL!\n");
            continue;
        }
        fn(i, entry);
    }
}

uint32_t product_get_host_subdev_count(void)
{
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    return r.devCnt;
}

void product_host_set_miniproCnt(uint32_t count)
{
    std::lock_guard<std::recursive_mutex> lk(reg().lock);
    reg().miniproCnt = count;
}

void product_host_set_miniprocurCnt(uint32_t count)
{
    std::lock_guard<std::recursive_mutex> lk(reg().lock);
    reg().miniprocurCnt = count;
}

void product_host_set_t_syncPersistent(dev_type_t type)
{
    std::lock_guard<std::recursive_mutex> lk(reg().lock);
    reg().t_syncPersistent = type;
}

// ---- sub-device records ----

// A new id takes a fresh record (copy of the caller's, empty status); a known id is updated:
// a full registration (non-empty name) takes the registration fields, a nameless LAN report
// only hid and scene, and a nameless line-bus report sets the fixed line-bus hid. The type,
// links, status and buffers of a known record stay.
zarn_subdev_ref product_add_subdev_to_host(const zarn_subdev_list_t *subdev)
{
    if (subdev == nullptr) {
        ZARN_LOGW("subdev is NULL!\n");
        return nullptr;
    }
    if (!record_ids_ok(*subdev))
        return nullptr;
    if (strcmp(subdev->mac, product_get_copy(product_get_mac_str).c_str()) == 0) {
        ZARN_LOGW("'%s' is host,so it doesn't need to add to subdev!\n", subdev->mac);
        return nullptr;
    }

    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    uint32_t i = 0;
    for (; i < r.devCnt; ++i) {
        if (r.subList[i] && strcmp(r.subList[i]->mac, subdev->mac) == 0) {
            ZARN_LOGW("'%s' dev is already exists in subList!\n", subdev->mac);
            break;
        }
    }
    int reuse = -1;
    if (i == r.devCnt && subdev->lan_self_bound) {
        if (!lan_unregistered_admit(r, *subdev, &reuse))
            return nullptr;
        i = r.devCnt; // expired records may have left
    }
    if (reuse >= 0) {
        // The new record takes the dropped one's slot: no other record moves.
        auto rec = std::make_shared<zarn_subdev_list_t>();
        copy_record(*rec, *subdev);
        rec->in_registry = true;
        lan_bound_stamp(r, *rec);
        zarn_subdev_ref &slot = r.subList[reuse];
        count_out(r, slot);
        slot = rec;
        count_in(r, rec);
        ZARN_LOGI("add host_info.devCnt -> %d; %s\n", static_cast<int>(r.devCnt), subdev->mac);
        return rec;
    }
    if (i >= ZARN_SUBDEV_MAX) {
        ZARN_LOGW_ACTION(subdev->lan_peer, "the devices number is %d,the devices list is full,add failed\n",
                         ZARN_SUBDEV_SLOTS);
        return nullptr;
    }

    if (i == r.devCnt) {
        ZARN_LOGI("add host_info.devCnt -> %d; %s\n", static_cast<int>(r.devCnt), subdev->mac);
        auto rec = std::make_shared<zarn_subdev_list_t>();
        copy_record(*rec, *subdev);
        rec->in_registry = true;
        lan_bound_stamp(r, *rec);
        if (i > 0) {
            ZARN_LOGI("the last device mac is %s in the subdev list\n", r.subList[i - 1]->mac);
        }
        if (i > 0 && r.minipro == 1) {
            r.subList[i] = r.subList[i - 1];
            r.subList[i - 1] = rec;
        } else {
            r.subList[i] = rec;
        }
        count_in(r, rec);
        ++r.devCnt;
        return rec;
    }

    zarn_subdev_ref &stored = r.subList[i];
    if (subdev->name[0] != '\0') {
        ZARN_LOGI("miniApp register.\n");
        zarn_copy_bounded(stored->mid, subdev->mid, "mid");
        stored->macId = subdev->macId;
        stored->MidType = subdev->MidType;
        stored->roomId = subdev->roomId;
        stored->lock = subdev->lock;
        stored->scene = subdev->scene;
        stored->msgId = subdev->msgId;
        zarn_copy_bounded(stored->hid, subdev->hid, "hid");
        zarn_copy_bounded(stored->ver, subdev->ver, "ver");
        zarn_copy_bounded(stored->vender, subdev->vender, "vender");
        zarn_copy_bounded(stored->key, subdev->key, "key");
        zarn_copy_bounded(stored->name, subdev->name, "name");
        zarn_copy_bounded(stored->noteName, subdev->noteName, "noteName");
        stored->f_register = subdev->f_register;
        if (subdev->hb_ticks != 0)
            stored->hb_ticks = subdev->hb_ticks;
        if (!subdev->devExt.empty() && subdev->devExt != stored->devExt)
            stored->devExt = subdev->devExt;
    } else if (subdev->dev_type != DEV_TYPE_CAN && subdev->dev_type != DEV_TYPE_485) {
        zarn_copy_bounded(stored->hid, subdev->hid, "hid");
        stored->scene = subdev->scene;
    } else if (strcmp(stored->hid, kLineDevHid) != 0) {
        zarn_copy_bounded(stored->hid, kLineDevHid, "hid");
    }
    return stored;
}

zarn_subdev_ref product_get_subdev_form_host(const char *mac)
{
    if (mac == nullptr) {
        ZARN_LOGW("mac is NULL!\n");
        return nullptr;
    }
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    int slot = find_slot(mac, false);
    if (slot < 0) {
        ZARN_LOGW("'%s' does not exist in the list!\n", mac);
        return nullptr;
    }
    return r.subList[slot];
}

bool product_subdev_with(const zarn_subdev_ref &dev, const std::function<void(zarn_subdev_list_t &)> &fn)
{
    if (!dev || !fn)
        return false;
    std::lock_guard<std::recursive_mutex> lk(reg().lock);
    if (!dev->in_registry)
        return false;
    fn(*dev);
    return true;
}

bool product_subdev_snapshot(const zarn_subdev_ref &dev, zarn_subdev_list_t *out)
{
    if (!dev || out == nullptr)
        return false;
    std::lock_guard<std::recursive_mutex> lk(reg().lock);
    copy_record(*out, *dev);
    return dev->in_registry;
}

int product_subdev_update(const zarn_subdev_ref &dev, const zarn_subdev_list_t *src)
{
    if (!dev || src == nullptr)
        return -1;
    if (!record_ids_ok(*src))
        return -1;
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    if (!dev->in_registry || strcmp(dev->mac, src->mac) != 0)
        return -1;
    if (dev->dev_type != src->dev_type) {
        if (uint32_t *old_counter = type_counter(r, dev->dev_type))
            count_down(*old_counter);
        if (uint32_t *new_counter = type_counter(r, src->dev_type))
            ++*new_counter;
    }
    copy_record(*dev, *src);
    return 0;
}

bool product_subdev_change(const zarn_subdev_ref &dev, const std::function<void(zarn_subdev_list_t &)> &fn)
{
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    dev_type_t before = DEV_TYPE_NONE;
    if (!product_subdev_with(dev, [&before](zarn_subdev_list_t &d) { before = d.dev_type; }))
        return false;
    fn(*dev);
    if (dev->dev_type != before && dev->in_registry) {
        if (uint32_t *old_counter = type_counter(r, before))
            count_down(*old_counter);
        if (uint32_t *new_counter = type_counter(r, dev->dev_type))
            ++*new_counter;
    }
    return true;
}

dev_type_t product_subdev_release_or_delete(const zarn_subdev_ref &dev, std::string *id)
{
    dev_type_t type = DEV_TYPE_NONE;
    std::string mac;
    const bool registered = product_subdev_with(dev, [&](zarn_subdev_list_t &rec) {
        type = rec.dev_type;
        mac = rec.mac;
        if (type == DEV_TYPE_UDP) {
            memset(rec.name, 0, sizeof rec.name);
            rec.f_register = SERVER_RELEASE;
            rec.macId = 65535;
        }
    });
    if (!registered)
        return DEV_TYPE_NONE;
    if (type != DEV_TYPE_UDP)
        product_delete_subdev_form_host(mac.c_str());
    if (id != nullptr)
        *id = mac;
    return type;
}

cJSON *product_subdev_page_object(const zarn_subdev_ref &dev, bool with_online)
{
    if (!dev)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lk(reg().lock);
    const zarn_subdev_list_t &rec = *dev;
    cJSON *o = page_object(rec.mac, rec.macId, rec.name, rec.roomId, rec.mid, rec.hid, rec.key, rec.ver, rec.vender);
    if (o != nullptr && with_online)
        cJSON_AddNumberToObject(o, "online", rec.online);
    return o;
}

zarn_subdev_fields_t product_subdev_fields(const zarn_subdev_ref &dev)
{
    zarn_subdev_fields_t f;
    if (!dev)
        return f;
    std::lock_guard<std::recursive_mutex> lk(reg().lock);
    f.mac = dev->mac;
    f.mid = dev->mid;
    f.dev_type = dev->dev_type;
    f.macId = dev->macId;
    f.roomId = dev->roomId;
    f.online = dev->online;
    f.f_register = dev->f_register;
    return f;
}

// The type counter of the record drops; localCnt keeps counting every line-bus device ever
// added. Deleting the mini-program record clears minipro, so later adds stop placing new
// records before the last one.
int product_delete_subdev_form_host(const char *mac)
{
    if (mac == nullptr) {
        ZARN_LOGW("mac is NULL!\n");
        return -1;
    }
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    int slot = find_slot(mac, true);
    if (slot < 0) {
        ZARN_LOGW("'%s' does not exist in the list!\n", mac);
        return -1;
    }
    remove_slot(r, static_cast<uint32_t>(slot));
    return 0;
}

void product_subdev_proved(zarn_subdev_list_t &rec)
{
    rec.lan_proved_ms = steady_ms();
    rec.lan_key_proved_ms = rec.lan_proved_ms;
}

void product_subdev_follow(zarn_subdev_list_t &rec, const dev_socket_t &to, uint32_t msgId)
{
    const in_addr_t was = rec.dev_socket.ip_addr.sin_addr.s_addr;
    const in_addr_t now = to.ip_addr.sin_addr.s_addr;
    if (dev_socket_is_lan(rec.dev_socket) && dev_socket_is_lan(to) && was != now) {
        // The owner's app moving is told under a rate that no other peer spends; past it the
        // rate's summary still names where the record went.
        if (strcmp(rec.mac, ZARN_MINIAPP_ID) == 0) {
            zarn_log_owner_moved(was, now);
            ZARN_LOGI_OWNER(now, "'%s' is reached at %s from now on (was %s)", rec.mac, zarn_ipv4_text(now).c_str(),
                            zarn_ipv4_text(was).c_str());
        } else {
            ZARN_LOGI_ACTION(now, "'%s' is reached at %s from now on (was %s)", rec.mac, zarn_ipv4_text(now).c_str(),
                             zarn_ipv4_text(was).c_str());
        }
    }
    rec.dev_socket = to;
    rec.msgId = msgId;
}

bool product_subdev_waits_for_app(const zarn_subdev_list_t &rec)
{
    return rec.lan_self_bound && rec.f_register != SERVER_REGISTERED;
}

bool product_subdev_vouches(const zarn_subdev_list_t &rec)
{
    return strcmp(rec.mac, ZARN_MINIAPP_ID) == 0 || !product_subdev_waits_for_app(rec);
}

zarn_subdev_ref product_get_indexdev_form_host(uint8_t index)
{
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    if (index >= r.devCnt) {
        ZARN_LOGW("roomId is too big!\n");
        return nullptr;
    }
    if (!r.subList[index]) {
        ZARN_LOGW("index '%d' does not exist in the list!\n", index);
        return nullptr;
    }
    return r.subList[index];
}

int product_get_roomIddev_form_host(int start, unsigned int roomId, zarn_subdev_list_t *out)
{
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    if (start < 0 || static_cast<uint32_t>(start) >= r.devCnt || roomId == 0)
        return -1;
    for (uint32_t i = static_cast<uint32_t>(start); i < r.devCnt; ++i) {
        const zarn_subdev_ref &rec = r.subList[i];
        if (rec && rec->roomId == roomId) {
            if (out != nullptr) {
                copy_record(*out, *rec);
                out->data = rec->data;
                for (int k = 0; k < ZARN_SUBSUBDEV_MAX; ++k)
                    out->sub_subdev_list[k] = rec->sub_subdev_list[k];
                out->in_registry = false;
            }
            return static_cast<int>(i);
        }
    }
    return -1;
}

zarn_subdev_ref product_get_dev_by_type(int *index, dev_type_t type)
{
    if (index == nullptr)
        return nullptr;
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    for (uint32_t i = *index < 0 ? 0 : static_cast<uint32_t>(*index); i < r.devCnt; ++i) {
        if (r.subList[i] && r.subList[i]->dev_type == type) {
            *index = static_cast<int>(i + 1);
            return r.subList[i];
        }
    }
    *index = static_cast<int>(r.devCnt);
    return nullptr;
}

uint32_t product_subDevList_devType_count(const zarn_subdev_ref *slots, unsigned n, int type)
{
    if (slots == nullptr) {
        ZARN_LOGW("list is NULL!\n");
        return 0;
    }
    if (type == DEV_TYPE_NONE) {
        ZARN_LOGW("type error!\n");
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lk(reg().lock);
    uint32_t count = 0;
    for (unsigned i = 0; i < n && slots[i]; ++i) {
        if (type_selects(*slots[i], type))
            ++count;
    }
    return count;
}

int product_subdev_set_data(const zarn_subdev_ref &dev, const char *text)
{
    if (!dev || text == nullptr) {
        ZARN_LOGW("subdev is NULL!\n");
        return -1;
    }
    size_t len = strlen(text);
    if (len > kTextMax) {
        ZARN_LOGW("status data is too long (%zu > %zu)\n", len, kTextMax);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lk(reg().lock);
    dev->data.assign(text, len);
    return 0;
}

std::string product_subdev_get_data(const zarn_subdev_ref &dev)
{
    if (!dev)
        return std::string();
    std::lock_guard<std::recursive_mutex> lk(reg().lock);
    return dev->data;
}

int product_get_roomId_form_rooomlist(uint8_t sId)
{
    for (int slot = 0; slot < PRODUCT_ROOM_MAX; ++slot) {
        dev_roomlist_t room;
        if (product_get_room(slot, &room) != 0)
            break;
        if (room.name[0] == '\0') {
            ZARN_LOGW("'%d' sId is vaild!\n", sId);
            return -1;
        }
        if (room.sId == sId)
            return static_cast<int>(room.id);
    }
    return -1;
}

cJSON *product_get_fastcon_Id_List(void)
{
    cJSON *arr = cJSON_CreateArray();
    if (arr == nullptr)
        return nullptr;
    cJSON_AddItemToArray(arr, cJSON_CreateNumber(product_get_GnetID()));
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    for (uint32_t i = 0; i < r.devCnt; ++i) {
        const zarn_subdev_ref &rec = r.subList[i];
        if (rec && (rec->dev_type == DEV_TYPE_FASTCON || rec->dev_type == DEV_TYPE_CENTCTRL))
            cJSON_AddItemToArray(arr, cJSON_CreateNumber(rec->macId));
    }
    return arr;
}

cJSON *product_get_BLE_Id_List(void)
{
    cJSON *arr = cJSON_CreateArray();
    if (arr == nullptr)
        return nullptr;
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    for (uint32_t i = 0; i < r.devCnt; ++i) {
        const zarn_subdev_ref &rec = r.subList[i];
        if (rec && rec->dev_type == DEV_TYPE_UDP && rec->macId != 0)
            cJSON_AddItemToArray(arr, cJSON_CreateNumber(rec->macId));
    }
    return arr;
}

static uint16_t max_macId_of(dev_type_t type)
{
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    uint16_t max = 0;
    for (uint32_t i = 0; i < r.devCnt; ++i) {
        const zarn_subdev_ref &rec = r.subList[i];
        if (rec && rec->dev_type == type && rec->macId > max)
            max = rec->macId;
    }
    return max;
}

uint16_t product_get_fastcon_max_Id(void) { return max_macId_of(DEV_TYPE_FASTCON); }
uint16_t product_get_udpDev_max_Id(void) { return max_macId_of(DEV_TYPE_UDP); }

// A negative start is treated as past the end: no page.
cJSON *product_devList_subdev_jsonArry_get(const zarn_host_info_t *registry, int start, int max, int type)
{
    if (registry == nullptr) {
        ZARN_LOGW("list is NULL!\n");
        return nullptr;
    }
    unsigned n = static_cast<unsigned>(std::min<size_t>(registry->subList.size(), ZARN_SUBDEV_SLOTS));
    const zarn_subdev_ref *slots = registry->subList.data();
    uint32_t total = n > 0 ? product_subDevList_devType_count(slots, n, type) : 0;
    if (start < 0 || static_cast<uint32_t>(start) >= total) {
        ZARN_LOGI("get done!\n");
        return nullptr;
    }
    cJSON *arr = cJSON_CreateArray();
    if (arr == nullptr) {
        ZARN_LOGW("jarry_devLisrt create failed!\n");
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lk(reg().lock);
    int skipped = 0;
    int added = 0;
    for (unsigned i = 0; i < n && slots[i] && added < max; ++i) {
        const zarn_subdev_list_t &rec = *slots[i];
        if (!type_selects(rec, type))
            continue;
        if (skipped < start) {
            ++skipped;
            continue;
        }
        cJSON *o = page_object(rec.mac, rec.macId, rec.name, rec.roomId, rec.mid, rec.hid, rec.key, rec.ver,
                               rec.vender);
        if (o == nullptr)
            break;
        cJSON_AddItemToArray(arr, o);
        ++added;
    }
    return arr;
}

cJSON *product_devList_info_jsonArry_get(zarn_subdev_info_list_t *list, int start, int max, int type)
{
    if (list == nullptr) {
        ZARN_LOGW("list is NULL!\n");
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(list->lock);
    if (start < 0 || static_cast<size_t>(start) >= list->subdev_info.size()) {
        ZARN_LOGI("get done!\n");
        return nullptr;
    }
    cJSON *arr = cJSON_CreateArray();
    if (arr == nullptr) {
        ZARN_LOGW("jarry_devLisrt create failed!\n");
        return nullptr;
    }
    int added = 0;
    for (size_t i = static_cast<size_t>(start); i < list->subdev_info.size() && added < max; ++i) {
        const zarn_subdev_info_ref &e = list->subdev_info[i];
        if (!e)
            break;
        bool selected = type == DEV_TYPE_NONE
                            ? (e->dev_type == DEV_TYPE_NONE || e->dev_type == DEV_TYPE_CAN || e->dev_type == DEV_TYPE_485)
                            : e->dev_type == type;
        if (!selected)
            continue;
        cJSON *o = page_object(e->mac, e->macId, e->name, e->roomId, e->mid, e->hid, e->key, e->ver, e->vender);
        if (o == nullptr)
            break;
        cJSON_AddItemToArray(arr, o);
        ++added;
    }
    return arr;
}

// ---- types ----

int product_subdev_type_adapter(zarn_subdev_list_t *subdev)
{
    if (subdev == nullptr) {
        ZARN_LOGW("subdev is NULL!\n");
        return -1;
    }
    if (subdev->mid[0] == '\0') {
        ZARN_LOGW("%s device mid is null\n", subdev->mac);
        return -1;
    }
    int value = 0;
    switch (config_type_value(subdev->mid, &value)) {
    case type_value_result::ok:
        subdev->dev_type = static_cast<dev_type_t>(value);
        ZARN_LOGI("mid %s is adpted to type %d\n", subdev->mid, value);
        return 0;
    case type_value_result::bad:
        return -1;
    case type_value_result::no_model: {
        zarn_subdev_info_list_t *shared = links().shared.load();
        zarn_subdev_info_ref entry = shared ? product_subdev_info_list_get(shared, subdev->mac) : nullptr;
        if (!entry)
            return -1;
        if (entry->dev_type == DEV_TYPE_NONE) {
            ZARN_LOGW("type error!\n");
            return -1;
        }
        subdev->dev_type = entry->dev_type;
        return 0;
    }
    case type_value_result::no_config:
        break;
    }
    return product_get_subdev_type(subdev);
}

int product_get_subdev_type(zarn_subdev_list_t *subdev)
{
    if (subdev == nullptr) {
        ZARN_LOGW("subdev is NULL!\n");
        return -1;
    }
    const char *mid = subdev->mid;
    auto begins = [mid](const char *prefix) { return strncmp(mid, prefix, strlen(prefix)) == 0; };
    auto is = [mid](const char *text) { return strcmp(mid, text) == 0; };
    dev_type_t type = DEV_TYPE_NONE;
    if (is("70205"))
        type = DEV_TYPE_MINIPRO;
    else if (is("70601"))
        type = DEV_TYPE_CENTCTRL;
    else if (is("80405"))
        type = DEV_TYPE_PWRGATEWAY;
    else if (is("809031") || is("6400"))
        type = DEV_TYPE_485;
    else if (is("70314") || (begins("80") && !is("807001")))
        type = DEV_TYPE_FASTCON;
    else if (begins("82") || begins("28") || is("807001"))
        type = DEV_TYPE_UDP;
    else if (begins("60") || is("6200") || is("6301"))
        type = DEV_TYPE_CAN;
    subdev->dev_type = type;
    return 0;
}

int product_get_subdev_type_by_config(const char *mid)
{
    if (mid == nullptr)
        return 0;
    int value = 0;
    return config_type_value(mid, &value) == type_value_result::ok ? value : 0;
}

dev_class_t get_dev_class_type_by_mid(const char *mid)
{
    if (mid == nullptr || mid[0] == '\0') {
        ZARN_LOGW("mid invalid\n");
        return DEV_CLASS_TYPE_NONE;
    }
    std::shared_ptr<const cJSON> tree = get_mid_config_json();
    const cJSON *model = tree ? cJSON_GetObjectItem(tree.get(), mid) : nullptr;
    if (model == nullptr) {
        ZARN_LOGW("mid unpair!\n");
        return DEV_CLASS_TYPE_NONE;
    }
    int value = 0;
    if (!zarn_json_int_as(cJSON_GetObjectItem(model, "class_value"), &value, DEV_CLASS_TYPE_NONE,
                          DEV_CLASS_TYPE_MAX - 1)) {
        ZARN_LOGW("get class_value failed!\n");
        return DEV_CLASS_TYPE_NONE;
    }
    return static_cast<dev_class_t>(value);
}

int product_dev_type_isPaired(int type, int pairing, const char *mid)
{
    ZARN_LOGD("src %d ;pair %d\n", type, pairing);
    if (type < 0 || type >= DEV_TYPE_ALL_MAX || pairing < 0 || pairing >= DEV_TYPE_ALL_MAX) {
        ZARN_LOGW("parameters illegal: %d %d\n", type, pairing);
        return -1;
    }
    bool match = false;
    if (pairing == DEV_TYPE_NONE)
        match = type == DEV_TYPE_CAN || type == DEV_TYPE_485;
    else if (pairing < DEV_TYPE_MAX)
        match = type == pairing;
    else if (pairing == DEV_TYPE_GROUP_UDP_CENTCTRL)
        match = type == DEV_TYPE_UDP || type == DEV_TYPE_CENTCTRL;
    else if (pairing == DEV_TYPE_GROUP_UDP_CENTCTRL_GW)
        match = type == DEV_TYPE_UDP || type == DEV_TYPE_CENTCTRL || type == DEV_TYPE_GATEWAY;
    else if (pairing == DEV_TYPE_CURTAINER)
        match = type == DEV_TYPE_FASTCON && mid != nullptr && strcmp(mid, "80501") == 0;
    return match ? 0 : -1;
}

const char *product_get_subdev_type_str(int type)
{
    if (type < 0 || type >= static_cast<int>(sizeof type_name / sizeof type_name[0]))
        return type_name[0];
    return type_name[type];
}

// ---- sub-sub-devices ----

zarn_subdev_ref product_add_subsubdev_to_host(const zarn_subdev_list_t *subdev, const zarn_subdev_list_t *subsubdev)
{
    if (subdev == nullptr || subsubdev == nullptr) {
        ZARN_LOGW("subdev or subsubdev is NULL\n");
        return nullptr;
    }
    if (!field_fits(subdev->mac, "mac") || !record_ids_ok(*subsubdev))
        return nullptr;
    zarn_subdev_ref parent;
    zarn_subdev_ref child;
    {
        registry_state &r = reg();
        std::lock_guard<std::recursive_mutex> lk(r.lock);
        int slot = find_slot(subdev->mac, true);
        if (slot < 0) {
            ZARN_LOGW("the host subdev list haven't this subdev\n");
            return nullptr;
        }
        parent = r.subList[slot];
        int free_place = -1;
        for (int k = 0; k < ZARN_SUBSUBDEV_MAX; ++k) {
            const zarn_subdev_ref &c = parent->sub_subdev_list[k];
            if (c && strcmp(c->mac, subsubdev->mac) == 0) {
                ZARN_LOGI("the sub_sub device is exitst\n");
                return c;
            }
            if (!c && free_place < 0)
                free_place = k;
        }
        if (free_place < 0) {
            ZARN_LOGI("The sub_sub device nodes have reached the maximum of %d.\n", ZARN_SUBSUBDEV_MAX);
            return nullptr;
        }
        child = std::make_shared<zarn_subdev_list_t>();
        copy_record(*child, *subsubdev);
        child->event_list = std::make_unique<queue_msg_list>();
        queueMsgListInit(child->event_list.get());
        child->in_registry = true;
        parent->sub_subdev_list[free_place] = child;
    }
    event_subsub_devinfo_publish(parent, child);
    return child;
}

zarn_subdev_ref product_get_subsubdev_form_host(const char *mac, const char *submac)
{
    if (mac == nullptr || submac == nullptr) {
        ZARN_LOGW("mac or submac is NULL!\n");
        return nullptr;
    }
    registry_state &r = reg();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    int slot = find_slot(mac, false);
    if (slot < 0) {
        ZARN_LOGW("host subdev list haven't this subdevice!\n");
        return nullptr;
    }
    for (const zarn_subdev_ref &c : r.subList[slot]->sub_subdev_list) {
        if (c && strcmp(c->mac, submac) == 0)
            return c;
    }
    ZARN_LOGW("'%s' subdev haven't %s sub-sub device!\n", mac, submac);
    return nullptr;
}

int product_subsubdev_event_insert(const zarn_subdev_ref &subdev, const zarn_subdev_ref &subsubdev, const char *event,
                                   bool persist)
{
    if (!subdev || !subsubdev || event == nullptr) {
        ZARN_LOGW("subdev or subsubdev or event is null\n");
        return -1;
    }
    if (!subsubdev->event_list) {
        ZARN_LOGW("%s device isn't sub-sub device\n", subsubdev->mac);
        return -1;
    }
    size_t len = strlen(event);
    if (len > kTextMax) {
        ZARN_LOGW("event is too long (%zu > %zu)\n", len, kTextMax);
        return -1;
    }
    {
        // Under the registry lock so two inserts never leave more than the bound.
        std::lock_guard<std::recursive_mutex> lk(reg().lock);
        queue_msg_list *events = subsubdev->event_list.get();
        std::string dropped;
        while (getTheQueMsgNodeNumInList(events) >= ZARN_SUBSUBDEV_EVENT_MAX) {
            if (getTheQueMsgInList(events, dropped) != 0)
                break;
        }
        if (insertQueMsgNodeToList(events, event) != 0) {
            ZARN_LOGW("event insert failed!\n");
            return -1;
        }
    }
    if (persist && event_event_persistent_publish(subdev, subsubdev) != 0)
        ZARN_LOGW("event_event_persistent_publish failed!\n");
    return 0;
}

// ---- linking lists ----

int product_subdev_info_list_init(void)
{
    linking_state &l = links();
    std::lock_guard<std::mutex> lk(l.init_lock);
    struct {
        std::atomic<zarn_subdev_info_list_t *> &list;
        unsigned size;
        const char *fail;
    } made[] = {
        {l.can, ZARN_LINKING_CAN_SIZE, "host_list->list_can_linking  init fail"},
        {l.d485, ZARN_LINKING_485_SIZE, "host_list->list_485_linking  init fail"},
        {l.shared, ZARN_LINKING_SHARED_SIZE, "host_list->subLinkingList  init fail"},
    };
    int rc = 0;
    for (auto &m : made) {
        if (m.list.load() != nullptr)
            continue;
        auto *list = new (std::nothrow) zarn_subdev_info_list_t;
        if (list == nullptr) {
            ZARN_LOGI("%s\n", m.fail);
            rc = -1;
            continue;
        }
        list->list_size = m.size;
        list->subdev_info.reserve(m.size);
        m.list.store(list);
    }
    return rc;
}

zarn_subdev_info_ref product_subdev_info_list_get(zarn_subdev_info_list_t *list, const char *mac)
{
    if (list == nullptr || mac == nullptr) {
        ZARN_LOGW("list or mac is NULL!\n");
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(list->lock);
    if (list->subdev_info.empty()) {
        ZARN_LOGW("list is empty!\n");
        return nullptr;
    }
    for (const zarn_subdev_info_ref &e : list->subdev_info) {
        if (strcmp(e->mac, mac) == 0)
            return e;
    }
    return nullptr;
}

int product_subdev_info_list_add(zarn_subdev_info_list_t *list, const zarn_subdev_info_t *devinfo)
{
    if (list == nullptr || devinfo == nullptr) {
        ZARN_LOGW("list or devinfo is NULL!\n");
        return -1;
    }
    if (!field_fits(devinfo->mac, "mac") || !field_fits(devinfo->name, "name") || !field_fits(devinfo->mid, "mid") ||
        !field_fits(devinfo->hid, "hid") || !field_fits(devinfo->key, "key") || !field_fits(devinfo->ver, "ver") ||
        !field_fits(devinfo->vender, "vender"))
        return -1;
    if (!zarn_input_id_ok(devinfo->mac, sizeof devinfo->mac - 1)) {
        ZARN_LOGW("device id is not valid, refused\n");
        return -1;
    }
    auto copy = std::make_shared<zarn_subdev_info_t>(*devinfo);
    std::lock_guard<std::mutex> lk(list->lock);
    if (list->subdev_info.size() >= list->list_size) {
        ZARN_LOGW("list is full!\n");
        return -1;
    }
    for (const zarn_subdev_info_ref &e : list->subdev_info) {
        if (strcmp(e->mac, devinfo->mac) == 0) {
            ZARN_LOGI("%s device is existing\n", devinfo->mac);
            return -1;
        }
    }
    list->subdev_info.push_back(std::move(copy));
    return static_cast<int>(list->subdev_info.size() - 1);
}

int product_subdev_info_list_remove(zarn_subdev_info_list_t *list, const char *mac)
{
    if (list == nullptr || mac == nullptr) {
        ZARN_LOGW("list or mac is NULL!\n");
        return -1;
    }
    std::lock_guard<std::mutex> lk(list->lock);
    if (list->subdev_info.empty()) {
        ZARN_LOGW("list is empty!\n");
        return 0;
    }
    for (size_t i = 0; i < list->subdev_info.size(); ++i) {
        if (strcmp(list->subdev_info[i]->mac, mac) == 0) {
            list->subdev_info[i] = std::move(list->subdev_info.back());
            list->subdev_info.pop_back();
            return 0;
        }
    }
    ZARN_LOGW("target isn't exist!\n");
    return 0;
}

zarn_subdev_info_ref product_subdev_info_list_at(zarn_subdev_info_list_t *list, unsigned index)
{
    if (list == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lk(list->lock);
    return index < list->subdev_info.size() ? list->subdev_info[index] : nullptr;
}

unsigned product_subdev_info_list_count(zarn_subdev_info_list_t *list)
{
    if (list == nullptr)
        return 0;
    std::lock_guard<std::mutex> lk(list->lock);
    return static_cast<unsigned>(list->subdev_info.size());
}

unsigned product_subdev_info_list_size(zarn_subdev_info_list_t *list)
{
    if (list == nullptr)
        return 0;
    std::lock_guard<std::mutex> lk(list->lock);
    return list->list_size;
}

unsigned product_subdev_info_list_synced_index_get(zarn_subdev_info_list_t *list)
{
    if (list == nullptr)
        return 0;
    std::lock_guard<std::mutex> lk(list->lock);
    return list->synced_index;
}

void product_subdev_info_list_synced_index_set(zarn_subdev_info_list_t *list, unsigned index)
{
    if (list == nullptr)
        return;
    std::lock_guard<std::mutex> lk(list->lock);
    list->synced_index = index;
}

int zarn_linkinglist_dev_add(const zarn_subdev_info_t *devinfo)
{
    if (devinfo == nullptr) {
        ZARN_LOGW("list or devinfo is NULL!\n");
        return -1;
    }
    zarn_subdev_info_list_t *list = linking_list_by_type(devinfo->dev_type);
    if (list == nullptr) {
        ZARN_LOGW("list_p is NULL!\n");
        return -1;
    }
    int index = product_subdev_info_list_add(list, devinfo);
    if (index < 0)
        return -1;
    product_subdev_info_list_add(links().shared.load(), devinfo);
    return index;
}

int zarn_linkinglist_dev_remove(const char *mac, int type)
{
    zarn_subdev_info_list_t *list = linking_list_by_type(type);
    if (list == nullptr) {
        ZARN_LOGW("list_p is NULL!\n");
        return -1;
    }
    int rc = product_subdev_info_list_remove(list, mac);
    if (rc == 0)
        product_subdev_info_list_remove(links().shared.load(), mac);
    return rc;
}

zarn_subdev_info_ref product_linkinglist_dev_get(const char *mac, int type, bool shared)
{
    zarn_subdev_info_list_t *list = nullptr;
    if (shared)
        list = links().shared.load();
    else if (type == DEV_TYPE_CAN)
        list = links().can.load();
    else if (type == DEV_TYPE_485)
        list = links().d485.load();
    if (list == nullptr) {
        ZARN_LOGW("%s list_p is NULL!\n", product_get_subdev_type_str(type));
        return nullptr;
    }
    return product_subdev_info_list_get(list, mac);
}

int product_linkinglist_candev_add(const char *mac, const char *mid)
{
    return linking_entry_add(mac, mid, DEV_TYPE_CAN);
}

int product_linkinglist_485dev_add(const char *mac, const char *mid)
{
    int type = mid ? product_get_subdev_type_by_config(mid) : 0;
    return linking_entry_add(mac, mid, type == 0 ? DEV_TYPE_485 : static_cast<dev_type_t>(type));
}

int product_linkinglist_linedev_online(const char *mac, int type)
{
    if (type != DEV_TYPE_CAN && type != DEV_TYPE_485)
        return 0;
    if (mac == nullptr) {
        ZARN_LOGW("mac is NULL!\n");
        return -1;
    }
    if (product_linkinglist_dev_get(mac, type, false))
        return 0;
    return uds_subdev_status_check_publish(type, "status", mac);
}

int product_linkinglist_linedev_offline(const char *mac, int type)
{
    if (type != DEV_TYPE_CAN && type != DEV_TYPE_485 && type != DEV_TYPE_QXGATEWAY)
        return 0;
    return zarn_linkinglist_dev_remove(mac, type);
}

// ---- device numbers ----

uint16_t macId_allocate(void)
{
    std::lock_guard<std::mutex> lk(g_macid_lock);
    return macId_toBe_alloc++;
}

uint16_t macId_set(uint16_t id)
{
    std::lock_guard<std::mutex> lk(g_macid_lock);
    if (id > macId_toBe_alloc)
        macId_toBe_alloc = id;
    return macId_toBe_alloc;
}

uint16_t macId_get(void)
{
    std::lock_guard<std::mutex> lk(g_macid_lock);
    return macId_toBe_alloc;
}

int subDev_simulator(void)
{
    constexpr int kLights = 160;
    constexpr auto kPause = std::chrono::milliseconds(10);
    int published = 0;
    for (int n = 1; n <= kLights; ++n) {
        auto light = std::make_shared<zarn_subdev_list_t>();
        snprintf(light->mac, sizeof light->mac, "%012d", n);
        snprintf(light->mid, sizeof light->mid, "%s", "70317");
        snprintf(light->name, sizeof light->name, "light %d", n);
        light->macId = static_cast<uint16_t>(n);
        light->dev_type = DEV_TYPE_OPDEV;
        light->online = 1;
        if (event_opDevices_info_publish(nullptr, light, DEV_TYPE_OPDEV, 1) == 0)
            ++published;
        if (n < kLights)
            std::this_thread::sleep_for(kPause);
    }
    return published;
}

void product_registry_reset_for_test(void)
{
    {
        registry_state &r = reg();
        std::lock_guard<std::recursive_mutex> lk(r.lock);
        for (zarn_subdev_ref &slot : r.subList) {
            if (slot)
                detach(slot);
            slot.reset();
        }
        r.minipro = 0;
        r.devCnt = r.fastconCnt = r.localCnt = r.canCnt = r.d485Cnt = r.centctrlCnt = 0;
        r.miniproCnt = r.miniprocurCnt = 0;
        r.t_syncPersistent = DEV_TYPE_MAX;
        r.lan_seq_next = 1;
    }
    // What the registry refused or dropped is told afresh, as for a registry that starts.
    zarn_log_peer_reset_for_test();
    for (zarn_subdev_info_list_t *list : {links().can.load(), links().d485.load(), links().shared.load()}) {
        if (list == nullptr)
            continue;
        std::lock_guard<std::mutex> lk(list->lock);
        list->subdev_info.clear();
        list->synced_index = 0;
    }
    std::lock_guard<std::mutex> lk(g_macid_lock);
    macId_toBe_alloc = ZARN_MACID_START;
}
