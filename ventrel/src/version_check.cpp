/*
 * Decides whether an announced script pack is due and installs it. updateScripts repeats
 * updateScriptsOnce every 20 s. That pass reads host_info.scene_running and the announcement.
 * installScriptPack then reads the settings, fetches a token and downloads to a ".part" file, and
 * installDownloadedScriptPack checks the MD5 and unpacks under the package lock before the file
 * gets its final name. upDateOk is the shared result flag; compareVersions and updateCheck read
 * the versions stored in host_info.
 */
#include "version_check.h"

#include "air_events.h"
#include "air_https.h"
#include "app_config.h"
#include "host_info.h"
#include "my_database.h"
#include "my_logger.h"
#include "ventora_utils.h"
#include "ventrel_clock.h"
#include "zarn_archive.h"
#include "zarn_path.h"
#include "zarn_utils.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <malloc.h>
#include <stdexcept>

std::atomic<bool> upDateOk{true};

namespace {

constexpr const char kScriptPack[] = "zarn_ventora_scripts.tar.gz";

std::string lower(std::string text)
{
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Downloads, verifies and unpacks the announced pack; false after an ERROR line.
bool installScriptPack(const ScriptUpdate &due)
{
    // These gets run before the hostAddress check, so a missing option raises here and
    // updateScriptsOnce catches it.
    const std::string folder = zarn_path(getMyConfig()->get("download_path", "scripts_path"));
    const std::string url = hostAddress + getMyConfig()->get("url_path", "download");
    const std::string tokenUrl = hostAddress + getMyConfig()->get("url_path", "token");
    const std::string scenes = zarn_path(getMyConfig()->get("scene_path", "scene_path"));
    if (hostAddress.empty()) {
        VLOGE("dbManager: get api host failed......");
        return false;
    }
    const std::optional<std::string> token = getToken(tokenUrl);
    if (!token || token->empty()) {
        VLOGE("CommunicationServer: scripts pack: no token......");
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The download goes to a ".part" name, so the final pack name appears only after the checks
    // pass.
    const std::string part = folder + "/" + kScriptPack + ".part";
    std::string request = url;
    if (CURL *h = curl_easy_init()) {
        // The announced request text is percent-encoded before it becomes the "pkcs" query value.
        if (char *escaped = curl_easy_escape(h, due.urlStr.c_str(), static_cast<int>(due.urlStr.size()))) {
            request += "?pkcs=" + std::string(escaped);
            curl_free(escaped);
        }
        curl_easy_cleanup(h);
    }
    if (https_service_download(request.c_str(), part.c_str(), token->c_str()) != 0) {
        VLOGE("CommunicationServer: scripts pack download failed......");
        return false;
    }
    return installDownloadedScriptPack(due, part, folder, scenes);
}

} // namespace

bool installDownloadedScriptPack(const ScriptUpdate &due, const std::string &part, const std::string &folder,
                                 const std::string &scenes)
{
    std::error_code ec;
    std::string md5;
    // A digest that cannot be computed and one that differs are both refused; the announced MD5 is
    // lowercased before the comparison.
    if (!zarn_md5_file_hex(part, md5) || md5 != lower(due.md5)) {
        VLOGE("CommunicationServer: scripts pack md5 " + md5 + " is not the announced " + due.md5 + ", dropped......");
        std::filesystem::remove(part, ec);
        return false;
    }
    {
        // Never at the same time as the installation of an update package.
        VentoraPackageLock lock;
        // The lock is held only inside these braces: extraction runs under it, the rename below
        // does not.
        if (!lock.held() || zarn_archive_extract(part, scenes) != 0) {
            VLOGE("CommunicationServer: scripts pack refused, nothing of it installed......");
            std::filesystem::remove(part, ec);
            return false;
        }
    }
    // The rename's error is collected in ec and not checked; true is returned either way.
    std::filesystem::rename(part, folder + "/" + kScriptPack, ec);
    return true;
}

bool compareVersions(const std::string &verLocal, const std::string &verCloud, int scriptsFlag)
{
    if (verLocal.empty() || verCloud.empty())
        throw std::invalid_argument("empty version text");
    // substr(1) drops the first character whatever it is, so "v1.2" splits into "1" and "2".
    const std::vector<std::string> local = splitString(verLocal.substr(1), '.');
    const std::vector<std::string> cloud = splitString(verCloud.substr(1), '.');
    if (local.size() != cloud.size())
        return false;
    for (size_t i = 0; i < local.size(); ++i) {
        const int l = std::stoi(local[i]);
        const int c = std::stoi(cloud[i]);
        // Flag 1, e.g. "v1.2.3" against "v1.3.0": parts 0 are equal, parts 1 give 2 < 3, so true.
        // All parts equal falls through to false.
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
    // No stored row gives an empty text, which makes compareVersions raise; the catch below turns
    // that into false.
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

bool checkRunningStatus(const std::string &mysqlPth)
{
    MyDatabase db(mysqlPth);
    const std::vector<std::string> row = db.queryOne("select scene_running from host_info");
    // No row at all counts as running, so no update happens.
    return !row.empty() && row[0] == "0";
}

bool updateScriptsOnce(const std::string &mysqlPth)
{
    if (!checkRunningStatus(mysqlPth))
        return false;
    const ScriptUpdate due = scriptUpdate();
    // Nothing due returns false without touching upDateOk, which is changed only by an install
    // attempt.
    if (!due.updateStatus)
        return false;
    bool installed = false;
    try {
        installed = installScriptPack(due);
    } catch (const std::exception &e) {
        VLOGE(std::string("Error: ") + e.what() + " ...");
    }
    if (!installed) {
        upDateOk = false;
        return false;
    }
    VLOGI("CommunicationServer: Start update scene scripts.........................");
    clearScriptUpdateStatus();
    upDateOk = true;
    // Frees heap after the download and unpacking.
    malloc_trim(0);
    return true;
}

void updateScripts(const std::string &mysqlPth)
{
    while (!updateScriptsOnce(mysqlPth))
        ventrelSleep(std::chrono::seconds(20));
}
