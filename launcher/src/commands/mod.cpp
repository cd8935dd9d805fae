/*
 * Holds the table of every command the interface may call, giving each command's arguments,
 * injected handles, where it runs, its answer type and its error kind, and dispatches calls by
 * name against it. Modules register bodies into CommandBodies, which accepts only names in the
 * table whose RunsOn matches; builtin_command_bodies gathers them all. Dispatcher::invoke_handler
 * reads and type-checks the arguments from the table, runs main bodies inline and spawns task
 * bodies on the runtime executor, whose reply is posted back to the main loop. It also implements
 * AppHandle's window, opener and folder-picker helpers and the general commands: links, folders,
 * build identity, privacy switches and frontend error logging.
 */
#include "commands/mod.hpp"

#include <exception>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "api/auth.hpp"
#include "api/entitlements.hpp"
#include "api/news.hpp"
#include "api/promo.hpp"
#include "commands/browser_login.hpp"
#include "commands/heal.hpp"
#include "commands/install/mod.hpp"
#include "commands/install/status.hpp"
#include "commands/launch.hpp"
#include "commands/location.hpp"
#include "commands/uninstall.hpp"
#include "commands/update.hpp"
#include "crash/hook.hpp"
#include "crash/scrub.hpp"
#include "config/dirs.hpp"
#include "config/env_settings.hpp"
#include "log/log.hpp"
#include "playability.hpp"
#include "support/env.hpp"
#include "telemetry/mod.hpp"

