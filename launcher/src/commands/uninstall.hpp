#pragma once
// What counts as an installation on disk, its size, and its removal.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "commands/install/install_error.hpp"

namespace corvantis {

// The install directory, its `.staging` sibling and its `.old` sibling, in that
// order. The `.patch` sibling is not one of them.
std::array<std::filesystem::path, 3> install_artifact_paths(const std::filesystem::path& install_dir);

// True at the first artifact path whose metadata can be read (links followed).
bool install_artifacts_exist(const std::filesystem::path& install_dir);

// `validate_install_dir`, and the install path must hold a game install or nothing
// (`check_install_dir_is_ours`); then each artifact is removed with its contents in
// order, stopping at the first failure with `io` "uninstall {path}: {}". Paths that
// do not exist are skipped; what was removed stays removed.
std::expected<void, InstallError> remove_install_artifacts(const std::filesystem::path& install_dir);

// The bytes of the files below the install directory (symbolic links neither
// followed nor counted, unreadable folders and entries skipped, saturating); none
// when the directory's metadata cannot be read.
std::optional<std::uint64_t> measure_install_size(const std::filesystem::path& install_dir);

}  // namespace corvantis
