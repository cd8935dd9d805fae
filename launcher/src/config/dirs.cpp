#include "config/dirs.hpp"

#include <cstdlib>
#include <vector>

#include "config/settings.hpp"
#include "platform/local_data.hpp"
#include "support/env.hpp"
#include "support/error_text.hpp"
#include "support/utf8.hpp"

namespace corvantis::dirs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInstallDirVar = "CORVANTIS_INSTALL_DIR";
constexpr const char* kSettingsDirVar = "CORVANTIS_SETTINGS_DIR";
constexpr const char* kLogDirVar = "CORVANTIS_LOG_DIR";
constexpr const char* kCrashDirVar = "CORVANTIS_CRASH_DIR";

// Raw bytes: these paths need not be valid text.
const char* raw_env(const char* name) { return std::getenv(name); }

enum class ComponentKind { root, current, parent, normal };

struct Component {
    ComponentKind kind;
    std::string_view name;
    bool operator==(const Component&) const = default;
};

// A path as its components: repeated and trailing separators vanish, and "." counts
// only at the start of a relative path, so "/a/./b/" and "/a/b" compare equal.
std::vector<Component> components(std::string_view path) {
    std::vector<Component> out;
    if (!path.empty() && path.front() == '/') out.push_back({ComponentKind::root, "/"});
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty()) continue;
        if (name == ".") {
            if (out.empty()) out.push_back({ComponentKind::current, name});
        } else if (name == "..") {
            out.push_back({ComponentKind::parent, name});
        } else {
            out.push_back({ComponentKind::normal, name});
        }
    }
    return out;
}

std::string display(const fs::path& path) { return utf8::sanitize(path.native()); }

InstallError refuse(std::string_view why, const fs::path& path) {
    return InstallError::BadPlan{"refusing to treat " + std::string(why) + " as an install dir: " + display(path)};
}

// "." and ".." resolved lexically, then the symbolic links of the deepest part of
// the path that exists. A path whose existing part cannot be resolved keeps its
// lexical form.
fs::path resolved(const fs::path& path) {
    const fs::path lexical = path.lexically_normal();
    std::error_code ec;
    fs::path real = fs::weakly_canonical(lexical, ec);
    return ec ? lexical : real;
}

// Which folder the path is when it must never be an install dir, or null.
const char* refusal(const std::vector<Component>& parts, const std::optional<fs::path>& local) {
    if (parts.empty() || parts.back().kind == ComponentKind::root) return "a filesystem root";
    std::size_t normal = 0;
    for (const auto& part : parts) normal += part.kind == ComponentKind::normal ? 1 : 0;
    if (normal <= 1) return "a top-level dir";
    if (local && components(local->native()) == parts) return "the per-user data dir";
    return nullptr;
}

// A relative folder is taken against the working folder here, once: the game is
// started inside the install folder, where the same relative text would name
// another place.
std::expected<fs::path, InstallError> absolute_install_dir(fs::path path) {
    if (path.empty() || path.is_absolute()) return path;
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::unexpected(InstallError::Io{"resolve install dir " + display(path) + ": " + os_error_text(ec)});
    return absolute;
}

}  // namespace

std::expected<fs::path, InstallError> resolve_install_dir(const InstallDirSetting& install_dir_setting) {
    if (raw_env(kInstallDirVar) != nullptr) return default_install_dir();
    auto setting = install_dir_setting();
    if (!setting) return std::unexpected(std::move(setting.error()));
    if (*setting) return absolute_install_dir(std::move(**setting));
    return default_install_dir();
}

std::expected<fs::path, InstallError> resolve_install_dir() {
    return resolve_install_dir([]() -> std::expected<std::optional<fs::path>, InstallError> {
        auto settings = load_settings();
        if (!settings) return std::unexpected(std::move(settings.error()));
        return std::move(settings->install_dir);
    });
}

std::expected<fs::path, InstallError> default_install_dir() {
    if (const char* value = raw_env(kInstallDirVar)) {
        if (*value == '\0') {
            return std::unexpected(InstallError::Io{std::string(kInstallDirVar) + " is set but empty"});
        }
        return absolute_install_dir(fs::path(value));
    }
    auto local = platform::local_app_data_dir();
    if (!local) return std::unexpected(InstallError::Io{"could not resolve per-user data dir"});
    return absolute_install_dir(*local / "Moonharbor" / "Game");
}

std::expected<void, InstallError> validate_install_dir(const fs::path& path) {
    // The written path is judged as the user typed it, and again as the file system
    // will take it, so "/home/u/../.." or a link to "/" cannot pass for a deep folder
    // that an uninstall or a swap would then empty. Refusals name the written path.
    const auto local = platform::local_app_data_dir();
    const std::optional<fs::path> local_resolved =
        local ? std::optional<fs::path>(resolved(*local)) : std::nullopt;
    if (auto why = refusal(components(path.native()), local)) return std::unexpected(refuse(why, path));
    if (auto why = refusal(components(resolved(path).native()), local_resolved)) {
        return std::unexpected(refuse(why, path));
    }
    return {};
}

std::expected<fs::path, InstallError> settings_dir() {
    if (const char* value = raw_env(kSettingsDirVar)) {
        if (*value == '\0') {
            return std::unexpected(
                InstallError::StateFile{std::string(kSettingsDirVar) + " is set but empty"});
        }
        return fs::path(value);
    }
    auto local = platform::local_app_data_dir();
    if (!local) {
        return std::unexpected(
            InstallError::StateFile{"could not resolve per-user data dir for settings"});
    }
    return *local / "Moonharbor";
}

fs::path log_dir() {
    if (env::get_trimmed_nonempty(kLogDirVar)) return fs::path(*env::get(kLogDirVar));
    return platform::local_app_data_dir().value_or(fs::path(".")) / "Moonharbor" / "Logs";
}

fs::path crash_dir() {
    if (env::get_trimmed_nonempty(kCrashDirVar)) return fs::path(*env::get(kCrashDirVar));
    return platform::local_app_data_dir().value_or(fs::path(".")) / "Moonharbor" / "Crashes";
}

std::optional<fs::path> save_games_dir() {
    auto local = platform::local_app_data_dir();
    if (!local) return std::nullopt;
    return *local / "MoonharborGame" / "Saved" / "SaveGames";
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    std::string text = path.native();
    // "Game/" + ".staging" must not land inside Game: drop trailing separators first.
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    text.append(suffix);
    return fs::path(std::move(text));
}

fs::path staging_dir(const fs::path& install_dir) { return with_suffix(install_dir, ".staging"); }
fs::path patch_dir(const fs::path& install_dir) { return with_suffix(install_dir, ".patch"); }
fs::path old_dir(const fs::path& install_dir) { return with_suffix(install_dir, ".old"); }

}  // namespace corvantis::dirs
