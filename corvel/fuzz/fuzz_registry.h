// The device records the corvel fuzz targets put into the registry as senders and addressees:
// stored through the registry's own entry, online, last heard over UDP from 10.0.0.5; `more`
// sets what a target needs beyond that. And a request as the engine hands it to the dispatcher.
#pragma once

#include "core/zarn_registry.h"
#include "core/zarn_request.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace fuzz_registry {

inline zarn_subdev_ref add(const char *mac, const char *mid, dev_type_t type, const char *key,
                           register_flag_t reg = SERVER_REGISTERED,
                           const std::function<void(zarn_subdev_list_t &)> &more = nullptr)
{
    zarn_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    snprintf(d.key, sizeof d.key, "%s", key);
    d.dev_type = type;
    d.f_register = reg;
    d.online = 1;
    d.dev_socket.type = SOCKET_CONNECT_TYPE_UDP;
    d.dev_socket.ip_addr.sin_addr.s_addr = htonl(0x0a000005);
    if (more)
        more(d);
    return product_add_subdev_to_host(&d);
}

// A record that only carries an id, as the engine makes one for a sender it does not know.
inline zarn_subdev_ref blank(const char *mac)
{
    auto d = std::make_shared<zarn_subdev_list_t>();
    snprintf(d->mac, sizeof d->mac, "%s", mac);
    return d;
}

// Fills req as the request engine hands an opened message (text, shorter than the request
// buffer) to the dispatcher: opened at key level `level`, from a peer at 10.0.0.254 on `link`.
inline void opened_request(request_data_t &req, const std::string &text, connect_type_t link, uint8_t level,
                           uint32_t msgId)
{
    memcpy(req.req_data, text.data(), text.size());
    req.req_data[text.size()] = '\0';
    req.req_size = text.size();
    req.data_type = DATA_TYPE_NEED_PARSE;
    req.link = link;
    req.key_level = level;
    req.origin.type = link;
    req.origin.fd = 7;
    req.origin.link_id = 3;
    req.origin.ip_addr.sin_addr.s_addr = htonl(0x0a0000fe);
    req.msgId = msgId;
}

} // namespace fuzz_registry
