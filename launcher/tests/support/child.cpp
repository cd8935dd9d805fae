/*
 * Starts programs of the build with posix_spawn for tests. run_child connects standard output and
 * standard error to pipes, drains both until end of file, then reaps the child and reads its exit
 * code. spawn_child hands the read ends back to the caller, or sends unrequested streams to
 * /dev/null, and leaves reaping to kill_child. Pipes are created with O_CLOEXEC so the child keeps
 * only the dup2'd copies. The parent closes its write ends right after spawning, so its reads
 * reach end of file once the child exits.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

extern char** environ;

namespace corvantis::testing {

ChildRun run_child(std::vector<std::string> args) {
    // argv points into the strings held by `args`, which is taken by value, so the buffers live
    // until the spawn is done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_fds[2], err_fds[2];
    // A failed pipe gives a default ChildRun: status -1 and empty output.
    if (::pipe2(out_fds, O_CLOEXEC) != 0) return {};
    if (::pipe2(err_fds, O_CLOEXEC) != 0) {
        ::close(out_fds[0]);
        ::close(out_fds[1]);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fds[1], STDERR_FILENO);
    pid_t pid = 0;
    // argv[0] is used as a path with no PATH search, and `environ` passes on this process's
    // environment.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_fds[1]);
    ::close(err_fds[1]);

    // Both streams are drained together, so a child that fills one never blocks.
    ChildRun run;
    // If the spawn failed, the write ends are already closed, so both reads hit end of file at
    // once and the output stays empty.
    std::array<pollfd, 2> fds{{{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&run.out, &run.err};
    std::array<char, 4096> buf{};
    // `open` counts streams not yet at end of file. The loop also stops if poll itself fails.
    for (int open = 2; open > 0;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A closed stream gets fd -1, which poll skips and reports with no events.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            // Up to 4096 bytes are read per ready stream in each round; longer output is taken
            // over later rounds.
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // A return of 0 (end of file) or a read error retires the stream.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // This closes streams still open when poll failed.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // With no child started there is nothing to wait for, and status stays -1.
    if (spawned != 0) return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal leaves status at -1.
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

int spawn_child(std::vector<std::string> args, int* stdout_fd, int* stderr_fd) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Index 0 is standard output and index 1 is standard error, in both `wanted` and `pipes`.
    std::array<int*, 2> wanted{stdout_fd, stderr_fd};
    std::array<std::array<int, 2>, 2> pipes{{{-1, -1}, {-1, -1}}};
    for (std::size_t i = 0; i < 2; ++i) {
        // A pipe is made only for a requested stream. On failure, every fd already created is
        // closed; the -1 placeholders are skipped.
        if (wanted[i] != nullptr && ::pipe2(pipes[i].data(), O_CLOEXEC) != 0) {
            for (auto& p : pipes)
                for (int fd : p)
                    if (fd >= 0) ::close(fd);
            return -1;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (std::size_t i = 0; i < 2; ++i) {
        const int target = i == 0 ? STDOUT_FILENO : STDERR_FILENO;
        if (wanted[i] != nullptr) posix_spawn_file_actions_adddup2(&actions, pipes[i][1], target);
        else posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (std::size_t i = 0; i < 2; ++i) {
        if (wanted[i] == nullptr) continue;
        ::close(pipes[i][1]);
        // The caller owns the read end only after a successful spawn; otherwise it is closed here.
        if (spawned == 0) *wanted[i] = pipes[i][0];
        else ::close(pipes[i][0]);
    }
    return spawned == 0 ? pid : -1;
}

// pid <= 0 is ignored, so passing on the -1 from a failed spawn_child does nothing.
void kill_child(int pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    // waitpid is retried on EINTR so the killed child is reaped rather than left as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace corvantis::testing
