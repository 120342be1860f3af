// The device records the corvel fuzz targets put into the registry as senders and addressees:
// stored through the registry's own entry, online, last heard over UDP from 10.0.0.5; `more`
// sets what a target needs beyond that.
#pragma once

#include "core/zarn_registry.h"

#include <arpa/inet.h>
#include <cstdio>
#include <functional>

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

} // namespace fuzz_registry
