/*
 * Loads and saves the launcher's settings record as JSON in the settings directory.
 * `load_unlocked` and `save_unlocked` do the file work. `update`, the setters and `save_settings`
 * hold one process-wide mutex, so writes from different threads run one at a time. `load_settings`
 * takes no lock.
 */
#include "config/settings.hpp"

#include <mutex>
#include <system_error>

#include "config/dirs.hpp"
#include "support/error_text.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace corvantis {
namespace {

namespace stdfs = std::filesystem;

// Held around every load-change-save and every save: two setters on different
// threads would otherwise each save the record they loaded (dropping the other's
// change) and write the same ".tmp" file at once.
std::mutex& settings_lock() {
    static std::mutex lock;
    return lock;
}

std::string display(const stdfs::path& path) { return utf8::sanitize(path.native()); }

InstallError state_file(std::string message) { return InstallError::StateFile{std::move(message)}; }

// A missing file is not an error: it yields a record with every member absent, so first-run
// setters start from defaults. Any other read failure or bad JSON becomes a `state_file` error
// naming the path, and the settings directory's own error passes through unchanged.
std::expected<LauncherSettings, InstallError> load_unlocked() {
    auto dir = dirs::settings_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    const auto path = *dir / kSettingsFile;
    auto bytes = fs::read_file(path);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return LauncherSettings{};
        return std::unexpected(state_file("read " + display(path) + ": " + os_error_text(bytes.error())));
    }
    auto settings = json::read<LauncherSettings>(*bytes);
    if (!settings) return std::unexpected(state_file("parse " + display(path) + ": " + settings.error().message()));
    return std::move(*settings);
}

std::expected<void, InstallError> save_unlocked(const LauncherSettings& settings) {
    auto dir = dirs::settings_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    const auto target = *dir / kSettingsFile;
    std::error_code ec;
    // The settings directory is made on the first save; loading never creates it.
    stdfs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(state_file("ensure settings dir " + display(target.parent_path()) + ": " +
                                              os_error_text(ec)));
    // The writer would quietly replace bad bytes; a path must round-trip exactly.
    if (settings.install_dir && !utf8::valid(settings.install_dir->native())) {
        return std::unexpected(state_file("path contains invalid UTF-8 characters"));
    }
    auto written = fs::replace_atomically(target, json::to_pretty(settings));
    if (written) return {};
    const auto& e = written.error();
    // The error says which step broke: a failed write names only the temporary file, a failed
    // rename names both the temporary file and the target.
    if (e.step == fs::ReplaceError::Step::write) {
        return std::unexpected(state_file("write " + display(e.temp_path) + ": " + e.os_error));
    }
    return std::unexpected(
        state_file("rename " + display(e.temp_path) + " → " + display(target) + ": " + e.os_error));
}

// The lock is held across load and save, so no other setter can save between them. A failed load
// returns before `change` runs, and nothing is written.
template <class Change>
std::expected<void, InstallError> update(Change&& change) {
    std::lock_guard lock(settings_lock());
    auto settings = load_unlocked();
    if (!settings) return std::unexpected(std::move(settings.error()));
    change(*settings);
    return save_unlocked(*settings);
}

}  // namespace

std::expected<LauncherSettings, InstallError> load_settings() { return load_unlocked(); }

std::expected<void, InstallError> save_settings(const LauncherSettings& settings) {
    std::lock_guard lock(settings_lock());
    return save_unlocked(settings);
}

bool crash_reporting_from_settings(const std::expected<LauncherSettings, InstallError>& loaded) {
    // Reporting stays on when the settings could not be loaded or make no choice. Only a
    // successful load with an explicit false turns it off, so a parse error gives true.
    return !(loaded && loaded->crash_reporting == false);
}

// The check and the creation happen under the lock, so two first callers cannot each make and save
// a different identifier. Once stored, the same text comes back without a write.
std::expected<std::string, InstallError> ensure_install_id() {
    std::lock_guard lock(settings_lock());
    auto settings = load_unlocked();
    if (!settings) return std::unexpected(std::move(settings.error()));
    if (settings->install_id) return *settings->install_id;
    std::string id = Uuid::new_v4().hyphenated();
    settings->install_id = id;
    if (auto saved = save_unlocked(*settings); !saved) return std::unexpected(std::move(saved.error()));
    return id;
}

std::expected<void, InstallError> write_install_dir_setting(std::optional<std::filesystem::path> dir) {
    return update([&](LauncherSettings& s) { s.install_dir = std::move(dir); });
}

std::expected<void, InstallError> write_crash_reporting_setting(bool enabled) {
    return update([&](LauncherSettings& s) { s.crash_reporting = enabled; });
}

std::expected<void, InstallError> write_crash_dialog_setting(bool enabled) {
    return update([&](LauncherSettings& s) { s.crash_dialog = enabled; });
}

std::expected<void, InstallError> write_telemetry_reporting_setting(bool enabled) {
    return update([&](LauncherSettings& s) { s.telemetry_reporting = enabled; });
}

std::expected<void, InstallError> write_launch_args_setting(std::string_view sku, std::string_view args) {
    return update([&](LauncherSettings& s) {
        // The SKU is the map key, so a second call for the same SKU overwrites its arguments
        // rather than adding to them.
        if (args.empty()) {
            s.launch_args.erase(std::string(sku));
        } else {
            s.launch_args.insert_or_assign(std::string(sku), std::string(args));
        }
    });
}

std::expected<void, InstallError> write_safe_mode_rhi_setting(std::optional<SafeModeRhi> rhi) {
    return update([&](LauncherSettings& s) { s.safe_mode_rhi = rhi; });
}

std::expected<void, InstallError> write_startup_crashed_setting(bool crashed) {
    std::lock_guard lock(settings_lock());
    auto settings = load_unlocked();
    if (!settings) return std::unexpected(std::move(settings.error()));
    // Only true or absent is stored, never false. The comparison first means that a clean start
    // recorded after another clean start costs no write.
    const std::optional<bool> wanted = crashed ? std::optional<bool>(true) : std::nullopt;
    if (settings->last_startup_crashed == wanted) return {};
    settings->last_startup_crashed = wanted;
    return save_unlocked(*settings);
}

}  // namespace corvantis
