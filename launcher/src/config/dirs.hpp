#pragma once
// The launcher's directories: where the game is installed (and its working
// siblings), where the settings, logs and save games live. Nothing is cached and
// nothing is created here: callers ask each time and create what they write into.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/install/install_error.hpp"

namespace corvantis::dirs {

// The failures are `InstallError` `io`, `state_file` or `bad_plan`.

// Reads the settings file's `install_dir`: none when the settings name none, or the
// settings file's error when it cannot be loaded.
using InstallDirSetting =
    std::function<std::expected<std::optional<std::filesystem::path>, InstallError>()>;

// The install directory every install, launch and location command works on:
// CORVANTIS_INSTALL_DIR when it exists (even empty, which fails), else the
// `install_dir` setting, else `default_install_dir`; a relative one made absolute
// against the working folder. An unreadable settings file fails with `state_file`
// rather than falling back to the default.
std::expected<std::filesystem::path, InstallError> resolve_install_dir(const InstallDirSetting& install_dir_setting);
// The same with the `install_dir` of "launcher-settings.json".
std::expected<std::filesystem::path, InstallError> resolve_install_dir();

// CORVANTIS_INSTALL_DIR when it exists, else <local data>/Moonharbor/Game, made
// absolute; `io` errors.
std::expected<std::filesystem::path, InstallError> default_install_dir();

// Refuses a filesystem root, a top-level folder ("/games", or a single relative
// name) and the per-user data folder itself with `bad_plan`, judging both the path
// as written and the path with "." and ".." resolved and the symbolic links of its
// existing part followed; the refusal names the path as written.
std::expected<void, InstallError> validate_install_dir(const std::filesystem::path& path);

// CORVANTIS_SETTINGS_DIR when it exists, else <local data>/Moonharbor; `state_file` errors.
std::expected<std::filesystem::path, InstallError> settings_dir();

// CORVANTIS_LOG_DIR when it is valid text and not blank (used untrimmed), else
// <local data, or ".">/Moonharbor/Logs.
std::filesystem::path log_dir();

// CORVANTIS_CRASH_DIR when it is valid text and not blank (used untrimmed), else
// <local data, or ".">/Moonharbor/Crashes. Creates nothing.
std::filesystem::path crash_dir();

// <local data>/MoonharborGame/Saved/SaveGames; none without a local data folder.
std::optional<std::filesystem::path> save_games_dir();

// The path's text with `suffix` appended (no separator): Game -> Game.staging.
// Trailing separators are dropped first, so the result is always a sibling.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// The install directory's siblings: the new build before the swap, the reassembled
// patch with its pending record, and the old tree during the swap.
std::filesystem::path staging_dir(const std::filesystem::path& install_dir);
std::filesystem::path patch_dir(const std::filesystem::path& install_dir);
std::filesystem::path old_dir(const std::filesystem::path& install_dir);

}  // namespace corvantis::dirs
