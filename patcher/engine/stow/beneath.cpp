/*
 * Opens, creates, inspects and removes entries below a root directory so that a relative path
 * cannot leave the root or pass through a symbolic link. Each open first tries one openat2 call
 * with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS. When that call is missing or fails, a walk opens
 * each folder in turn with O_NOFOLLOW, starting from the previous folder's descriptor, and the
 * last name is then acted on relative to its parent. Parent carries that parent's descriptor, and
 * OnTheWay decides whether a missing step is an error or means that nothing is there.
 */
#include "stow/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "stow/stream.hpp"

namespace pelto::stow::beneath {

// The self check matters: without it, a self-move would close fd_ and then take the same, now
// closed, number back.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

// An empty rel gives root unchanged, and a slash is added only when root lacks one: join("/a/",
// "b") is "/a/b", and join("", "x") is "/x".
std::string join(std::string_view root, std::string_view rel) {
    std::string out(root);
    if (rel.empty()) return out;
    if (out.empty() || out.back() != '/') out += '/';
    out += rel;
    return out;
}

namespace {

// Splits on '/' and drops empty pieces, so "/a//b/" gives {"a", "b"}; "." and ".." are kept as
// names.
std::vector<std::string> elements(std::string_view rel) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < rel.size()) {
        auto end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        if (end > start) out.emplace_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Rebuilds the path of the first count elements, for messages: {a, b, c} with count 2 gives "a/b".
std::string prefix_of(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

// Resolves rel below dir in one call, with the walk's guarantees: no "..", no
// absolute path and no symbolic link anywhere on the way. -1 when the kernel has
// no such call or the path does not open at once; the walk then does the work
// and gives the reason.
int open_in_one_call(int dir, std::string_view rel, int flags, mode_t mode) {
    // Once the kernel answers ENOSYS, this flag is set and later calls skip the syscall. A race on
    // it costs only one extra failed call, so relaxed order is enough.
    static std::atomic<bool> unavailable{false};
    // An empty rel names the root itself, which callers handle on their own.
    if (rel.empty() || unavailable.load(std::memory_order_relaxed)) return -1;
    const std::string path(rel);
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // openat2 refuses a nonzero mode unless O_CREAT is set, so the mode is passed only with
    // O_CREAT.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = -1;
    do {
        fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOSYS) unavailable.store(true, std::memory_order_relaxed);
    return static_cast<int>(fd);
}

// What a missing step on the way means: an error, or that nothing is at the end.
enum class OnTheWay { must_exist, missing_ok, not_a_dir_ok };

// Steps from dir into the child directory name without following a link.
// Answers an empty fd when the way ends there and `way` allows it.
Result<UniqueFd> step(const UniqueFd& dir, const std::string& name, const std::string& shown, OnTheWay way) {
    int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    const int err = errno;
    // ENOENT is tolerated unless the step must exist. ENOTDIR and ELOOP are tolerated only when a
    // file or link in the way also means "nothing there".
    if (err == ENOENT && way != OnTheWay::must_exist) return UniqueFd();
    if ((err == ENOTDIR || err == ELOOP) && way == OnTheWay::not_a_dir_ok) return UniqueFd();
    // Either error can come from a link refused by O_NOFOLLOW, so the entry is looked at with
    // fstatat to give a clearer message for a link.
    if (err == ELOOP || err == ENOTDIR) {
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return fail("refusing to follow symbolic link " + shown);
        }
    }
    return std::unexpected(sys_error("open", shown, err));
}

struct Parent {
    UniqueFd owned;  // the directory when it is not the root itself
    int fd = -1;     // -1 when a directory on the way is missing
    std::string name;
};

// Walks every element but the last and returns the parent's descriptor with the last name. A
// single-element rel returns the root's own descriptor, with nothing owned.
Result<Parent> open_parent_at(const Root& root, std::string_view rel, OnTheWay way) {
    auto parts = elements(rel);
    if (parts.empty()) return fail("refusing path (" + std::string(rel) + "): names the tree's root");
    Parent out{UniqueFd(), root.fd(), parts.back()};
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // The previous folder is moved into cur, so it stays open while the next step opens from
        // it and closes when the iteration ends.
        UniqueFd cur = std::move(out.owned);
        auto next = step(i == 0 ? root.dir() : cur, parts[i], join(root.path(), prefix_of(parts, i + 1)), way);
        if (!next) return std::unexpected(next.error());
        // A tolerated gap on the way gives fd -1, which callers treat as "absent".
        if (next->get() < 0) return Parent{UniqueFd(), -1, parts.back()};
        out.owned = std::move(*next);
        out.fd = out.owned.get();
    }
    return out;
}

Result<Parent> open_parent(const std::string& root, std::string_view rel, OnTheWay way) {
    auto parts = elements(rel);
    if (parts.empty()) return fail("refusing path (" + std::string(rel) + "): names the tree's root");
    // The root path itself is opened without O_NOFOLLOW, so links inside the root's own path are
    // followed. Only paths below it are guarded.
    int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        if (errno == ENOENT && way != OnTheWay::must_exist) return Parent{UniqueFd(), -1, parts.back()};
        return std::unexpected(sys_error("open", root, errno));
    }
    Root opened(UniqueFd(root_fd), root);
    auto parent = open_parent_at(opened, rel, way);
    // When the root itself is the parent, its descriptor goes with the answer.
    if (parent && parent->fd == opened.fd()) {
        parent->owned = opened.take();
        parent->fd = parent->owned.get();
    }
    return parent;
}

