// Per-model settings: mid_config.json held as one parsed tree for the life of the process,
// and the device-configuration package that may wait in the data partition at start-up.
#pragma once

#include <cjson/cJSON.h>
#include <memory>

int zarn_mid_config_init(void);
int zarn_mid_config_update(void);
int zarn_mid_config_refresh(void);
// The current tree (null until loaded). A reader holds its snapshot for as long as it looks at
// it, so a reload on another thread never frees a tree under a reader.
std::shared_ptr<const cJSON> get_mid_config_json(void);
int zarn_subdev_config_upgrade_from_package(void);
