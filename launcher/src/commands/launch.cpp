/*
 * Launches the game and serves the settings commands the launch reads. A launch first resolves the
 * executable from the install record. It builds arguments from the crash-reporting switches, the
 * safe-mode graphics choice and the user's saved words, and refuses while a blocking operation
 * holds the install slot. Then, under the game-session lock, it opens a game-link pipe, spawns the
 * process and stores the running session. A detached `watch_game_exit` waits for the process, arms
 * or clears the startup-crash marker that `safe_mode_offer_pending` reads, drops the session and
 * reports the exit. Settings that fail to load read as empty defaults.
 */
#include "commands/launch.hpp"

#include <system_error>

#include "commands/mod.hpp"
#include "config/dirs.hpp"
#include "crash/context.hpp"
#include "game_link/pipe.hpp"
#include "install/prereq.hpp"
#include "log/log.hpp"
#include "platform/shell_words.hpp"
#include "support/error_text.hpp"
#include "support/fs.hpp"
#include "telemetry/game.hpp"
#include "telemetry/mod.hpp"

namespace corvantis {
namespace {

constexpr std::string_view kTarget = "corvantis_launcher_lib::commands::launch";

using telemetry::TelemetryEventKind;
using Clock = std::chrono::steady_clock;

json::Value rhi_props(std::string_view rhi) {
    json::Value props = json::Value::object();
    props["rhi"] = std::string(rhi);
    return props;
}

// Install errors are turned into display text before they become the error answer.
CommandOutcome null_or_text(const std::expected<void, InstallError>& done) {
    if (!done) return answer_error(display_install_error(done.error()));
    return json::Value(nullptr);
}

}  // namespace

// Example: entry point `bin/game` under `/games/x` gives `/games/x/bin/game`. An absent entry
// point, or one `check_relative_path` rejects, gives `bad_plan` without touching the file system.
std::expected<std::filesystem::path, InstallError> resolve_entrypoint(const std::filesystem::path& dir,
                                                                      const std::optional<std::string>& entrypoint) {
    if (!entrypoint) {
        return std::unexpected(InstallError::BadPlan{
            "release has no entrypoint; the publisher must set one (reinstall after the release is republished)"});
    }
    auto parts = fs::check_relative_path(*entrypoint);
    if (!parts) {
        return std::unexpected(InstallError::BadPlan{"unsafe entrypoint " + debug_quote(*entrypoint) +
                                                     ": must be a relative path under the install dir"});
    }
    std::filesystem::path out = dir;
    for (const auto& part : *parts) out /= part;
    return out;
}

std::string get_launch_args(std::string_view sku) {
    auto settings = load_settings();
    // Settings that fail to load read as no arguments, the same as an SKU with none saved.
    if (!settings) return {};
    const auto it = settings->launch_args.find(std::string(sku));
    return it == settings->launch_args.end() ? std::string() : it->second;
}

std::expected<void, InstallError> set_launch_args(std::string_view sku, std::string_view args) {
    return write_launch_args_setting(sku, args);
}

std::optional<SafeModeRhi> get_safe_mode_rhi() {
    auto settings = load_settings();
    if (!settings) return std::nullopt;
    return settings->safe_mode_rhi;
}

std::expected<void, InstallError> set_safe_mode_rhi(std::optional<SafeModeRhi> rhi) {
    return write_safe_mode_rhi_setting(rhi);
}

bool safe_mode_offer_pending() {
    auto settings = load_settings();
    if (!settings) return false;
    // True only when the last start crashed before startup completed and no safe-mode graphics API
    // is chosen yet; an unset crash flag counts as false.
    return settings->last_startup_crashed.value_or(false) && !settings->safe_mode_rhi.has_value();
}

// Clearing the crash marker turns the offer off without choosing a graphics API.
std::expected<void, InstallError> clear_safe_mode_offer() { return write_startup_crashed_setting(false); }

json::Value safe_mode_rhi_response(std::optional<SafeModeRhi> rhi) { return json::to_value(rhi); }

std::expected<void, std::string> register_launch_settings_commands(CommandBodies& bodies) {
    // These bodies return an outcome directly and are added with `add_main`, unlike the awaitable
    // task bodies. Registration stops at the first refused name.
    const std::pair<std::string_view, MainBody> commands[] = {
        {"get_launch_args",
         [](const CommandInput& in) -> CommandOutcome { return get_launch_args(in.args.string("sku")); }},
        {"set_launch_args",
         [](const CommandInput& in) {
             return null_or_text(set_launch_args(in.args.string("sku"), in.args.string("args")));
         }},
        {"get_safe_mode_rhi",
         [](const CommandInput&) -> CommandOutcome { return safe_mode_rhi_response(get_safe_mode_rhi()); }},
        {"set_safe_mode_rhi",
         [](const CommandInput& in) { return null_or_text(set_safe_mode_rhi(in.args.graphics_choice("rhi"))); }},
        {"safe_mode_offer_pending",
         [](const CommandInput&) -> CommandOutcome { return json::Value(safe_mode_offer_pending()); }},
        {"clear_safe_mode_offer", [](const CommandInput&) { return null_or_text(clear_safe_mode_offer()); }},
    };
    for (const auto& [name, body] : commands) {
        if (auto added = bodies.add_main(name, body); !added) return added;
    }
    return {};
}

// ---- the launch ----------------------------------------------------------------------

std::string_view graphics_api_name(std::optional<SafeModeRhi> rhi) {
    // No choice means the default `dx12`; any choice other than `dx11` is named `vulkan`.
    if (!rhi) return "dx12";
    return *rhi == SafeModeRhi::dx11 ? "dx11" : "vulkan";
}

std::vector<std::string> graphics_flag_args(std::optional<SafeModeRhi> rhi) {
    // The default API adds no flag, so a graphics flag appears only when safe mode chose one.
    if (!rhi) return {};
    return {*rhi == SafeModeRhi::dx11 ? "-dx11" : "-vulkan"};
}

std::vector<std::string> game_sentry_args(bool crash_reporting, bool crash_dialog,
                                          const std::optional<std::string>& user_hash, std::string_view channel,
                                          std::string_view version) {
    // Example: reporting on, dialog off, no user hash, channel `beta` and version `1.4` give
    // consent 1, dialog 0, `-SentryChannel=beta` and a release flag ending in `@1.4`. The two
    // consent flags are always present; the others appear only when their value is non-empty.
    std::vector<std::string> args;
    args.push_back(std::string("-SentryConsent=") + (crash_reporting ? "1" : "0"));
    args.push_back(std::string("-SentryCrashDialog=") + (crash_dialog ? "1" : "0"));
    if (user_hash && !user_hash->empty()) args.push_back("-SentryUser=" + *user_hash);
    if (!channel.empty()) args.push_back("-SentryChannel=" + std::string(channel));
    if (!version.empty()) args.push_back("-SentryRelease=moonharbor-game@" + std::string(version));
    return args;
}

std::vector<std::string> split_launch_args(const std::expected<LauncherSettings, InstallError>& settings,
                                           std::string_view sku) {
    if (!settings) return {};
    const auto it = settings->launch_args.find(std::string(sku));
    // A missing entry and an empty string both give no words, without calling the parser.
    if (it == settings->launch_args.end() || it->second.empty()) return {};
    auto words = platform::split_shell_words(it->second);
    // A parse failure is logged with the raw text, and the game starts without extra words instead
    // of failing the launch.
    if (!words) {
        log::warn(kTarget, "launch_args parse failed; launching with no extra args",
                  {{"sku", sku}, {"raw", it->second}, {"error", log::ErrorText{words.error()}}});
        return {};
    }
    return std::move(*words);
}

std::expected<GameExecutable, InstallError> resolve_game_executable(const std::filesystem::path& install_dir) {
    auto record = read_install_record(install_dir);
    if (!record) return std::unexpected(std::move(record.error()));
    // An install directory with no record is reported as a missing install, not as an I/O error.
    if (!*record) return std::unexpected(InstallError::BadPlan{"no install state found; install before playing"});
    auto executable = resolve_entrypoint(install_dir, (*record)->entrypoint);
    if (!executable) return std::unexpected(std::move(executable.error()));
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(*executable, ec)) || ec) {
        return std::unexpected(InstallError::BadPlan{"game executable missing at " + executable->native()});
    }
    // The runtime gate runs last, only after the record and file checks pass.
    if (auto gate = check_vc_runtime_for_launch(); !gate) return std::unexpected(std::move(gate.error()));
    return GameExecutable{std::move(*executable), std::move(**record)};
}

