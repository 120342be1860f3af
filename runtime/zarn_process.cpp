#include "zarn_process.h"

#include "zarn_log.h"

#include <unistd.h>

int zarn_pthread_create_detach(pthread_t *tid, const pthread_attr_t *attr, void *(*start)(void *),
                               void *arg, const char *name)
{
    pthread_t local;
    if (tid == nullptr)
        tid = &local;
    int rc = pthread_create(tid, attr, start, arg);
    if (rc != 0) {
        ZARN_LOGW("create %s thread failed!!!\n\n", name ? name : "");
        return rc;
    }
    pthread_detach(*tid);
    ZARN_LOGI("create %s thread success,pid is [%ld]", name ? name : "", static_cast<long>(*tid));
    return 0;
}

void zarn_progress_exit(const char *last_words)
{
    ZARN_LOGW(">>>>>>>>>%s<<<<<<<<<<<<", last_words ? last_words : "");
    // _exit: detached threads are still running, so no static destructors may run under them.
    _exit(1);
}
