// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_backend.h"

#include "zarn_log.h"

#include <atomic>

namespace {
std::atomic<int> g_net{0};
} // namespace

void app_info_server(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }
void set_host_run_info(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }
int compare_host_run_info(void) { return 0; }
const char *get_host_sover_info(void) { return "V1.00.16"; }
const char *get_host_sdcap_info(void) { return ""; }
int get_host_can_info(void) { return 0; }
int get_host_485_info(void) { return 0; }
int get_host_net_info(void) { return g_net.load(); }
int get_host_systemStatus_info(void) { return 1; }
void set_host_net(int connected) { g_net = connected; }
void hostInfo_response_publish(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }
