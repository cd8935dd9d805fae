#pragma once
// The launcher's built-in configuration: identity, the one window, the security
// settings and the settings of the shell's facilities. Fixed at build time and
// materialised once at start-up into `AppContext`, which nothing changes after.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/semver.hpp"
#include "support/url.hpp"
#include "ui/assets.hpp"
#include "ui/permissions.hpp"

namespace corvantis::ui {

inline constexpr std::string_view kAppIdentifier = "com.corvantis.launcher";
inline constexpr std::string_view kProductName = "Moonharbor Game";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDeepLinkScheme = "corvantis";

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // the page, relative to the application's own origin
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool center = false;
    bool resizable = true;
    bool visible = true;
    bool focus = true;
    bool file_drop = true;
    bool zoom_hotkeys = false;
};

struct SecurityConfig {
    std::string csp;
    bool freeze_prototype = false;
    bool asset_protocol = false;
};

struct BuildConfig {
    Url dev_url;              // a development server address; this shell never loads it
    std::string frontend_dist;
    std::vector<std::string> icons;
    std::vector<std::string> external_bins;
};

struct UpdaterConfig {
    std::string public_key;  // 152 characters of base64
    std::string install_mode;
};

struct PackageInfo {
    std::string product_name;
    semver::Version version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct BuiltInConfig {
    std::string product_name;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    BuildConfig build;
    std::vector<std::string> deep_link_schemes;
    UpdaterConfig updater;
};

struct AppContext {
    BuiltInConfig config;
    PackageInfo package;
    PermissionTable permissions;
    AssetTable assets;

    const WindowConfig& main_window() const { return config.windows.front(); }
};

// Materialises the configuration around `assets`. Fails only when a fixed value
// that must parse (the version, the development address) does not.
std::expected<AppContext, std::string> build_app_context(const AssetTable& assets);

}  // namespace corvantis::ui
