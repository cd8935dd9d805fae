#pragma once
// The last steps of an install: the new tree, built in the install directory's
// `.staging` sibling, replaces the install directory through its `.old` sibling,
// and the install record is written; plus the clean-up of the `.staging` and
// `.patch` siblings.
#include <expected>
#include <filesystem>
#include <string_view>

#include "commands/install/install_error.hpp"
#include "commands/install/manifest.hpp"

namespace corvantis {

// The signature of the installed tree, kept inside it.
inline constexpr const char* kInstallSignatureFile = ".corvantis-sig.pws";

// Whether `install_dir` may be replaced or deleted: nothing there, an empty folder,
// or a folder holding `.corvantis-install.json` or `.corvantis-sig.pws` (what a swap
// leaves, even before its record). A plain file, or a non-empty folder with neither,
// is someone's data: `bad_plan` naming the path.
std::expected<void, InstallError> check_install_dir_is_ours(const std::filesystem::path& install_dir);

// In this order: the entry point resolved under `staging_dir` and present there
// (before anything moves; a regular file is made executable, manifests carry no
// modes), the record written into the staged tree (`version`, `sku`, `channel`,
// the SHA-256 of the manifest bytes, now, the manifest's floor and entry point),
// then the swap, which moves tree and record together.
std::expected<void, InstallError> finalize_install_record(const std::filesystem::path& install_dir,
                                                          std::string_view sku, std::string_view channel,
                                                          const Manifest& manifest, std::string_view manifest_bytes,
                                                          const std::filesystem::path& staging_dir,
                                                          std::string_view version);

// Exchanges the staging and install directories in one step and removes the old
// tree (through `.old`). Where that cannot be done: moves the install directory to
// `.old`, the staging directory into its place, and removes `.old`; a failed
// second rename puts the old tree back. Refuses (touching
// nothing) an install path that `check_install_dir_is_ours` refuses.
std::expected<void, InstallError> swap_staging_into_install(const std::filesystem::path& staging_dir,
                                                            const std::filesystem::path& install_dir);

// For an install that is already at the release with manifest digest
// `manifest_sha256`: removes what a run killed after its swap left behind, the
// `.old` sibling and a `.staging` / `.patch` sibling with no pending record or one
// for that same release. Nothing when the install directory is missing (`.old` may
// then be the only tree).
std::expected<void, InstallError> remove_finished_leftovers(const std::filesystem::path& install_dir,
                                                            std::string_view manifest_sha256);

// Remove the `.staging` / `.patch` sibling with its contents; one that does not exist
// counts as removed. `io` "cleanup staging {}: {}" / "cleanup delta staging {}: {}".
std::expected<void, InstallError> remove_staging_dir(const std::filesystem::path& install_dir);
std::expected<void, InstallError> remove_patch_dir(const std::filesystem::path& install_dir);

}  // namespace corvantis