namespace corvantis {
namespace {

// Argument lists shared by several commands.
constexpr ArgSpec kUrl[] = {{"url", ArgType::string}};
constexpr ArgSpec kTarget[] = {{"target", ArgType::string}};
constexpr ArgSpec kEnabled[] = {{"enabled", ArgType::boolean}};
constexpr ArgSpec kRequired[] = {{"required", ArgType::string}};
// Only "stack" may be left out; every other key of a frontend error is required.
constexpr ArgSpec kFrontendError[] = {
    {"message", ArgType::string}, {"source", ArgType::string}, {"line", ArgType::u32},
    {"column", ArgType::u32},     {"stack", ArgType::optional_string}, {"fatal", ArgType::boolean},
};
constexpr ArgSpec kSkuChannel[] = {{"sku", ArgType::string}, {"channel", ArgType::optional_string}};
constexpr ArgSpec kDir[] = {{"dir", ArgType::string}};
constexpr ArgSpec kSku[] = {{"sku", ArgType::string}};
constexpr ArgSpec kSkuArgs[] = {{"sku", ArgType::string}, {"args", ArgType::string}};
constexpr ArgSpec kRhi[] = {{"rhi", ArgType::optional_graphics_choice}};
constexpr ArgSpec kAccepted[] = {{"accepted", ArgType::boolean}};

// The argument list of every command that takes none.
constexpr std::span<const ArgSpec> none{};

// Short aliases that keep each table row on one or two lines.
constexpr RunsOn kMain = RunsOn::main;
constexpr RunsOn kTask = RunsOn::task;
constexpr ErrorKind kNone = ErrorKind::none;
constexpr ErrorKind kText = ErrorKind::text;
constexpr ErrorKind kInstall = ErrorKind::install_error;
constexpr ErrorKind kCommand = ErrorKind::command_error;
constexpr ErrorKind kUpdate = ErrorKind::launcher_update_error;

// name, arguments, injects app, injects state, runs, answer, writer, error
constexpr CommandSpec kCommands[] = {
    // Launcher core
    {"open_account", none, true, false, kMain, "null", "", kText},
    {"open_discord", none, true, false, kMain, "null", "", kText},
    {"open_news_link", kUrl, true, false, kMain, "null", "", kText},
    {"open_promo_link", kTarget, true, false, kMain, "null", "", kText},
    {"open_logs_dir", none, true, false, kMain, "null", "", kText},
    {"open_crash_dir", none, true, false, kMain, "null", "", kText},
    {"open_save_games_dir", none, true, false, kMain, "null", "", kText},
    {"open_install_dir", none, true, false, kMain, "null", "", kInstall},
    {"log_frontend_error", kFrontendError, false, false, kMain, "string or null", "optional_path_response", kNone},
    {"get_build_identity", none, false, false, kMain, "AppInfo", "", kNone},
    {"get_crash_reporting_enabled", none, false, false, kMain, "bool", "", kNone},
    {"set_crash_reporting_enabled", kEnabled, false, false, kMain, "null", "", kText},
    {"get_crash_dialog_enabled", none, false, false, kMain, "bool", "", kNone},
    {"set_crash_dialog_enabled", kEnabled, false, false, kMain, "null", "", kText},
    {"get_telemetry_reporting_enabled", none, false, false, kMain, "bool", "", kNone},
    {"set_telemetry_reporting_enabled", kEnabled, false, false, kMain, "null", "", kText},
    {"check_launcher_update", none, true, true, kTask, "LauncherUpdateInfo or null", "launcher_update_info_response",
     kUpdate},
    {"check_forced_launcher_update", kRequired, true, true, kTask, "LauncherUpdateStatus",
     "launcher_update_status_response", kUpdate},
    {"check_launcher_floor", none, true, true, kTask, "FloorStatus", "floor_status_response", kNone},
    {"install_launcher_update", none, true, true, kTask, "none", "", kUpdate},
    // Backend API and account
    {"try_resume_session", none, false, true, kTask, "UserDto or null", "serialize_optional_user", kCommand},
    {"begin_browser_login", none, true, true, kTask, "UserDto", "", kCommand},
    {"cancel_browser_login", none, false, true, kMain, "null", "", kNone},
    {"logout", none, false, true, kTask, "null", "", kCommand},
    {"current_user", none, false, true, kTask, "UserDto", "", kCommand},
    {"list_entitlements", none, false, true, kTask, "array of EntitlementDto", "", kCommand},
    {"fetch_news", none, false, true, kTask, "array of NewsItem", "", kCommand},
    {"get_home_promo", none, false, true, kMain, "string", "", kNone},
    {"refresh_home_promo", none, false, true, kTask, "string", "", kNone},
    // Game installation
    {"start_install", kSkuChannel, true, true, kTask, "string", "", kInstall},
    {"check_for_updates", kSkuChannel, false, true, kTask, "InstallPlan", "", kInstall},
    {"channel_current", kSkuChannel, false, true, kTask, "ChannelSummary", "", kInstall},
    {"download_size_bytes", kSkuChannel, false, true, kTask, "u64", "", kInstall},
    {"update_download_size_bytes", kSkuChannel, false, true, kTask, "u64", "", kInstall},
    {"get_install_state", none, false, true, kTask, "InstallState or null", "install_state_response", kInstall},
    {"get_install_progress", none, false, true, kTask, "InstallProgressSnapshot or null",
     "install_progress_response", kInstall},
    {"get_pending_install", none, false, false, kTask, "PendingInstallSummary or null", "pending_install_response",
     kInstall},
    {"cancel_install", none, false, true, kTask, "null", "", kNone},
    {"discard_pending_install", none, false, true, kTask, "null", "", kInstall},
    {"repair_prerequisites", none, true, true, kTask, "null", "", kInstall},
    {"verify_install", none, true, true, kTask, "null", "", kInstall},
    {"heal_game", none, true, true, kTask, "HealOutcome", "", kInstall},
    {"uninstall_game", none, false, true, kTask, "null", "", kInstall},
    {"installed_size_bytes", none, false, false, kTask, "u64 or null", "", kInstall},
    {"has_install_artifacts", none, false, false, kTask, "bool", "", kInstall},
    {"get_install_dir", none, false, false, kTask, "InstallDirInfo", "", kInstall},
    {"choose_install_dir", none, true, true, kTask, "string or null", "optional_path_response", kInstall},
    {"reset_install_dir", none, false, true, kTask, "string", "", kInstall},
    {"install_dir_exists", none, false, false, kTask, "bool", "", kInstall},
    {"disk_free_bytes", kDir, false, false, kTask, "u64", "", kInstall},
    {"disk_total_bytes", kDir, false, false, kTask, "u64", "", kInstall},
    // Game launch and telemetry
    {"launch_game", none, true, true, kTask, "null", "", kInstall},
    {"get_launch_args", kSku, false, false, kMain, "string", "", kNone},
    {"set_launch_args", kSkuArgs, false, false, kMain, "null", "", kText},
    {"get_safe_mode_rhi", none, false, false, kMain, "SafeModeRhi or null", "safe_mode_rhi_response", kNone},
    {"set_safe_mode_rhi", kRhi, false, false, kMain, "null", "", kText},
    {"safe_mode_offer_pending", none, false, false, kMain, "bool", "", kNone},
    {"clear_safe_mode_offer", none, false, false, kMain, "null", "", kText},
    {"probe_gpu", none, false, false, kMain, "HardwareReport", "", kNone},
    {"probe_playability", none, false, false, kMain, "PlayabilityVerdict", "", kNone},
    {"emit_safe_mode_offered", none, false, false, kMain, "null", "", kNone},
    {"emit_safe_mode_response", kAccepted, false, false, kMain, "null", "", kNone},
};

// Pins the table at 62 rows, so adding or dropping a command fails the build until this count
// changes with it.
static_assert(std::size(kCommands) == 62, "the interface calls 62 commands");

std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(reason);
}

// Converts with json::from_value and wraps its message with the key and command name, e.g. a
// string sent where a u32 is declared.
template <class T>
std::expected<T, std::string> read_arg(const CommandSpec& spec, const ArgSpec& arg, const json::Value& value) {
    auto read = json::from_value<T>(value);
    if (!read) return std::unexpected(invalid_args(arg.name, spec.name, read.error().message()));
    return std::move(*read);
}

// Only the two optional types accept a missing key, which reads as empty; a missing required key
// fails with missing_key.
std::expected<ArgValue, std::string> read_one(const CommandSpec& spec, const ArgSpec& arg, const json::Value* value) {
    const bool optional = arg.type == ArgType::optional_string || arg.type == ArgType::optional_graphics_choice;
    if (value == nullptr) {
        if (optional) return ArgValue{};
        return std::unexpected(missing_key(spec.name, arg.name));
    }
    // For optional reads an empty optional becomes the empty ArgValue and a present one stores its
    // inner value, so an ArgValue never holds an optional and the getters test for monostate
    // instead.
    auto wrap = [](auto read) -> std::expected<ArgValue, std::string> {
        if (!read) return std::unexpected(std::move(read.error()));
        if constexpr (requires { read->has_value(); }) {
            if (!read->has_value()) return ArgValue{};
            return ArgValue{std::move(**read)};
        } else {
            return ArgValue{std::move(*read)};
        }
    };
    switch (arg.type) {
        case ArgType::string: return wrap(read_arg<std::string>(spec, arg, *value));
        case ArgType::optional_string: return wrap(read_arg<std::optional<std::string>>(spec, arg, *value));
        case ArgType::boolean: return wrap(read_arg<bool>(spec, arg, *value));
        case ArgType::u32: return wrap(read_arg<std::uint32_t>(spec, arg, *value));
        case ArgType::optional_graphics_choice:
            return wrap(read_arg<std::optional<SafeModeRhi>>(spec, arg, *value));
    }
    // Reached only for an ArgType value outside the listed enumerators.
    return std::unexpected(invalid_args(arg.name, spec.name, "unknown argument type"));
}

// A body that throws has a fault: it is reported like a crash, the call is still
// answered once, and the launcher goes on.
CommandReply fault_reply(std::string_view name, const std::exception& e) {
    // The fault is reported as an escaped exception and the call still gets a failure reply naming
    // the command and the exception text.
    crash::report_escaped_exception("command " + std::string(name));
    return {false, json::write_compact(json::Value("command " + std::string(name) + " failed: " + e.what()))};
}

// Reads the arguments in the table's order and injects what the command asks for;
// an argument error is already the reply.
std::expected<CommandInput, CommandReply> prepare_input(const CommandSpec& spec, const json::Value& args,
                                                        std::shared_ptr<AppState> state, const AppHandle& app,
                                                        Runtime* runtime) {
    // An argument error is written as a failure reply whose body is the message as a JSON string.
    auto read = read_command_args(spec, args);
    if (!read) return std::unexpected(write_reply(std::unexpected(json::Value(std::move(read.error())))));
    // State and app are passed only when the table row asks for them; the runtime pointer always
    // is.
    return CommandInput{std::move(*read), spec.injects_state ? std::move(state) : nullptr,
                        spec.injects_app ? std::optional<AppHandle>(app) : std::nullopt, runtime};
}

// Takes the arguments, state and app by value so they outlive the dispatcher's frame once the
// coroutine is detached; an exception from argument reading or the body becomes a fault reply.
asio::awaitable<void> run_task(TaskBody body, const CommandSpec* spec, json::Value args,
                               std::shared_ptr<AppState> state, AppHandle app, Runtime* runtime, Resolver resolve) {
    CommandReply reply;
    try {
        auto input = prepare_input(*spec, args, std::move(state), app, runtime);
        if (input) {
            reply = write_reply(co_await body(std::move(*input)));
        } else {
            reply = std::move(input.error());
        }
    } catch (const std::exception& e) {
        reply = fault_reply(spec->name, e);
    }
    // The resolver runs on the main loop, the same thread on which main bodies answer, never on
    // the runtime's thread.
    app.main_loop->post([resolve = std::move(resolve), reply = std::move(reply)]() mutable {
        resolve(std::move(reply));
    });
}

}  // namespace

