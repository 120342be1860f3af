// Host run information: model, address, firmware and plug-in versions, SD-card use, whether the
// CAN and RS-485 units are reachable, the cloud connection and the run time. It answers the
// installer's "host/info/request" and tells the host status push when something changed.
#pragma once

#include <string>

// The record, held twice: the one reported and a scratch copy for change detection.
typedef struct {
    char devMap[10];
    char devModel[10];
    char ipv4[16]; // one more than the 15 characters of the longest address, for its terminator
    char ver[8];
    char soVer[32];
    char sdCap[125];
    int can;
    int unit;
    int net;
    int systemStatus;
    char runTime[20];
} info_2_miniapp_t;

// Refills the reported record from scratch.
void set_host_run_info(void);
// 1 (and the reported record refreshed) when the SD-card use, the CAN or RS-485 state, the IP
// address or the plug-in version differs from the reported record, else 0.
int compare_host_run_info(void);
// Refreshes the record and publishes it on "host/info/resp".
void hostInfo_response_publish(void);
void publish_hostInfo_2_miniapp(void);

// Fields of the reported record (copies of the texts).
std::string get_host_sover_info(void);
std::string get_host_sdcap_info(void);
int get_host_can_info(void);
int get_host_485_info(void);
int get_host_net_info(void);
int get_host_systemStatus_info(void);
// A copy of the whole reported record.
info_2_miniapp_t get_host_run_info(void);

// The cloud connection as the local bus last reported it (1 connected, 0 not).
void set_host_net(int connected);

// "已使用%.1fGB(共%.1fGB)" from one line of df output ("<fs> <KiB> <used KiB> <free KiB> <n>%"),
// or "" when it does not parse or the card is smaller than 0.01 GiB.
std::string zarn_disk_usage_text(const char *df_line);

// Back to the start state: both records zeroed, not connected (tests).
void zarn_backend_reset_for_test(void);
