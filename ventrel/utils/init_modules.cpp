/*
 * Creates the five fixed controller tables. The constructor opens the path through MyDatabase,
 * runs each CREATE TABLE IF NOT EXISTS in order, then calls walCheck. Because the statements only
 * create missing tables, an existing table keeps its old columns even where they differ from the
 * list here.
 */
#include "init_modules.h"

namespace {

const char *const kFixedTables[] = {
    "CREATE TABLE IF NOT EXISTS scene_tb ( id INT, sceneName CHAR(100) NOT NULL, sceneDesc CHAR(50) NOT NULL, "
    "roomName CHAR(50), roomId CHAR(10), enable INT, status INT, conflicts CHAR(500), targets CHAR(500), "
    "is_exiting INT,is_new INT,running_macs TEXT,dev_status TEXT);",
    "CREATE TABLE IF NOT EXISTS environment ( id INTEGER PRIMARY KEY, Temp INT ,Humi INT ,CO2 INT , PM25 INT ,TVOC "
    "INT ,CH2O int(50),roomid INT );",
    "CREATE TABLE IF NOT EXISTS scene_info ( sceneid INT, sceneName CHAR(100) NOT NULL, sceneOpt CHAR(500) NOT "
    "NULL, conflicts CHAR(500), dev_need CHAR(500), ver CHAR(50));",
    "CREATE TABLE IF NOT EXISTS managed_device ( roomid CHAR(50), host_mac CHAR(50), mac CHAR(50), mid CHAR(50), "
    "device_type CHAR(500), binding_time CHAR(500), managed_time CHAR(500), managed_status INT);",
    "CREATE TABLE IF NOT EXISTS host_info ( host_mac CHAR(50), homeid CHAR(50), apihost CHAR(100), authstatus "
    "CHAR(50),host_ver CHAR(100),scene_ver CHAR(100),scene_running INT,internetStatus INT,internetChanged "
    "INT,hostIndoorUnitMac CHAR(50),hostStatus CHAR(50),dynamic_mode CHAR(50));",
};

} // namespace

InitModules::InitModules(const std::string &path) : MyDatabase(path) { run(); }

void InitModules::run()
{
    for (const char *sql : kFixedTables)
        createTable(sql);
    walCheck();
}
