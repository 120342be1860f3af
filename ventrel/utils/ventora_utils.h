// Small shared pieces of the air scene code: installing the update package found at start,
// text splitting, JSON to list and map conversions, directory listing, random texts and the
// bus credentials of the host's parameter file.
#pragma once

#include "zarn_fileio.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Box paths of the update package and of the folder it fills.
constexpr const char kVentoraPackage[] = "/data/taldero/zarn_ventora.tar.gz";
constexpr const char kVentoraDir[] = "/data/taldero/ventora";
// The lock that keeps two installations apart, whichever processes run them.
constexpr const char kVentoraPackageLock[] = "/run/zarn_ventora.lock";

// Installs a pending /data/taldero/zarn_ventora.tar.gz into /data/taldero (or, when that fails,
// into /data/taldero/ventora), in-process with every member checked first: only regular files
// and folders below the package's own folder "ventora/" are accepted, and a package with any
// other member is refused whole. The installation holds the package lock, so two of them never
// interleave (a caller that finds the lock taken waits, then finds the package installed).
// 1 when nothing was pending or the package was installed, 0 when it was refused or both
// extractions failed (the package then stays and nothing of the installed tree has been touched
// by a refused one), or the lock could not be had.
int unZipFiles();
// Whether a member name of the package lies below its own folder ("ventora/...").
bool isVentoraMember(const std::string &name);

// The package lock (flock on kVentoraPackageLock), held from construction to destruction; a
// holder elsewhere makes the constructor wait, after the line "Unzip ventora: another process
// installs the package, waiting......".
class VentoraPackageLock {
public:
    VentoraPackageLock();
    bool held() const { return held_; }

private:
    zarn_fd fd_;
    bool held_ = false;
};

// The parts between the delimiters, empty parts included; none for an empty text.
std::vector<std::string> splitString(const std::string &text, const char &delimiter);
// String items as they are, number items as the decimal text of their integer value; other
// items skipped. A null or non-array gives an ERROR line and nothing.
std::vector<std::string> cJsonArrayToVector(const cJSON *array);
// A new array (owned by the caller) of string items ("string") or number items ("int", which
// raises std::invalid_argument for a value that is no number); any other kind gives an empty
// array. Null only when the array cannot be made.
cJSON *convertVectorToCJson(const std::vector<std::string> &values, const char *kind);
// Top-level string members by their text, number members by the decimal text of their integer
// value; others skipped. Unparsable text gives an ERROR line and an empty map.
std::map<std::string, std::string> cJsonStringToMap(const std::string &text);
// The decimal text of a number item's integer value (21.7 gives "21"; past the 64-bit range, the
// range's end).
std::string numberText(const cJSON *item);
// A decimal integer read the standard way (leading blanks, a sign, digits; what follows them is
// ignored) as a 64-bit number: ids (homes, rooms, scenes) are read with it. nullopt when the text
// does not begin with a number or the number does not fit 64 bits.
std::optional<long long> parseInteger(const std::string &text);
// A number item's integer value as a 64-bit number; nullopt for a non-number or one beyond 64 bits.
std::optional<long long> integerOf(const cJSON *item);
// Names of the regular files of a directory, in the order the system lists them.
std::vector<std::string> listdir(const std::string &path);
// Removes every occurrence of c in place; returns text.
char *removeChar(char *text, char c);
// True for an existing regular file or socket.
bool pathExists(const std::string &path);
// n characters of a-z, A-Z, 0-9 from the process-wide generator, reseeded with the second.
std::string generateRandomString(unsigned long n);
// The whole file, or "" after the line "<path> file can't open" on standard output.
std::string readFileContext(const std::string &path);
// The string value of key in the host's parameter file; waits (5 s steps) while the file is
// missing or empty; "" when it does not parse or the key holds no string.
std::string getStringFromLocalHostPath(const std::string &key);
// The same without waiting: "" also when the file is missing or empty. Prints nothing.
std::string paramsStringNow(const std::string &key);
// Pause between two reads of a missing parameter file (tests shorten it).
void setHostParamsPollPause(std::chrono::milliseconds pause);