// Removes depth-first. fstatat does not follow links, so a link is unlinked and never descended.
// ENOENT counts as success, because the entry is already gone.
Result<> remove_tree_at(int parent, const std::string& name, const std::string& shown) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(sys_error("lstat", shown, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
            return std::unexpected(sys_error("remove", shown, errno));
        return {};
    }
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sys_error("open", shown, errno));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(sys_error("open", shown, err));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; clearing errno first is the only way to
    // tell these apart.
    errno = 0;
    while (auto* ent = ::readdir(d)) {
        std::string_view n = ent->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    const int read_err = errno;
    if (read_err != 0) {
        ::closedir(d);
        return std::unexpected(sys_error("readdir", shown, read_err));
    }
    // Names are collected before anything is removed, so deleting entries does not disturb the
    // directory stream being read.
    for (const auto& n : names) {
        if (auto r = remove_tree_at(::dirfd(d), n, shown + "/" + n); !r) {
            ::closedir(d);
            return r;
        }
    }
    ::closedir(d);
    // The directory is removed only after its contents, since AT_REMOVEDIR fails on a non-empty
    // directory.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(sys_error("remove", shown, errno));
    return {};
}

}  // namespace

// Creates each prefix of root in turn: "/a/b" tries "/a" and then "/a/b", and the empty prefix
// before the leading slash is skipped. EEXIST is ignored, so the final stat must confirm that the
// result is a directory and not a file.
Result<> make_root(const std::string& root, mode_t mode) {
    std::size_t pos = 0;
    while (pos <= root.size()) {
        auto next = root.find('/', pos);
        if (next == std::string::npos) next = root.size();
        const std::string cur = root.substr(0, next);
        pos = next + 1;
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(sys_error("mkdir", cur, errno));
    }
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return std::unexpected(sys_error("stat", root, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(sys_error("mkdir", root, ENOTDIR));
    return {};
}

Result<Root> Root::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sys_error("open", path, errno));
    return Root(UniqueFd(fd), path);
}

Result<UniqueFd> mkdir_all(const Root& root, std::string_view rel, mode_t mode) {
    // A folder that is already there opens in one call.
    if (int fd = open_in_one_call(root.fd(), rel, O_RDONLY | O_DIRECTORY, 0); fd >= 0) return UniqueFd(fd);
    auto parts = elements(rel);
    // An empty rel gets a duplicate descriptor, so the caller owns a descriptor separate from
    // root's.
    if (parts.empty()) {
        int fd = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(sys_error("open", root.path(), errno));
        return UniqueFd(fd);
    }
    UniqueFd cur;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto shown = join(root.path(), prefix_of(parts, i + 1));
        const UniqueFd& at = i == 0 ? root.dir() : cur;
        // EEXIST is accepted. The O_NOFOLLOW step that follows then refuses an existing name that
        // is a link or a plain file.
        if (::mkdirat(at.get(), parts[i].c_str(), mode) != 0 && errno != EEXIST)
            return std::unexpected(sys_error("mkdir", shown, errno));
        auto next = step(at, parts[i], shown, OnTheWay::must_exist);
        if (!next) return std::unexpected(next.error());
        cur = std::move(*next);
    }
    return cur;
}

Result<UniqueFd> mkdir_all(const std::string& root, std::string_view rel, mode_t mode) {
    auto opened = Root::open(root);
    if (!opened) return std::unexpected(opened.error());
    // Here the root was opened only for this call, so its own descriptor is handed over instead of
    // being duplicated.
    if (elements(rel).empty()) return opened->take();
    return mkdir_all(*opened, rel, mode);
}

namespace {

Result<std::optional<struct stat>> lstat_with(const std::string& root, std::string_view rel, OnTheWay way) {
    auto parent = open_parent(root, rel, way);
    if (!parent) return std::unexpected(parent.error());
    // A tolerated gap on the way answers "absent" rather than an error.
    if (parent->fd < 0) return std::optional<struct stat>();
    struct stat st {};
    if (::fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<struct stat>();
        return std::unexpected(sys_error("lstat", join(root, rel), errno));
    }
    return std::optional<struct stat>(st);
}

}  // namespace

Result<std::optional<struct stat>> lstat(const std::string& root, std::string_view rel) {
    return lstat_with(root, rel, OnTheWay::missing_ok);
}

