#pragma once
// Runs a program of the build as a child process and collects what it printed, for
// tests that check tools and the launcher from the outside.
#include <string>
#include <vector>

namespace corvantis::testing {

struct ChildRun {
    int status = -1;  // exit status; -1 when it could not start or was killed by a signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// `argv[0]` is the program's path; the environment is this process's.
ChildRun run_child(std::vector<std::string> argv);

// Starts the program without waiting for it; the process id, or -1 when it could
// not start. Its standard output and standard error are discarded unless
// `stdout_fd` or `stderr_fd` asks for the read end of a pipe from it (the caller
// closes it). The caller reaps the child (`kill_child`).
int spawn_child(std::vector<std::string> argv, int* stdout_fd = nullptr, int* stderr_fd = nullptr);
// SIGKILL, then waits for the child to be gone.
void kill_child(int pid);

}  // namespace corvantis::testing
