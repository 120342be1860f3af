// How the platform checks a request: the caller id and action must be the route's, "t" a
// decimal number, "r" six letters or digits, and "vc" the MD5 of the signing prefix, the
// action, "t", "r" and the data field joined without separators; the data field must open
// with the data key into a JSON object that names a host ("mac"). A request that fails any of
// this is answered 401 and logged with the reason. Uploads land in the store as
// "<mac>_<t>.tar" and under the next free number as "<id>.tar", with the host's id beside it in
// "<id>.mac"; a download serves "<id>.tar" of the store, and only to the host that uploaded it
// when the store knows it.
#include "zarn_sim_platform.h"

#include "zarn_sim_files.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace sim_files {

namespace {

const char kUploadAction[] = "installMaintainHostFileUpload";
const char kDownloadAction[] = "installMaintainHostFileDownload";

bool all_of(const std::string &s, int (*pred)(int))
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (!pred(c))
            return false;
    return true;
}

// The opened data field, or nothing with the reason in why.
json_ptr check(const httplib::Request &req, const platform_options &o, const char *action,
               const std::string &data, std::string &why)
{
    const std::string t = req.get_header_value("t");
    const std::string r = req.get_header_value("r");
    if (req.get_header_value("thirdId") != o.third_id)
        why = "thirdId";
    else if (req.get_header_value("action") != action)
        why = "action";
    else if (!all_of(t, isdigit))
        why = "t";
    else if (r.size() != 6 || !all_of(r, isalnum))
        why = "r";
    else if (req.get_header_value("vc") != md5_hex(o.sign_prefix + action + t + r + data))
        why = "vc";
    if (!why.empty())
        return nullptr;
    std::optional<std::string> plain = open(o.data_key, data);
    json_ptr j(plain ? cJSON_Parse(plain->c_str()) : nullptr);
    if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(j.get(), "mac"))) {
        why = "data";
        return nullptr;
    }
    return j;
}

// Cuts the answer short "fail_times" times (a transfer failure on the host's side).
std::mutex g_fail_lock;
long g_failed = 0;

bool fail_now(const cJSON *p, httplib::Response &res, const char *route)
{
    std::lock_guard<std::mutex> lk(g_fail_lock);
    if (g_failed >= control_int(p, "fail_times", 0))
        return false;
    ++g_failed;
    log_line("platform %s cut", route);
    res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink &) { return false; });
    return true;
}

// Stores an upload under the next number of the store; that number, or -1.
std::mutex g_store_lock;

long store_upload(const std::string &store, const std::string &mac, const std::string &bytes)
{
    std::lock_guard<std::mutex> lk(g_store_lock);
    long next = 1;
    if (DIR *d = opendir(store.c_str())) {
        while (const dirent *e = readdir(d)) {
            char *end = nullptr;
            const long n = strtol(e->d_name, &end, 10);
            if (end != e->d_name && strcmp(end, ".tar") == 0 && n >= next)
                next = n + 1;
        }
        closedir(d);
    }
    std::ofstream out(store + "/" + std::to_string(next) + ".tar", std::ios::binary);
    out << bytes;
    std::ofstream(store + "/" + std::to_string(next) + ".mac") << mac;
    return out ? next : -1;
}

void refuse(httplib::Response &res, const char *route, const std::string &why)
{
    log_line("platform %s refused: %s", route, why.c_str());
    res.status = 401;
    res.set_content("{\"errorCode\":401}", "application/json");
}

} // namespace

void platform_routes(httplib::Server &server, const platform_options &o)
{
    server.Post("/kelvaroApi/api/host/file/hostUpload", [o](const httplib::Request &req, httplib::Response &res) {
        json_ptr ctl = control();
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(ctl.get(), "platform");
        if (req.get_header_value("Content-Type").rfind("multipart/form-data", 0) != 0 || !req.has_file("data") ||
            !req.has_file("file")) {
            refuse(res, "upload", "form");
            return;
        }
        const std::string data = req.get_file_value("data").content;
        std::string why;
        json_ptr d = check(req, o, kUploadAction, data, why);
        if (!d) {
            refuse(res, "upload", why);
            return;
        }
        const std::string mac = cJSON_GetObjectItemCaseSensitive(d.get(), "mac")->valuestring;
        const std::string &file = req.get_file_value("file").content;
        long id = -1;
        if (!o.store.empty() && all_of(mac, isalnum)) {
            std::ofstream out(o.store + "/" + mac + "_" + req.get_header_value("t") + ".tar", std::ios::binary);
            out << file;
            id = store_upload(o.store, mac, file);
        }
        log_line("platform upload mac=%s bytes=%zu md5=%s t=%s r=%s id=%ld", mac.c_str(), file.size(),
                 md5_hex(file).c_str(), req.get_header_value("t").c_str(), req.get_header_value("r").c_str(), id);
        if (fail_now(p, res, "upload"))
            return;
        const std::string result = seal(o.data_key, "{\"code\":" + std::to_string(control_int(p, "upload_code", 0)) +
                                                        ",\"id\":" + std::to_string(id) + "}\n");
        res.status = static_cast<int>(control_int(p, "status", 200));
        res.set_content("{\"result\":\"" + result + "\",\"errorCode\":" +
                            std::to_string(control_int(p, "error_code", 0)) + "}",
                        "application/json");
    });

    server.Post("/kelvaroApi/api/host/file/hostDownload", [o](const httplib::Request &req, httplib::Response &res) {
        json_ptr ctl = control();
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(ctl.get(), "platform");
        const long delay_ms = control_int(p, "download_delay_ms", 0);
        if (delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        std::string why;
        json_ptr d = check(req, o, kDownloadAction, req.body, why);
        if (!d) {
            refuse(res, "download", why);
            return;
        }
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(d.get(), "id");
        const std::string mac = cJSON_GetObjectItemCaseSensitive(d.get(), "mac")->valuestring;
        if (!cJSON_IsNumber(id)) {
            refuse(res, "download", "id");
            return;
        }
        std::ifstream in(o.store + "/" + std::to_string(id->valueint) + ".tar", std::ios::binary);
        std::ifstream owner_file(o.store + "/" + std::to_string(id->valueint) + ".mac");
        std::string owner;
        const bool foreign = owner_file && std::getline(owner_file, owner) && owner != mac;
        log_line("platform download mac=%s id=%d found=%d%s%s", mac.c_str(), id->valueint, in && !foreign ? 1 : 0,
                 foreign ? " owner=" : "", foreign ? owner.c_str() : "");
        if (!in || foreign) {
            res.status = 404;
            return;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        res.status = static_cast<int>(control_int(p, "status", 200));
        res.set_content(ss.str(), "application/octet-stream");
    });
}

} // namespace sim_files
