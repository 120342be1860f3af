/*
 * Creates the local SQLite tables at start-up in a fixed order and maintains the single host_info
 * row and its internet flags. initMySqlite builds the module and room tables, then the
 * environment, scene info, scene table and host row, in that order. createHostInfo and
 * internetChangeStatusCheck each open their own MyDatabase. Each writes through makeUpdateString
 * or makeOperateString, with mapValues of the same row map, and finishes with walCheck.
 */
#include "db_manager.h"

#include "app_config.h"
#include "data_transport.h"
#include "host_info.h"
#include "indoor_unit.h"
#include "init_modules.h"
#include "my_database.h"
#include "my_logger.h"
#include "room_env.h"
#include "scene_catalogue.h"
#include "ventrel_main.h"

#include <map>
#include <memory>

void initMySqlite(const std::string &mySqlitePth)
{
    VLOGI("dbManager: zarnVentora local sqlite db init start........");
    // The table and room holders stay alive through every later step. They are released only at
    // the end, rooms before tables.
    auto tables = std::make_unique<InitModules>(mySqlitePth);
    VLOGI("dbManager: local sqlite empty table create successfully......");
    auto rooms = std::make_unique<DataTransport>();
    rooms->initializeDatabase();
    VLOGI("dbManager: local sqlite empty room table create successfully......");
    createEnv(mySqlitePth);
    VLOGI("dbManager: environment table create successfully......");
    paddingSceneInfo(mySqlitePth);
    VLOGI("dbManager: sceneInfo table create successfully......");
    loopUpdateScene(mySqlitePth);
    VLOGI("dbManager: sceneTb table create successfully......");
    createHostInfo(mySqlitePth);
    VLOGI("dbManager: hostInfo table create successfully......");
    rooms.reset();
    tables.reset();
}

int createHostInfo(const std::string &mySqlitePth)
{
    MyDatabase db(mySqlitePth);
    std::map<std::string, std::string> row{
        {"homeid", std::to_string(getHomeId())},
        {"apihost", hostAddress},
        {"authstatus", "true"},
        {"host_mac", getHostMac()},
        {"host_ver", hostVer},
        {"scene_ver", getMyConfig()->get("ver", "scene")},
    };
    std::string sql;
    if (!db.queryOne("select * from host_info").empty()) {
        sql = makeUpdateString(row, "host_info");
    } else {
        // Only the first insert checks the internet and the indoor unit. An update leaves those
        // columns, and dynamic_mode, as they were.
        row["internetStatus"] = hostInternetStatusCheck() ? "1" : "0";
        VLOGI("dbManager: First Internet Checking................");
        row["internetChanged"] = "0";
        const std::map<std::string, std::string> indoor = getHostIndoorInfo();
        // getHostIndoorInfo returns either an empty map or one holding both keys, so at() does not
        // throw on its result.
        row["hostIndoorUnitMac"] = indoor.empty() ? std::string() : indoor.at("hostIndoorUnitMac");
        row["hostStatus"] = indoor.empty() ? std::string() : indoor.at("hostStatus");
        row["dynamic_mode"] = "cooling";
        VLOGI("dbManager: First Host Indoor Unit Checking................");
        sql = makeOperateString(row, "host_info");
    }
    db.operateOne(sql, mapValues(row));
    db.walCheck();
    return 0;
}

void internetChangeStatusCheck(const std::string &mySqlPth)
{
    MyDatabase db(mySqlPth);
    const std::vector<std::string> stored = db.queryOne("select internetStatus from host_info");
    if (stored.empty())
        return;
    int before = 0;
    try {
        before = std::stoi(stored[0]);
    } catch (const std::exception &e) {
        // A damaged value counts as "was unreachable"; the check itself still runs.
        VLOGE(std::string("Error: ") + e.what() + " ...");
    }
    const bool reachable = hostInternetStatusCheck();
    std::map<std::string, std::string> row{{"internetStatus", reachable ? "1" : "0"}};
    // internetChanged is 1 only on the step from 0 to reachable. Stored 0 and now reachable gives
    // 1. Stored 1 and reachable gives 0, and so does unreachable in any case.
    if (reachable && before == 0) {
        row["internetChanged"] = "1";
        VLOGI("dbManager: Internet changed................");
    } else {
        row["internetChanged"] = "0";
        VLOGI("dbManager: Internet is not change..........");
    }
    db.operateOne(makeUpdateString(row, "host_info"), mapValues(row));
    db.walCheck();
}
