// Operations of modules not built yet (the host status push, the activation answer) that
// binding and the host-state handlers call. Placeholders: each logs its name; they move to their
// own modules when those are built.
#pragma once

// The mini-program's file channel and its order ids.
#include "zarn_miniapp_file.h"

// Pushes the host's status record to the cloud.
int zarn_host_status_upload_mqtt(void);
// Tells the mini-program how an activation ended (1 success, 0 failure).
int miniApp_activation_res_push(int result);
