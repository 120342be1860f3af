// The product record: the host's identity card (host id, firmware name and version, cipher
// keys, local credentials, cloud addresses, binding, activation and network state) and the
// installer settings. One of each per process, read and written only through these accessors.
#pragma once

#include <cstdint>
#include <string>

typedef struct {
    uint8_t ReportFreqBuff[55];
    char hid[40];
    char tcphost[32];
    char dathost[32];
    char dishost[33];
    char nluhost[33];
    char reportclientID[32];
    char wifi_mac_str[17];
    char ble_mac_str[17];
    char bssid_str[17];
    char systime[20];
    char default_key[17];
    char random_key[17];
    char Gnetkey[9];
    char protocol_ver[16];
    char product_name[16];
    char LwIP_ip[16];
    char mid_str[8];
    char hidver[8];
    char version[8];
    uint8_t wifi_mac[6];
    uint32_t mid;
    uint32_t MidType;
    int lock;
    int homeId;
    uint16_t tcpport;
    uint16_t datport;
    uint16_t disport;
    uint16_t nluport;
    uint8_t server_state;
    uint8_t ReportFreq;
    uint8_t server_time_enable;
    uint8_t time_calibration;
    uint8_t fastconCnt;
    uint8_t is_matched;
    int is_actived;
    uint8_t is_connected;
    int is_activation;
    int nluinfo_flag;
    char mqttUser[20];
    char mqttPsw[33];
    char redisPsw[33];
    bool hostRestoreStatus;
} zarn_dev_info_t;

typedef struct {
    int cloud_backup_sw;
    int restart_timer_sw;
    char cloud_backup_time[128];
    int host_restart_interval;
    int restart_month;
    int restart_day;
    int restart_hour;
    int restart_minutes;
    int restore_download;
} app_ins_info_t;

// One room of the host's room table: a slot with an empty name is free and ends the list.
#define PRODUCT_ROOM_MAX 200
typedef struct {
    unsigned int id;
    unsigned int sId;
    char name[128];
} dev_roomlist_t;

// Built-in values and start-up.

// Zeroes the record and puts in the values the firmware carries: image name, default cipher
// key (zarn_default_aes_key, zarn_settings.h), protocol version, model id and version.
void product_builtin_values(zarn_dev_info_t *rec);
// Fills the record from the caller's built-in values, the box's IP address, the host-id file
// and the parameter file, and creates the missing keys and credentials. 0; -2 for a null
// record; -1 when the host id could not be read twice and the reboot did not end the process.
// The registry's linking lists are the caller's to create afterwards.
int product_set_info(const zarn_dev_info_t *product_info);
int product_get_info(zarn_dev_info_t *out);

// Interface whose IPv4 and MAC address are read ("eth0"; tests choose another).
void product_set_netif(const char *ifname);
// Pause between the two host-id reads of product_set_info (2000 ms; tests shorten it).
void product_host_mac_retry_ms_set(unsigned ms);

// Getters. Text getters return the record's own field: a caller that keeps the pointer sees
// later changes. product_get_copy gives a consistent copy of any of them, taken under the
// record's lock (for fields that other threads change at run time).
std::string product_get_copy(const char *(*getter)(void));

const char *product_get_hid(void);
const char *product_get_hidver(void);
const char *product_get_version(void);
const char *product_get_protocol_ver(void);
const char *product_get_product_name(void);
const char *product_get_mid_str(void);
const char *product_get_default_key(void);
const char *product_get_random_key(void);
const char *product_get_Gnetkey(void);
const char *product_get_mac_str(void);
const char *product_get_LwIP_ip(void);
const char *product_get_bssid_str(void);
const char *product_get_reportclientID(void);
const char *product_get_dat_host(void);
const char *product_get_tcp_host(void);
const char *product_get_dis_host(void);
const char *product_get_nlu_host(void);
const char *product_get_mqttuser(void);
const char *product_get_mqttpsw(void);
const char *product_get_redispsw(void);

uint32_t product_get_mid(void);
uint32_t product_get_MidType(void);
int product_get_homeId(void);
uint16_t product_get_dat_port(void);
uint16_t product_get_tcp_port(void);
uint16_t product_get_dis_port(void);
uint16_t product_get_nlu_port(void);
uint8_t product_get_server_state(void);
uint8_t product_get_server_time_enable(void);
uint8_t product_get_time_calibration(void);
uint8_t product_get_ReportFreq(void);
uint8_t product_get_fastconCnt(void);
uint8_t product_get_match_status(void);
int product_get_active_status(void);
uint8_t product_get_net_status(void);
int product_get_activation(void);
const uint8_t *product_get_mac(void);
// -1 when value is among the entries 5 up to count + 1 of ReportFreqBuff (count: its byte 2).
int product_get_ReportFreqBuff(uint8_t value);

