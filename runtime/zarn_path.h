// Box paths. Every absolute path of the box is resolved here: the directory named by the
// environment variable ZARN_ROOT is put in front of it (unset or empty: the path as it stands,
// as on the box). /proc and /sys/class/net are read as they are and never pass through here.
#pragma once

#include <string>

std::string zarn_path(const char *box_path);
inline std::string zarn_path(const std::string &box_path) { return zarn_path(box_path.c_str()); }
// The root prefix itself ("" on the box).
std::string zarn_root(void);
// True when name stays inside the folder it is taken relative to: not empty, not absolute,
// and no part of it is "..". For names that come from files and archives.
bool zarn_path_stays_inside(const char *name);
