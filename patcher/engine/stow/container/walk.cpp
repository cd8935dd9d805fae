/*
 * Builds a Container by walking a directory tree in sorted name order. Each directory, regular
 * file and link is recorded with its path relative to the walk root, prefixed by WrappedDir, and a
 * mode. Files get consecutive offsets, each the sum of the sizes recorded before it. With
 * Dereference, a link is recorded as what it points to, and a link to a directory is also walked
 * as a nested root under the link's path, with the walking set refusing a target already being
 * walked. Permission errors are logged and skipped; other errors end the walk.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

#include "stow/container/container.hpp"
#include "stow/paths.hpp"
#include "stow/stream.hpp"

namespace pelto::container {

namespace {

std::string base_name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A slash only at the start gives "/", so "/a" has parent "/" rather than an empty string.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::uint32_t mode_of(const struct stat& st) {
    // Read for all and write for the owner are always added: 0700 becomes 0744, 0600 becomes 0644;
    // other type bits are dropped.
    std::uint32_t mode = (st.st_mode & 0777) | 0644;
    if (S_ISDIR(st.st_mode)) mode |= kModeDir;
    if (S_ISLNK(st.st_mode)) mode |= kModeSymlink;
    return mode;
}

void log_permission_error(const Error& e) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s Permission error: %s\n", stamp, e.message.c_str());
}

// skip_dir tells the caller that the filter refused a directory, so its children are not walked.
enum class Flow { ok, skip_dir };

class Walker {
public:
    explicit Walker(const WalkOpts& opts) : opts_(opts) {
        filter_ = opts.Filter ? opts.Filter : FilterFunc(KeepAllFilter);
    }

    // One walk of root: recorded paths are relative to root, joined to prefix.
    Result<Flow> walk_root(const std::string& root, const std::string& prefix, bool skip_root) {
        Frame fr{root, prefix, skip_root};
        struct stat st {};
        // An lstat failure on the root goes through visit, so with EACCES or EPERM it is logged
        // and nothing is recorded.
        if (::lstat(root.c_str(), &st) != 0) {
            const int err = errno;
            return visit(fr, root, nullptr, err, "lstat");
        }
        return walk(fr, root, st);
    }

    Container result;
    std::set<std::string> walking;

private:
    struct Frame {
        std::string root;
        std::string prefix;
        bool skip_root;
    };

    Result<Flow> walk(const Frame& fr, const std::string& path, const struct stat& st) {
        if (!S_ISDIR(st.st_mode)) return visit(fr, path, &st, 0, "");
        std::vector<std::string> names;
        int list_err = 0;
        if (DIR* d = ::opendir(path.c_str())) {
            // errno is zeroed because readdir returns null both at the end and on error, and only
            // errno tells the two apart.
            errno = 0;
            while (auto* ent = ::readdir(d)) {
                std::string_view n = ent->d_name;
                if (n != "." && n != "..") names.emplace_back(n);
            }
            list_err = errno;
            ::closedir(d);
        } else {
            list_err = errno;
        }
        // The names are sorted by byte value, so the recorded order does not depend on readdir's
        // order.
        std::sort(names.begin(), names.end());
        // A directory whose listing failed with a permission error is still recorded, but its
        // children are not walked.
        auto r = visit(fr, path, &st, list_err, "open");
        if (list_err != 0 || !r || *r != Flow::ok) return r;
        for (const auto& name : names) {
            const std::string child = path.back() == '/' ? path + name : path + "/" + name;
            struct stat cst {};
            if (::lstat(child.c_str(), &cst) != 0) {
                const int err = errno;
                auto cr = visit(fr, child, nullptr, err, "lstat");
                if (!cr) return cr;
                continue;
            }
            auto cr = walk(fr, child, cst);
            if (!cr) return cr;
            // A skip_dir from a real subdirectory only prunes that subdirectory. One from a
            // non-directory child, a filtered link to a directory under Dereference, stops this
            // directory's remaining names and is passed up.
            if (*cr == Flow::skip_dir && !S_ISDIR(cst.st_mode)) return Flow::skip_dir;
        }
        return Flow::ok;
    }

    Result<Flow> visit(const Frame& fr, const std::string& path, const struct stat* info, int err,
                       std::string_view op) {
        // Only EACCES and EPERM are forgiven; with no stat result there is nothing to record,
        // otherwise the entry is still recorded.
        if (err != 0) {
            auto e = stow::sys_error(op, path, err);
            if (err != EACCES && err != EPERM) return std::unexpected(e);
            log_permission_error(e);
            if (info == nullptr) return Flow::ok;
        }

        // The root and the slash after it are stripped: root "/a" and path "/a/b/c" give "b/c",
        // and the root itself gives ".".
        std::string rel = path == fr.root ? "." : path.substr(fr.root.size() + (fr.root.back() == '/' ? 0 : 1));
        if (rel == "." && fr.skip_root) return Flow::ok;
        std::string recorded = fr.prefix.empty() ? rel : stow::clean_path(fr.prefix + "/" + rel);
        // Only the root, walked with an empty prefix, records as "." and is left out of the
        // container.
        if (recorded == ".") return Flow::ok;

        struct stat st = *info;
        if (opts_.Dereference && S_ISLNK(st.st_mode)) {
            if (::stat(path.c_str(), &st) != 0) return std::unexpected(stow::sys_error("stat", path, errno));
            if (S_ISDIR(st.st_mode)) {
                auto target = read_link(path);
                if (!target) return std::unexpected(target.error());
                std::string dest = *target;
                // A relative target is joined to the link's own directory before cleaning, since
                // readlink returns it as stored.
                if (dest.empty() || dest.front() != '/') dest = dir_name(path) + "/" + dest;
                dest = stow::clean_path(dest);
                // Targets are erased again on return, so two separate links may walk the same
                // directory, but a chain leading back into a target in progress fails.
                if (walking.contains(dest)) {
                    return fail("symlinks recurse onto " + dest + ", cowardly refusing to walk infinite container");
                }
                walking.insert(dest);
                // skip_root is true because the link itself is recorded below as that directory.
                auto inner = walk_root(dest, recorded, true);
                walking.erase(dest);
                if (!inner) return inner;
            }
        }

        // The filter sees the link's own name, not its target's.
        if (filter_(base_name(path)) == FilterResult::skip) {
            return S_ISDIR(st.st_mode) ? Flow::skip_dir : Flow::ok;
        }

        const std::uint32_t mode = mode_of(st);
        if (S_ISDIR(st.st_mode)) {
            auto* d = result.add_dirs();
            d->set_path(recorded);
            d->set_mode(mode);
        } else if (S_ISREG(st.st_mode)) {
            auto* f = result.add_files();
            f->set_path(recorded);
            f->set_mode(mode);
            f->set_size(st.st_size);
            // Example: sizes 10 then 5 give offsets 0 and 10 and a container size of 15.
            f->set_offset(total_);
            total_ += st.st_size;
        } else if (S_ISLNK(st.st_mode)) {
            auto target = read_link(path);
            if (!target) return std::unexpected(target.error());
            auto* s = result.add_symlinks();
            s->set_path(recorded);
            s->set_mode(mode);
            s->set_dest(*target);
        }
        result.set_size(total_);
        return Flow::ok;
    }

    static Result<std::string> read_link(const std::string& path) {
        // readlink adds no terminator and fills at most the buffer, so a result as long as the
        // buffer may be cut; the buffer doubles until the result is shorter.
        std::vector<char> buf(256);
        for (;;) {
            ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
            if (n < 0) return std::unexpected(stow::sys_error("readlink", path, errno));
            if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
            buf.resize(buf.size() * 2);
        }
    }

    const WalkOpts& opts_;
    FilterFunc filter_;
    std::int64_t total_ = 0;
};

}  // namespace

Result<Container> WalkDir(const std::string& basePath, const WalkOpts& opts) {
    // "/dev/null" gives an empty container without touching the disk.
    if (basePath == "/dev/null") return Container{};

    std::error_code ec;
    auto abs = std::filesystem::absolute(basePath, ec);
    if (ec) return fail("abs " + basePath + ": " + ec.message());
    const std::string root_abs = stow::clean_path(abs.string());

    struct stat st {};
    if (::lstat(root_abs.c_str(), &st) != 0) return std::unexpected(stow::sys_error("lstat", root_abs, errno));
    // lstat does not follow a final link, so a base that is itself a link is refused here.
    if (!S_ISDIR(st.st_mode)) return fail("can't walk non-directory " + root_abs);

    std::string root = root_abs;
    // The walk starts inside WrappedDir, but paths are recorded with WrappedDir as prefix, so they
    // still name entries from basePath.
    if (!opts.WrappedDir.empty()) root = stow::clean_path(root_abs + "/" + opts.WrappedDir);

    Walker w(opts);
    // The root is marked as being walked, so a link leading back to it is refused.
    w.walking.insert(root);
    auto r = w.walk_root(root, opts.WrappedDir, false);
    if (!r) return std::unexpected(r.error());
    return std::move(w.result);
}

}  // namespace pelto::container