// Setters. Those that persist save through the parameter file and do nothing (0) when the
// value is unchanged; texts longer than their field are refused (-1) with a log line.
int product_set_Gnetkey(const char *key);
int product_set_dis_server_info(const char *host, uint16_t port);
int product_set_nlu_server_info(const char *host, uint16_t port);
int product_set_homeId(int id);
int product_set_activation(int state, int save);
int product_set_match_status(uint8_t state);
int product_set_active_status(int state);
int product_set_net_status(uint8_t state);
int product_set_time_calibration(uint8_t state);
// Compare-exchange of the calibration state: true when it held expected and now holds desired.
bool product_time_calibration_cas(uint8_t expected, uint8_t desired);
int product_set_LwIP_ip(void);
int product_set_mac(void);
int product_set_host_mac(void);

// Setters nothing in the system calls; kept with the record.
int product_clear_info(void);
int product_set_server_state(uint8_t state);
int product_set_dat_server_info(const char *host, uint16_t port);
int product_set_tcp_server_info(const char *host, uint16_t port);
int product_set_mac_str(const char *mac);
int product_set_bssid_str(const uint8_t bssid[6]);
int product_set_mid_str(const char *mid);
int product_set_mid(uint32_t mid);
int product_set_MidType(uint32_t type);
int product_set_dev_protocol_ver(uint32_t ver);
int product_set_server_time_enable(uint8_t enable);
int product_set_fastconCnt(uint8_t cnt);
int hostMac_regenerate_handle(void);

// Settings the cloud gives at binding. They belong to the device registry's host record; until
// the registry exists they are kept here, behind the same accessors.
int product_set_province(const char *text);
int product_set_city(const char *text);
int product_set_APIDomain(const char *text);
int product_set_lng(const char *text);
int product_set_lat(const char *text);
int product_set_orderID(const char *text);
const char *product_get_province(void);
const char *product_get_city(void);
const char *product_get_APIDomain(void);
const char *product_get_lng(void);
const char *product_get_lat(void);
const char *product_get_orderID(void);
int product_set_GnetID(unsigned int id);
unsigned int product_get_GnetID(void);
// The registry's copy of the mesh network key: 0, or -1 for a key longer than 8 characters.
int product_set_host_info_gnetkey(const char *key);
const char *product_get_host_info_gnetkey(void);
// Room table: the sId of the room with that id, scanning up to the first free slot; all ones
// when there is none.
unsigned int roomId_to_sId(unsigned int roomId);
// Writes one slot of the room table (name cut to 127 characters; an empty name frees it);
// -1 for a slot out of range.
int product_set_room(int slot, unsigned int id, unsigned int sId, const char *name);
void product_clear_rooms(void);
// Replaces the whole room table under one lock (the first PRODUCT_ROOM_MAX of count rooms, each
// name cut to 127 characters), so no reader sees it half filled. 0, or -1 for a null list with
// a count above 0.
int product_set_rooms(const dev_roomlist_t *rooms, int count);
// One room as product_set_rooms takes it (name cut to 127 characters).
dev_roomlist_t product_room(unsigned int id, unsigned int sId, const char *name);
// Copies one slot of the room table (taken under the record's lock); -1 for a slot out of range
// or a null out.
int product_get_room(int slot, dev_roomlist_t *out);

// Installer settings (memory only).
int product_set_cloud_backup_sw(int sw);
int product_get_cloud_backup_sw(void);
int product_set_restart_sw(int sw);
int product_get_restart_sw(void);
int product_set_restart_interval(int days);
int product_get_restart_interval(void);
int product_set_restore_download(int state);
int product_get_restore_download(void);
int product_set_cloud_backup_timer(const char *text);
const char *product_get_cloud_backup_time(void);
int product_set_restart_time(const char *key_string, int value);
int product_get_restart_time_info(const char *key_string);
int product_set_resotre_status(bool restoring);
bool product_get_resotre_status(void);

// Field writers of the credentials and clock module (zarn_credentials.h), which owns how
// these values are made. Texts that do not fit the field are refused (-1).
typedef enum {
    PRODUCT_CRED_RANDOM_KEY = 0,
    PRODUCT_CRED_MQTT_USER = 1,
    PRODUCT_CRED_MQTT_PSW = 2,
    PRODUCT_CRED_REDIS_PSW = 3,
} product_cred_t;
int product_store_credential(product_cred_t which, const char *value);
// Stores the time text into `systime` and returns the field.
const char *product_store_systime(const char *text);
