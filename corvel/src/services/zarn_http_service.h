// HTTPS services: plug-in server and installation and maintenance platform.
#pragma once

void http_so_and_host_pthread(void);
