#include "version_check.h"

#include "my_database.h"
#include "my_logger.h"
#include "ventora_utils.h"

#include <stdexcept>

bool compareVersions(const std::string &verLocal, const std::string &verCloud, int scriptsFlag)
{
    if (verLocal.empty() || verCloud.empty())
        throw std::invalid_argument("empty version text");
    const std::vector<std::string> local = splitString(verLocal.substr(1), '.');
    const std::vector<std::string> cloud = splitString(verCloud.substr(1), '.');
    if (local.size() != cloud.size())
        return false;
    for (size_t i = 0; i < local.size(); ++i) {
        const int l = std::stoi(local[i]);
        const int c = std::stoi(cloud[i]);
        if (scriptsFlag == 1) {
            if (l != c)
                return l < c;
        } else if (i + 1 == local.size()) {
            return l >= c;
        } else if (l != c) {
            return l > c;
        }
    }
    return false;
}

bool updateCheck(const std::string &cloudHostVer, const std::string &cloudScriptsVer, const std::string &mysqlPth)
{
    MyDatabase db(mysqlPth);
    const std::vector<std::string> hostRow = db.queryOne("select host_ver from host_info where host_ver != ''");
    const std::vector<std::string> scriptRow = db.queryOne("select scene_ver from host_info where scene_ver != ''");
    const std::string localHostVer = hostRow.empty() ? std::string() : hostRow[0];
    const std::string localScriptsVer = scriptRow.empty() ? std::string() : scriptRow[0];
    try {
        if (!compareVersions(localHostVer, cloudHostVer, 0)) {
            VLOGI("CommunicationServer: local Air version: " + localHostVer + ", cloud Air version: " + cloudHostVer +
                  ", AirScripts don't need update........");
            return false;
        }
        VLOGI("CommunicationServer: local Air version: " + localHostVer + ", cloud Air version: " + cloudHostVer +
              ", Start check script ver...........");
        if (compareVersions(localScriptsVer, cloudScriptsVer, 1)) {
            VLOGI("CoqwmmunicationServer: local Script version: " + localScriptsVer + ", cloud Script version: " +
                  cloudScriptsVer + ", Start update scripts pack...........");
            return true;
        }
        VLOGI("CommunicationServer: local Script version: " + localScriptsVer + ", cloud Script version: " +
              cloudScriptsVer + ", AirScripts don't need update........");
        return false;
    } catch (const std::exception &e) {
        VLOGE(std::string("Error: ") + e.what() + " ... (versions " + localHostVer + "/" + cloudHostVer + ", " +
              localScriptsVer + "/" + cloudScriptsVer + " cannot be compared, no update)");
        return false;
    }
}
