// The rooms the controller knows, as rows of table environment: a row for every room of the
// Redis room list that has none, and, for a room that has left the list, its device table, its
// scene_tb rows and its environment row removed.
#pragma once

#include <string>

void createEnv(const std::string &mySqlitePth);
// Removes nothing when the room list cannot be read, or when a room record could not be read
// (as opposed to being missing): a store that fails mid-way is no proof that a room is gone.
void deleteMyDb(const std::string &mySqlitePth);
