// The simulated air scene cloud API as a program for the box:
//   zarn_sim_ventora_api --cert F --key F [--port 8443] [--host 127.0.0.1] [--log F]
//                        [--answer <path>=ok|forbidden|error|no-token]...
#include "zarn_sim_ventora_api.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char **argv)
{
    zarn_sim::VentoraApiOptions opt;
    opt.port = 8443;
    std::vector<std::pair<std::string, zarn_sim::VentoraAnswer>> answers;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--cert") {
            opt.cert = value;
        } else if (name == "--key") {
            opt.key = value;
        } else if (name == "--port") {
            opt.port = std::stoi(value);
        } else if (name == "--host") {
            opt.host = value;
        } else if (name == "--log") {
            opt.logFile = value;
        } else if (name == "--answer") {
            const size_t eq = value.find('=');
            const std::string mode = eq == std::string::npos ? "" : value.substr(eq + 1);
            zarn_sim::VentoraAnswer a = zarn_sim::VentoraAnswer::ok;
            if (mode == "forbidden")
                a = zarn_sim::VentoraAnswer::forbidden;
            else if (mode == "error")
                a = zarn_sim::VentoraAnswer::error;
            else if (mode == "no-token")
                a = zarn_sim::VentoraAnswer::noToken;
            answers.emplace_back(value.substr(0, eq), a);
        } else {
            fprintf(stderr, "unknown option %s\n", name.c_str());
            return 2;
        }
    }
    zarn_sim::VentoraApi api(opt);
    for (const auto &[path, a] : answers)
        api.answer(path, a);
    // Said once the port listens: a server that cannot bind it says only why it ended.
    std::string why;
    if (api.run(&why, [&opt] {
            printf("ventora api: https://%s:%d\n", opt.host.c_str(), opt.port);
            fflush(stdout);
        }))
        return 0;
    fprintf(stderr, "zarn_sim_ventora_api: %s\n", why.c_str());
    return 1;
}
