// The mini program's own device and room lists: device-list pages it pushes into the registry
// ("devListPush"), room-list pages ("roomListPush") and the whole room list in one message
// ("upRoomInfo"). The handlers are declared with the others in zarn_handlers.h.
#pragma once

// The name of the whole-house room added to a room list that lacks it.
#define ZARN_WHOLE_HOUSE_ROOM "全屋"

// Back to the start state: no page counts, no collected room changes (tests).
void zarn_minipro_list_reset_for_test(void);
