// Kinds of devices and links shared by the registry, the LAN links, the request engine and
// the bus layer. The numbers travel in the protocol with the cloud and the mini-program and in
// mid_config.json.
#pragma once

#include <cstdint>
#include <netinet/in.h>

typedef enum {
    DEV_TYPE_NONE = 0,
    DEV_TYPE_CAN = 1,
    DEV_TYPE_485 = 2,
    DEV_TYPE_UDP = 3,
    DEV_TYPE_FASTCON = 4,
    DEV_TYPE_MINIPRO = 5,
    DEV_TYPE_CENTCTRL = 6,
    DEV_TYPE_HOST = 7,
    DEV_TYPE_PWRGATEWAY = 8,
    DEV_TYPE_GATEWAY = 9,
    DEV_TYPE_BLE = 10,
    DEV_TYPE_WIFI = 11,
    DEV_TYPE_OPGATEWAY = 12,
    DEV_TYPE_OPDEV = 13,
    DEV_TYPE_QXGATEWAY = 14,
    DEV_TYPE_MAX = 15,
    DEV_TYPE_GROUP_UDP_CENTCTRL = 50,
    DEV_TYPE_GROUP_CAN_485 = 51,
    DEV_TYPE_GROUP_UDP_CENTCTRL_GW = 52,
    DEV_TYPE_SPECIAL_LINE = 69,
    DEV_TYPE_CURTAINER = 70,
    DEV_TYPE_ALL_MAX = 71,
} dev_type_t;

typedef enum {
    SOCKET_CONNECT_TYPE_NONE = 0,
    SOCKET_CONNECT_TYPE_TCP = 1,
    SOCKET_CONNECT_TYPE_UDP = 2,
    SOCKET_CONNECT_TYPE_BROADCAST = 3,
    SOCKET_CONNECT_TYPE_MULTICAST = 4,
    SOCKET_CONNECT_TYPE_MQTT = 5,
    SOCKET_CONNECT_TYPE_HTTP = 6,
    SOCKET_CONNECT_TYPE_UDS = 7,
} connect_type_t;

typedef enum {
    SERVER_UNREGISTER = 0,
    SERVER_REGISTERED = 1,
    SERVER_RELEASE = 2,
} register_flag_t;

typedef enum {
    DEV_CLASS_TYPE_NONE = 0,
    DEV_CLASS_TYPE_SWITCH = 3,
    DEV_CLASS_TYPE_CENTRL = 5,
    DEV_CLASS_TYPE_CURTAIN = 7,
    DEV_CLASS_TYPE_LIGHT = 8,
    DEV_CLASS_TYPE_FAN = 9,
    DEV_CLASS_TYPE_AC = 10,
    DEV_CLASS_TYPE_MAX = 11,
} dev_class_t;

#define ZARN_SOCKET_INVALID_FD (-1)

// Where a device or a packet is reached. A TCP link is named by its descriptor and by link_id,
// a number never reused in the process, so a later connection that gets the same descriptor
// is never taken for this one.
typedef struct dev_socket {
    int fd = ZARN_SOCKET_INVALID_FD;
    struct sockaddr_in ip_addr {};
    connect_type_t type = SOCKET_CONNECT_TYPE_NONE;
    char topic[64] = {0};
    uint64_t link_id = 0;
} dev_socket_t;

// Whether it names a LAN peer (a UDP sender or a TCP link), not the cloud, the local bus or the
// host itself.
inline bool dev_socket_is_lan(const dev_socket_t &s)
{
    return s.type == SOCKET_CONNECT_TYPE_UDP || s.type == SOCKET_CONNECT_TYPE_TCP;
}
