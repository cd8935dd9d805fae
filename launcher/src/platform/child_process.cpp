#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "support/error_text.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace corvantis::platform {

namespace {

// The sanitizers of a test build read these in the child too; nothing else of
// the launcher's environment is handed on.
constexpr std::array<std::string_view, 6> kPassedVariables = {
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "MSAN_OPTIONS", "TSAN_OPTIONS", "HWASAN_OPTIONS"};

std::vector<std::string> companion_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        for (const auto name : kPassedVariables) {
            if (entry.substr(0, eq) == name) out.emplace_back(entry);
        }
    }
    return out;
}

// The last `n` bytes of `text`, not starting inside a UTF-8 sequence.
std::string_view tail(std::string_view text, std::size_t n) {
    if (text.size() <= n) return text;
    std::size_t start = text.size() - n;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return text.substr(start);
}

// Moves a close-on-exec descriptor above the standard streams, so the child's
// dup2 onto 0, 1 and 2 never meets one of its own sources there.
std::expected<UniqueFd, int> above_std_streams(int fd) {
    if (fd > 2) return UniqueFd(fd);
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fd);
    if (moved < 0) return std::unexpected(err);
    return UniqueFd(moved);
}

std::expected<std::pair<UniqueFd, UniqueFd>, int> cloexec_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    auto r = above_std_streams(fds[0]);
    auto w = above_std_streams(fds[1]);
    if (!r) return std::unexpected(r.error());
    if (!w) return std::unexpected(w.error());
    return std::pair{std::move(*r), std::move(*w)};
}

[[noreturn]] void report_and_exit(int report_fd, int err) {
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// From here to exec the child is a copy of a threaded process: only
// async-signal-safe calls, nothing that allocates or takes a lock.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, int null_fd, int stderr_fd,
                             int report_fd, pid_t parent, int fd_limit) {
    const auto fail = [report_fd](int err) { report_and_exit(report_fd, err); };
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The starting thread may have gone before the request took hold.
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 ||
        ::dup2(stderr_fd, STDERR_FILENO) < 0) {
        fail(errno);
    }
    // Everything else goes, but the report pipe, which exec closes itself.
    const bool ranged = (report_fd == 3 || ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0) == 0) &&
                        ::close_range(static_cast<unsigned>(report_fd) + 1, UINT_MAX, 0) == 0;
    if (!ranged) {
        for (int fd = 3; fd < fd_limit; ++fd) {
            if (fd != report_fd) ::close(fd);
        }
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    report_and_exit(report_fd, errno);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_companion(std::string_view name,
                                                                    const std::filesystem::path& dir) {
    if (!dir.empty()) return dir / name;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(os_error_text(ec));
    return self.parent_path() / name;
}

std::expected<CompanionExit, std::string> run_companion(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args) {
    std::vector<std::string> argv_text;
    argv_text.push_back(program.native());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = companion_environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto null_fd = above_std_streams(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return std::unexpected(os_error_text(null_fd.error()));
    auto stderr_pipe = cloexec_pipe();
    if (!stderr_pipe) return std::unexpected(os_error_text(stderr_pipe.error()));
    // The child writes exec's errno here; end of file means exec succeeded.
    auto report_pipe = cloexec_pipe();
    if (!report_pipe) return std::unexpected(os_error_text(report_pipe.error()));
    rlimit files{};
    const int fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
                                 files.rlim_cur < 65536
                             ? static_cast<int>(files.rlim_cur)
                             : 65536;

    // Signals stay blocked across fork so that none reaches one of the launcher's
    // handlers in the child before its dispositions are reset.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        exec_child(argv_text[0].c_str(), argv.data(), envp.data(), null_fd->get(), stderr_pipe->second.get(),
                   report_pipe->second.get(), parent, fd_limit);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    null_fd->reset();
    stderr_pipe->second.reset();
    report_pipe->second.reset();
    if (pid < 0) return std::unexpected(os_error_text(fork_error));

    const auto reap = [pid]() -> std::optional<int> {
        int status = 0;
        for (;;) {
            if (::waitpid(pid, &status, 0) == pid) break;
            if (errno != EINTR) return std::nullopt;
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
    };

    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_pipe->first.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        (void)reap();
        return std::unexpected(os_error_text(child_error));
    }

    StderrPieces pieces;
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        const ssize_t n = ::read(stderr_pipe->first.get(), buffer.data(), buffer.size());
        if (n > 0) {
            pieces.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        } else if (n == 0 || errno != EINTR) {
            break;  // the end, or a failed read: nothing more can be collected
        }
    }
    stderr_pipe->first.reset();
    CompanionExit exit;
    exit.exit_code = reap();
    exit.stderr_text = pieces.finish();
    return exit;
}

void StderrPieces::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = pending_.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        if (pending_[end] == '\n') {
            complete(std::string_view(pending_).substr(start, end + 1 - start));
            start = end + 1;
        } else if (end + 1 == pending_.size()) {
            break;  // a "\n" may still follow in the next read
        } else {
            const std::size_t len = end + (pending_[end + 1] == '\n' ? 2 : 1) - start;
            complete(std::string_view(pending_).substr(start, len));
            start += len;
        }
    }
    pending_.erase(0, start);
    trim_pending();
}

std::string StderrPieces::finish() {
    if (!pending_.empty()) complete(pending_);
    pending_.clear();
    std::string joined;
    joined.reserve(joined_size_);
    bool first = true;
    for (const auto& piece : pieces_) {
        if (!first) joined.push_back('\n');
        joined += piece;
        first = false;
    }
    pieces_.clear();
    joined_size_ = 0;
    return std::string(tail(joined, cap_));
}

void StderrPieces::complete(std::string_view raw) {
    std::string text = utf8::sanitize(raw);
    if (text.size() > cap_) text = std::string(tail(text, cap_));
    joined_size_ += text.size() + (pieces_.empty() ? 0 : 1);
    pieces_.push_back(std::move(text));
    // Drop the oldest pieces while the rest still fills the cap.
    while (pieces_.size() > 1 && joined_size_ - pieces_.front().size() - 1 >= cap_) {
        joined_size_ -= pieces_.front().size() + 1;
        pieces_.pop_front();
    }
}

// A line without an end can be endless; its start is past keeping anyway.
void StderrPieces::trim_pending() {
    if (pending_.size() <= 2 * cap_) return;
    pending_ = std::string(tail(pending_, cap_));
}

}  // namespace corvantis::platform
