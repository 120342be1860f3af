/*
 * Runs external commands and returns their exit status and output. The shell-text forms go through
 * popen and pclose, and the argument-vector form goes through posix_spawnp with pipes for its
 * input and output. Both hand the raw wait status to decode_status, so every caller sees the same
 * exit code, 128 plus the signal, or -1.
 */
#include "zarn_command.h"

#include "zarn_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

void report_close(int status, const char *command)
{
    if (status != 0)
        zarn_log_raw("[%s]-------- close fail %d ,cmd :%s----------!!!!! \n", "zarn_executeCommand",
                     status, command);
}

// Turns a wait status into one number: an exit of 3 gives 3, a kill by signal 9 gives 137, and a
// negative status (pclose failing) or any other state gives -1.
int decode_status(int status)
{
    if (status < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

std::optional<std::string> zarn_command_output(const std::string &command)
{
    // The "e" mode makes the pipe close-on-exec, so other commands started meanwhile do not
    // inherit it.
    FILE *fp = popen(command.c_str(), "re");
    if (fp == nullptr)
        return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    int status = decode_status(pclose(fp));
    report_close(status, command.c_str());
    // A command that writes nothing is reported like one that failed to start, whatever its exit
    // status.
    if (out.empty())
        return std::nullopt;
    return out;
}

char *zarn_executeCommand(const char *command)
{
    if (command == nullptr)
        return nullptr;
    std::optional<std::string> out = zarn_command_output(command);
    if (!out)
        return nullptr;
    // The std::string keeps a NUL after its last byte, so size plus one copies the terminator too.
    char *copy = static_cast<char *>(malloc(out->size() + 1));
    if (copy == nullptr)
        ZARN_NOMEM(out->size() + 1);
    memcpy(copy, out->data(), out->size() + 1);
    return copy;
}

int zarn_executeCommand_nonret(const char *command)
{
    if (command == nullptr)
        return -1;
    FILE *fp = popen(command, "re");
    if (fp == nullptr)
        return -1;
    // Nothing is read from the pipe, and pclose waits for the command to end.
    int status = decode_status(pclose(fp));
    report_close(status, command);
    return status;
}

int zarn_run_argv(const std::vector<std::string> &argv, std::string *out, bool close_fds, const std::string *input)
{
    constexpr size_t kInputMax = 64 * 1024;
    if (argv.empty() || (input != nullptr && input->size() > kInputMax))
        return -1;
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    int pipefd[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int infd[2] = {-1, -1};
    if (input != nullptr) {
        if (pipe2(infd, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&fa);
            return -1;
        }
        // Both pipe ends are close-on-exec, but dup2 onto descriptor 0 gives the child a copy
        // without that flag, so only its standard input survives the exec.
        posix_spawn_file_actions_adddup2(&fa, infd[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (out) {
        if (pipe2(pipefd, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&fa);
            if (input != nullptr) {
                close(infd[0]);
                close(infd[1]);
            }
            return -1;
        }
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    }
    if (close_fds)
        posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
    pid_t pid;
    // posix_spawnp returns an error number instead of setting errno, which is why rc is passed to
    // strerror below.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write end so that the read loop sees end of file once the child and its
    // heirs close theirs.
    if (out)
        close(pipefd[1]);
    if (input != nullptr) {
        // Written while this side still holds the read end, so a command that ends without
        // reading raises no SIGPIPE; it fits the pipe whole (kInputMax), so this never waits.
        if (rc == 0 && !input->empty()) {
            size_t done = 0;
            while (done < input->size()) {
                ssize_t n = write(infd[1], input->data() + done, input->size() - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
        }
        close(infd[0]);
        close(infd[1]);
    }
    if (rc != 0) {
        if (out)
            close(pipefd[0]);
        ZARN_LOGW("%s could not start: %s\n", args[0], strerror(rc));
        return -1;
    }
    if (out) {
        out->clear();
        char buf[4096];
        for (;;) {
            ssize_t n = read(pipefd[0], buf, sizeof buf);
            if (n > 0) {
                out->append(buf, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        close(pipefd[0]);
    }
    int status = 0;
    // The wait is retried on EINTR, and any other waitpid failure gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return decode_status(status);
}
