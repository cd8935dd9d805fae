/*
 * Picks the local data folder from environment variables in a fixed order without checking that
 * the folder exists.
 */
#include "platform/local_data.hpp"

#include <cstdlib>
#include <string_view>

namespace corvantis::platform {
namespace {

std::string_view raw_env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_dir() {
    if (auto local = raw_env("LOCALAPPDATA"); !local.empty()) return std::filesystem::path(local);
    // A relative XDG_DATA_HOME is ignored and falls through to HOME.
    if (auto xdg = raw_env("XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/') return std::filesystem::path(xdg);
    if (auto home = raw_env("HOME"); !home.empty()) return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

}  // namespace corvantis::platform