std::expected<void, InstallError> ensure_no_launcher_update(AppState& state) {
    // A poisoned lock is reported as a launcher update in progress, the same as a real one.
    const InstallError::InstallInProgress updating{std::string(operation_kind_name(OperationKind::launcher_update))};
    auto guard = state.install_slot.lock();
    if (!guard) return std::unexpected(updating);
    const auto& active = **guard;
    if (!active) return {};
    // Of the listed kinds, only repair lets the game start. Install, heal and uninstall are
    // reported under their own kind name.
    switch (active->kind) {
        case OperationKind::launcher_update: return std::unexpected(updating);
        case OperationKind::install:
        case OperationKind::heal:
        case OperationKind::uninstall:
            return std::unexpected(InstallError::InstallInProgress{std::string(operation_kind_name(active->kind))});
        case OperationKind::repair: return {};
    }
    return {};
}

std::expected<void, InstallError> ensure_game_not_running(AppState& state) {
    auto guard = state.game_session.lock();
    // A poisoned session lock is reported as the game running, so the caller does not proceed on
    // state it cannot read.
    if (!guard || (*guard)->is_running()) return std::unexpected(InstallError::GameRunning{});
    return {};
}

platform::ProcessCommand build_game_command(const std::filesystem::path& executable, std::vector<std::string> args,
                                            const std::filesystem::path& install_dir, std::string_view token,
                                            std::string_view pipe, std::string_view sku) {
    // The install directory goes with the command, and the session token, pipe path and SKU are
    // passed as three named environment values.
    return platform::ProcessCommand{executable,
                                    std::move(args),
                                    install_dir,
                                    {{"CORVANTIS_SESSION_TOKEN", std::string(token)},
                                     {"CORVANTIS_LAUNCHER_PIPE", std::string(pipe)},
                                     {"CORVANTIS_SKU", std::string(sku)}}};
}

