// Process-level services: named detached threads, the fatal exit, the watchdog heartbeat,
// the error snapshot and the start-up check of a kernel image left by an update.
#pragma once

#include <pthread.h>

int zarn_pthread_create_detach(pthread_t *tid, const pthread_attr_t *attr, void *(*start)(void *),
                               void *arg, const char *name);
[[noreturn]] void zarn_progress_exit(const char *last_words);
