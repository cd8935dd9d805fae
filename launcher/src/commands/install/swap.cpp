/*
 * Carries out the end of an install on disk. A tree built in the `.staging` sibling gets
 * entry-point permissions and its record, then replaces the install directory. The replacement is
 * one atomic exchange of the two names or, failing that, renames through the `.old` sibling.
 * `check_install_dir_is_ours` runs before the swap moves anything, so a path holding unrelated
 * files is refused. Clean-up goes through `remove_sibling`, which counts an already missing folder
 * as removed. `remove_finished_leftovers` keeps any work folder whose pending record names another
 * release.
 */
#include "commands/install/swap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "commands/launch.hpp"
#include "config/dirs.hpp"
#include "state/install_state.hpp"
#include "state/pending.hpp"
#include "support/crypto.hpp"
#include "support/error_text.hpp"
#include "support/time.hpp"

namespace corvantis {
namespace stdfs = std::filesystem;
namespace {

// Removes the folder with everything in it; a missing path counts as success. Any other error
// becomes `io` text as what, path, then OS error, for example "cleanup staging /games/x.staging:
// Permission denied".
std::expected<void, InstallError> remove_sibling(const stdfs::path& path, std::string_view what) {
    std::error_code ec;
    stdfs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(InstallError::Io{std::string(what) + " " + display_path(path) + ": " + os_error_text(ec)});
    }
    return {};
}

}  // namespace

std::expected<void, InstallError> check_install_dir_is_ours(const stdfs::path& install_dir) {
    std::error_code ec;
    const auto st = stdfs::status(install_dir, ec);
    // A path that cannot be stat'ed, or that does not exist, holds nothing to lose, so it is
    // allowed.
    if (ec || st.type() == stdfs::file_type::not_found) return {};
    if (st.type() != stdfs::file_type::directory) {
        return std::unexpected(InstallError::BadPlan{"install path " + display_path(install_dir) +
                                                     " is not a folder; refusing to replace or delete it"});
    }
    // `symlink_status` sees a marker even when it is a dangling link, so a folder with either
    // marker file is treated as an install.
    const bool marked = stdfs::exists(stdfs::symlink_status(install_dir / kInstallRecordFile, ec)) ||
                        stdfs::exists(stdfs::symlink_status(install_dir / kInstallSignatureFile, ec));
    if (marked) return {};
    // An iteration error leaves `ec` set, so a folder that cannot be listed is refused rather than
    // taken as empty.
    const bool empty = stdfs::directory_iterator(install_dir, ec) == stdfs::directory_iterator();
    if (!ec && empty) return {};
    return std::unexpected(InstallError::BadPlan{"install path " + display_path(install_dir) +
                                                 " holds files that are not a game install; refusing to replace or "
                                                 "delete it"});
}

std::expected<void, InstallError> finalize_install_record(const stdfs::path& install_dir, std::string_view sku,
                                                          std::string_view channel, const Manifest& manifest,
                                                          std::string_view manifest_bytes,
                                                          const stdfs::path& staging_dir, std::string_view version) {
    // Checked before the record is written or anything moves, so a bad entry point leaves both
    // staging and install untouched.
    auto entry = resolve_entrypoint(staging_dir, manifest.entrypoint);
    if (!entry) return std::unexpected(std::move(entry.error()));
    std::error_code ec;
    const auto st = stdfs::status(*entry, ec);
    if (ec || !stdfs::exists(st)) {
        return std::unexpected(InstallError::BadPlan{"entrypoint " + *manifest.entrypoint +
                                                     " not found in the installed files; the release is misconfigured"});
    }
    // Only a regular file gets execute bits, added for owner, group and others on top of its
    // current mode; a directory or other type is accepted as is.
    if (st.type() == stdfs::file_type::regular) {
        stdfs::permissions(*entry, stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                           stdfs::perm_options::add, ec);
        if (ec) {
            return std::unexpected(
                InstallError::Io{"make entrypoint executable " + display_path(*entry) + ": " + os_error_text(ec)});
        }
    }
    // The record goes in with the tree: one rename moves both, so a process killed
    // at any point leaves a folder whose record names exactly the files it holds.
    InstallState record{std::string(version),
                        std::string(sku),
                        std::string(channel),
                        crypto::sha256_hex(manifest_bytes),
                        time::now(),
                        manifest.min_launcher_version,
                        manifest.entrypoint};
    // A failed write stops before the swap, leaving the current install in place.
    if (auto written = write_install_record(staging_dir, record); !written) return written;
    return swap_staging_into_install(staging_dir, install_dir);
}

