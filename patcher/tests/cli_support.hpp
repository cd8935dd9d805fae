/*
 * Spawns the patcher binary, or a wrapper program in its place, with the given arguments and an
 * optional working directory. It drains the child's stdout and stderr together through poll until
 * both pipes close, then reaps the child and records its exit status. TempDir, random_bytes,
 * write_file and read_file give tests a scratch directory and reproducible file contents.
 */
#pragma once
// Runs the real corvantis-patcher binary as a child process and collects what it
// prints, for the tests whose contract is the program's streams and exit status.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace pelto::testing {

struct Run {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// `program` runs in the patcher's place when given, for a wrapper such as prlimit.
inline Run run_patcher(const std::vector<std::string>& args, const std::string& cwd = {},
                       const std::string& program = CORVANTIS_PATCHER_BIN) {
    // argv[0] is the program path. argv points into argv_store's strings, so argv_store must
    // outlive posix_spawn.
    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps stray pipe ends out of the child, which gets only the dup2'd copies. A pipe
    // failure returns a default Run with status -1.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write ends, so each read end reaches end of file once the child's
    // copies close.
    close(out_pipe[1]);
    close(err_pipe[1]);
    Run run;
    if (rc == 0) {
        // Both streams are read in one loop, so a child filling one pipe cannot stall while the
        // parent waits on the other.
        std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
        std::array<std::string*, 2> sinks{&run.out, &run.err};
        int open_count = 2;
        char buf[4096];
        while (open_count > 0) {
            if (poll(fds.data(), fds.size(), -1) < 0) break;
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (fds[k].fd < 0 || fds[k].revents == 0) continue;
                const ssize_t n = read(fds[k].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[k]->append(buf, static_cast<std::size_t>(n));
                } else {
                    fds[k].fd = -1;
                    --open_count;
                }
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal reports -1.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
}

// A fresh directory under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // The pid plus a random number keeps concurrent test processes from sharing a directory.
        path_ = std::filesystem::temp_directory_path() /
                ("pelto-cli-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // Uses the error_code overload so a failed removal does not throw from the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::string str(const std::string& rel = {}) const {
        return rel.empty() ? path_.string() : (path_ / rel).string();
    }

private:
    std::filesystem::path path_;
};

// Reproducible content for generated trees.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    // Parent directories are created first, so nested paths can be written directly.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace pelto::testing