// Success is written compact, an error with write_sorted; if writing throws, the call still fails
// with the exception's text.
CommandReply write_reply(const CommandOutcome& outcome) {
    try {
        if (outcome) return {true, json::write_compact(*outcome)};
        return {false, json::write_sorted(outcome.error())};
    } catch (const std::exception& e) {
        return {false, json::write_compact(json::Value(std::string(e.what())))};
    }
}

std::span<const CommandSpec> command_table() { return kCommands; }

// Linear scan in table order; null for a name the table lacks.
const CommandSpec* find_command(std::string_view name) {
    for (const auto& spec : kCommands) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

// Out-of-range enum values fall through to the empty text.
std::string_view arg_type_name(ArgType type) {
    switch (type) {
        case ArgType::string: return "string";
        case ArgType::optional_string: return "optional string";
        case ArgType::boolean: return "bool";
        case ArgType::u32: return "u32";
        case ArgType::optional_graphics_choice: return "optional graphics choice";
    }
    return "";
}

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::none: return "none";
        case ErrorKind::text: return "text";
        case ErrorKind::install_error: return "InstallError";
        case ErrorKind::command_error: return "CommandError";
        case ErrorKind::launcher_update_error: return "LauncherUpdateError";
    }
    return "";
}

// Describes the table for the interface: arguments with type names, injected handles in the order
// app then state, and a null writer where the row has none.
json::Value command_table_json() {
    json::Value out = json::Value::array();
    for (const auto& spec : kCommands) {
        json::Value args = json::Value::array();
        for (const auto& arg : spec.args) {
            args.push_back({{"name", std::string(arg.name)}, {"type", std::string(arg_type_name(arg.type))}});
        }
        json::Value injected = json::Value::array();
        if (spec.injects_app) injected.push_back("app");
        if (spec.injects_state) injected.push_back("state");
        json::Value entry = json::Value::object();
        entry["name"] = std::string(spec.name);
        entry["args"] = std::move(args);
        entry["injected"] = std::move(injected);
        entry["runs"] = spec.runs == RunsOn::main ? "main" : "task";
        entry["answer"] = std::string(spec.answer);
        entry["writer"] = spec.writer.empty() ? json::Value(nullptr) : json::Value(std::string(spec.writer));
        entry["error"] = std::string(error_kind_name(spec.error));
        out.push_back(std::move(entry));
    }
    return out;
}

