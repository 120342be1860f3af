// Operations of modules not built yet (the mini-program's file channel, the activation answer)
// that binding and the host-state handlers call. Placeholders: each logs its name; they move to
// their own modules when those are built.
#pragma once

#include <pthread.h>

// Starts the mini-program's file channel (TCP port 13140); its thread, 0 when none started.
pthread_t miniApp_file_tcp_thread_create(void);
// The order id named by a "configStatus_" file of the data directory into out (size bytes):
// 0, or -1 when there is none.
int get_order_ID(char *out, int size);
// Tells the mini-program how an activation ended (1 success, 0 failure).
int miniApp_activation_res_push(int result);
