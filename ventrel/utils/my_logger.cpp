// Callers format a line and append it to a buffer under logMutex_; a flush thread writes the
// buffer into the file every few seconds, or at once when more than 99 lines wait, so no caller
// does file I/O of its own. The writer takes the whole buffer under logMutex_ and writes it
// under fileMutex_ only, so callers never wait for the disk; fileMutex_ is always taken before
// logMutex_, which keeps the batches in order.
//
// The file is bounded: when a write brings the count to the cap, lines are cut from the front
// (the newest stay, in order). A roll rewrites the whole file, so it leaves some headroom
// (1/16 of the cap) rather than cutting one line's worth: rolls then come once per that many
// bytes of logging instead of once per line, and the file never grows past the cap. The count
// includes every line feed, so it is the file's real size.
//
// A file that cannot be opened (missing directory, failed reopen after a roll) does not stop
// the logger: its lines are dropped and the next flush tries to open the file again.
#include "my_logger.h"

#include "zarn_fileio.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<MyLogger *> mylogger{nullptr};

namespace {

MyLogger *g_programLogger = nullptr;

} // namespace

MyLogger *MyLogger::getInstance(LogLevel level, const std::string &filePath)
{
    static MyLogger *instance = [&] {
        auto *l = new MyLogger(level, filePath);
        g_programLogger = l;
        std::atexit([] { g_programLogger->shutdown(); });
        return l;
    }();
    return instance;
}

MyLogger::MyLogger(LogLevel level, const std::string &filePath, size_t maxSize, size_t flushSeconds)
    : level_(level), maxFileSize_(maxSize), filePath_(filePath), flushInterval_(flushSeconds)
{
    openFile();
    flushThread_ = std::thread([this] { backgroundFlush(); });
    // Returns once the thread waits, so the first lines logged count towards its wake-up.
    std::unique_lock<std::mutex> lk(logMutex_);
    startCV_.wait(lk, [this] { return started_; });
}

MyLogger::MyLogger(LogLevel level, LineSink sink, bool offAsUnknown)
    : level_(level), sink_(std::move(sink)), offAsUnknown_(offAsUnknown)
{
}

MyLogger::~MyLogger()
{
    shutdown();
    if (logFile_ >= 0)
        ::close(logFile_);
}

const char *MyLogger::levelName(LogLevel level, bool offAsUnknown)
{
    switch (level) {
    case LogLevel::DEBUG:
        return "DEBUG";
    case LogLevel::INFO:
        return "INFO";
    case LogLevel::WARNING:
        return "WARNING";
    case LogLevel::ERROR:
        return "ERROR";
    case LogLevel::OFF:
        return offAsUnknown ? "UNKNOWN" : "OFF";
    }
    return "UNKNOWN";
}

std::string MyLogger::formatLine(LogLevel level, bool offAsUnknown, const std::string &message,
                                 const std::string &file, int line)
{
    const size_t slash = file.find_last_of('/');
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out;
    out.reserve(message.size() + base.size() + 48);
    out += '[';
    out += levelName(level, offAsUnknown);
    out += "][";
    out += stamp;
    out += "][";
    out += base;
    out += ':';
    out += std::to_string(line);
    out += ']';
    out += message;
    out += '\n';
    return out;
}

void MyLogger::log(LogLevel level, const std::string &message, const std::string &file, int line)
{
    if (static_cast<int>(level) < static_cast<int>(level_))
        return;
    std::unique_lock<std::mutex> lk(logMutex_);
    std::string text = formatLine(level, offAsUnknown_, message, file, line);
    if (sink_) {
        sink_(text);
        return;
    }
    logBuffer_.push_back(std::move(text));
    if (stop_) {
        // The flush thread is gone (exit): nothing may wait in memory any more.
        lk.unlock();
        flushLog();
        return;
    }
    if (logBuffer_.size() > 99)
        logCV_.notify_one();
}

void MyLogger::flush()
{
    if (!sink_)
        flushLog();
}

void MyLogger::shutdown()
{
    {
        std::lock_guard<std::mutex> lk(logMutex_);
        if (stop_ || !flushThread_.joinable())
            return;
        stop_ = true;
    }
    logCV_.notify_one();
    flushThread_.join();
    flushLog();
}

void MyLogger::backgroundFlush()
{
    std::unique_lock<std::mutex> lk(logMutex_);
    started_ = true;
    startCV_.notify_all();
    for (;;) {
        if (logBuffer_.empty() && !stop_)
            logCV_.wait_for(lk, std::chrono::seconds(flushInterval_),
                            [this] { return stop_ || logBuffer_.size() > 99; });
        if (stop_ && logBuffer_.empty())
            return;
        lk.unlock();
        flushLog();
        lk.lock();
    }
}

// Caller holds fileMutex_ (or is the constructor).
bool MyLogger::openFile()
{
    int fd = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat st {};
    currentFileSize_ = fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    logFile_ = fd;
    return true;
}

void MyLogger::writeChunk(const std::string &chunk)
{
    if (logFile_ >= 0 && !chunk.empty())
        zarn_write_all(logFile_, chunk.data(), chunk.size());
}

void MyLogger::flushLog()
{
    std::lock_guard<std::mutex> file(fileMutex_);
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lk(logMutex_);
        lines.swap(logBuffer_);
    }
    if (logFile_ < 0 && !openFile())
        return;
    std::string chunk;
    for (const std::string &line : lines) {
        chunk += line;
        currentFileSize_ += line.size();
        if (currentFileSize_ >= maxFileSize_) {
            writeChunk(chunk);
            chunk.clear();
            rollLogFile(line.size());
            if (logFile_ < 0)
                break;
        }
    }
    writeChunk(chunk);
}

// Caller holds fileMutex_. Keeps the newest whole lines; afterwards the file is open again for
// appending (or closed, when it could not be reopened).
void MyLogger::rollLogFile(size_t bytesToRemove)
{
    ::close(logFile_);
    logFile_ = -1;
    const size_t target = maxFileSize_ - maxFileSize_ / 16;
    const size_t over = currentFileSize_ > target ? currentFileSize_ - target : 0;
    const size_t need = std::max(bytesToRemove, over);

    const std::string tmp = filePath_ + ".roll";
    {
        std::ifstream in(filePath_, std::ios::binary);
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (in && out) {
            size_t dropped = 0;
            std::string line;
            while (dropped < need && std::getline(in, line))
                dropped += line.size() + 1;
            if (in.peek() != std::char_traits<char>::eof())
                out << in.rdbuf();
        }
        if (!out) {
            out.close();
            unlink(tmp.c_str());
        }
    }
    // The old file stays whole unless the cut copy is complete.
    if (access(tmp.c_str(), F_OK) == 0 && rename(tmp.c_str(), filePath_.c_str()) != 0)
        unlink(tmp.c_str());
    openFile();
}

void ventrelLog(LogLevel level, const std::string &message, const char *file, int line)
{
    MyLogger *l = mylogger.load(std::memory_order_acquire);
    if (l != nullptr)
        l->log(level, message, file ? file : "", line);
}
