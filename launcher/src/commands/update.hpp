#pragma once
// The launcher's own update: where its feed and floor document live, whether a
// newer launcher is offered (and whether it meets a required version), the floor
// check that may block a launcher too old to run, and the install that hands over
// to the verified installer.
//
// Every call builds its own updater and HTTP client; nothing is remembered between
// calls. The checks take no lock and may run beside an install; the install holds
// the operation slot as `launcher_update`.
#include <asio.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/updater.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace corvantis {

struct AppHandle;
struct AppState;
class CommandBodies;
struct InstallError;

inline constexpr std::string_view kLauncherVersion = CORVANTIS_VERSION;

// One offered update, as the interface sees it.
struct LauncherUpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // "2025-03-01 9:30:00.0 +00:00:00"

    static auto json_schema() {
        return json::record<LauncherUpdateInfo>(
            "LauncherUpdateInfo", json::required("version", &LauncherUpdateInfo::version),
            json::required("current_version", &LauncherUpdateInfo::current_version),
            json::optional("notes", &LauncherUpdateInfo::notes),
            json::optional("pub_date", &LauncherUpdateInfo::pub_date));
    }
};

namespace update_status {
// No launcher meeting `required` can be installed now; `available` is the offered
// version when it is too old, none when nothing newer is offered.
struct Unsatisfiable {
    std::string required;
    std::optional<std::string> available;
    static auto json_schema() {
        return json::record<Unsatisfiable>("Unsatisfiable", json::required("required", &Unsatisfiable::required),
                                           json::optional("available", &Unsatisfiable::available));
    }
};
struct Available {
    LauncherUpdateInfo update;
    static auto json_schema() {
        return json::record<Available>("Available", json::required("update", &Available::update));
    }
};
}  // namespace update_status

// Tagged by `kind`: "unsatisfiable" or "available".
using LauncherUpdateStatus = std::variant<update_status::Unsatisfiable, update_status::Available>;

namespace update_status {
inline auto json_schema(json::Tag<LauncherUpdateStatus>) {
    return json::tagged<LauncherUpdateStatus>("LauncherUpdateStatus", "kind", {"unsatisfiable", "available"});
}
}  // namespace update_status

namespace floor_status {
struct Ok {
    static auto json_schema() { return json::record<Ok>("Ok"); }
};
struct Blocked {
    std::string minimum;
    std::string current;
    std::optional<std::string> message;
    LauncherUpdateStatus update;
    static auto json_schema() {
        return json::record<Blocked>("Blocked", json::required("minimum", &Blocked::minimum),
                                     json::required("current", &Blocked::current),
                                     json::optional("message", &Blocked::message),
                                     json::required("update", &Blocked::update));
    }
};
}  // namespace floor_status

// Tagged by `kind`: "ok" or "blocked".
using FloorStatus = std::variant<floor_status::Ok, floor_status::Blocked>;

namespace floor_status {
inline auto json_schema(json::Tag<FloorStatus>) {
    return json::tagged<FloorStatus>("FloorStatus", "kind", {"ok", "blocked"});
}
}  // namespace floor_status

// The error of the launcher-update commands: `bad_endpoint` when the feed or floor
// URL cannot be formed, `updater` for everything else.
struct LauncherUpdateError {
    enum class Code { bad_endpoint, updater };
    Code code = Code::updater;
    std::string message;

    static LauncherUpdateError bad_endpoint(std::string message) { return {Code::bad_endpoint, std::move(message)}; }
    static LauncherUpdateError updater(std::string message) { return {Code::updater, std::move(message)}; }
    friend bool operator==(const LauncherUpdateError&, const LauncherUpdateError&) = default;
};

// {"code":…,"message":…}
json::Value serialize_launcher_update_error(const LauncherUpdateError& error);

// The floor document at the floor URL.
struct FloorDoc {
    std::string minimum_version;
    std::optional<std::string> message;
    static auto json_schema() {
        return json::record<FloorDoc>("FloorDoc", json::required("minimum_version", &FloorDoc::minimum_version),
                                      json::optional("message", &FloorDoc::message));
    }
};

// Floor documents larger than this are unreadable (the check then lets the launcher run).
inline constexpr std::size_t kFloorByteLimit = 64 * 1024;

// "launcher/<channel>/{{target}}-{{arch}}/latest.json" against the content base URL.
std::expected<Url, LauncherUpdateError> launcher_feed_url(const Url& cdn_url, std::string_view channel);
// "launcher/<channel>/linux-x86_64/floor.json" against the content base URL.
std::expected<Url, LauncherUpdateError> launcher_floor_url(const Url& cdn_url, std::string_view channel);

// A fresh updater whose only endpoint is the feed URL, with the settings the
// application lends (the build's when it lends none).
std::expected<platform::Updater, LauncherUpdateError> build_launcher_updater(const AppHandle& app, const Url& cdn_url,
                                                                             std::string_view channel);

// Whether the feed's version is at or above the required one.
std::expected<bool, LauncherUpdateError> feed_satisfies_required(std::string_view feed_version,
                                                                 std::string_view required);

LauncherUpdateInfo launcher_update_info(const platform::UpdateOffer& offer);

// Strict: one object, `minimum_version` a string, `message` a string or null, no
// repeated key, nothing but blanks after it.
std::expected<FloorDoc, std::string> parse_floor_doc(std::string_view body);

enum class FloorVerdict { blocks, does_not_block, cannot_compare };
FloorVerdict floor_blocks(std::string_view minimum_version, std::string_view running_version);

// The updater error for a refused slot: the holder's kind in the launcher's words,
// or the install error's text.
LauncherUpdateError slot_error_to_update_error(const InstallError& error);
// Refuses while the game runs, or when the game's state is unreadable.
std::expected<void, LauncherUpdateError> ensure_game_stopped_for_update(AppState& state);

// The command bodies. All block on the network: run them as tasks.
asio::awaitable<std::expected<std::optional<LauncherUpdateInfo>, LauncherUpdateError>> check_launcher_update(
    AppHandle app, std::shared_ptr<AppState> state);
asio::awaitable<std::expected<LauncherUpdateStatus, LauncherUpdateError>> status_for_required(
    AppHandle app, std::shared_ptr<AppState> state, std::string required);
asio::awaitable<FloorStatus> check_launcher_floor(AppHandle app, std::shared_ptr<AppState> state);
// Returns only with an error, or after the exit hook returned (tests).
asio::awaitable<std::expected<void, LauncherUpdateError>> install_launcher_update(AppHandle app,
                                                                                  std::shared_ptr<AppState> state);

// Registers check_launcher_update, check_forced_launcher_update, check_launcher_floor
// and install_launcher_update.
std::expected<void, std::string> register_launcher_update_commands(CommandBodies& bodies);

}  // namespace corvantis
