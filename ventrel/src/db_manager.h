// The controller database at start-up and its host row: the fixed and room tables, the rows the
// other workers start from, and the one host_info row (identity refreshed at every start;
// internet state, host indoor unit and dynamic mode only when the row is first made), plus the
// periodic internet check that keeps internetStatus/internetChanged.
#pragma once

#include <string>

void initMySqlite(const std::string &mySqlitePth);
// Inserts the host row when host_info is empty, else rewrites its identity columns; 0.
int createHostInfo(const std::string &mySqlitePth);
// Writes the current reachability and whether it has just come back; nothing without a row.
void internetChangeStatusCheck(const std::string &mySqlPth);