namespace {

std::expected<void, InstallError> start_game(const AppHandle& app, const std::shared_ptr<AppState>& state,
                                             asio::any_io_executor executor) {
    auto install_dir = dirs::resolve_install_dir();
    if (!install_dir) return std::unexpected(std::move(install_dir.error()));
    auto game = resolve_game_executable(*install_dir);
    if (!game) return std::unexpected(std::move(game.error()));
    const InstallState& record = game->record;

    const auto settings = load_settings();
    // Settings are loaded once and used for both the saved words and the graphics choice. A failed
    // load gives no words and no choice, which means the default API.
    std::vector<std::string> words = split_launch_args(settings, record.sku);
    const std::optional<SafeModeRhi> rhi = settings ? settings->safe_mode_rhi : std::nullopt;
    const std::string rhi_name(graphics_api_name(rhi));

    // Argument order: the crash-reporting flags, then the graphics flag, then the user's own words
    // last.
    std::vector<std::string> args =
        game_sentry_args(get_privacy_switch(PrivacySwitch::crash_reporting), get_privacy_switch(PrivacySwitch::crash_dialog),
                         crash::current_user_id_hash(), record.channel, record.version);
    for (auto& flag : graphics_flag_args(rhi)) args.push_back(std::move(flag));
    for (auto& word : words) args.push_back(std::move(word));

    // Checked after the arguments are built but before any pipe or process exists, so a refusal
    // leaves nothing to undo.
    if (auto free = ensure_no_launcher_update(*state); !free) return free;

    const auto ids = game_link::new_game_link_ids();
    // Shared by the link server config and the exit watcher, which reads it to tell a crash before
    // startup from a later exit.
    auto startup_complete = std::make_shared<std::atomic<bool>>(false);

    std::optional<platform::ChildProcess> child;
    {
        // The session lock is held from the running check until the new session is stored, so two
        // launches cannot both pass the check and spawn.
        auto session = state->game_session.lock();
        if (!session) return std::unexpected(InstallError::BadPlan{"session lock poisoned"});
        if ((*session)->is_running()) return std::unexpected(InstallError::GameRunning{});

        // The pipe is created before the spawn because its path is passed to the child.
        auto listener = game_link::create_game_link_pipe(executor, ids.pipe_name);
        if (!listener) return std::unexpected(InstallError::Io{"create game-link pipe: " + listener.error()});
        auto spawned = platform::spawn_process(
            build_game_command(game->path, std::move(args), *install_dir, ids.token, listener->path().native(), record.sku));
        // On failure the listener goes with this scope, and its socket file with it.
        if (!spawned) return std::unexpected(InstallError::Io{"spawn game: " + spawned.error()});
        child.emplace(std::move(*spawned));

        const bool consent = get_privacy_switch(PrivacySwitch::telemetry_reporting);
        // The current telemetry consent seeds the channel; the sender is kept in the session
        // record next to the server.
        auto [consent_sender, consent_receiver] = game_link::consent_channel(consent);
        telemetry::begin_game_telemetry_session(record.version);
        game_link::GameLinkConfig config{
            std::move(*listener),
            ids.pipe_name,
            ids.token,
            std::chrono::seconds(5),
            std::chrono::seconds(5),
            std::chrono::seconds(60),
            std::move(consent_receiver),
            startup_complete,
            consent,
            [](std::string name, std::optional<double> value, time::Instant at, std::optional<json::Value> props) {
                telemetry::record_game_event(name, value, at, props);
            }};
        // The server takes the listener and config. The previous running record is reset before
        // the new one is placed.
        auto server = game_link::start_game_link_server(executor, std::move(config));
        (*session)->running.reset();
        (*session)->running.emplace(RunningGame{std::move(consent_sender), std::move(server)});
    }

    // The watcher takes ownership of the child and runs detached on the same executor, after the
    // session lock is released, so it outlives this call.
    asio::co_spawn(executor,
                   watch_game_exit(app, state, std::move(*child), record.sku, Clock::now(), startup_complete, rhi_name),
                   asio::detached);
    app.minimize_main_window();

    json::Value props = telemetry::sku_props(record.sku);
    props["rhi"] = rhi_name;
    // Success telemetry is sent here. Failure telemetry is sent by `launch_game`, which sees every
    // early return.
    telemetry::track_event(TelemetryEventKind::launch_succeeded, std::nullopt, props);
    return {};
}

}  // namespace

