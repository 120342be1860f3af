// Operations of modules not built yet (the host status push) that binding and the host-state
// handlers call. Placeholders: each logs its name; they move to their own modules when those are
// built. The file channel and the activation answer are reached through this header too.
#pragma once

// The mini-program's file channel and its order ids.
#include "zarn_miniapp_file.h"
#include "zarn_scene.h"

// Pushes the host's status record to the cloud.
int zarn_host_status_upload_mqtt(void);
