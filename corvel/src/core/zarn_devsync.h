// Device list synchronisation: a registered device reads the registry page by page ("syncDev"),
// the mini program pushes its device list into it page by page ("syncDevList"), and the app or
// cloud side adds, updates and deletes entries in batches ("upDevList"). The handlers are
// declared with the others in zarn_handlers.h; the item reader below is shared with the
// mini-program's own list pages.
#pragma once

#include "zarn_registry.h"

#include <cjson/cJSON.h>

// Entries of a "syncDevList" page the host sends.
#define ZARN_SYNCDEV_PAGE 10

// Which members a device-list item must carry besides "mac" (each a text unless noted).
enum devlist_item_need : unsigned {
    DEVLIST_NEED_NAME = 1u << 0,
    DEVLIST_NEED_ROOMID = 1u << 1, // a number
    DEVLIST_NEED_MID = 1u << 2,
    DEVLIST_NEED_HID = 1u << 3,
    DEVLIST_NEED_KEY = 1u << 4,
    DEVLIST_NEED_VER = 1u << 5,
    DEVLIST_NEED_VENDER = 1u << 6,
};

// Reads a device-list item into rec: "mac", "mid", "macId" (low 16 bits), "roomId", "name",
// "hid", "key", "ver", "vender" and "devNoteName", each when present. False (logged) when a
// member the need mask names is missing or of the wrong kind, or when a text does not fit its
// field, the id is not a device id, the model id is not one or the key is not a 16-character
// key; rec is then unusable. Members already in rec that the item lacks stay.
bool devlist_item_read(const cJSON *item, unsigned need, zarn_subdev_list_t &rec);
