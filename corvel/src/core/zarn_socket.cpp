// Placeholder bodies: each logs its name and returns what its callers rely on until the
// module itself is built.
#include "zarn_socket.h"

#include "zarn_log.h"

int socket_connect_start(const char *addr, int port)
{
    (void)addr;
    (void)port;
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int zarn_subdev_tcp_server_init(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int zarn_socket_handle(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}