// Also answers "absent" when a step on the way is a file or a link rather than a folder.
Result<std::optional<struct stat>> lstat_reachable(const std::string& root, std::string_view rel) {
    return lstat_with(root, rel, OnTheWay::not_a_dir_ok);
}

namespace {

// The walk's open of rel: -1 with err set when the last step fails, an error
// when a folder on the way does not open.
Result<int> open_walking(const Root& root, std::string_view rel, int flags, mode_t mode, int& err) {
    auto parent = open_parent_at(root, rel, OnTheWay::must_exist);
    if (!parent) return std::unexpected(parent.error());
    // O_NOFOLLOW makes a link at the last name fail with ELOOP, which open_error turns into a
    // refusal.
    int fd = ::openat(parent->fd, parent->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    err = fd < 0 ? errno : 0;
    return fd;
}

Error open_error(const Root& root, std::string_view rel, int err) {
    if (err == ELOOP) return Error{"refusing to follow symbolic link " + join(root.path(), rel)};
    return sys_error("open", join(root.path(), rel), err);
}

}  // namespace

Result<UniqueFd> open_file(const Root& root, std::string_view rel, int flags, mode_t mode) {
    // When the single call fails, the walk repeats the open, so the error reported comes from the
    // walk.
    if (int fd = open_in_one_call(root.fd(), rel, flags, mode); fd >= 0) return UniqueFd(fd);
    int err = 0;
    auto fd = open_walking(root, rel, flags, mode, err);
    if (!fd) return std::unexpected(fd.error());
    if (*fd < 0) return std::unexpected(open_error(root, rel, err));
    return UniqueFd(*fd);
}

Result<std::optional<UniqueFd>> create_new(const Root& root, std::string_view rel, int flags, mode_t mode) {
    flags |= O_CREAT | O_EXCL;
    // errno is cleared because open_in_one_call can return -1 without making a call, and a stale
    // EEXIST would then be misread.
    errno = 0;
    if (int fd = open_in_one_call(root.fd(), rel, flags, mode); fd >= 0) return std::optional(UniqueFd(fd));
    // An existing name is an expected outcome of O_EXCL and is answered as an empty optional, not
    // as an error.
    if (errno == EEXIST) return std::optional<UniqueFd>();
    int err = 0;
    auto fd = open_walking(root, rel, flags, mode, err);
    if (!fd) return std::unexpected(fd.error());
    if (*fd >= 0) return std::optional(UniqueFd(*fd));
    if (err == EEXIST) return std::optional<UniqueFd>();
    return std::unexpected(open_error(root, rel, err));
}

Result<UniqueFd> open_file(const std::string& root, std::string_view rel, int flags, mode_t mode) {
    auto opened = Root::open(root);
    if (!opened) return std::unexpected(opened.error());
    return open_file(*opened, rel, flags, mode);
}

Result<> remove(const std::string& root, std::string_view rel) {
    auto parent = open_parent(root, rel, OnTheWay::must_exist);
    if (!parent) return std::unexpected(parent.error());
    if (::unlinkat(parent->fd, parent->name.c_str(), 0) == 0) return {};
    // unlinkat on a directory fails with EISDIR, so the removal is retried as rmdir; that retry
    // succeeds only for an empty directory.
    if (errno == EISDIR && ::unlinkat(parent->fd, parent->name.c_str(), AT_REMOVEDIR) == 0) return {};
    return std::unexpected(sys_error("remove", join(root, rel), errno));
}

Result<> remove_all(const std::string& root, std::string_view rel) {
    auto parent = open_parent(root, rel, OnTheWay::missing_ok);
    if (!parent) return std::unexpected(parent.error());
    // A missing folder on the way means there is nothing to remove.
    if (parent->fd < 0) return {};
    return remove_tree_at(parent->fd, parent->name, join(root, rel));
}

Result<> symlink(const std::string& root, std::string_view rel, const std::string& dest) {
    auto parent = open_parent(root, rel, OnTheWay::must_exist);
    if (!parent) return std::unexpected(parent.error());
    // dest is stored as given; only the link's own location is resolved below the root.
    if (::symlinkat(dest.c_str(), parent->fd, parent->name.c_str()) != 0)
        return std::unexpected(sys_error("symlink " + dest, join(root, rel), errno));
    return {};
}

Result<> rename(const std::string& root, std::string_view from, std::string_view to) {
    // The two parents are opened separately, so from and to may lie in different folders of the
    // tree.
    auto pf = open_parent(root, from, OnTheWay::must_exist);
    if (!pf) return std::unexpected(pf.error());
    auto pt = open_parent(root, to, OnTheWay::must_exist);
    if (!pt) return std::unexpected(pt.error());
    if (::renameat(pf->fd, pf->name.c_str(), pt->fd, pt->name.c_str()) != 0)
        return std::unexpected(sys_error("rename " + join(root, from), join(root, to), errno));
    return {};
}

}  // namespace pelto::stow::beneath