// ---- arguments --------------------------------------------------------------------

const ArgValue& CommandArgs::find(std::string_view name) const {
    // Looks through the values in the order they were read; asking for a key the command does not
    // declare throws logic_error, which the dispatcher turns into a fault reply.
    for (const auto& [key, value] : values_) {
        if (key == name) return value;
    }
    throw std::logic_error("no argument `" + std::string(name) + "` in this call");
}

template <class T>
static const T& expect_alternative(const ArgValue& value, std::string_view name) {
    // A value of another alternative throws as well, so a body reading a key with the wrong getter
    // fails the same way.
    if (const T* v = std::get_if<T>(&value)) return *v;
    throw std::logic_error("argument `" + std::string(name) + "` has another type");
}

const std::string& CommandArgs::string(std::string_view name) const {
    return expect_alternative<std::string>(find(name), name);
}

std::optional<std::string> CommandArgs::optional_string(std::string_view name) const {
    const auto& value = find(name);
    // Monostate stands for a key that was absent or null.
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    return expect_alternative<std::string>(value, name);
}

bool CommandArgs::boolean(std::string_view name) const { return expect_alternative<bool>(find(name), name); }

std::uint32_t CommandArgs::u32(std::string_view name) const {
    return expect_alternative<std::uint32_t>(find(name), name);
}

