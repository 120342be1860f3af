// Device registry: the host's picture of its sub-devices (with their sub-sub-devices), rooms,
// the linking lists of line-bus devices seen but not yet bound, and the device numbers.
//
// Records are shared: a lookup hands out a reference that keeps the record alive, so a
// record deleted on one thread never dangles under an event, timer, link or retry entry of
// another. Fields that several threads change are read and written through
// product_subdev_with(), under the registry's lock.
#pragma once

#include "zarn_dev_types.h"
#include "zarn_msg_list.h"
#include "zarn_product.h" // dev_roomlist_t and the location fields live with the product record

#include <cjson/cJSON.h>
#include <pthread.h>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define ZARN_SUBDEV_DATA_SIZE 5120
#define ZARN_SUBDEV_MAX 999
#define ZARN_SUBDEV_SLOTS 1000
#define ZARN_ROOM_MAX 200
#define ZARN_SUBSUBDEV_MAX 3
#define ZARN_SUBSUBDEV_EVENT_MAX 20
#define ZARN_LINKING_CAN_SIZE 100
#define ZARN_LINKING_485_SIZE 200
#define ZARN_LINKING_SHARED_SIZE 300
#define ZARN_MACID_START 300

// One log line per burst of refusals at a bound: first() holds for a refusal that follows a
// quiet minute, so a flood that goes on logs its first refusal only.
class zarn_refusal_burst {
public:
    bool first()
    {
        std::lock_guard<std::mutex> lk(lock_);
        const auto now = std::chrono::steady_clock::now();
        const bool quiet = !seen_ || now - last_ >= std::chrono::minutes(1);
        seen_ = true;
        last_ = now;
        return quiet;
    }
    void reset()
    {
        std::lock_guard<std::mutex> lk(lock_);
        seen_ = false;
    }

private:
    std::mutex lock_;
    std::chrono::steady_clock::time_point last_{};
    bool seen_ = false;
};

typedef struct {
    pthread_t tcp_thread;
    int fd;
    struct sockaddr_in ip_addr;
} file_socket_t;

struct zarn_subdev_list;
typedef struct zarn_subdev_list zarn_subdev_list_t;
using zarn_subdev_ref = std::shared_ptr<zarn_subdev_list_t>;

struct zarn_subdev_list {
    char mac[17] = {0};
    char mid[16] = {0};
    uint16_t macId = 0;
    dev_type_t dev_type = DEV_TYPE_NONE;
    dev_socket_t dev_socket;
    file_socket_t file_socket{};
    uint32_t MidType = 0;
    unsigned int roomId = 0;
    uint8_t lock = 0;
    uint8_t scene = 0;
    uint32_t msgId = 0;
    char hid[40] = {0};
    char ver[16] = {0};
    char vender[16] = {0};
    char key[17] = {0};
    char name[128] = {0};
    char noteName[128] = {0};
    std::string data;           // last status text, at most ZARN_SUBDEV_DATA_SIZE - 1 characters
    std::string binParam;       // binary parameter description from the registration
    std::string binCmd;         // command being sent to the device
    int RSSI = 0;
    unsigned long hb_ticks = 0;
    uint8_t online = 0;
    std::unique_ptr<queue_msg_list> event_list; // sub-sub-device records only
    zarn_subdev_ref sub_subdev_list[ZARN_SUBSUBDEV_MAX];
    std::string devExt;
    register_flag_t f_register = SERVER_UNREGISTER;
    // Made by a LAN device's own binding: until the app or the cloud registers it
    // (SERVER_REGISTERED), it counts against the bound on such records.
    bool lan_self_bound = false;
    // For such a record: the peer address it was made from (IPv4, network order; 0 when not from
    // the LAN), which holds only a share of the bound, and when the device last proved its key
    // (steady clock, ms; the binding that made the record starts the wait): a record that stays
    // unproved expires. lan_key_proved_ms is the last packet opened with its key alone (0: none
    // since it was bound), which orders the records a full bound drops.
    uint32_t lan_peer = 0;
    int64_t lan_proved_ms = 0;
    int64_t lan_key_proved_ms = 0;
    uint64_t lan_seq = 0; // the registry's order of such records (a larger one was made later)
    // Kept by the registry under its lock: true while the record sits in the table (or under a
    // parent that does). A deleted record stays readable by its holders but is detached.
    bool in_registry = false;

