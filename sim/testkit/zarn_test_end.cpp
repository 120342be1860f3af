// The end every test program has: the end the box's programs have.
//
// Threads that run until the process ends are part of every program and of the runtime (the
// timer thread, the local bus's publishers, the periodic services, the libraries' own threads,
// libFuzzer's own); the programs themselves end by a signal or _exit, so nothing of theirs is
// destroyed under a thread that still runs. A test program that ended with exit (returning from
// main, or libFuzzer's exit once its run is over) would run the static destructors and atexit
// handlers while those threads go on, and a thread that woke in between would work on what the
// exit freed (a use after free that the sanitizers report from that thread, often cut short by
// the exit itself). So a test program ends as the programs do: it flushes its output, runs the
// leak check that the sanitizer would have run at exit (on everything still reachable, as then),
// and ends with _exit, whatever threads still run. What a test starts must therefore be ended by
// the test (or its suite's tear-down), never left to a static destructor. The one thing the end
// does for a suite is remove the box roots it still holds (a suite whose box lives for the whole
// process never destroys it): a thread still at work may write into a root as it goes, so that
// removal is the last thing before the leak check, and a root it cannot empty is left.
//
// The GoogleTest programs reach this from their main (zarn_test_main.cpp), the fuzz targets from
// every exit call linked into them (zarn_fuzz_exit.cpp).
#include "zarn_test_end.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ZARN_TEST_LEAK_CHECK 1
#endif
#endif
#if !defined(ZARN_TEST_LEAK_CHECK) && defined(__SANITIZE_ADDRESS__)
#define ZARN_TEST_LEAK_CHECK 1
#endif
#ifdef ZARN_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Never destroyed: a root may be given or forgotten by a thread while the program ends.
struct EndFolders {
    std::mutex mutex;
    std::set<std::string> paths;
};

EndFolders &end_folders()
{
    static EndFolders *folders = new EndFolders;
    return *folders;
}

} // namespace

void zarn_test_end_remove(const std::string &path)
{
    EndFolders &f = end_folders();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.paths.insert(path);
}

void zarn_test_end_forget(const std::string &path)
{
    EndFolders &f = end_folders();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.paths.erase(path);
}

void zarn_test_end(int status)
{
    {
        EndFolders &f = end_folders();
        std::lock_guard<std::mutex> lock(f.mutex);
        for (const std::string &path : f.paths) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
        f.paths.clear();
    }
    // Only the program's own output: flushing every stream would wait for the lock of any stream
    // a thread still reads or writes (a command's pipe whose child hangs), which exit never does.
    std::cout.flush();
    std::cerr.flush();
    fflush(stdout);
    fflush(stderr);
#ifdef ZARN_TEST_LEAK_CHECK
    // Ends the process with the sanitizer's exit code when it finds a leak (and does nothing
    // when leak detection is off); the check at exit would not run after _exit.
    __lsan_do_leak_check();
#endif
    _exit(status);
}