std::optional<SafeModeRhi> CommandArgs::graphics_choice(std::string_view name) const {
    const auto& value = find(name);
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    return expect_alternative<SafeModeRhi>(value, name);
}

// An absent or null channel reads as "stable".
std::string CommandArgs::channel() const { return optional_string("channel").value_or("stable"); }

// Reads in the table's argument order and stops at the first error; when `args` is not an object
// every key counts as missing, so only commands without required arguments still succeed.
std::expected<CommandArgs, std::string> read_command_args(const CommandSpec& spec, const json::Value& args) {
    CommandArgs out;
    for (const auto& arg : spec.args) {
        const json::Value* value = nullptr;
        if (args.is_object()) {
            const auto it = args.find(std::string(arg.name));
            if (it != args.end()) value = &*it;
        }
        auto read = read_one(spec, arg, value);
        if (!read) return std::unexpected(std::move(read.error()));
        out.add(arg.name, std::move(*read));
    }
    return out;
}

// ---- the application handle --------------------------------------------------------

void AppHandle::focus_main_window() const {
    // A no-op when the window callback or the loop is missing; otherwise the focus runs on the
    // main loop.
    if (!focus_window || main_loop == nullptr) return;
    main_loop->post(focus_window);
}

std::expected<void, std::string> AppHandle::open_url(std::string_view url) const {
    // Without an opener both open helpers fail with "no opener" instead of reaching the platform.
    if (opener == nullptr) return std::unexpected(std::string("no opener"));
    return opener->open_url(url);
}

std::expected<void, std::string> AppHandle::open_path(const std::filesystem::path& path) const {
    if (opener == nullptr) return std::unexpected(std::string("no opener"));
    return opener->open_path(path);
}

namespace {

// Hands the picker's one answer to the waiting task. Whoever drops the last copy
// of the reply without answering delivers `Closed`, so the task never waits on a
// picker that is gone.
template <class Handler>
class PickReply {
public:
    // The work guard on the handler's associated executor keeps that executor from running out of
    // work while the picker is open.
    explicit PickReply(Handler handler)
        : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(*handler_))) {}
    PickReply(const PickReply&) = delete;
    PickReply& operator=(const PickReply&) = delete;
    // Destruction delivers Closed; if an answer already went out, deliver finds no handler and
    // does nothing, so only the first answer counts.
    ~PickReply() { deliver(folder_pick::Closed{}); }

    // The handler is taken out under the mutex, so of any concurrent answers exactly one is
    // delivered and the rest return.
    void deliver(FolderPickAnswer answer) {
        std::optional<Handler> handler;
        {
            std::lock_guard lock(mutex_);
            if (!handler_) return;
            handler.emplace(std::move(*handler_));
            handler_.reset();
        }
        auto ex = work_.get_executor();
        // The handler runs through a post on its own executor, not inline on the picker's thread;
        // the guard is released only after the post.
        asio::post(ex, [handler = std::move(*handler), answer = std::move(answer)]() mutable {
            std::move(handler)(std::move(answer));
        });
        work_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<Handler> handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

}  // namespace

