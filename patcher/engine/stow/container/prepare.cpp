#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "stow/beneath.hpp"
#include "stow/container/container.hpp"
#include "stow/paths.hpp"
#include "stow/stream.hpp"

namespace pelto::container {

namespace {

// mkdir -p for the base path itself, which the caller chose and we trust.
Result<> make_base(const std::string& base) {
    std::string cur;
    std::size_t pos = 0;
    while (pos <= base.size()) {
        auto next = base.find('/', pos);
        if (next == std::string::npos) next = base.size();
        cur = base.substr(0, next);
        pos = next + 1;
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(stow::sys_error("mkdir", cur, errno));
    }
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0) return std::unexpected(stow::sys_error("stat", base, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(stow::sys_error("mkdir", base, ENOTDIR));
    return {};
}

// Permission bits only: a patch never sets setuid, setgid or sticky bits.
mode_t perm(std::uint32_t mode) { return static_cast<mode_t>(mode & 0777); }

}  // namespace

Result<> Prepare(const Container& c, const std::string& basePath) {
    if (auto r = check_safe(c); !r) return r;
    if (auto r = make_base(basePath); !r) return r;

    for (const auto& d : c.dirs()) {
        const auto rel = stow::clean_path(d.path());
        auto fd = stow::beneath::mkdir_all(basePath, rel, perm(d.mode()));
        if (!fd) return std::unexpected(fd.error());
        if (::fchmod(fd->get(), perm(d.mode())) != 0)
            return std::unexpected(stow::sys_error("chmod", stow::beneath::join(basePath, rel), errno));
    }

    for (const auto& f : c.files()) {
        const auto rel = stow::clean_path(f.path());
        const auto shown = stow::beneath::join(basePath, rel);
        auto fd = stow::beneath::open_file(basePath, rel, O_WRONLY | O_CREAT, perm(f.mode()));
        if (!fd) return std::unexpected(fd.error());
        if (::ftruncate(fd->get(), f.size()) != 0) return std::unexpected(stow::sys_error("truncate", shown, errno));
        if (::fchmod(fd->get(), perm(f.mode())) != 0) return std::unexpected(stow::sys_error("chmod", shown, errno));
        if (::close(fd->release()) != 0) return std::unexpected(stow::sys_error("close", shown, errno));
    }

    for (const auto& s : c.symlinks()) {
        const auto rel = stow::clean_path(s.path());
        if (auto r = stow::beneath::remove_all(basePath, rel); !r) return r;
        if (auto r = stow::beneath::symlink(basePath, rel, s.dest()); !r) return r;
    }
    return {};
}

}  // namespace pelto::container
