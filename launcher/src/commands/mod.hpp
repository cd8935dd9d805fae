#pragma once
// The command dispatch: the one entry through which the web interface calls
// native code. `command_table` names every command the interface may call, with
// its arguments, where it runs and how it answers; it is the only list, and the
// front end's bridge is checked against the JSON form it is written out as. A
// command's body is registered when its code exists; until then its name answers
// like an unknown one.
//
// Threads: `invoke_handler` runs on the main loop's thread. A `main` command runs
// there and is answered before the handler returns; a `task` command runs as a
// coroutine on the runtime and its answer is posted back to the main loop.
#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/command_error.hpp"
#include "commands/install/install_error.hpp"
#include "config/settings.hpp"
#include "events.hpp"
#include "platform/folder_picker.hpp"
#include "platform/main_loop.hpp"
#include "platform/opener.hpp"
#include "platform/updater.hpp"
#include "platform/vc_runtime.hpp"
#include "state/app_state.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace corvantis {

struct LauncherUpdateError;

// ---- the table ----------------------------------------------------------------

// How an argument is read from the call's JSON object.
enum class ArgType : std::uint8_t {
    string,                    // a string; missing is an error
    optional_string,           // a string or null; missing is none
    boolean,                   // true or false; missing is an error
    u32,                       // an integer in [0, 2^32); missing is an error
    optional_graphics_choice,  // "dx11", "vulkan" or null; missing is none
};

enum class RunsOn : std::uint8_t { main, task };

// What a failing body answers besides the argument errors.
enum class ErrorKind : std::uint8_t { none, text, install_error, command_error, launcher_update_error };

struct ArgSpec {
    std::string_view name;
    ArgType type;
};

struct CommandSpec {
    std::string_view name;
    std::span<const ArgSpec> args;  // as the interface sends them, in reading order
    bool injects_app;
    bool injects_state;
    RunsOn runs;
    std::string_view answer;  // the answer's form: "null", "bool", "UserDto or null", ...
    std::string_view writer;  // the answer's own writer, empty when the record writes itself
    ErrorKind error;
};

// All commands of the launcher.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);  // exact, case-sensitive

std::string_view arg_type_name(ArgType type);      // "string", "optional string", "bool", "u32", ...
std::string_view error_kind_name(ErrorKind kind);  // "none", "text", "InstallError", ...

// The table as the front end's bridge is checked against it:
// [{"name":..,"args":[{"name":..,"type":..}],"injected":[..],"runs":"main"|"task",
//   "answer":..,"writer":..|null,"error":..}, ...] in table order.
json::Value command_table_json();

// ---- calls ----------------------------------------------------------------------

// What the shell lends to the commands that take `app`.
struct AppHandle {
    MainLoop* main_loop = nullptr;
    EventSink* events = nullptr;
    Opener* opener = nullptr;  // none: opening anything fails
    // Un-minimises and focuses the window "main"; runs on the main loop. Empty
    // where there is no window (tools, tests).
    std::function<void()> focus_window;
    // Minimizes the window "main"; runs on the main loop. Empty where there is
    // no window.
    std::function<void()> minimize_window;
    // The self-updater's key, version and https rule; null: the build's.
    const platform::UpdaterSettings* updater_settings = nullptr;
    // Ends the process once the launcher's installer runs, called with status 0 from
    // a worker thread after the log is flushed; empty: std::_Exit.
    platform::ExitHook exit_process;
    // The shell's folder picker; none: every request closes without an answer.
    FolderPicker* folder_picker = nullptr;
    // The Visual C++ runtime's registry and installer; null: the platform's.
    platform::VcRuntimeHost* vc_runtime = nullptr;
    // Where corvantis-patcher is run from; empty: the folder of the launcher's
    // own executable (never PATH).
    std::filesystem::path sidecar_dir;

    // Each posts its window call to the main loop, so any thread may call it;
    // nothing when there is no window. A failed call is ignored.
    void focus_main_window() const;
    void minimize_main_window() const;
    // The opener's answer, or "no opener" when the shell lends none.
    std::expected<void, std::string> open_url(std::string_view url) const;
    std::expected<void, std::string> open_path(const std::filesystem::path& path) const;
    // Asks the picker through the main loop and waits for its one answer without
    // holding a thread; `Closed` when there is no picker or no loop.
    asio::awaitable<FolderPickAnswer> pick_folder() const;
    platform::VcRuntimeHost& vc_runtime_host() const;
};

// A sent argument after the dispatch has read it; none for an absent optional.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint32_t, SafeModeRhi>;

// The arguments of one call, read and checked against the table. A body asks for
// its arguments by the names and types the table gives them; asking for another
// is a fault of the body (std::logic_error).
class CommandArgs {
public:
    void add(std::string_view name, ArgValue value) { values_.emplace_back(name, std::move(value)); }

    const std::string& string(std::string_view name) const;
    std::optional<std::string> optional_string(std::string_view name) const;
    bool boolean(std::string_view name) const;
    std::uint32_t u32(std::string_view name) const;
    std::optional<SafeModeRhi> graphics_choice(std::string_view name) const;
    // The `channel` argument of the install-type commands: absent or null is "stable".
    std::string channel() const;

private:
    const ArgValue& find(std::string_view name) const;
    std::vector<std::pair<std::string_view, ArgValue>> values_;
};

