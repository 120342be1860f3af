/*
 * Reads the host-info JSON afresh for each query and derives the host id, home id, activation
 * state, database home match and cloud base URL from it. It also opens the local event-bus socket
 * and judges internet reachability from ping's loss figure. Most failures come back as "", 0,
 * false or -1 with a log line. getHomeId's parse errors and a missing app.conf key or unloaded
 * configuration instead raise to the caller.
 */
#include "host_info.h"

#include "app_config.h"
#include "my_database.h"
#include "my_logger.h"
#include "ventora_utils.h"
#include "zarn_command.h"
#include "zarn_fileio.h"
#include "zarn_json.h"
#include "zarn_path.h"
#include "zarn_settings.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char kEventBusSocket[] = "/data/taldero/select.sock";

// The host-info file parsed, or null after its log line.
zarn_json_ptr loadHostJson()
{
    const std::string text = readFile(zarn_path(getMyConfig()->get("json_path", "host_json")));
    if (text.empty()) {
        VLOGE("HOST: NO CONFIG JSON......");
        return nullptr;
    }
    zarn_json_ptr root(cJSON_Parse(text.c_str()));
    if (!root || !cJSON_IsObject(root.get())) {
        VLOGE("HOST: CHECK HOST ADDRESS FAILED.....");
        return nullptr;
    }
    return root;
}

} // namespace

// Null, or any name other than "sit" and "dev", selects the production host. Each setting
// overrides the built-in name after it.
std::string ventoraDomain(const char *environment)
{
    const std::string env = environment ? environment : "";
    if (env == "sit")
        return zarn_setting_str("ventora_domain_sit", "ventora-sit.zarncloud.com");
    if (env == "dev")
        return zarn_setting_str("ventora_domain_dev", "ventora-dev.zarncloud.com");
    return zarn_setting_str("ventora_domain_prod", "ventora.zarncloud.com");
}

// An existing but empty file also yields "", without the log line. Callers treat both cases as
// having no file.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        VLOGE("HOST：Could not open the file......");
        return std::string();
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string getHostInfo(const std::string &key)
{
    zarn_json_ptr root = loadHostJson();
    if (!root)
        return std::string();
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), key.c_str());
    if (item == nullptr) {
        VLOGE("HOST: NO Key INFO:" + key + "......");
        return std::string();
    }
    // Strings, numbers and booleans become text. Arrays, objects and JSON null give "" with no log
    // line.
    if (cJSON_IsString(item) && item->valuestring)
        return item->valuestring;
    if (cJSON_IsNumber(item))
        return numberText(item);
    if (cJSON_IsBool(item))
        return cJSON_IsTrue(item) ? "1" : "0";
    return std::string();
}

std::string getHostMac()
{
    zarn_json_ptr root = loadHostJson();
    if (!root)
        return std::string();
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), "mqttUser");
    if (!cJSON_IsString(item) || item->valuestring == nullptr) {
        VLOGE("HOST: NO Mac INFO......");
        return std::string();
    }
    // A present but empty id is logged at INFO. A missing or non-string id is logged at ERROR.
    if (item->valuestring[0] == '\0') {
        VLOGI("HOST: NO Mac INFO......");
        return std::string();
    }
    return item->valuestring;
}

long long getHomeId()
{
    const std::string text = getHostInfo("homeId");
    if (text.empty()) {
        VLOGI("No HomeID Info...");
        return 0;
    }
    // A home id may exceed 32 bits; a text that is no number raises to the caller.
    return std::stoll(text);
}

// A missing key gives "", which makes stoi throw; that is caught and counts as false. Leading
// digits decide, so "1" and "01" are true and "2" is false.
bool authStatusCheck()
{
    const std::string value = getHostInfo("active");
    try {
        return std::stoi(value) == 1;
    } catch (const std::exception &e) {
        VLOGE(std::string("Error:") + e.what() + " ...");
        return false;
    }
}

bool hostMatchingCheck(const std::string &mySqlitePth)
{
    try {
        const std::string text = getHostInfo("homeId");
        if (text.empty())
            return false;
        const long long newHome = std::stoll(text);
        // A first start has no database yet, or only the empty file a start that never reached
        // the database set-up left: no stored home, nothing to open (which would make the file)
        // and no host_info to ask.
        std::error_code ec;
        // The error_code form makes an unreadable path count as missing instead of throwing.
        if (!std::filesystem::exists(mySqlitePth, ec))
            return false;
        MyDatabase db(mySqlitePth);
        // Checking sqlite_master first keeps the select below from failing on a database without
        // host_info.
        if (db.queryOne("select name from sqlite_master where type = 'table' and name = 'host_info'").empty())
            return false;
        const std::vector<std::string> row = db.queryOne("select homeid from host_info");
        if (row.empty())
            return false;
        // Only the first row is compared. A stored homeid that is not a number throws and ends as
        // false.
        return std::stoll(row[0]) == newHome;
    } catch (const std::exception &e) {
        VLOGE(std::string("Error: ") + e.what() + " ...");
        return false;
    }
}

