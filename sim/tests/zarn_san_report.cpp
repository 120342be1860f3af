// A program that makes a sanitizer report with the build's own runtime, in itself or in a program
// it starts the way the tests start theirs (the test kit's Child, its output sent to a log file,
// killed once done): what the sanitizer rule's test runs its rule on.
//
//   zarn_san_report report            a real report: UBSan's shift check in the AddressSanitizer
//                                     build, a data race under ThreadSanitizer
//   zarn_san_report leak              a block lost at exit, which LeakSanitizer reports
//   zarn_san_report line TEXT         TEXT alone in this process's report file, as a runtime
//                                     stopped after that line leaves it
//   zarn_san_report clean             nothing
//   zarn_san_report start LOG ARGS... this program again with ARGS, output to LOG; ends with
//                                     status 0 whatever that one did
#include "zarn_testbox.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The file a report of this process goes to: the last log_path of the runtime's options, with
// the pid the runtime puts after it.
std::string report_file()
{
    std::string path;
    for (const char *name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char *opts = getenv(name);
        if (opts == nullptr)
            continue;
        const std::string text = opts;
        const size_t at = text.rfind("log_path=");
        if (at == std::string::npos)
            continue;
        path = text.substr(at + 9, text.find(':', at) - (at + 9));
    }
    return path.empty() ? "" : path + "." + std::to_string(getpid());
}

int make_report()
{
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    static int g_shared;
    std::thread writer([] { g_shared = 1; });
    g_shared = 2;
    writer.join();
    return g_shared == 0;
#endif
#endif
    volatile int bits = 40;
    volatile int value = 1 << bits;
    return value == 0;
}

// The block's only pointer goes with this function's frame.
__attribute__((noinline)) void lose_a_block()
{
    volatile char *lost = static_cast<char *>(malloc(77));
    lost[0] = 1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "report")
        return make_report();
    if (mode == "leak") {
        lose_a_block();
        return 0;
    }
    if (mode == "line" && argc == 3) {
        const std::string file = report_file();
        if (file.empty())
            return 2;
        std::ofstream(file) << argv[2] << '\n';
        return 0;
    }
    if (mode == "clean")
        return 0;
    if (mode == "start" && argc > 3) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return 2;
        std::vector<std::string> args{std::string(self, static_cast<size_t>(n))};
        args.insert(args.end(), argv + 3, argv + argc);
        zarn_test::Child child(args, argv[2]);
        child.wait_exit(std::chrono::seconds(60));
        child.kill_now();
        return 0;
    }
    fprintf(stderr, "usage: zarn_san_report report|leak|clean|line TEXT|start LOG ARGS...\n");
    return 2;
}