struct CommandInput {
    CommandArgs args;
    std::shared_ptr<AppState> state;  // set when the table injects `state`
    std::optional<AppHandle> app;     // set when the table injects `app`
    // The dispatcher's runtime, for work a command starts and leaves running.
    Runtime* runtime = nullptr;
};

// One answer or one error, each the JSON value to be written: answers by their
// records' writers (declaration order), errors through `answer_error`.
using CommandOutcome = std::expected<json::Value, json::Value>;

CommandOutcome answer_error(const InstallError& error);  // the tagged object
CommandOutcome answer_error(const CommandError& error);  // the tagged object
CommandOutcome answer_error(const LauncherUpdateError& error);  // the tagged object
CommandOutcome answer_error(std::string message);        // a JSON string

using MainBody = std::function<CommandOutcome(const CommandInput&)>;
using TaskBody = std::function<asio::awaitable<CommandOutcome>(CommandInput)>;

// The bodies that exist, by command name.
class CommandBodies {
public:
    // Refuses a name the table does not have, a body of the other kind than the
    // table's `runs`, and a second body for a name.
    std::expected<void, std::string> add_main(std::string_view name, MainBody body);
    std::expected<void, std::string> add_task(std::string_view name, TaskBody body);

    bool has(std::string_view name) const { return bodies_.contains(name); }

private:
    friend class Dispatcher;
    using Body = std::variant<MainBody, TaskBody>;
    std::expected<void, std::string> add(std::string_view name, RunsOn runs, Body body);
    std::map<std::string, Body, std::less<>> bodies_;
};

// Every body the launcher has.
std::expected<CommandBodies, std::string> builtin_command_bodies();

// What the page receives: `json` is the compact text of the answer (ok) or of
// the error.
struct CommandReply {
    bool ok = false;
    std::string json;

    friend bool operator==(const CommandReply&, const CommandReply&) = default;
};

// Writes an outcome: answers in their own member order, errors with every
// object's members sorted by key. A writer failure becomes the writer's message.
CommandReply write_reply(const CommandOutcome& outcome);

// Takes the call's one reply. Always called on the main loop's thread.
using Resolver = std::function<void(CommandReply)>;

// Reads the table's arguments from the call's object in table order, stopping at
// the first failure: "command {} missing required key {}" or "invalid args `{}`
// for command `{}`: {}" (the argument, the command, the JSON reader's message).
std::expected<CommandArgs, std::string> read_command_args(const CommandSpec& spec, const json::Value& args);

// The shell's answer to a name the dispatch did not handle.
CommandReply command_not_found(std::string_view name);  // "Command {} not found"

class Dispatcher {
public:
    // `app.main_loop` receives the answers of task commands; `state`, `app`'s
    // members and `runtime` must outlive every task the dispatcher starts.
    Dispatcher(CommandBodies bodies, std::shared_ptr<AppState> state, AppHandle app, Runtime& runtime);

    // Called on the main loop's thread for every call of the page. Answers false,
    // without touching `resolve`, when the name has no body; otherwise answers
    // true and calls `resolve` exactly once: before returning for a `main`
    // command, from the main loop once its task has ended for a `task` command.
    bool invoke_handler(std::string_view name, const json::Value& args, Resolver resolve);

private:
    CommandBodies bodies_;
    std::shared_ptr<AppState> state_;
    AppHandle app_;
    Runtime& runtime_;
};

// Plays the shell for one call: runs `loop` on the calling thread until the
// reply is in, answering `command_not_found` for an unhandled name. `loop` must be
// the dispatcher's main loop and must not be running.
CommandReply call_command(Dispatcher& dispatcher, PlainMainLoop& loop, std::string_view name,
                          const json::Value& args);

// ---- general commands -------------------------------------------------------------

// The community chat invite that open_discord opens (a build setting).
extern const std::string_view kDiscordInviteUrl;

// The answer of get_build_identity.
struct AppInfo {
    std::string version;
    std::string channel;
    bool isDev = false;
    std::string backendHost;  // host, plus ":port" for a port other than the scheme's

    static auto json_schema() {
        return json::record<AppInfo>("AppInfo", json::required("version", &AppInfo::version),
                                     json::required("channel", &AppInfo::channel),
                                     json::required("isDev", &AppInfo::isDev),
                                     json::required("backendHost", &AppInfo::backendHost));
    }
};

// Read at each call from the environment settings.
AppInfo get_build_identity();

// Creates the folder (a failure is ignored: the opener then says what is wrong)
// and opens it in the file manager; the error is the opener's text.
std::expected<void, std::string> open_folder(const AppHandle& app, const std::filesystem::path& folder);

// Opens the install folder when it exists; `io` errors otherwise. Creates nothing.
std::expected<void, InstallError> open_install_dir(const AppHandle& app);

// The settings' privacy switches: absent or unreadable settings read as on.
enum class PrivacySwitch { crash_reporting, crash_dialog, telemetry_reporting };
bool get_privacy_switch(PrivacySwitch which);
// Saves the switch; turning telemetry off or on takes effect at once.
std::expected<void, InstallError> set_privacy_switch(PrivacySwitch which, bool enabled);

// The general commands of the launcher core (folders, account and chat links, the
// privacy switches and the build identity).
std::expected<void, std::string> register_general_commands(CommandBodies& bodies);

}  // namespace corvantis