std::string hostAddress;

// The domain must equal one environment's host exactly, tried in the order sit, dev, prod. A
// domain equal to ventoraDomain("dev") returns app.conf's url_host.dev.
std::string hostAddressCheck()
{
    const std::string text = readFile(zarn_path(getMyConfig()->get("json_path", "host_json")));
    if (text.empty()) {
        VLOGE("HOST: NO CONFIG JSON......");
        return std::string();
    }
    zarn_json_ptr root(cJSON_Parse(text.c_str()));
    if (!root) {
        VLOGE("HOST: CHECK HOST ADDRESS FAILED.....");
        return std::string();
    }
    const cJSON *domain = cJSON_GetObjectItemCaseSensitive(root.get(), "domain");
    if (!cJSON_IsString(domain) || domain->valuestring == nullptr) {
        VLOGE("HOST: NO ADDRESS INFO......");
        return std::string();
    }
    const std::string d = domain->valuestring;
    if (d.empty()) {
        VLOGI("HOST: NO ADDRESS INFO......");
        return std::string();
    }
    static const struct {
        const char *env;
        const char *line;
    } kEnvs[] = {{"sit", "HOST: TEST SERVICE......"},
                 {"dev", "HOST: DEV SERVICE......"},
                 {"prod", "HOST: PROD SERVICE......"}};
    for (const auto &e : kEnvs)
        if (d == ventoraDomain(e.env)) {
            VLOGI(e.line);
            return getMyConfig()->get("url_host", e.env);
        }
    VLOGI("HOST: UNKNOWN SERVICE......");
    return std::string();
}

// On every failure after the socket is made, the descriptor is closed before returning -1.
int get_sock(const std::string &topic)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        VLOGE("Cannot create sock......");
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = zarn_path(kEventBusSocket);
    bool connected = false;
    // The path must fit in sun_path together with its terminating NUL. A longer path is reported
    // as a connect failure.
    if (path.size() < sizeof addr.sun_path) {
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        connected = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    if (!connected) {
        VLOGE("Cannot connect sock......");
        close(fd);
        return -1;
    }
    VLOGI("Connect: " + topic + " successfully......");
    // An empty topic returns the connected socket without sending anything. Otherwise
    // {"cmd":"sub","topicFilter":topic,"type":"status"} is written in full before the descriptor
    // is returned.
    if (!topic.empty()) {
        zarn_json_ptr msg(cJSON_CreateObject());
        cJSON_AddStringToObject(msg.get(), "cmd", "sub");
        cJSON_AddStringToObject(msg.get(), "topicFilter", topic.c_str());
        cJSON_AddStringToObject(msg.get(), "type", "status");
        const std::string text = zarn_json_print(msg.get());
        if (text.empty() || !zarn_write_all(fd, text.data(), text.size())) {
            VLOGE("Send message failed......");
            close(fd);
            return -1;
        }
        VLOGI("Return sock_" + topic + " ......");
    }
    return fd;
}

// For each line containing "loss", appends the first word ending in '%' and then a newline. A loss
// line with no such word adds only "\n". For example, "3 packets transmitted, 3 received, 0%
// packet loss" gives "0%\n".
std::string pingLossField(const std::string &pingOutput)
{
    std::string out;
    std::istringstream lines(pingOutput);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("loss") == std::string::npos)
            continue;
        std::istringstream words(line);
        std::string word;
        while (words >> word)
            if (!word.empty() && word.back() == '%') {
                out += word;
                break;
            }
        out += '\n';
    }
    return out;
}

bool hostInternetStatusCheck()
{
    const std::string target = zarn_setting_str("ventora_ping_target", "223.5.5.5");
    std::string output;
    // Only a negative return counts as failing to run. Any other return goes on to parse the
    // output.
    if (zarn_run_argv({"ping", "-w", "5", target}, &output) < 0) {
        VLOGE("Failed to run command.............");
        return false;
    }
    std::string loss = pingLossField(output);
    const char *blanks = " \t\n\r\f\v";
    const size_t first = loss.find_first_not_of(blanks);
    // The text is trimmed and every '%' removed. Two loss lines "0%\n100%\n" become "0\n100", and
    // stoi reads only the first figure, 0. Loss 80 gives true and 81 gives false. With no loss
    // line the text is "", stoi throws, and the result is false.
    loss = first == std::string::npos ? std::string() : loss.substr(first, loss.find_last_not_of(blanks) - first + 1);
    loss.erase(std::remove(loss.begin(), loss.end(), '%'), loss.end());
    try {
        return std::stoi(loss) < 81;
    } catch (const std::exception &e) {
        VLOGE(std::string("Error: ") + e.what() + " ...");
        return false;
    }
}
