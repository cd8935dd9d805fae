#pragma once
// The user's choices that outlive a run: "launcher-settings.json" in the settings
// directory. No cache: readers load the file each time, setters load, change one
// member and save.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands/install/install_error.hpp"
#include "support/json.hpp"

namespace corvantis {

inline constexpr const char* kSettingsFile = "launcher-settings.json";

// The graphics interface the game is told to use in safe mode.
enum class SafeModeRhi : std::uint8_t { dx11 = 0, vulkan = 1 };

inline auto json_schema(json::Tag<SafeModeRhi>) {
    return json::enumeration<SafeModeRhi>("SafeModeRhi", {{"dx11", SafeModeRhi::dx11}, {"vulkan", SafeModeRhi::vulkan}});
}

// Absent members are written as null; the three switches mean on when absent.
struct LauncherSettings {
    std::optional<std::filesystem::path> install_dir;
    std::optional<bool> crash_reporting;
    std::optional<bool> crash_dialog;
    std::optional<bool> telemetry_reporting;
    std::optional<std::string> install_id;
    std::map<std::string, std::string> launch_args;  // SKU -> extra game arguments
    std::optional<SafeModeRhi> safe_mode_rhi;
    std::optional<bool> last_startup_crashed;

    static auto json_schema() {
        return json::record<LauncherSettings>(
            "LauncherSettings", json::optional("install_dir", &LauncherSettings::install_dir),
            json::optional("crash_reporting", &LauncherSettings::crash_reporting),
            json::optional("crash_dialog", &LauncherSettings::crash_dialog),
            json::optional("telemetry_reporting", &LauncherSettings::telemetry_reporting),
            json::optional("install_id", &LauncherSettings::install_id),
            json::defaulted("launch_args", &LauncherSettings::launch_args),
            json::optional("safe_mode_rhi", &LauncherSettings::safe_mode_rhi),
            json::optional("last_startup_crashed", &LauncherSettings::last_startup_crashed));
    }
};

// A missing file is a record with every member absent; `state_file` "read {}: {}"
// or "parse {}: {}" otherwise, or the settings directory's error.
std::expected<LauncherSettings, InstallError> load_settings();

// Pretty JSON with all eight keys through "launcher-settings.json.tmp" and a rename.
std::expected<void, InstallError> save_settings(const LauncherSettings& settings);

// False only when the load succeeded and `crash_reporting` is false.
bool crash_reporting_from_settings(const std::expected<LauncherSettings, InstallError>& loaded);

// The stored installation identifier, made (UUID v4) and saved on first use.
std::expected<std::string, InstallError> ensure_install_id();

// Each loads, changes one member and saves. Setters and `save_settings` share one
// process-wide lock, so overlapping setters never lose each other's change.
std::expected<void, InstallError> write_install_dir_setting(std::optional<std::filesystem::path> dir);
std::expected<void, InstallError> write_crash_reporting_setting(bool enabled);
std::expected<void, InstallError> write_crash_dialog_setting(bool enabled);
std::expected<void, InstallError> write_telemetry_reporting_setting(bool enabled);
// An empty text removes the SKU's entry; the file is saved either way.
std::expected<void, InstallError> write_launch_args_setting(std::string_view sku, std::string_view args);
std::expected<void, InstallError> write_safe_mode_rhi_setting(std::optional<SafeModeRhi> rhi);
// True stores true, false makes the member absent; no write when nothing changes.
std::expected<void, InstallError> write_startup_crashed_setting(bool crashed);

}  // namespace corvantis
