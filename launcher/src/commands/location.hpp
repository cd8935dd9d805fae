#pragma once
// Free and total space of the volume that holds (or would hold) a path.
#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/install/install_error.hpp"
#include "state/app_state.hpp"

namespace corvantis {

// Bytes available to the calling user, asked at the nearest existing ancestor of
// `path` (the path itself when it exists, the path as given when none does);
// `io` "query free space at {}: {}".
std::expected<std::uint64_t, InstallError> volume_free_bytes(const std::filesystem::path& path);

// `insufficient_disk_space` when fewer than `required` bytes are free at `path`
// (asked as above); a need of 0 asks nothing.
std::expected<void, InstallError> ensure_free_space(const std::filesystem::path& path, std::uint64_t required);

// The volume's total size, saturating; `io` "query total space at {}: {}".
std::expected<std::uint64_t, InstallError> volume_total_bytes(const std::filesystem::path& path);

struct AppHandle;
class CommandBodies;

// The `get_install_dir` answer.
struct InstallDirInfo {
    std::string path;
    bool is_default = false;  // the settings name no install_dir (an override may still apply)

    static auto json_schema() {
        return json::record<InstallDirInfo>("InstallDirInfo", json::required("path", &InstallDirInfo::path),
                                            json::required("is_default", &InstallDirInfo::is_default));
    }
};

std::expected<InstallDirInfo, InstallError> get_install_dir();

// The location may change only while no game runs, the slot is free and no install
// record lies at the current location; the checks take nothing.
std::expected<void, InstallError> ensure_location_changeable(AppState& state);

// `folder`/Moonharbor/Game, refused by `validate_install_dir` like any install directory.
std::expected<std::filesystem::path, InstallError> install_dir_under(const std::filesystem::path& folder);

// Creates the directory with its parents and writes and deletes an empty
// ".corvantis-write-probe" in it; what was created stays.
std::expected<void, InstallError> probe_install_dir_writable(const std::filesystem::path& dir);

// The picked folder's install directory, probed and saved; none when the user
// cancelled the picker.
asio::awaitable<std::expected<std::optional<std::filesystem::path>, InstallError>> choose_install_dir(
    const AppHandle& app, AppState& state);

// Forgets the chosen location; the answer is the directory that applies now.
std::expected<std::filesystem::path, InstallError> reset_install_dir(AppState& state);

// `get_install_dir`, `choose_install_dir`, `reset_install_dir`, `install_dir_exists`,
// `disk_free_bytes`, `disk_total_bytes`.
std::expected<void, std::string> register_location_commands(CommandBodies& bodies);

}  // namespace corvantis
