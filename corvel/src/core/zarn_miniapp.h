// Answers to the mini-program that are repeated once a second until it acknowledges them (one
// answer at a time for the whole host), and the senders of the lists pushed to it in pages:
// the device list ("devListPush"), the online list ("DevOnlinePush") and the check result
// ("CheckResPush"); also the follow-up of a persistent sync when a line-bus unit joins.
#pragma once

#include "zarn_dev_types.h"
#include "zarn_registry.h"

#include <cjson/cJSON.h>

// Page sizes: devices of a device-list page, registry places of an online page, failed devices
// of a check result page.
#define MINIAPP_DEVLIST_PAGE 10
#define MINIAPP_ONLINE_PAGE 100
#define MINIAPP_CHECKRES_PAGE 100

// Source kinds of zarn_miniApp_devListPush_send.
#define MINIAPP_SRC_LINKING_LIST 0
#define MINIAPP_SRC_REGISTRY 1

// Starts repeating an answer to dev: the text goes into the entry's status buffer (it must fit
// it: at most ZARN_SUBDEV_DATA_SIZE - 1 characters), is sent at once (event 4106) and then once
// a second up to ten more times, until checkRes_send_retry_cansle or a newer answer. A newer
// answer replaces the one being repeated. 0, or -1 for a missing entry or text, or a text that
// does not fit.
int miniApp_retry_response_send(const zarn_subdev_ref &dev, const char *text);
// The resend timer's callback (runs on the timer tick; the context is not used: the entry of
// the current series is kept by this module).
void miniAPP_send_retry_timer_cb(void *ctx);
// Ends the repetition: the next tick of the resend timer stops it.
void checkRes_send_retry_cansle(void);

// Pushes one device-list page of MINIAPP_DEVLIST_PAGE devices from position start to dev (null:
// the registry's "miniApp" entry). list is a linking list (zarn_subdev_info_list_t *) for
// source kind 0 or a registry view (zarn_host_info_t * from product_get_host_list) for source
// kind 1; type is the sync kind. The sender's result; 0 when there is nothing to send; -1 on
// failure.
int zarn_miniApp_devListPush_send(const zarn_subdev_ref &dev, int src, int start, const void *list, int type);
// Builds {"t":"devListPush","i":start,"sum":sum,"devList":page} (the page moves into it, also
// on failure) and repeats it to dev (null: the "miniApp" entry). The resend's result, or -1.
int miniApp_devListPush_Package_send(const zarn_subdev_ref &dev, int start, int sum, cJSON *page);
// One page of the online list (MINIAPP_ONLINE_PAGE registry places from start); first starts a
// new push. 0 (also when a page is refused or there is nothing more) or -1.
int checkRes_devOnlinePush_send(const zarn_subdev_ref &dev, int start, int first);
// One page of the check result (MINIAPP_CHECKRES_PAGE failed devices from start); first takes
// the list of offline devices anew. 0 or -1.
int checkRes_checkResPush_send(const zarn_subdev_ref &dev, int start, int first);
// Follow-up of a persistent sync when a line-bus unit of this kind joined its linking list:
// publishes the one entry the app service has not been given yet. 0 or -1 (no list).
int zarn_miniApp_syncDev_persistent(dev_type_t type);

// Back to the start state: resend stopped and its timer deleted, page states cleared (tests).
void zarn_miniapp_reset_for_test(void);
