// The line a simulated server prints when it cannot listen, before it ends: the address and the
// system's reason ("cannot listen on 127.0.0.1:8444: Address already in use"), so that the log
// the box's stop line points to says why the part ended.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>

namespace zarn_box {

// where: "address:port", with " (UDP)" for a datagram socket, or a UNIX socket's path; err: the
// errno value of the call that failed.
inline std::string cannot_listen(const std::string &where, int err)
{
    return "cannot listen on " + where + ": " + (err != 0 ? strerror(err) : "no reason given by the system");
}

// Binds a cpp-httplib server (httplib::Server or SSLServer) to a numeric address and a port; on
// failure, false with the line above in *why. httplib tells only that the bind failed: the reason
// is the errno of the socket, bind or listen call that failed, which the library's clean-up after
// it (closing that socket, freeing the address list) leaves as it is. A host name could fail in
// its look-up instead, which sets no errno, so only a numeric address is taken.
template <typename Server>
bool http_bind(Server &server, const std::string &host, int port, std::string *why)
{
    const std::string where = host + ":" + std::to_string(port);
    in6_addr numeric{};
    if (inet_pton(AF_INET, host.c_str(), &numeric) != 1 && inet_pton(AF_INET6, host.c_str(), &numeric) != 1) {
        *why = "cannot listen on " + where + ": not a numeric address";
        return false;
    }
    errno = 0;
    if (server.bind_to_port(host.c_str(), port))
        return true;
    *why = cannot_listen(where, errno);
    return false;
}

} // namespace zarn_box
