// What a log call costs the caller of the controller's logger (format one line and append it to
// memory; the flush thread writes the file), beside the direct form that writes each line at
// once, and the cost of a roll of a full file at a small cap.
#include "my_logger.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string tempPath(const char *name)
{
    char tmpl[] = "/tmp/zarn-bench-logger-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    return std::string(dir ? dir : "/tmp") + "/" + name;
}

void BM_BufferedLog(benchmark::State &state)
{
    const std::string path = tempPath("ventrel.log");
    MyLogger logger(LogLevel::INFO, path);
    const std::string msg = "dbManager: opt:p get successful........ " + std::string(40, 'x');
    for (auto _ : state)
        logger.log(LogLevel::INFO, msg, __FILE__, __LINE__);
    state.SetItemsProcessed(state.iterations());
    logger.shutdown();
    unlink(path.c_str());
}
BENCHMARK(BM_BufferedLog)->Threads(1)->Threads(4);

void BM_GatedLog(benchmark::State &state)
{
    const std::string path = tempPath("ventrel.log");
    MyLogger logger(LogLevel::INFO, path);
    for (auto _ : state)
        logger.log(LogLevel::DEBUG, "dropped", __FILE__, __LINE__);
    unlink(path.c_str());
}
BENCHMARK(BM_GatedLog);

void BM_DirectLog(benchmark::State &state)
{
    FILE *null = fopen("/dev/null", "w");
    MyLogger logger(LogLevel::INFO, [null](const std::string &l) { fwrite(l.data(), 1, l.size(), null); }, true);
    const std::string msg = "dbManager: opt:p get successful........ " + std::string(40, 'x');
    for (auto _ : state)
        logger.log(LogLevel::INFO, msg, __FILE__, __LINE__);
    state.SetItemsProcessed(state.iterations());
    fclose(null);
}
BENCHMARK(BM_DirectLog);

// Lines through a 1 MiB cap: the file is cut about every 16 KiB of logging.
void BM_LogThroughRolls(benchmark::State &state)
{
    const std::string path = tempPath("ventrel.log");
    MyLogger logger(LogLevel::INFO, path, 1 << 20, 3600);
    const std::string msg(100, 'r');
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            logger.log(LogLevel::INFO, msg, __FILE__, __LINE__);
        logger.flush();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    unlink(path.c_str());
}
BENCHMARK(BM_LogThroughRolls);

} // namespace
