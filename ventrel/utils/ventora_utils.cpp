/*
 * Shared helpers of the air scene code. unZipFiles takes the VentoraPackageLock only when a
 * package exists and checks for the package again under the lock. It vets every member with
 * isVentoraMember before it touches the installed tree, then extracts the package, keeps a copy
 * and unlinks it. The parameter-file readers share readWhole and stringMember:
 * getStringFromLocalHostPath polls with the pause in g_paramsPauseMs, and paramsStringNow reads
 * once. The JSON helpers turn number items into integer text through numberText.
 */
#include "ventora_utils.h"

#include "my_logger.h"
#include "zarn_archive.h"
#include "zarn_fileio.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_path.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char kParamsFile[] = "/data/taldero/data/zarn_params.json";

// The value is atomic, so a pause set on one thread is read without a data race by a thread that
// is polling.
std::atomic<long long> g_paramsPauseMs{5000};

// "chmod +x": execute bits added wherever the file is readable; a missing file is no error.
void addExecute(const std::string &path)
{
    struct stat st {};
    // Masking with 07777 keeps the permission and special bits and drops the file type bits before
    // the three execute bits are added. If stat fails, nothing is changed.
    if (stat(path.c_str(), &st) == 0)
        chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH);
}

// Read without any message.
bool readWhole(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// The string member key of a JSON object text; *parsed tells whether the text parsed.
std::optional<std::string> stringMember(const std::string &text, const std::string &key, bool *parsed)
{
    zarn_json_ptr root(cJSON_Parse(text.c_str()));
    *parsed = root != nullptr;
    const cJSON *item = root ? cJSON_GetObjectItemCaseSensitive(root.get(), key.c_str()) : nullptr;
    if (cJSON_IsString(item) && item->valuestring)
        return std::string(item->valuestring);
    return std::nullopt;
}

} // namespace

bool isVentoraMember(const std::string &name)
{
    std::string_view n(name);
    // Every leading "./" is stripped, so "././ventora/x" is accepted. "ventorax/y" fails both
    // tests.
    while (n.substr(0, 2) == "./")
        n.remove_prefix(2);
    return n == "ventora" || n.substr(0, 8) == "ventora/";
}

