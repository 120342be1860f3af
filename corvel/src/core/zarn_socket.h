// LAN links: UDP 5000/5001, the sub-device TCP server on 1813 and its reader.
#pragma once

int socket_connect_start(const char *addr, int port);
int zarn_subdev_tcp_server_init(void);
int zarn_socket_handle(void);
