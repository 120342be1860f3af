// Whether a script pack the cloud announces is due: the controller must have reached the cloud's
// host program version, and the pack's script version must be newer than the installed one (both
// local versions from host_info). Versions are a leading character and '.'-separated numbers,
// compared part by part as integers.
//
// And the installation of a due pack, which nothing in the controller starts: once no scene runs,
// the pack is downloaded over verified HTTPS into a ".part" file (the sealed download request of
// the announcement as the query parameter "pkcs", the access token in its header), its MD5 is
// compared with the announced one, and it is checked whole and unpacked in-process into the scene
// folder only, under the package lock of the update package. No shell and no script runs.
#pragma once

#include "air_events.h"

#include <atomic>
#include <string>

// scriptsFlag 1: local older than cloud; otherwise: local at least as new as cloud. Different part
// counts give false. Raises for an empty text or a part that is no number.
bool compareVersions(const std::string &verLocal, const std::string &verCloud, int scriptsFlag);
// True when the update is due. A stored or announced version that cannot be compared counts as
// "no update" with an ERROR line.
bool updateCheck(const std::string &cloudHostVer, const std::string &cloudScriptsVer, const std::string &mysqlPth);

// False after an installation failed, true again (as at start) once one succeeded.
extern std::atomic<bool> upDateOk;
// True when host_info.scene_running reads "0": no scene runs.
bool checkRunningStatus(const std::string &mysqlPth);
// One look: when no scene runs and a pack is due, installs it (app.conf download_path.scripts_path
// holds zarn_ventora_scripts.tar.gz afterwards; url_path.download and url_path.token name the
// calls). True once installed: updateStatus is cleared, upDateOk set and the heap trimmed.
bool updateScriptsOnce(const std::string &mysqlPth);
// What the installation does with the pack it downloaded (the ".part" file, a host path): the
// pack must carry the announced MD5, is checked whole and unpacked into the scene folder (host
// path) under the package lock, then kept as folder/zarn_ventora_scripts.tar.gz. False after an
// ERROR line, with the ".part" file removed and nothing of the pack installed.
bool installDownloadedScriptPack(const ScriptUpdate &due, const std::string &part, const std::string &folder,
                                 const std::string &scenes);
// Looks every 20 s (ventrelSleep) until a due pack is installed, then returns.
void updateScripts(const std::string &mysqlPth);