    zarn_subdev_list() = default;
    zarn_subdev_list(zarn_subdev_list &&) = default;
    zarn_subdev_list &operator=(zarn_subdev_list &&other) noexcept;
    ~zarn_subdev_list(); // releases the event queue's entries and lock
};

typedef struct zarn_subdev_info {
    char mac[17];
    uint16_t macId;
    char name[128];
    unsigned int roomId;
    char mid[9];
    char hid[40];
    char key[17];
    char ver[16];
    char vender[16];
    uint8_t online;
    dev_type_t dev_type;
} zarn_subdev_info_t;

// A linking list owns copies of its entries; a lookup hands out a shared, read-only entry that
// stays valid after the list drops it.
using zarn_subdev_info_ref = std::shared_ptr<const zarn_subdev_info_t>;

struct zarn_subdev_info_list;
typedef struct zarn_subdev_info_list zarn_subdev_info_list_t;

// A consistent view of the registry record taken under its lock. The host's own texts (id,
// address, hid, Gnetkey, homeId, rooms, location) are the product record's (zarn_product.h).
typedef struct zarn_host_info {
    char mid[9] = "70501";
    uint8_t minipro = 0;
    uint32_t devCnt = 0;
    uint32_t fastconCnt = 0;
    uint32_t localCnt = 0;
    uint32_t canCnt = 0;
    uint32_t d485Cnt = 0;
    uint32_t centctrlCnt = 0;
    uint32_t miniproCnt = 0;
    uint32_t miniprocurCnt = 0;
    // ZARN_SUBDEV_SLOTS entries in slot order, empty from devCnt on (product_get_host_list only;
    // product_get_host_counters leaves it empty).
    std::vector<zarn_subdev_ref> subList;
    zarn_subdev_info_list_t *list_can_linking = nullptr;
    zarn_subdev_info_list_t *list_485_linking = nullptr;
    zarn_subdev_info_list_t *subLinkingList = nullptr;
    dev_type_t t_syncPersistent = DEV_TYPE_MAX;
} zarn_host_info_t;

// ---- the registry record ----

// The counters, the slot table and the linking lists as they are now.
zarn_host_info_t product_get_host_list(void);
// The same without the slot table (cheap; for readers of the counters).
zarn_host_info_t product_get_host_counters(void);
// Runs fn(slot, record) on each record among the first devCnt slots of a view from
// product_get_host_list, in slot order. An empty slot there is passed over with a warning.
void product_host_for_each_subdev(const zarn_host_info_t &registry,
                                  const std::function<void(uint32_t, const zarn_subdev_ref &)> &fn);
uint32_t product_get_host_subdev_count(void);
// Paging counters of the mini-program's device-list push and the persistence sync in progress.
void product_host_set_miniproCnt(uint32_t count);
void product_host_set_miniprocurCnt(uint32_t count);
void product_host_set_t_syncPersistent(dev_type_t type);

// ---- sub-device records ----

