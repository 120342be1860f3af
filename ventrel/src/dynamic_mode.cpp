/*
 * Runs an endless hourly loop that sets host_info's dynamic_mode from the "tmp" text of the
 * weather record, then uploads the scene list. Each pass writes the mode, calls updateSceneOpt
 * with it, and calls updateHomeConflict for each id of the scene list. It finishes with
 * uploadSceneInfo with sign 0.
 */
#include "dynamic_mode.h"

#include "cloud_upload.h"
#include "host_info.h"
#include "my_database.h"
#include "my_logger.h"
#include "scene_catalogue.h"
#include "scene_common.h"
#include "ventrel_clock.h"
#include "zarn_json.h"

#include <map>

using namespace std::chrono_literals;

void dynamicModePass(const std::string &sqlitePth, const std::vector<std::string> &sceneList)
{
    const std::string weather = getWeather();
    // With no weather text the mode work is skipped, but the upload below still runs. A weather
    // text that fails any check below returns before the upload.
    if (!weather.empty()) {
        zarn_json_ptr now(cJSON_Parse(weather.c_str()));
        if (!now) {
            VLOGE("dbManager: Weather info load failed......");
            return;
        }
        const cJSON *tmp = cJSON_GetObjectItemCaseSensitive(now.get(), "tmp");
        if (tmp == nullptr) {
            VLOGE("dbManager: Weather tmp info load failed......");
            return;
        }
        if (!cJSON_IsString(tmp) || tmp->valuestring == nullptr) {
            VLOGE("dbManager: NO tmp info......");
            return;
        }
        int degrees = 0;
        try {
            degrees = std::stoi(tmp->valuestring);
        } catch (const std::exception &e) {
            VLOGE(std::string("Error: ") + e.what() + " ...");
            return;
        }
        // For example "19" gives heating and "20" gives cooling. std::stoi reads "19.8" as 19.
        const std::map<std::string, std::string> mode{{"dynamic_mode", degrees < 20 ? "heating" : "cooling"}};
        {
            MyDatabase db(sqlitePth);
            db.operateOne(makeUpdateString(mode, "host_info"), mapValues(mode));
            db.walCheck();
            VLOGI("dbManager: updateDynamicMode success......");
        }
        updateSceneOpt(sqlitePth, mode.at("dynamic_mode"));
        VLOGI("dbManager: update Scene opt success......");
        for (const std::string &id : sceneList) {
            updateHomeConflict(id, sqlitePth);
            VLOGI("dbManager: update home conflict [" + id + "] success......");
        }
    }
    uploadSceneInfo(sqlitePth, getHostMac(), 0);
}

void updateDynamicMode(const std::string &sqlitePth)
{
    std::vector<std::string> sceneList;
    // The list is read until one read succeeds, then kept for every later pass. A read that throws
    // is retried on the next pass.
    bool listRead = false;
    for (;;) {
        // A pass that fails is logged and the next one comes an hour later: the thread never ends
        // the process.
        try {
            if (!listRead) {
                sceneList = settingList("scene_list", "scene_list").value_or(std::vector<std::string>());
                listRead = true;
            }
            dynamicModePass(sqlitePth, sceneList);
        } catch (const std::exception &e) {
            VLOGE(std::string("Error: ") + e.what() + " ...");
        }
        ventrelSleep(3600s);
    }
}