std::expected<void, InstallError> launch_game(const AppHandle& app, const std::shared_ptr<AppState>& state,
                                              asio::any_io_executor executor) {
    auto started = start_game(app, state, std::move(executor));
    if (!started) {
        // Settings are read again for the failure event, so its API name falls back to `dx12` when
        // they cannot be loaded.
        const auto settings = load_settings();
        telemetry::track_event(TelemetryEventKind::launch_failed, std::nullopt,
                               rhi_props(graphics_api_name(settings ? settings->safe_mode_rhi : std::nullopt)));
    }
    return started;
}

json::Value game_exited_payload(std::optional<std::int32_t> code) {
    json::Value payload = json::Value::object();
    payload["code"] = code ? json::Value(*code) : json::Value(nullptr);
    // An absent code compares unequal to 0, so a signal death or unknown exit is not a success.
    payload["success"] = code == 0;
    return payload;
}

asio::awaitable<void> watch_game_exit(AppHandle app, std::shared_ptr<AppState> state, platform::ChildProcess child,
                                      std::string sku, Clock::time_point started,
                                      std::shared_ptr<std::atomic<bool>> startup_complete, std::string rhi) {
    const platform::ProcessExit exit = co_await child.wait();
    // Killed by a signal, or not known: no code.
    const std::optional<std::int32_t> code = exit.code;
    const bool success = code == 0;
    const bool reached = startup_complete->load(std::memory_order_seq_cst);

    // Example: exit code 0 before StartupComplete touches neither the marker nor a startup event.
    // Code 3 before it arms the offer, and any exit after it clears the marker.
    if (!reached && !success) {
        const std::string shown = code ? std::to_string(*code) : std::string("None");
        log::warn(kTarget, "game exited before StartupComplete; arming Safe Mode offer", {{"code", log::Debug{shown}}});
        if (auto marked = write_startup_crashed_setting(true); !marked) {
            const std::string text = display_install_error(marked.error());
            log::warn(kTarget, "failed to record startup-crash marker", {{"error", log::ErrorText{text}}});
        }
        telemetry::track_event(TelemetryEventKind::startup_crashed, std::nullopt, rhi_props(rhi));
    } else if (reached) {
        if (auto cleared = write_startup_crashed_setting(false); !cleared) {
            const std::string text = display_install_error(cleared.error());
            log::warn(kTarget, "failed to clear startup-crash marker", {{"error", log::ErrorText{text}}});
        }
        telemetry::track_event(TelemetryEventKind::startup_reached, std::nullopt, rhi_props(rhi));
    }

    {
        auto session = state->game_session.lock();
        if (session) {
            // The record is moved out and the slot reset under the lock, so a new launch can start
            // once the lock is released. A poisoned lock skips this step.
            std::optional<RunningGame> running = std::move((*session)->running);
            (*session)->running.reset();
            // Dropping the record closes the consent channel.
            if (running) running->server.abort();
        }
    }

    // Elapsed time is clamped at zero and sent as the event value in milliseconds.
    const auto elapsed = std::max(Clock::now() - started, Clock::duration::zero());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    json::Value props = telemetry::sku_props(sku);
    props["outcome"] = success ? "clean" : "crash";
    props["rhi"] = rhi;
    telemetry::track_event(TelemetryEventKind::game_exited, static_cast<double>(ms), props);

    // The exit event goes out last, after the session is cleared, and only when an event sink is
    // present.
    if (app.events != nullptr) (void)app.events->emit("game://exited", game_exited_payload(code));
}

std::expected<void, std::string> register_launch_game_command(CommandBodies& bodies) {
    return bodies.add_task("launch_game", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        // This coroutine's executor is the one that runs the pipe, the link server and the exit
        // watcher.
        const auto executor = co_await asio::this_coro::executor;
        auto launched = launch_game(*in.app, in.state, executor);
        if (!launched) co_return answer_error(launched.error());
        co_return json::Value(nullptr);
    });
}

}  // namespace corvantis
