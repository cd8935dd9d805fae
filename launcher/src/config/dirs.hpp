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

namespace corvantis::dirs {

// The failures carry the `InstallError` variant they become at the command
// boundary (`io`, `state_file` or `bad_plan`) and its message.
struct DirError {
    enum class Kind { io, state_file, bad_plan };
    Kind kind;
    std::string message;
    bool operator==(const DirError&) const = default;
};

// Reads the settings file's `install_dir`: none when the settings name none, or the
// text of the settings file's `state_file` error when it cannot be loaded.
using InstallDirSetting =
    std::function<std::expected<std::optional<std::filesystem::path>, std::string>()>;

// The install directory every install, launch and location command works on:
// CORVANTIS_INSTALL_DIR when it exists (even empty, which fails), else the
// `install_dir` setting unchanged, else `default_install_dir`. An unreadable settings
// file fails with `state_file` rather than falling back to the default.
std::expected<std::filesystem::path, DirError> resolve_install_dir(const InstallDirSetting& install_dir_setting);

// CORVANTIS_INSTALL_DIR when it exists, else <local data>/Moonharbor/Game; `io` errors.
std::expected<std::filesystem::path, DirError> default_install_dir();

// Refuses a filesystem root, a top-level folder ("/games", or a single relative
// name) and the per-user data folder itself with `bad_plan`. Nothing on disk is read.
std::expected<void, DirError> validate_install_dir(const std::filesystem::path& path);

// CORVANTIS_SETTINGS_DIR when it exists, else <local data>/Moonharbor; `state_file` errors.
std::expected<std::filesystem::path, DirError> settings_dir();

// CORVANTIS_LOG_DIR when it is valid text and not blank (used untrimmed), else
// <local data, or ".">/Moonharbor/Logs.
std::filesystem::path log_dir();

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
