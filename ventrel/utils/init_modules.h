// The controller database's five fixed tables (scene_tb, environment, scene_info,
// managed_device, host_info), created when missing on construction; existing tables stay as
// they are. Room device tables are made elsewhere, one per room.
#pragma once

#include "my_database.h"

#include <string>

class InitModules : public MyDatabase {
public:
    explicit InitModules(const std::string &path);
    // The five CREATE statements (each runs whatever the one before did), then a checkpoint.
    void run();
};
