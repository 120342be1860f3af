// Placeholder bodies: each logs its name and returns what its callers rely on until the module
// itself is built.
#include "zarn_host_cmd.h"

#include "zarn_log.h"

int host_cloud_cmd_handle(const char *cmd)
{
    ZARN_LOGI("[placeholder] %s %s\n", __func__, cmd ? cmd : "");
    return cmd ? 0 : -1;
}

void zarn_fastcon_scene_broadcast(uint32_t scene_id) { ZARN_LOGI("[placeholder] %s %u\n", __func__, scene_id); }
