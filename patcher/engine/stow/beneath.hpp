#pragma once
// File operations on a path below a trusted root that never follow a symbolic
// link below the root: the path is opened in one openat2 call that refuses
// links and ".." (where the kernel has it), else every directory on the way is
// opened with O_NOFOLLOW, and the last element is created, truncated, renamed or removed relative to
// its parent's descriptor. `rel` is a checked container path (see paths.hpp).
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "pelto/core/error.hpp"

namespace pelto::stow::beneath {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    [[nodiscard]] int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }

private:
    int fd_ = -1;
};

// A trusted root opened once, for many operations below it: each then starts
// from the descriptor instead of looking the root up again.
class Root {
public:
    Root(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    static Result<Root> open(const std::string& path);
    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const UniqueFd& dir() const { return fd_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    UniqueFd take() { return std::move(fd_); }

private:
    UniqueFd fd_;
    std::string path_;
};

// root joined with rel, for error texts and for callers that want a disk path.
std::string join(std::string_view root, std::string_view rel);

// Creates the trusted root itself with any missing parents (mode for new ones).
Result<> make_root(const std::string& root, mode_t mode);

// Creates rel (and missing parents) below root, each new directory with mode;
// answers the opened directory. With rel empty, answers root (which must exist).
Result<UniqueFd> mkdir_all(const std::string& root, std::string_view rel, mode_t mode);
Result<UniqueFd> mkdir_all(const Root& root, std::string_view rel, mode_t mode);

// The entry's status without following it; nullopt when it, or a directory
// on its way, does not exist.
Result<std::optional<struct stat>> lstat(const std::string& root, std::string_view rel);

// The same, also nullopt when something on the way is not a directory (a plain
// file, or a symbolic link, which is never followed): nothing can be at rel then.
Result<std::optional<struct stat>> lstat_reachable(const std::string& root, std::string_view rel);

// Opens (with flags, which gain O_NOFOLLOW and O_CLOEXEC) the file at rel;
// parents must exist. A symbolic link at rel itself fails the open.
Result<UniqueFd> open_file(const std::string& root, std::string_view rel, int flags, mode_t mode);
Result<UniqueFd> open_file(const Root& root, std::string_view rel, int flags, mode_t mode);

// Creates the file at rel (with flags, which gain O_CREAT, O_EXCL, O_NOFOLLOW
// and O_CLOEXEC); parents must exist. Answers no descriptor when something,
// a link included, already stands at rel: nothing is opened then.
Result<std::optional<UniqueFd>> create_new(const Root& root, std::string_view rel, int flags, mode_t mode);

// Removes one entry (a file, a link, or an empty directory).
Result<> remove(const std::string& root, std::string_view rel);

// Removes the entry with everything below it; links are removed, not entered.
// Nothing there is success.
Result<> remove_all(const std::string& root, std::string_view rel);

Result<> symlink(const std::string& root, std::string_view rel, const std::string& dest);

Result<> rename(const std::string& root, std::string_view from, std::string_view to);

}  // namespace pelto::stow::beneath
