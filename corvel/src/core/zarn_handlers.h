// The handlers of the inbound type table, one per message type. Each follows the handler
// contract of zarn_dispatch.h.
#pragma once

#include "zarn_dispatch.h"

#define ZARN_HANDLER(name) int name(cJSON *jroot, request_data_t *data, const zarn_subdev_ref &dev_list)

// The app's configuration buffer, the one text of its own it keeps on the host ("configStatus"),
// as a box path.
#define ZARN_CONFIG_BUFFER_FILE "/data/taldero/data/config_buffer"

// Binding and pairing, device lists, status, commands, heartbeat, checks, upgrade, timers.
ZARN_HANDLER(request_handle_UBind);
ZARN_HANDLER(request_handle_syncDev);
ZARN_HANDLER(request_handle_syncDevList);
ZARN_HANDLER(request_handle_status);
ZARN_HANDLER(request_handle_binStatus);
ZARN_HANDLER(request_handle_dat);
ZARN_HANDLER(request_handle_connect);
ZARN_HANDLER(request_handle_jsonCmd);
ZARN_HANDLER(request_handle_hb);
ZARN_HANDLER(request_handle_Utm);
ZARN_HANDLER(request_handle_ret);
ZARN_HANDLER(request_handle_res);
ZARN_HANDLER(request_handle_devCheck);
ZARN_HANDLER(request_handle_upgrade);
ZARN_HANDLER(request_handle_upDevList);
ZARN_HANDLER(request_handle_jsonStatus);
ZARN_HANDLER(request_handle_configStatus);
ZARN_HANDLER(request_handle_time);
// Mini-program lists, pages, sub-sub-devices, host services and scenes.
ZARN_HANDLER(request_handle_upRoomInfo);
ZARN_HANDLER(request_handle_checksub);
ZARN_HANDLER(request_handle_devListPush);
ZARN_HANDLER(request_handle_roomListPush);
ZARN_HANDLER(request_handle_devOnlineRes);
ZARN_HANDLER(request_handle_devOnlineDone);
ZARN_HANDLER(request_handle_checkResRes);
ZARN_HANDLER(request_handle_checkResDone);
ZARN_HANDLER(request_handle_binSubStatus);
ZARN_HANDLER(request_handle_binSubEvent);
ZARN_HANDLER(request_handle_syncPersistent);
ZARN_HANDLER(request_handle_devListPushRes);
ZARN_HANDLER(request_handle_485Configure);
ZARN_HANDLER(request_handle_sceneSinglepush);
ZARN_HANDLER(request_handle_switchBindPush);
ZARN_HANDLER(request_handle_activation);
ZARN_HANDLER(request_handle_checkSceneExe);
ZARN_HANDLER(request_handle_updown);
ZARN_HANDLER(request_handle_getLoginInfo);
