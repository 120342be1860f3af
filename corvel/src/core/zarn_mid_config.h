// Per-model settings: mid_config.json held as one parsed tree for the life of the process,
// and the device-configuration package that may wait in the data partition at start-up; with
// two small file helpers of the module that nothing calls (a piecewise reader, the listing of
// the rotated logs' backup folder).
#pragma once

#include <cjson/cJSON.h>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

int zarn_mid_config_init(void);
int zarn_mid_config_update(void);
int zarn_mid_config_refresh(void);
// The current tree (null until loaded). A reader holds its snapshot for as long as it looks at
// it, so a reload on another thread never frees a tree under a reader.
std::shared_ptr<const cJSON> get_mid_config_json(void);
int zarn_subdev_config_upgrade_from_package(void);

// The whole remaining content of an open file, read in 100-byte pieces; none for a null file
// or a read error (the file stays the caller's, and open).
std::optional<std::string> zarn_mid_config_load(FILE *fp);
// The entries of "/data/taldero/logs/backup" (without "." and ".."), in name order, into
// names, and their number into *count (a name never exceeds the system's 255 characters, so
// each fits the 256-character fields the listing was made for). 0, or -1 when the folder
// cannot be read.
int get_filenames(std::vector<std::string> *names, int *count);
