// Host run information: firmware and plug-in versions, SD-card use, link states and run time.
#pragma once

void app_info_server(void);
void set_host_run_info(void);
int compare_host_run_info(void);
const char *get_host_sover_info(void);
const char *get_host_sdcap_info(void);
int get_host_can_info(void);
int get_host_485_info(void);
int get_host_net_info(void);
int get_host_systemStatus_info(void);
void set_host_net(int connected);
void hostInfo_response_publish(void);