VentoraPackageLock::VentoraPackageLock()
{
    const std::string path = zarn_path(kVentoraPackageLock);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    fd_ = zarn_fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd_.get() < 0)
        fd_ = zarn_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_.get() < 0) {
        VLOGE("Unzip ventora: lock file " + path + " cannot be opened: " + strerror(errno));
        return;
    }
    // A non-blocking try comes first, so the waiting line is logged only when another process
    // holds the lock. The blocking call is retried only on EINTR; any other failure leaves held_
    // false.
    if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
    }
    VLOGI("Unzip ventora: another process installs the package, waiting......");
    int rc;
    while ((rc = flock(fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    held_ = rc == 0;
    if (!held_)
        VLOGE(std::string("Unzip ventora: lock failed: ") + strerror(errno));
}

int unZipFiles()
{
    const std::string package = zarn_path(kVentoraPackage);
    const std::string base = zarn_path("/data/taldero");
    const std::string ventora = zarn_path(kVentoraDir);
    std::error_code ec;
    std::optional<VentoraPackageLock> lock;
    if (fs::exists(package, ec)) {
        // Another process (the controller, or a scene process through the library) may be
        // installing the same package: one at a time, and the one that waited finds it gone.
        lock.emplace();
        if (!lock->held())
            return 0;
    }
    // A process that waited finds the package already removed by the holder. It skips straight to
    // the execute bits and returns 1.
    if (lock && fs::exists(package, ec)) {
        // A package with a refused member (one outside its own ventora/ folder among them) or a
        // broken stream would fail both extractions; finding that out first leaves the
        // installed scripts as they are.
        if (zarn_archive_check(package, {}, isVentoraMember) != 0) {
            VLOGI("Unzip ventora was failed,try again......");
            VLOGI("Unzip ventora was failed");
            return 0;
        }
        // Only scene_scripts is cleared, and only after the check has passed, so files the new
        // package lacks do not remain there.
        if (fs::exists(ventora, ec))
            fs::remove_all(ventora + "/scene_scripts", ec);
        // Extracting into base places the members' ventora/ prefix at kVentoraDir. On success, a
        // 0644 copy of the package is kept there and the pending package is unlinked, so the next
        // start finds nothing to install.
        if (zarn_archive_extract(package, base, nullptr, {}, isVentoraMember) == 0) {
            VLOGI("Unzip ventora was successful.");
            zarn_copy_options copy;
            copy.atomic = true;
            copy.mode = 0644;
            zarn_file_copy(package, ventora + "/zarn_ventora.tar.gz", copy);
            unlink(package.c_str());
        } else {
            VLOGI("Unzip ventora was failed,try again......");
            // The fallback extracts into the ventora folder itself and leaves the pending package
            // in place.
            if (zarn_archive_extract(package, ventora, nullptr, {}, isVentoraMember) != 0) {
                VLOGI("Unzip ventora was failed");
                return 0;
            }
        }
    }
    // This step is reached even when no package was pending, so both scripts get execute bits on
    // every call.
    addExecute(ventora + "/zarn_ventora_update.sh");
    addExecute(ventora + "/scripts_start.sh");
    return 1;
}

std::vector<std::string> splitString(const std::string &text, const char &delimiter)
{
    std::vector<std::string> parts;
    if (text.empty())
        return parts;
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(delimiter, start);
        if (pos == std::string::npos) {
            // For example, "a," with ',' gives "a" and then "" from substr(2).
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string numberText(const cJSON *item)
{
    return std::to_string(zarn_json_int_clamped(item, LLONG_MIN, LLONG_MAX, 0));
}

std::optional<long long> parseInteger(const std::string &text)
{
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const long long value = strtoll(begin, &end, 10);
    // end == begin catches "" or "abc", and ERANGE catches values past the 64-bit range. "12x"
    // still gives 12.
    if (end == begin || errno == ERANGE)
        return std::nullopt;
    // strtoll also takes a "0x" prefix or the like only in base 0; in base 10 digits are all.
    return value;
}

std::optional<long long> integerOf(const cJSON *item)
{
    long long v = 0;
    if (!zarn_json_int(item, LLONG_MIN, LLONG_MAX, &v))
        return std::nullopt;
    return v;
}

std::vector<std::string> cJsonArrayToVector(const cJSON *array)
{
    std::vector<std::string> out;
    if (!cJSON_IsArray(array)) {
        VLOGE("The provide cJSON pointer is not a valid array......");
        return out;
    }
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, array)
    {
        if (cJSON_IsString(item) && item->valuestring)
            out.emplace_back(item->valuestring);
        else if (cJSON_IsNumber(item))
            out.push_back(numberText(item));
    }
    return out;
}

cJSON *convertVectorToCJson(const std::vector<std::string> &values, const char *kind)
{
    // The array stays in the guard until release, so a std::stoi throw leaves the caller owning
    // nothing.
    zarn_json_ptr array(cJSON_CreateArray());
    if (!array) {
        VLOGE("Failed to create cJson array......");
        return nullptr;
    }
    // A null kind becomes "" and, like any unknown kind, stops the loop before the first item.
    const std::string k = kind ? kind : "";
    for (const std::string &v : values) {
        cJSON *item = nullptr;
        if (k == "string")
            item = cJSON_CreateString(v.c_str());
        else if (k == "int")
            item = cJSON_CreateNumber(std::stoi(v));
        else
            break;
        if (item)
            cJSON_AddItemToArray(array.get(), item);
    }
    return array.release();
}

std::map<std::string, std::string> cJsonStringToMap(const std::string &text)
{
    std::map<std::string, std::string> out;
    zarn_json_ptr root(cJSON_Parse(text.c_str()));
    if (!root) {
        VLOGE("Failed to create cJson array......");
        return out;
    }
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, root.get())
    {
        // Elements of an array root have no name, so a JSON array text yields an empty map.
        if (item->string == nullptr)
            continue;
        if (cJSON_IsString(item) && item->valuestring)
            out[item->string] = item->valuestring;
        else if (cJSON_IsNumber(item))
            out[item->string] = numberText(item);
    }
    return out;
}

std::vector<std::string> listdir(const std::string &path)
{
    std::vector<std::string> out;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        VLOGE("Unable to open directory: " + path);
        return out;
    }
    while (const struct dirent *e = readdir(dir))
        if (e->d_type == DT_REG)
            out.emplace_back(e->d_name);
    closedir(dir);
    return out;
}

char *removeChar(char *text, char c)
{
    if (text == nullptr)
        return text;
    char *w = text;
    // r reads every character and w writes only the kept ones, so "a-b-c" with '-' becomes "abc"
    // in a single pass.
    for (const char *r = text; *r; ++r)
        if (*r != c)
            *w++ = *r;
    *w = '\0';
    return text;
}

bool pathExists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode));
}

std::string generateRandomString(unsigned long n)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    srand(static_cast<unsigned>(time(nullptr)));
    std::string out;
    out.reserve(n);
    for (unsigned long i = 0; i < n; ++i)
        out += kChars[rand() % 62];
    return out;
}

std::string readFileContext(const std::string &path)
{
    std::string out;
    if (!readWhole(path, out))
        zarn_log_raw("%s file can't open\n", path.c_str());
    return out;
}

std::string getStringFromLocalHostPath(const std::string &key)
{
    const std::string path = zarn_path(kParamsFile);
    std::string text = readFileContext(path);
    // There is no limit on attempts; a missing file and an empty file are treated alike.
    while (text.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_paramsPauseMs.load()));
        text = readFileContext(path);
    }
    bool parsed = false;
    std::optional<std::string> value = stringMember(text, key, &parsed);
    if (!parsed) {
        zarn_log_raw("hostParams parse fail\n");
        return std::string();
    }
    if (!value) {
        zarn_log_raw("%s get failed from params file\n", key.c_str());
        return std::string();
    }
    return *value;
}

std::string paramsStringNow(const std::string &key)
{
    std::string text;
    if (!readWhole(zarn_path(kParamsFile), text) || text.empty())
        return std::string();
    bool parsed = false;
    // The parse flag is ignored here, so broken JSON and a missing key both give "".
    return stringMember(text, key, &parsed).value_or(std::string());
}

void setHostParamsPollPause(std::chrono::milliseconds pause) { g_paramsPauseMs = pause.count(); }
