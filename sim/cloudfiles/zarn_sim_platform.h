// The installation and maintenance platform of the simulated cloud: the archive upload and
// download requests under "/kelvaroApi", each checked for its signed header set and its
// encrypted data field before it is served.
#pragma once

#include <string>

namespace httplib {
class Server;
}

namespace sim_files {

struct platform_options {
    std::string third_id = "418593";
    std::string data_key = "Merrowfen1987XQZ";
    std::string sign_prefix = "zarnhc";
    std::string store; // folder of uploaded archives and of archives served by id
};

// Registers the platform's routes. The "platform" section of the control file changes the
// answers: "upload_code" (the decrypted "code", 0), "error_code" ("errorCode", 0), "status"
// (the HTTP status of both requests, 200), "fail_times" (cut that many checked uploads short
// before they are answered, 0) and "download_delay_ms" (a pause before a download is answered,
// 0).
void platform_routes(httplib::Server &server, const platform_options &options);

} // namespace sim_files