// Adds a copy of the record, or updates the stored record of the same id (see the module
// source for the rules). The stored record, or null: host id, invalid id or model id, full table,
// or a new record made by a LAN device's own binding (lan_self_bound) while its peer address
// holds its share of the records that wait for the app. The share is an eighth of the setting
// "lan_unregistered_max" at most, at least 1, and never more than "lan_unregistered_per_peer".
// When "lan_unregistered_max" such records wait already, the new one takes the slot of a record
// of the addresses that hold the most of them, which is dropped: the one whose key was proved
// least recently (one never proved first), of those as old, the oldest. Before such a
// record is counted, those that have not proved their key for "lan_unregistered_expire_s" are
// dropped.
zarn_subdev_ref product_add_subdev_to_host(const zarn_subdev_list_t *subdev);
// Defaults of "lan_unregistered_max" (records that LAN devices made by binding themselves and
// that the app or the cloud has not registered yet), "lan_unregistered_per_peer" (the most of
// them one peer address holds) and "lan_unregistered_expire_s" (seconds such a record waits for
// its device to prove its key again before it is dropped).
#define ZARN_LAN_UNREGISTERED_MAX 256
#define ZARN_LAN_UNREGISTERED_PER_PEER 16
#define ZARN_LAN_UNREGISTERED_EXPIRE_S 600
// Notes on a record that its device has just proved its key (a packet opened with it). For a
// registered record, call it inside product_subdev_with.
void product_subdev_proved(zarn_subdev_list_t &rec);
// True for a record that a LAN device made by binding itself and that the app or the cloud has
// not registered since.
bool product_subdev_waits_for_app(const zarn_subdev_list_t &rec);
// The device of the record is reached from now on where `to` says, and its packets carry msgId.
// When the device moves from one LAN address to another, one line says so (an action line,
// kept out of the sender's log allowance; for the mini program an owner line, and the owner
// lines' summary names where it moved). For a registered record, call it inside
// product_subdev_with or product_subdev_change.
void product_subdev_follow(zarn_subdev_list_t &rec, const dev_socket_t &to, uint32_t msgId);
// Whether a packet opened with the record's own key shows the sender is one of the home's: the
// mini program's record, or one that the app, the cloud or the box's own programs made or
// registered. A record a LAN host made by binding itself proves only that host holds the key it
// chose. Read it inside product_subdev_with for a registered record.
bool product_subdev_vouches(const zarn_subdev_list_t &rec);
// Looks a device up by id: an exact match, or a 12-character id finds a 14-character record
// that begins with it. Null when absent (with the registry's warning).
zarn_subdev_ref product_get_subdev_form_host(const char *mac);
// Runs fn on the record under the registry's lock. False when the record has been deleted
// from the registry meanwhile (fn is then not run). fn may call registry functions.
bool product_subdev_with(const zarn_subdev_ref &dev, const std::function<void(zarn_subdev_list_t &)> &fn);
// The same for a change that may set the record's type: the type counters follow it.
bool product_subdev_change(const zarn_subdev_ref &dev, const std::function<void(zarn_subdev_list_t &)> &fn);
// The fields most readers need, copied under the registry's lock (from a record outside the
// registry, such as a deleted one or the request engine's blank entry, as it stands); all
// empty for a null reference.
typedef struct zarn_subdev_fields {
    std::string mac;
    std::string mid;
    dev_type_t dev_type = DEV_TYPE_NONE;
    uint16_t macId = 0;
    unsigned int roomId = 0;
    uint8_t online = 0;
    register_flag_t f_register = SERVER_UNREGISTER;
} zarn_subdev_fields_t;
zarn_subdev_fields_t product_subdev_fields(const zarn_subdev_ref &dev);
// 0, or -1 when the id is null or unknown. The record is detached; holders keep it readable.
int product_delete_subdev_form_host(const char *mac);
// Copies what a caller may set of a record (not its status, event queue, sub-sub-devices or
// registry flag) into *out, under the registry's lock for a registered record. True when the
// record is in the registry.
bool product_subdev_snapshot(const zarn_subdev_ref &dev, zarn_subdev_list_t *out);
// Replaces those fields of a registered record whole with src's (same id); the type counters
// follow a change of type. 0, or -1 when the record is no longer registered, src names another
// id or a text of src is not valid.
int product_subdev_update(const zarn_subdev_ref &dev, const zarn_subdev_list_t *src);
// A deletion asked for by the app or the cloud: a LAN UDP device keeps its record but is
// released (name cleared, SERVER_RELEASE, macId 65535) until it binds again; any other device
// is removed. The device's type (DEV_TYPE_NONE when the record is no longer registered); its id
// into *id when given.
dev_type_t product_subdev_release_or_delete(const zarn_subdev_ref &dev, std::string *id);
// A record as a device-list page entry ("mac", "macId", "name", "roomId", "mid", "hid", "key",
// "ver", "vender", then "online" when with_online); a new object (the caller's), or null.
cJSON *product_subdev_page_object(const zarn_subdev_ref &dev, bool with_online);
// The record in slot index (8 bits, as the callers pass it), or null.
zarn_subdev_ref product_get_indexdev_form_host(uint8_t index);
// Index of the first record at or after start in room roomId (copied into out when given), or
// -1 when start is not below the count, roomId is 0 or no record matches.
int product_get_roomIddev_form_host(int start, unsigned int roomId, zarn_subdev_list_t *out);
// The next record of that type from slot *index on, *index left one past it; null at the end
// with *index = the count. Start at 0 and call until null.
zarn_subdev_ref product_get_dev_by_type(int *index, dev_type_t type);
// Records of a type or group among the first n slots, stopping at the first empty slot.
uint32_t product_subDevList_devType_count(const zarn_subdev_ref *slots, unsigned n, int type);

