// Whether a script pack the cloud announces is due: the controller must have reached the cloud's
// host program version, and the pack's script version must be newer than the installed one (both
// local versions from host_info). Versions are a leading character and '.'-separated numbers,
// compared part by part as integers.
#pragma once

#include <string>

// scriptsFlag 1: local older than cloud; otherwise: local at least as new as cloud. Different part
// counts give false. Raises for an empty text or a part that is no number.
bool compareVersions(const std::string &verLocal, const std::string &verCloud, int scriptsFlag);
// True when the update is due. A stored or announced version that cannot be compared counts as
// "no update" with an ERROR line.
bool updateCheck(const std::string &cloudHostVer, const std::string &cloudScriptsVer, const std::string &mysqlPth);
