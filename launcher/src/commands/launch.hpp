#pragma once
// The game launch's commands. Here so far: the settings that the next launch
// takes from "launcher-settings.json" (extra arguments per product, the
// safe-mode graphics interface and the startup-crash marker behind the
// safe-mode offer). None of them touches a running game, which keeps the values
// it was started with.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/install/install_error.hpp"
#include "config/settings.hpp"
#include "support/json.hpp"

namespace corvantis {

class CommandBodies;

// The game executable of a release: `dir` joined with the release's entry point.
// Refuses, with `bad_plan`, a release without one and an entry point that could
// leave `dir` (empty, a root, a drive or device prefix, a ".." component); "/" and
// "\\" both separate. The result always lies inside `dir`, which the swap and the
// launch rely on. The file system is not consulted.
std::expected<std::filesystem::path, InstallError> resolve_entrypoint(const std::filesystem::path& dir,
                                                                      const std::optional<std::string>& entrypoint);

// Reads never fail: unreadable settings give the neutral answer.

// The SKU's stored launch arguments (exact SKU match); the empty text when none.
std::string get_launch_args(std::string_view sku);
// Stores `args` for `sku`; empty `args` removes the entry. The file is saved either way.
std::expected<void, InstallError> set_launch_args(std::string_view sku, std::string_view args);

std::optional<SafeModeRhi> get_safe_mode_rhi();
// None removes the choice. The file is saved either way.
std::expected<void, InstallError> set_safe_mode_rhi(std::optional<SafeModeRhi> rhi);

// True exactly when the last start crashed and no safe-mode interface is chosen.
bool safe_mode_offer_pending();
// Drops the startup-crash marker; saves only when there was one.
std::expected<void, InstallError> clear_safe_mode_offer();

// "dx11", "vulkan" or null.
json::Value safe_mode_rhi_response(std::optional<SafeModeRhi> rhi);

// Registers the six settings commands; their failures answer the error's text.
std::expected<void, std::string> register_launch_settings_commands(CommandBodies& bodies);

}  // namespace corvantis