std::expected<void, InstallError> remove_finished_leftovers(const stdfs::path& install_dir,
                                                            std::string_view manifest_sha256) {
    std::error_code ec;
    // With no install folder, `.old` may hold the only tree, so nothing at all is removed.
    if (!stdfs::exists(stdfs::symlink_status(install_dir, ec))) return {};
    if (auto removed = remove_sibling(dirs::old_dir(install_dir), "cleanup old tree"); !removed) return removed;
    for (const auto& work_dir : {dirs::staging_dir(install_dir), dirs::patch_dir(install_dir)}) {
        if (!stdfs::exists(stdfs::symlink_status(work_dir, ec))) continue;
        // Without a pending record no run can resume from it (an exchange leaves
        // the old tree there).
        const auto pending = read_pending_record(work_dir);
        // Example: for digest `aa`, a `.staging` whose record says `bb` is kept for a later
        // resume. One with record `aa`, or with no record, is removed.
        if (pending && pending->manifest_sha256 != manifest_sha256) continue;
        if (auto removed = remove_sibling(work_dir, "cleanup finished work"); !removed) return removed;
    }
    return {};
}

std::expected<void, InstallError> swap_staging_into_install(const stdfs::path& staging_dir,
                                                            const stdfs::path& install_dir) {
    std::error_code ec;
    (void)stdfs::status(staging_dir, ec);
    // A staging path that cannot be stat'ed fails here, before the install folder is examined.
    if (ec) return std::unexpected(InstallError::Io{"staging dir does not exist: " + display_path(staging_dir)});
    if (auto ours = check_install_dir_is_ours(install_dir); !ours) return ours;

    // A bare relative name has no parent, so no folder is created for it.
    if (install_dir.has_parent_path()) {
        stdfs::create_directories(install_dir.parent_path(), ec);
        if (ec) return std::unexpected(InstallError::Io{"ensure parent of install dir: " + os_error_text(ec)});
    }
    const stdfs::path old = dirs::old_dir(install_dir);
    // Clearing `.old` first makes room for the fallback to rename the install folder there; an
    // error from this removal is ignored.
    stdfs::remove_all(old, ec);  // a leftover of an interrupted swap

    // Exchanging the two names is one step, so the install folder never goes
    // missing: killed at any point, the old tree or the new one is in place. A
    // failed exchange moves nothing (no install yet, or a file system without it),
    // and the two renames below do the work.
    if (::renameat2(AT_FDCWD, staging_dir.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) {
        // The old tree now has the staging name.
        stdfs::rename(staging_dir, old, ec);
        // If that rename fails, the old tree still sits under the staging name and is removed
        // there. Errors from either step are ignored, because the new tree is already in place.
        stdfs::remove_all(ec ? staging_dir : old, ec);
        return {};
    }
    bool moved_old = false;
    // With no install folder there is nothing to move aside, and the staging rename alone
    // completes the install.
    if (stdfs::exists(stdfs::symlink_status(install_dir, ec))) {
        stdfs::rename(install_dir, old, ec);
        if (ec) return std::unexpected(InstallError::Io{"rename install\u2192.old: " + os_error_text(ec)});
        moved_old = true;
    }
    stdfs::rename(staging_dir, install_dir, ec);
    if (ec) {
        // The first error is kept for the message, because restoring the old tree overwrites `ec`.
        const std::string first = os_error_text(ec);
        if (moved_old) stdfs::rename(old, install_dir, ec);
        return std::unexpected(InstallError::Io{"rename staging\u2192install: " + first});
    }
    // Failure to remove `.old` is ignored once the new tree is in place.
    if (moved_old) stdfs::remove_all(old, ec);
    return {};
}

std::expected<void, InstallError> remove_staging_dir(const stdfs::path& install_dir) {
    return remove_sibling(dirs::staging_dir(install_dir), "cleanup staging");
}

std::expected<void, InstallError> remove_patch_dir(const stdfs::path& install_dir) {
    return remove_sibling(dirs::patch_dir(install_dir), "cleanup delta staging");
}

}  // namespace corvantis