// Picker and loop are read before the first suspension; when either is missing the answer is
// Closed at once.
asio::awaitable<FolderPickAnswer> AppHandle::pick_folder() const {
    FolderPicker* picker = folder_picker;
    MainLoop* loop = main_loop;
    if (picker == nullptr || loop == nullptr) co_return folder_pick::Closed{};
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(FolderPickAnswer)>(
        [picker, loop](auto handler) {
            // The reply is shared by the posted job and the picker's callback; once the picker
            // drops its callback without calling it, the last copy's destructor answers Closed.
            auto reply = std::make_shared<PickReply<decltype(handler)>>(std::move(handler));
            // The picker is always started on the main loop.
            loop->post([picker, reply]() mutable {
                picker->pick_folder([reply](FolderPickAnswer answer) { reply->deliver(std::move(answer)); });
            });
        },
        asio::use_awaitable);
}

// Without an injected host it falls back to platform::vc_runtime_host().
platform::VcRuntimeHost& AppHandle::vc_runtime_host() const {
    return vc_runtime != nullptr ? *vc_runtime : platform::vc_runtime_host();
}

// ---- answers ----------------------------------------------------------------------

CommandOutcome answer_error(const InstallError& error) { return std::unexpected(serialize_install_error(error)); }
CommandOutcome answer_error(const CommandError& error) { return std::unexpected(serialize_command_error(error)); }
CommandOutcome answer_error(const LauncherUpdateError& error) {
    return std::unexpected(serialize_launcher_update_error(error));
}
// A plain message becomes a JSON string error, the form used by commands of the text kind.
CommandOutcome answer_error(std::string message) { return std::unexpected(json::Value(std::move(message))); }

CommandReply command_not_found(std::string_view name) {
    return {false, json::write_compact(json::Value("Command " + std::string(name) + " not found"))};
}

// ---- bodies -------------------------------------------------------------------------

std::expected<void, std::string> CommandBodies::add(std::string_view name, RunsOn runs, Body body) {
    // Refuses a name absent from the table, a body whose kind differs from the table's RunsOn, and
    // a second body for the same name; a refused duplicate leaves the first body in place.
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) return std::unexpected("no command " + std::string(name) + " in the table");
    if (spec->runs != runs) {
        return std::unexpected("command " + std::string(name) + " runs as " +
                               (spec->runs == RunsOn::main ? "main" : "task"));
    }
    if (!bodies_.emplace(std::string(name), std::move(body)).second) {
        return std::unexpected("command " + std::string(name) + " already has a body");
    }
    return {};
}

std::expected<void, std::string> CommandBodies::add_main(std::string_view name, MainBody body) {
    return add(name, RunsOn::main, std::move(body));
}

std::expected<void, std::string> CommandBodies::add_task(std::string_view name, TaskBody body) {
    return add(name, RunsOn::task, std::move(body));
}

