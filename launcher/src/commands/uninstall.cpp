#include "commands/uninstall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "commands/install/swap.hpp"
#include "config/dirs.hpp"
#include "state/install_state.hpp"
#include "support/error_text.hpp"

namespace corvantis {
namespace stdfs = std::filesystem;

std::array<stdfs::path, 3> install_artifact_paths(const stdfs::path& install_dir) {
    return {install_dir, dirs::staging_dir(install_dir), dirs::old_dir(install_dir)};
}

bool install_artifacts_exist(const stdfs::path& install_dir) {
    struct stat st {};
    for (const auto& path : install_artifact_paths(install_dir)) {
        if (::stat(path.c_str(), &st) == 0) return true;
    }
    return false;
}

std::expected<void, InstallError> remove_install_artifacts(const stdfs::path& install_dir) {
    if (auto valid = dirs::validate_install_dir(install_dir); !valid) return valid;
    if (auto ours = check_install_dir_is_ours(install_dir); !ours) return ours;
    for (const auto& path : install_artifact_paths(install_dir)) {
        std::error_code ec;
        stdfs::remove_all(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return std::unexpected(InstallError::Io{"uninstall " + display_path(path) + ": " + os_error_text(ec)});
        }
    }
    return {};
}

std::optional<std::uint64_t> measure_install_size(const stdfs::path& install_dir) {
    struct stat st {};
    if (::stat(install_dir.c_str(), &st) != 0) return std::nullopt;
    std::uint64_t total = 0;
    std::vector<stdfs::path> stack{install_dir};
    while (!stack.empty()) {
        const stdfs::path dir = std::move(stack.back());
        stack.pop_back();
        DIR* listing = ::opendir(dir.c_str());
        if (listing == nullptr) continue;
        const int dfd = ::dirfd(listing);
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) continue;
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(dir / entry->d_name);
                continue;
            }
            const auto size = static_cast<std::uint64_t>(st.st_size);
            total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
        }
        ::closedir(listing);
    }
    return total;
}

}  // namespace corvantis
