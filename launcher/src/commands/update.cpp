/*
 * Implements the launcher's self-update commands: forming the feed and floor URLs, building a
 * fresh updater for each call, checking for an offer, comparing versions and installing. Each
 * network-bound body wraps its work in a lambda run through spawn_blocking, so the awaiting
 * coroutine never blocks on the network. compute_status chains build, check and compare.
 * compute_floor turns every failure before the version comparison into Ok, so only a readable
 * floor above the running version blocks. install_launcher_update holds the operation slot and
 * checks that the game is stopped before its job downloads and installs.
 */
#include "commands/update.hpp"

#include <functional>
#include <utility>

#include "commands/install/install_error.hpp"
#include "commands/mod.hpp"
#include "state/app_state.hpp"
#include "state/op_slot.hpp"
#include "support/http.hpp"
#include "support/runtime.hpp"
#include "support/semver.hpp"

namespace corvantis {
namespace {

// The launcher update's check, after the updater was built: the offer or none.
std::expected<std::optional<platform::UpdateOffer>, LauncherUpdateError> run_check(const platform::Updater& updater) {
    // An updater failure becomes the `updater` code; on success the optional is empty when nothing
    // newer is offered.
    auto offer = updater.check();
    if (!offer) return std::unexpected(LauncherUpdateError::updater(std::move(offer.error())));
    return std::move(*offer);
}

// No offer gives Unsatisfiable without an available version; an offer at or above `required` gives
// Available; a lower one, e.g. offered "1.4.0" against required "1.5.0", gives
// Unsatisfiable{"1.5.0", "1.4.0"}; an unparseable version is an error.
std::expected<LauncherUpdateStatus, LauncherUpdateError> status_from_offer(
    const std::optional<platform::UpdateOffer>& offer, const std::string& required) {
    if (!offer) return update_status::Unsatisfiable{required, std::nullopt};
    const std::string offered = offer->version.to_string();
    auto meets = feed_satisfies_required(offered, required);
    if (!meets) return std::unexpected(std::move(meets.error()));
    if (*meets) return update_status::Available{launcher_update_info(*offer)};
    return update_status::Unsatisfiable{required, offered};
}

// The whole status computation on the blocking pool: build, check, compare.
std::expected<LauncherUpdateStatus, LauncherUpdateError> compute_status(const AppHandle& app, const AppState& state,
                                                                        const std::string& required) {
    auto updater = build_launcher_updater(app, state.cdn_url, state.channel);
    if (!updater) return std::unexpected(std::move(updater.error()));
    auto offer = run_check(*updater);
    if (!offer) return std::unexpected(std::move(offer.error()));
    return status_from_offer(*offer, required);
}

// The floor check cannot fail: every early exit answers Ok, so a missing, oversized or malformed
// floor document never stops the launcher.
FloorStatus compute_floor(const AppHandle& app, const AppState& state) {
    const floor_status::Ok ok;
    auto url = launcher_floor_url(state.cdn_url, state.channel);
    if (!url) return ok;
    auto client = http::Client::build(http::ClientOptions::floor());
    if (!client) return ok;
    // The body is collected only up to kFloorByteLimit (64 KiB); a longer body makes the stream
    // fail.
    http::BodyLimit body{kFloorByteLimit};
    // The head predicate lets only a successful response go on to its body.
    auto head = client->stream(
        http::Request::get(url->str()), [](const http::ResponseHead& h) { return h.success(); }, std::ref(body));
    if (!head) return ok;  // also a body beyond the limit
    auto doc = parse_floor_doc(body.body);
    if (!doc) return ok;
    // Only `blocks` goes on; `cannot_compare` is treated like `does_not_block`. E.g. minimum
    // "2.0.0" with running "1.9.3" blocks.
    if (floor_blocks(doc->minimum_version, kLauncherVersion) != FloorVerdict::blocks) return ok;

    // Blocked: whatever goes wrong from here only leaves the update out of reach.
    auto status = compute_status(app, state, doc->minimum_version);
    // Even when the status computation fails, the result stays Blocked, with an Unsatisfiable
    // update naming the minimum and no available version.
    LauncherUpdateStatus update =
        status ? std::move(*status) : LauncherUpdateStatus{update_status::Unsatisfiable{doc->minimum_version, {}}};
    return floor_status::Blocked{doc->minimum_version, std::string(kLauncherVersion), std::move(doc->message),
                                 std::move(update)};
}

}  // namespace

json::Value serialize_launcher_update_error(const LauncherUpdateError& error) {
    json::Value out = json::Value::object();
    // Any code other than bad_endpoint is written as "updater".
    out["code"] = error.code == LauncherUpdateError::Code::bad_endpoint ? "bad_endpoint" : "updater";
    out["message"] = error.message;
    return out;
}

std::expected<Url, LauncherUpdateError> launcher_feed_url(const Url& cdn_url, std::string_view channel) {
    // The feed path keeps {{target}} and {{arch}} as written, while the floor URL below spells out
    // platform::kUpdateTarget and kUpdateArch; for both, a failed join becomes bad_endpoint.
    auto url = cdn_url.join("launcher/" + std::string(channel) + "/{{target}}-{{arch}}/latest.json");
    if (!url) return std::unexpected(LauncherUpdateError::bad_endpoint(url.error()));
    return std::move(*url);
}

std::expected<Url, LauncherUpdateError> launcher_floor_url(const Url& cdn_url, std::string_view channel) {
    auto url = cdn_url.join("launcher/" + std::string(channel) + "/" + std::string(platform::kUpdateTarget) + "-" +
                            std::string(platform::kUpdateArch) + "/floor.json");
    if (!url) return std::unexpected(LauncherUpdateError::bad_endpoint(url.error()));
    return std::move(*url);
}

std::expected<platform::Updater, LauncherUpdateError> build_launcher_updater(const AppHandle& app, const Url& cdn_url,
                                                                             std::string_view channel) {
    auto feed = launcher_feed_url(cdn_url, channel);
    if (!feed) return std::unexpected(std::move(feed.error()));
    auto updater = platform::Updater::build(
        app.updater_settings != nullptr ? *app.updater_settings : platform::UpdaterSettings::builtin(), {feed->str()});
    if (!updater) return std::unexpected(LauncherUpdateError::updater(std::move(updater.error())));
    return std::move(*updater);
}

std::expected<bool, LauncherUpdateError> feed_satisfies_required(std::string_view feed_version,
                                                                 std::string_view required) {
    // The feed version is parsed first, so when both strings are bad, only the feed's error is
    // reported. Equal versions satisfy: "1.5.0" against "1.5.0" is true.
    auto feed = semver::Version::parse(feed_version);
    if (!feed)
        return std::unexpected(LauncherUpdateError::updater("feed version " + std::string(feed_version) +
                                                            " is not valid semver: " + feed.error()));
    auto need = semver::Version::parse(required);
    if (!need)
        return std::unexpected(LauncherUpdateError::updater("required launcher version " + std::string(required) +
                                                            " is not valid semver: " + need.error()));
    return *feed >= *need;
}

LauncherUpdateInfo launcher_update_info(const platform::UpdateOffer& offer) {
    // pub_date is formatted only when the offer has one; otherwise it stays empty.
    return {offer.version.to_string(), offer.current_version, offer.notes,
            offer.pub_date ? std::optional<std::string>(time::display_offset_time(*offer.pub_date)) : std::nullopt};
}

std::expected<FloorDoc, std::string> parse_floor_doc(std::string_view body) {
    auto doc = json::read<FloorDoc>(body);
    // Only the parse error's message text is kept.
    if (!doc) return std::unexpected(doc.error().message());
    return std::move(*doc);
}

FloorVerdict floor_blocks(std::string_view minimum_version, std::string_view running_version) {
    auto minimum = semver::Version::parse(minimum_version);
    auto running = semver::Version::parse(running_version);
    // Either string failing to parse gives cannot_compare rather than an error.
    if (!minimum || !running) return FloorVerdict::cannot_compare;
    return *running < *minimum ? FloorVerdict::blocks : FloorVerdict::does_not_block;
}

LauncherUpdateError slot_error_to_update_error(const InstallError& error) {
    // A slot held by a game operation gives a message naming that operation's kind; any other slot
    // error keeps its display text.
    if (const auto* busy = std::get_if<InstallError::InstallInProgress>(&error.value))
        return LauncherUpdateError::updater("a game " + busy->kind +
                                            " is in progress; finish or cancel it before updating the launcher");
    return LauncherUpdateError::updater(display_install_error(error));
}

std::expected<void, LauncherUpdateError> ensure_game_stopped_for_update(AppState& state) {
    // When the session cannot be locked, the update is refused instead of assuming that the game
    // is stopped.
    auto session = state.game_session.lock();
    if (!session) return std::unexpected(LauncherUpdateError::updater("launcher state is unavailable; restart the launcher"));
    if ((*session)->is_running())
        return std::unexpected(LauncherUpdateError::updater("quit the game to finish updating the launcher"));
    return {};
}

asio::awaitable<std::expected<std::optional<LauncherUpdateInfo>, LauncherUpdateError>> check_launcher_update(
    AppHandle app, std::shared_ptr<AppState> state) {
    // The lambda copies the shared_ptr, so AppState stays alive for as long as the blocking job
    // runs.
    auto job = [app, state]() -> std::expected<std::optional<LauncherUpdateInfo>, LauncherUpdateError> {
        auto updater = build_launcher_updater(app, state->cdn_url, state->channel);
        if (!updater) return std::unexpected(std::move(updater.error()));
        auto offer = run_check(*updater);
        if (!offer) return std::unexpected(std::move(offer.error()));
        // No offer is success with an empty optional, not an error.
        if (!*offer) return std::optional<LauncherUpdateInfo>{};
        return launcher_update_info(**offer);
    };
    co_return co_await spawn_blocking(std::move(job));
}

asio::awaitable<std::expected<LauncherUpdateStatus, LauncherUpdateError>> status_for_required(
    AppHandle app, std::shared_ptr<AppState> state, std::string required) {
    // `required` is moved into the lambda so the blocking job owns its copy.
    auto job = [app, state, required = std::move(required)] { return compute_status(app, *state, required); };
    co_return co_await spawn_blocking(std::move(job));
}

asio::awaitable<FloorStatus> check_launcher_floor(AppHandle app, std::shared_ptr<AppState> state) {
    auto job = [app, state] { return compute_floor(app, *state); };
    co_return co_await spawn_blocking(std::move(job));
}

asio::awaitable<std::expected<void, LauncherUpdateError>> install_launcher_update(AppHandle app,
                                                                                  std::shared_ptr<AppState> state) {
    // The slot is taken before anything else; if another operation holds it, the refusal goes
    // through slot_error_to_update_error.
    auto slot = acquire_install_slot(state->install_slot, OperationKind::launcher_update, "launcher");
    if (!slot) co_return std::unexpected(slot_error_to_update_error(slot.error()));
    // The guard lives until this coroutine ends, so every way out frees the slot.
    const InstallSlotGuard guard = std::move(*slot);
    // The game check runs with the slot already held; an early co_return here still releases the
    // slot through the guard.
    if (auto stopped = ensure_game_stopped_for_update(*state); !stopped) co_return std::unexpected(stopped.error());

    // Cancel requests are not read: once begun, the update runs to its end or an error.
    auto job = [app, state]() -> std::expected<void, LauncherUpdateError> {
        auto updater = build_launcher_updater(app, state->cdn_url, state->channel);
        if (!updater) return std::unexpected(std::move(updater.error()));
        auto offer = run_check(*updater);
        if (!offer) return std::unexpected(std::move(offer.error()));
        // The check is repeated inside the job, and here a missing offer is an error, unlike in
        // check_launcher_update.
        if (!*offer) return std::unexpected(LauncherUpdateError::updater("no launcher update available"));
        auto installer = updater->download(**offer);
        if (!installer) return std::unexpected(LauncherUpdateError::updater(std::move(installer.error())));
        // install receives the exit_process hook; per the header, a return from here follows only
        // an error or a returning hook.
        auto installed = updater->install(*installer, app.exit_process);
        if (!installed) return std::unexpected(LauncherUpdateError::updater(std::move(installed.error())));
        return {};
    };
    co_return co_await spawn_blocking(std::move(job));
}

std::expected<void, std::string> register_launcher_update_commands(CommandBodies& bodies) {
    // Registrations run in order, and the first failure is returned, so later commands are not
    // added.
    auto added = bodies.add_task("check_launcher_update", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        auto info = co_await check_launcher_update(*in.app, in.state);
        if (!info) co_return answer_error(info.error());
        co_return json::to_value(*info);
    });
    if (!added) return added;
    added = bodies.add_task("check_forced_launcher_update", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        auto status = co_await status_for_required(*in.app, in.state, in.args.string("required"));
        if (!status) co_return answer_error(status.error());
        co_return json::to_value(*status);
    });
    if (!added) return added;
    added = bodies.add_task("check_launcher_floor", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        // The floor check has no error branch because check_launcher_floor always yields a
        // FloorStatus.
        co_return json::to_value(co_await check_launcher_floor(*in.app, in.state));
    });
    if (!added) return added;
    return bodies.add_task("install_launcher_update", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        auto done = co_await install_launcher_update(*in.app, in.state);
        if (!done) co_return answer_error(done.error());
        // A successful install answers JSON null.
        co_return json::Value(nullptr);
    });
}

}  // namespace corvantis