// Every module registers into the same bodies, so a name two modules claim fails; the first error
// ends the whole collection.
std::expected<CommandBodies, std::string> builtin_command_bodies() {
    CommandBodies bodies;
    if (auto added = register_launch_settings_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_session_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_browser_login_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_entitlements_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_news_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_promo_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_launch_game_command(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_install_query_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_install_status_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_location_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_uninstall_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_install_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_heal_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_launcher_update_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_general_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = register_hardware_commands(bodies); !added) return std::unexpected(added.error());
    if (auto added = telemetry::register_telemetry_commands(bodies); !added) return std::unexpected(added.error());
    return bodies;
}

// ---- general commands ----------------------------------------------------------------

const std::string_view kDiscordInviteUrl = CORVANTIS_DISCORD_URL;

AppInfo get_build_identity() {
    std::string host;
    if (auto url = backend_base_url()) {
        host = url->host().empty() ? url->str() : url->host();
        if (!url->host().empty() && url->port()) host += ":" + std::to_string(*url->port());
    } else {
        // The start-up refuses such a setting; show what is set rather than nothing.
        host = env::get("CORVANTIS_BACKEND_URL").value_or(std::string(kBuiltinBackendUrl));
    }
    return {std::string(kLauncherVersion), launcher_channel(), false, std::move(host)};
}

// Creates the folder first so the system opener finds it; creation errors are not reported, and
// the open's result is the answer.
std::expected<void, std::string> open_folder(const AppHandle& app, const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return app.open_path(folder);
}

// Unlike the other folders the install directory is never created; a missing one is an io error
// naming the path.
std::expected<void, InstallError> open_install_dir(const AppHandle& app) {
    auto dir = dirs::resolve_install_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    std::error_code ec;
    if (!std::filesystem::exists(*dir, ec))
        return std::unexpected(InstallError::Io{"install dir does not exist: " + dir->string()});
    if (auto opened = app.open_path(*dir); !opened)
        return std::unexpected(InstallError::Io{"open install dir " + dir->string() + ": " + opened.error()});
    return {};
}

// Every switch defaults to on: unreadable settings and an unset value both answer true.
bool get_privacy_switch(PrivacySwitch which) {
    auto settings = load_settings();
    if (!settings) return true;
    switch (which) {
        case PrivacySwitch::crash_reporting: return settings->crash_reporting.value_or(true);
        case PrivacySwitch::crash_dialog: return settings->crash_dialog.value_or(true);
        case PrivacySwitch::telemetry_reporting: return settings->telemetry_reporting.value_or(true);
    }
    return true;
}

// The running telemetry switch follows only after the setting was saved, so a failed save leaves
// the process as it was.
std::expected<void, InstallError> set_privacy_switch(PrivacySwitch which, bool enabled) {
    switch (which) {
        case PrivacySwitch::crash_reporting: return write_crash_reporting_setting(enabled);
        case PrivacySwitch::crash_dialog: return write_crash_dialog_setting(enabled);
        case PrivacySwitch::telemetry_reporting: {
            auto saved = write_telemetry_reporting_setting(enabled);
            if (saved) telemetry::set_telemetry_enabled(enabled);
            return saved;
        }
    }
    // Reached only for a PrivacySwitch value outside the listed ones.
    return {};
}

std::expected<void, std::string> register_general_commands(CommandBodies& bodies) {
    // Shared by the link and folder commands: a failure answers its text, a success answers null.
    auto null_or_text = [](const std::expected<void, std::string>& done) -> CommandOutcome {
        if (!done) return answer_error(done.error());
        return json::Value(nullptr);
    };
    auto open_dir = [null_or_text](std::filesystem::path (*folder)()) {
        return [null_or_text, folder](const CommandInput& in) { return null_or_text(open_folder(*in.app, folder())); };
    };
    std::vector<std::pair<std::string_view, MainBody>> commands = {
        {"open_account",
         [null_or_text](const CommandInput& in) {
             auto base = backend_base_url();
             if (!base) return answer_error(base.error());
             auto account = base->join("account");
             // A base URL that cannot take "account" throws, which the dispatcher reports as a
             // fault instead of an answer.
             if (!account)
                 throw std::logic_error("cannot derive account url from " + base->str() + ": " + account.error());
             return null_or_text(in.app->open_url(account->str()));
         }},
        {"open_discord", [null_or_text](const CommandInput& in) { return null_or_text(in.app->open_url(kDiscordInviteUrl)); }},
        {"open_logs_dir", open_dir(&dirs::log_dir)},
        {"open_crash_dir", open_dir(&dirs::crash_dir)},
        {"open_save_games_dir",
         [null_or_text](const CommandInput& in) {
             auto dir = dirs::save_games_dir();
             // A missing saved-games folder is a text error rather than an attempt to open
             // nothing.
             if (!dir) return answer_error("could not resolve the saved-games folder");
             return null_or_text(open_folder(*in.app, *dir));
         }},
        {"open_install_dir",
         [](const CommandInput& in) -> CommandOutcome {
             if (auto opened = open_install_dir(*in.app); !opened) return answer_error(opened.error());
             return json::Value(nullptr);
         }},
        {"get_build_identity", [](const CommandInput&) -> CommandOutcome { return json::to_value(get_build_identity()); }},
        {"log_frontend_error",
         [](const CommandInput& in) -> CommandOutcome {
             // Message and stack are scrubbed before they reach a log or a crash file.
             const std::string message = crash::scrub_text(in.args.string("message"));
             std::optional<std::string> stack = in.args.optional_string("stack");
             if (stack) stack = crash::scrub_text(*stack);
             const std::string& source = in.args.string("source");
             const std::uint32_t line = in.args.u32("line");
             const std::uint32_t column = in.args.u32("column");
             // A non-fatal error is only logged as a warning and answers null; a fatal one is
             // logged with its stack and answers what the crash-file writer returns.
             if (!in.args.boolean("fatal")) {
                 log::warn("frontend", message, {{"source", source}, {"line", line}, {"column", column}});
                 return json::Value(nullptr);
             }
             log::error("frontend", message,
                        {{"source", source}, {"line", line}, {"column", column}, {"stack", stack.value_or("")}});
             return json::Value(crash::write_frontend_crash_file(message, stack));
         }},
    };
    struct Switch {
        std::string_view getter, setter;
        PrivacySwitch which;
    };
    const Switch switches[] = {
        {"get_crash_reporting_enabled", "set_crash_reporting_enabled", PrivacySwitch::crash_reporting},
        {"get_crash_dialog_enabled", "set_crash_dialog_enabled", PrivacySwitch::crash_dialog},
        {"get_telemetry_reporting_enabled", "set_telemetry_reporting_enabled", PrivacySwitch::telemetry_reporting},
    };
    // Each switch yields a getter and a setter; setters answer the InstallError's display text,
    // matching the text error kind in the table.
    for (const auto& [getter, setter, which] : switches) {
        commands.emplace_back(getter, [which](const CommandInput&) -> CommandOutcome {
            return json::Value(get_privacy_switch(which));
        });
        commands.emplace_back(setter, [which](const CommandInput& in) -> CommandOutcome {
            if (auto saved = set_privacy_switch(which, in.args.boolean("enabled")); !saved)
                return answer_error(display_install_error(saved.error()));
            return json::Value(nullptr);
        });
    }
    // add_main refuses any name the table lists as a task; the first refusal is returned.
    for (auto& [name, body] : commands) {
        if (auto added = bodies.add_main(name, std::move(body)); !added) return added;
    }
    return {};
}

// Like focusing, minimizing is posted to the main loop and skipped when the loop or callback is
// missing.
void AppHandle::minimize_main_window() const {
    if (main_loop != nullptr && minimize_window) main_loop->post(minimize_window);
}

// ---- dispatch -------------------------------------------------------------------------

Dispatcher::Dispatcher(CommandBodies bodies, std::shared_ptr<AppState> state, AppHandle app, Runtime& runtime)
    : bodies_(std::move(bodies)), state_(std::move(state)), app_(app), runtime_(runtime) {}

// Answers false when no body is registered, leaving the caller to answer "not found"; since bodies
// are accepted only for table names, the spec is found whenever a body is.
bool Dispatcher::invoke_handler(std::string_view name, const json::Value& args, Resolver resolve) {
    const auto it = bodies_.bodies_.find(name);
    if (it == bodies_.bodies_.end()) return false;
    const CommandSpec* spec = find_command(name);

    // A main body runs synchronously and is resolved before this returns; argument errors and
    // exceptions are answered the same way as in tasks.
    if (const auto* body = std::get_if<MainBody>(&it->second)) {
        CommandReply reply;
        try {
            auto input = prepare_input(*spec, args, state_, app_, &runtime_);
            reply = input ? write_reply((*body)(*input)) : std::move(input.error());
        } catch (const std::exception& e) {
            reply = fault_reply(name, e);
        }
        resolve(std::move(reply));
        return true;
    }

    // Any body that is not a MainBody is a TaskBody; it runs detached on the runtime and answers
    // later through the main loop.
    asio::co_spawn(runtime_.executor(),
                   run_task(std::get<TaskBody>(it->second), spec, args, state_, app_, &runtime_, std::move(resolve)),
                   asio::detached);
    return true;
}

// Drives the loop until a reply arrives: a main command resolves inside the posted job, a task
// command's reply arrives by a later post, and either path quits the loop after setting the reply.
CommandReply call_command(Dispatcher& dispatcher, PlainMainLoop& loop, std::string_view name,
                          const json::Value& args) {
    std::optional<CommandReply> reply;
    loop.post([&] {
        const bool handled = dispatcher.invoke_handler(name, args, [&](CommandReply r) {
            reply = std::move(r);
            loop.quit();
        });
        if (!handled) {
            reply = command_not_found(name);
            loop.quit();
        }
    });
    loop.run();
    return std::move(*reply);
}

}  // namespace corvantis
