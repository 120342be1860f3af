// Command runner. Shell tools run by bare name (PATH decides, so a test puts its stubs
// first). Fixed command texts may go through the shell; anything that carries text from
// outside the program (a file name from a peer, a download, a message) must use the argument
// vector form, which never starts a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Runs a fixed command text through /bin/sh and returns all it wrote to standard output as a
// malloc'd text the caller frees; null when it could not start or wrote nothing. A non-zero
// exit status prints the "close fail" line and the output is still returned.
char *zarn_executeCommand(const char *command);
// The same without reading the output; waits for the command to end. Returns its exit status
// (or -1 when it could not start).
int zarn_executeCommand_nonret(const char *command);

// C++ form of zarn_executeCommand: nullopt where the C form returns null.
std::optional<std::string> zarn_command_output(const std::string &command);

// Runs argv[0] (looked up on PATH) with the given arguments, no shell. Standard input is
// /dev/null, or the bytes of *input when given (at most 64 KiB: a pipe's room, so the command
// never waits on us while we wait on it); standard output is captured into *out when out is
// given, else inherited. Returns the exit status, 128 + signal for a killed command, -1 when it
// could not start. With close_fds, the command gets no descriptor of the caller besides 0 to 2
// (for commands that leave long-lived processes behind, which must not hold the caller's
// sockets and files).
int zarn_run_argv(const std::vector<std::string> &argv, std::string *out = nullptr, bool close_fds = false,
                  const std::string *input = nullptr);