// Status text: at most ZARN_SUBDEV_DATA_SIZE - 1 characters. A longer text is refused (-1,
// W "status data is too long (%zu > %zu)") and the stored one kept.
int product_subdev_set_data(const zarn_subdev_ref &dev, const char *text);
std::string product_subdev_get_data(const zarn_subdev_ref &dev);

// The room id of the room with that sId, or -1.
int product_get_roomId_form_rooomlist(uint8_t sId);

// New JSON arrays (the caller frees them): GnetID then the macId of every mesh and central
// control record; the non-zero macIds of the UDP records.
cJSON *product_get_fastcon_Id_List(void);
cJSON *product_get_BLE_Id_List(void);
// Highest macId among the mesh or UDP records (0 when none).
uint16_t product_get_fastcon_max_Id(void);
uint16_t product_get_udpDev_max_Id(void);

// One page of a device list as a new JSON array (the caller frees it), or null when start is
// past the end ("get done!"). registry: a view from product_get_host_list.
cJSON *product_devList_subdev_jsonArry_get(const zarn_host_info_t *registry, int start, int max, int type);
cJSON *product_devList_info_jsonArry_get(zarn_subdev_info_list_t *list, int start, int max, int type);

// ---- types ----

int product_subdev_type_adapter(zarn_subdev_list_t *subdev);
int product_get_subdev_type(zarn_subdev_list_t *subdev);
int product_get_subdev_type_by_config(const char *mid);
dev_class_t get_dev_class_type_by_mid(const char *mid);
int product_dev_type_isPaired(int type, int pairing, const char *mid);
const char *product_get_subdev_type_str(int type);

// ---- sub-sub-devices ----

// Stores a copy of child under the registered device with subdev's id; the stored child (an
// existing one of the same id unchanged), or null.
zarn_subdev_ref product_add_subsubdev_to_host(const zarn_subdev_list_t *subdev, const zarn_subdev_list_t *subsubdev);
zarn_subdev_ref product_get_subsubdev_form_host(const char *mac, const char *submac);
// Appends an event to the child's queue (at most ZARN_SUBSUBDEV_EVENT_MAX, the oldest dropped;
// an event longer than ZARN_SUBDEV_DATA_SIZE - 1 is refused); 0 or -1.
int product_subsubdev_event_insert(const zarn_subdev_ref &subdev, const zarn_subdev_ref &subsubdev, const char *event,
                                   bool persist);

// ---- linking lists ----

// Creates the three linking lists (CAN 100, RS-485 200, shared 300) once; later calls keep them.
int product_subdev_info_list_init(void);
zarn_subdev_info_ref product_subdev_info_list_get(zarn_subdev_info_list_t *list, const char *mac);
int product_subdev_info_list_add(zarn_subdev_info_list_t *list, const zarn_subdev_info_t *devinfo);
int product_subdev_info_list_remove(zarn_subdev_info_list_t *list, const char *mac);
// Entry at index (null past the end), entry count, capacity and push position of a list.
zarn_subdev_info_ref product_subdev_info_list_at(zarn_subdev_info_list_t *list, unsigned index);
unsigned product_subdev_info_list_count(zarn_subdev_info_list_t *list);
unsigned product_subdev_info_list_size(zarn_subdev_info_list_t *list);
unsigned product_subdev_info_list_synced_index_get(zarn_subdev_info_list_t *list);
void product_subdev_info_list_synced_index_set(zarn_subdev_info_list_t *list, unsigned index);

int zarn_linkinglist_dev_add(const zarn_subdev_info_t *devinfo);
int zarn_linkinglist_dev_remove(const char *mac, int type);
zarn_subdev_info_ref product_linkinglist_dev_get(const char *mac, int type, bool shared);
int product_linkinglist_candev_add(const char *mac, const char *mid);
int product_linkinglist_485dev_add(const char *mac, const char *mid);
int product_linkinglist_linedev_online(const char *mac, int type);
int product_linkinglist_linedev_offline(const char *mac, int type);

// ---- device numbers ----

uint16_t macId_allocate(void);
uint16_t macId_set(uint16_t id);
uint16_t macId_get(void);

// ---- simulated devices ----

// Publishes the device information of 160 numbered simulated lights of the lighting gateway
// (model "70317", type 13; ids "000000000001" to "000000000160", short ids 1 to 160) on the
// local bus, 10 ms apart, without registering them. Nothing on the box calls it. The number of
// records handed to the bus.
int subDev_simulator(void);

// Empties the table, the counters, the linking lists and the number counter (tests only).
void product_registry_reset_for_test(void);
