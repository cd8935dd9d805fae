#pragma once
// Child processes started from an argument vector (never through a shell), in a
// chosen working folder, with the launcher's environment plus some variables. The
// child inherits the standard streams and nothing else. Waiting concerns that one
// child only, so other children of the launcher are never reaped by mistake.
#include <asio.hpp>

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::platform {

struct ProcessCommand {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program
    std::filesystem::path working_dir;
    // Set in this order, each replacing an inherited variable of the same name.
    std::vector<std::pair<std::string, std::string>> env;
};

// How a child ended. A child killed by a signal has no exit code; neither is
// known when waiting failed.
struct ProcessExit {
    std::optional<int> code;
    std::optional<int> signal;
};

class ChildProcess {
public:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ChildProcess(ChildProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Lets the child run on; it is not killed.
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Waits, without holding a thread, until the child has ended and reaps it.
    asio::awaitable<ProcessExit> wait();

private:
    pid_t pid_;
    int pidfd_;  // -1 when the kernel offers none; then a blocking wait is used
};

// Starts the command; the error is the system's text.
std::expected<ChildProcess, std::string> spawn_process(const ProcessCommand& command);

}  // namespace corvantis::platform
