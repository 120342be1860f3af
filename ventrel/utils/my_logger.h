// The air scene logger: one line per message, "[LEVEL][local time][file:line]message". The
// controller writes into a rotating file through a flush thread; the scene library writes each
// line at once into a sink of its own (standard output). The shared code logs through VLOG*.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class LogLevel { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, OFF = 4 };

// Cap of the controller's log file and the longest wait of its flush thread.
constexpr size_t maxFileSize = 52428800;
constexpr size_t flushInterval = 5;

class MyLogger {
public:
    using LineSink = std::function<void(const std::string &line)>;

    // The controller's one logger, built on the first call (later arguments are ignored). It is
    // never destroyed: an exit handler writes what is buffered, and lines logged after that are
    // written at once, so a thread still logging during exit loses nothing and touches nothing
    // destroyed.
    static MyLogger *getInstance(LogLevel level, const std::string &filePath);

    // Rotating file form: lines are buffered and written by the flush thread at least every
    // flushSeconds, at once when more than 99 wait; the file is cut from the front at maxSize.
    MyLogger(LogLevel level, const std::string &filePath, size_t maxSize = maxFileSize,
             size_t flushSeconds = flushInterval);
    // Direct form: each line goes whole to sink on the calling thread. offAsUnknown names the
    // level OFF "UNKNOWN" (the scene library's table) instead of "OFF".
    MyLogger(LogLevel level, LineSink sink, bool offAsUnknown);
    ~MyLogger();
    MyLogger(const MyLogger &) = delete;
    MyLogger &operator=(const MyLogger &) = delete;

    // Drops the line when level is below the logger's; never fails towards the caller.
    void log(LogLevel level, const std::string &message, const std::string &file, int line);
    // Writes what is buffered now (file form); returns once it is in the file.
    void flush();
    // Ends the flush thread after writing everything; later lines are written at once.
    void shutdown();

    static const char *levelName(LogLevel level, bool offAsUnknown);
    // "[LEVEL][time][base:line]message\n".
    static std::string formatLine(LogLevel level, bool offAsUnknown, const std::string &message,
                                  const std::string &file, int line);

private:
    void backgroundFlush();
    void flushLog();
    void rollLogFile(size_t bytesToRemove);
    bool openFile();
    void writeChunk(const std::string &chunk);

    LogLevel level_;
    size_t maxFileSize_ = maxFileSize;
    size_t currentFileSize_ = 0;
    std::string filePath_;
    int logFile_ = -1;
    std::vector<std::string> logBuffer_;
    std::mutex logMutex_;
    // The file, its size count and the order of the written batches.
    std::mutex fileMutex_;
    std::condition_variable logCV_;
    bool stop_ = false;
    std::thread flushThread_;
    size_t flushInterval_ = flushInterval;
    bool started_ = false;
    std::condition_variable startCV_;
    LineSink sink_;
    bool offAsUnknown_ = false;
};

// The process's logger (the controller's rotating one, or the scene library's); null drops lines.
extern std::atomic<MyLogger *> mylogger;

void ventrelLog(LogLevel level, const std::string &message, const char *file, int line);

#define VLOGD(msg) ventrelLog(LogLevel::DEBUG, (msg), __FILE__, __LINE__)
#define VLOGI(msg) ventrelLog(LogLevel::INFO, (msg), __FILE__, __LINE__)
#define VLOGW(msg) ventrelLog(LogLevel::WARNING, (msg), __FILE__, __LINE__)
#define VLOGE(msg) ventrelLog(LogLevel::ERROR, (msg), __FILE__, __LINE__)
