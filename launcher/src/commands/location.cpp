#include "commands/location.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "state/install_state.hpp"
#include "support/error_text.hpp"

namespace corvantis {
namespace stdfs = std::filesystem;
namespace {

stdfs::path nearest_existing(const stdfs::path& path) {
    struct stat st {};
    for (stdfs::path p = path; !p.empty(); p = p.parent_path()) {
        if (::stat(p.c_str(), &st) == 0) return p;
        if (p.parent_path() == p) break;
    }
    return path;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

std::expected<struct statvfs, InstallError> query(const stdfs::path& path, const char* what, stdfs::path& used) {
    used = nearest_existing(path);
    struct statvfs vfs {};
    if (::statvfs(used.c_str(), &vfs) != 0) {
        return std::unexpected(
            InstallError::Io{std::string("query ") + what + " space at " + display_path(used) + ": " + os_error_text(errno)});
    }
    return vfs;
}

}  // namespace

std::expected<std::uint64_t, InstallError> volume_free_bytes(const stdfs::path& path) {
    stdfs::path used;
    auto vfs = query(path, "free", used);
    if (!vfs) return std::unexpected(std::move(vfs.error()));
    return saturating_mul(vfs->f_bavail, vfs->f_frsize);
}

std::expected<std::uint64_t, InstallError> volume_total_bytes(const stdfs::path& path) {
    stdfs::path used;
    auto vfs = query(path, "total", used);
    if (!vfs) return std::unexpected(std::move(vfs.error()));
    return saturating_mul(vfs->f_blocks, vfs->f_frsize);
}

}  // namespace corvantis
