#pragma once
// The game launch: `launch_game` starts the installed game with its game link,
// its exit watch keeps the startup-crash marker behind the safe-mode offer, and
// the settings commands keep what the next launch takes from
// "launcher-settings.json" (extra arguments per product, the safe-mode graphics
// interface). None of the settings touches a running game, which keeps the
// values it was started with.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/install/install_error.hpp"
#include "config/settings.hpp"
#include "platform/process.hpp"
#include "state/app_state.hpp"
#include "state/install_state.hpp"
#include "support/json.hpp"

namespace corvantis {

class CommandBodies;
struct AppHandle;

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

// ---- the launch -------------------------------------------------------------------

// The graphics interface a launch reports: "dx11" or "vulkan" for a safe-mode
// choice, "dx12" without one.
std::string_view graphics_api_name(std::optional<SafeModeRhi> rhi);

// "-dx11", "-vulkan" or nothing.
std::vector<std::string> graphics_flag_args(std::optional<SafeModeRhi> rhi);

// -SentryConsent, -SentryCrashDialog, then -SentryUser, -SentryChannel and
// -SentryRelease when their texts are not empty.
std::vector<std::string> game_sentry_args(bool crash_reporting, bool crash_dialog,
                                          const std::optional<std::string>& user_hash, std::string_view channel,
                                          std::string_view version);

// The SKU's stored launch arguments as words; none when the settings could not
// be read, there are none, or they do not split (a warning).
std::vector<std::string> split_launch_args(const std::expected<LauncherSettings, InstallError>& settings,
                                           std::string_view sku);

struct GameExecutable {
    std::filesystem::path path;
    InstallState record;
};
// The install record, the checked entry point that exists, and the Visual C++
// runtime gate.
std::expected<GameExecutable, InstallError> resolve_game_executable(const std::filesystem::path& install_dir);

// A launcher update in the operation slot (or a poisoned slot) refuses a launch;
// so do an install, heal or uninstall, which may be replacing or removing the
// game's files under it. A repair does not.
std::expected<void, InstallError> ensure_no_launcher_update(AppState& state);

// `game_running` while a launched game runs, and when the session lock is
// poisoned. For every command that must not run beside the game.
std::expected<void, InstallError> ensure_game_not_running(AppState& state);

// The game in the install folder with the launch's three variables.
platform::ProcessCommand build_game_command(const std::filesystem::path& executable, std::vector<std::string> args,
                                            const std::filesystem::path& install_dir, std::string_view token,
                                            std::string_view pipe, std::string_view sku);

// Starts the installed game, its game link on `executor` and its exit watch.
// A failure leaves no process, no socket and the game session as it was.
std::expected<void, InstallError> launch_game(const AppHandle& app, const std::shared_ptr<AppState>& state,
                                              asio::any_io_executor executor);

// Waits for the game started by a launch, keeps the startup-crash marker,
// empties the game session (stopping its link) and tells the interface
// "game://exited" {code, success}.
asio::awaitable<void> watch_game_exit(AppHandle app, std::shared_ptr<AppState> state, platform::ChildProcess child,
                                      std::string sku, std::chrono::steady_clock::time_point started,
                                      std::shared_ptr<std::atomic<bool>> startup_complete, std::string rhi);

// "game://exited": {"code": exit code or null, "success": code is 0}.
json::Value game_exited_payload(std::optional<std::int32_t> code);

std::expected<void, std::string> register_launch_game_command(CommandBodies& bodies);

}  // namespace corvantis
