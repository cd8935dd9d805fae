#pragma once
// What counts as an installation on disk, its size, and its removal.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/install/install_error.hpp"
#include "state/app_state.hpp"

namespace corvantis {

// The install directory, its `.staging` sibling and its `.old` sibling, in that
// order. The `.patch` sibling is not one of them.
std::array<std::filesystem::path, 3> install_artifact_paths(const std::filesystem::path& install_dir);

// True at the first artifact path whose metadata can be read (links followed).
bool install_artifacts_exist(const std::filesystem::path& install_dir);

// `validate_install_dir`, and the install path must hold a game install or nothing
// (`check_install_dir_is_ours`); then each artifact is removed with its contents in
// order, stopping at the first failure with `io` "uninstall {path}: {}". Paths that
// do not exist are skipped; what was removed stays removed. Inside the install
// directory `.corvantis-install.json` goes first and `.corvantis-sig.pws` last (the
// record last when there is no signature), so what an interrupted removal leaves
// is no longer reported as installed but is still taken for an install, and a
// repeated call finishes it.
std::expected<void, InstallError> remove_install_artifacts(const std::filesystem::path& install_dir);

// The bytes of the files below the install directory (symbolic links neither
// followed nor counted, unreadable folders and entries skipped, saturating); none
// when the directory's metadata cannot be read.
std::optional<std::uint64_t> measure_install_size(const std::filesystem::path& install_dir);

// With the game stopped and the slot held as `uninstall`: the artifacts of the
// resolved install directory removed, then the chosen location forgotten.
std::expected<void, InstallError> uninstall_game(AppState& state);

class CommandBodies;

// `uninstall_game`, `has_install_artifacts`, `installed_size_bytes`.
std::expected<void, std::string> register_uninstall_commands(CommandBodies& bodies);

}  // namespace corvantis
