/*
 * Starts a child with posix_spawn and waits for it. spawn_process builds argv and an environment
 * in which the command's variables replace inherited ones of the same name. In the child it
 * changes the folder and closes every descriptor from 3 up, then wraps the pid and a pidfd when
 * one opens. wait watches the pidfd on the coroutine's executor and reaps only that pid with
 * waitpid. Without a usable pidfd it runs a blocking waitpid through spawn_blocking.
 */
#include "platform/process.hpp"

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/error_text.hpp"
#include "support/runtime.hpp"

extern char** environ;

namespace corvantis::platform {

namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // Any failure gives -1, which sends wait to its blocking path.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

ProcessExit exit_from_status(int status) {
    if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
    if (WIFSIGNALED(status)) return {std::nullopt, WTERMSIG(status)};
    // Any other status gives neither code nor signal.
    return {};
}

// Reaps the child; `block` waits for it.
std::optional<ProcessExit> reap(pid_t pid, bool block) {
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (got == pid) return exit_from_status(status);
        if (got == 0) return std::nullopt;  // still running
        // A wait cut short by a signal is retried.
        if (errno == EINTR) continue;
        // Other errors, such as ECHILD when the child was already reaped, give an empty result.
        return ProcessExit{};  // waiting failed: nothing is known
    }
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // An entry without '=' uses the whole entry as its name.
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // An inherited entry is dropped when any key in set matches its name. The set entries are
        // then appended in their order, so a key listed twice appears twice.
        for (const auto& [key, value] : set) replaced = replaced || name == key;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [key, value] : set) out.push_back(key + "=" + value);
    return out;
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

asio::awaitable<ProcessExit> ChildProcess::wait() {
    // A moved-from object has pid -1 and gets an empty result without any waitpid call.
    if (pid_ <= 0) co_return ProcessExit{};
    if (pidfd_ >= 0) {
        // The descriptor becomes readable once the child has ended.
        const int fd = ::dup(pidfd_);
        if (fd >= 0) {
            asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, fd);
            asio::error_code ec;
            for (;;) {
                co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::redirect_error(asio::use_awaitable, ec));
                // When the wait itself fails, the blocking path below takes over.
                if (ec) break;
                // If the child cannot be reaped yet, the loop waits for readability again.
                if (auto done = reap(pid_, false)) co_return *done;
            }
        }
    }
    const pid_t pid = pid_;
    // The dereference holds because a blocking reap never returns empty: 0 comes back only with
    // WNOHANG.
    auto job = [pid] { return *reap(pid, true); };
    co_return co_await spawn_blocking(std::move(job));
}

std::expected<ChildProcess, std::string> spawn_process(const ProcessCommand& command) {
    std::vector<std::string> argv_text;
    argv_text.push_back(command.program.native());
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    // The pointers stay valid because argv_text and env_text are not changed after this.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text = child_environment(command.env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) return std::unexpected(os_error_text(err));
    struct Destroy {
        posix_spawn_file_actions_t* a;
        // Runs on every return after a successful init, including spawn failures.
        ~Destroy() { ::posix_spawn_file_actions_destroy(a); }
    } destroy{&actions};
    int err = ::posix_spawn_file_actions_addchdir_np(&actions, command.working_dir.c_str());
    // Only the standard streams go to the game: no socket or file of ours leaks.
    if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (err != 0) return std::unexpected(os_error_text(err));

    pid_t pid = -1;
    err = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    if (err != 0) return std::unexpected(os_error_text(err));
    // A child that started is returned even when no pidfd could be opened.
    return ChildProcess(pid, open_pidfd(pid));
}

}  // namespace corvantis::platform
