/*
 * Builds a container's skeleton under basePath once check_safe has accepted its paths. Directories
 * are created and given their modes, then files are created or reused and truncated to their sizes
 * (Prepare only), then links are made. The root is opened once and the beneath helpers work
 * relative to it, so a link below the root is not followed while building.
 */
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

// Permission bits only: a patch never sets setuid, setgid or sticky bits.
mode_t perm(std::uint32_t mode) { return static_cast<mode_t>(mode & 0777); }

// Links are made last, so no directory or file is created through a link this same pass has just
// made.
Result<> prepare(const Container& c, const std::string& basePath, bool files) {
    if (auto r = check_safe(c); !r) return r;
    if (auto r = stow::beneath::make_root(basePath, 0755); !r) return r;
    auto root = stow::beneath::Root::open(basePath);
    if (!root) return std::unexpected(root.error());

    for (const auto& d : c.dirs()) {
        const auto rel = stow::clean_path(d.path());
        auto fd = stow::beneath::mkdir_all(*root, rel, perm(d.mode()));
        if (!fd) return std::unexpected(fd.error());
        // fchmod runs after mkdir_all because a creation mode is reduced by the umask and never
        // applies to a directory that already existed.
        if (::fchmod(fd->get(), perm(d.mode())) != 0)
            return std::unexpected(stow::sys_error("chmod", stow::beneath::join(basePath, rel), errno));
    }

    for (int i = 0; files && i < c.files_size(); ++i) {
        const auto& f = c.files(i);
        const auto rel = stow::clean_path(f.path());
        const auto shown = stow::beneath::join(basePath, rel);
        // Without O_EXCL an existing file is reused and then cut or extended by ftruncate; a link
        // at rel fails the open.
        auto fd = stow::beneath::open_file(*root, rel, O_WRONLY | O_CREAT, perm(f.mode()));
        if (!fd) return std::unexpected(fd.error());
        if (::ftruncate(fd->get(), f.size()) != 0) return std::unexpected(stow::sys_error("truncate", shown, errno));
        if (::fchmod(fd->get(), perm(f.mode())) != 0) return std::unexpected(stow::sys_error("chmod", shown, errno));
        // release hands the descriptor to close, so the error is checked and UniqueFd will not
        // close it again.
        if (::close(fd->release()) != 0) return std::unexpected(stow::sys_error("close", shown, errno));
    }

    for (const auto& s : c.symlinks()) {
        const auto rel = stow::clean_path(s.path());
        // Whatever stands at the link's path, even a whole directory, is removed first, since
        // symlink cannot replace an existing entry.
        if (auto r = stow::beneath::remove_all(basePath, rel); !r) return r;
        if (auto r = stow::beneath::symlink(basePath, rel, s.dest()); !r) return r;
    }
    return {};
}

}  // namespace

Result<> Prepare(const Container& c, const std::string& basePath) { return prepare(c, basePath, true); }

Result<> PrepareFolders(const Container& c, const std::string& basePath) { return prepare(c, basePath, false); }

}  // namespace pelto::container
