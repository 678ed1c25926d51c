#pragma once
// Child processes that the program keeps an eye on: a helper whose standard error it reads (the share
// tunnel), and the start of a new copy of the program in place of this one (after an update).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vt::platform {

// A program started with its standard error on a pipe that this process reads.
struct pipedChild {
  long pid = -1;
  // The system's handle of the read end of the child's standard error (a file descriptor here), for the
  // functions below; the caller closes it with closeChildError.
  std::intptr_t errPipe = -1;
};

// Starts `program` (searched on the search path when it has no "/") with `args` (the program itself
// excluded), standard input and output on /dev/null, standard error on a pipe, and nothing else of
// ours inherited. On failure pid is -1 and `err` holds the reason.
pipedChild startWithErrorPipe(const std::string& program, const std::vector<std::string>& args,
                              std::string* err = nullptr);

// Reads what `child` wrote to its standard error into `buf` (at most `size` bytes), waiting until something
// arrives. Returns the number of bytes read, 0 once every writer (the child and any program it started
// that kept the pipe) has closed it, -1 on a failure.
long readChildError(const pipedChild& child, char* buf, std::size_t size);
// Closes this process's end of `child`'s standard error.
void closeChildError(pipedChild& child);

// Ends the process at once (it gets no chance to clean up). Call only until waitChild returned.
void killChild(long pid);

// Waits until the process has ended and reaps it; returns its exit status (128 + signal when killed).
int waitChild(long pid);
// Waits until the process has ended without reaping it: its id stays taken (so killChild cannot reach
// another process) until waitChild.
void waitChildEnd(long pid);

// Starts `program` with `args` (the program itself excluded), the environment of this process with
// `extraEnv` ("NAME=value") added or replaced, in the folder `cwd`, sharing this process's standard
// input, output and error and nothing else. Returns the process id, or -1 with `err` set.
long startReplacement(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv, const std::string& cwd, std::string* err = nullptr);

// The command-line arguments of this process, without the program.
std::vector<std::string> ownArguments();

}  // namespace vt::platform
