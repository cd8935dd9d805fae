/*
 * Implements the install commands as coroutines that run every blocking step (keystore read, HTTP
 * fetch, file-system work, runtime prerequisite) through spawn_blocking and stop at the first
 * InstallError. resolve_channel_manifest is the shared front: the channel lookup, the manifest and
 * signature downloads, and the signature and coordinate checks. start_install takes the operation
 * slot and checks the install folder. It then plans from the install record and the verified
 * bytes, and hands off to the patch or full-download road, with telemetry around it. The query
 * commands reuse the same manifest path without taking the slot.
 */
#include "commands/install/mod.hpp"

#include <chrono>

#include "api/channels.hpp"
#include "commands/launch.hpp"
#include "commands/install/manifest.hpp"
#include "commands/install/plan.hpp"
#include "commands/install/swap.hpp"
#include "commands/mod.hpp"
#include "config/dirs.hpp"
#include "install/full_download.hpp"
#include "install/http.hpp"
#include "install/patch_install.hpp"
#include "install/prereq.hpp"
#include "manifest_sig.hpp"
#include "support/crypto.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"
#include "telemetry/mod.hpp"

namespace corvantis {
namespace {

// Every helper here fails with an InstallError, so this alias keeps the signatures short.
template <class T>
using Result = std::expected<T, InstallError>;

// Where the first ill-formed sequence starts, in the words of the signature error.
std::string utf8_error_text(std::string_view bytes) {
    // Scans forward one well-formed sequence at a time: at each index it tries prefixes of 1 to 4
    // bytes and moves past the first one that utf8::valid accepts. When none of the four is
    // accepted, or the input ends inside a sequence, i is where the bad sequence starts. Example:
    // two ASCII letters followed by a lone continuation byte advance to index 2, find no valid
    // prefix there, and report index 2. An input that is valid throughout reports its own length.
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = 1;
        while (len <= 4 && i + len <= bytes.size() && !utf8::valid(bytes.substr(i, len))) ++len;
        if (len > 4 || i + len > bytes.size()) break;
        i += len;
    }
    return "invalid utf-8 sequence from index " + std::to_string(i);
}

// Reads the session token on the blocking pool, with the store handle copied into the job. An
// empty optional means there is no session and is not an error; a keystore failure becomes an
// install error.
asio::awaitable<Result<std::optional<std::string>>> session_token(const AppState& state) {
    auto store = state.session_store;
    auto job = [store] { return store->get(); };
    auto token = co_await spawn_blocking(std::move(job));
    if (!token) co_return std::unexpected(keystore_install_error(std::move(token.error())));
    co_return std::move(*token);
}

// The parameters are taken by value and moved into the job, so the blocking call owns the client,
// URL and token for its whole run; cap is passed through to fetch_bytes as the body-size cap.
asio::awaitable<Result<std::string>> fetch(http::Client client, std::string url, std::optional<std::string> token,
                                           std::uint64_t cap) {
    auto job = [client = std::move(client), url = std::move(url), token = std::move(token), cap] {
        return fetch_bytes(client, url, token, cap);
    };
    co_return co_await spawn_blocking(std::move(job));
}

// Resolves the install folder and reads its record off the event loop, for plan_install to read.
// Unlike start_install, this path does not check that the folder is the launcher's own.
asio::awaitable<Result<std::optional<InstallState>>> installed_record() {
    auto job = []() -> Result<std::optional<InstallState>> {
        auto dir = dirs::resolve_install_dir();
        if (!dir) return std::unexpected(std::move(dir.error()));
        return read_install_record(*dir);
    };
    co_return co_await spawn_blocking(std::move(job));
}

// Verifies the manifest first, then reads the record. manifest_bytes is written only after both
// succeed, so on failure the caller's string is left untouched. The plan is computed over the same
// bytes that are handed back, so a caller can reparse exactly what was planned on.
asio::awaitable<Result<InstallPlan>> current_plan(const AppState& state, const std::string& sku,
                                                  const std::string& channel, std::string& manifest_bytes) {
    auto verified = co_await fetch_verified_manifest(state, sku, channel);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    auto record = co_await installed_record();
    if (!record) co_return std::unexpected(std::move(record.error()));
    manifest_bytes = std::move(verified->bytes);
    co_return plan_install(*record, sku, manifest_bytes);
}

// Answers how many bytes an update would download. A clean install answers the manifest's
// total_size, and a plan that installs nothing (up to date or launcher too old) answers 0. A delta
// answers the patch size from the slice manifest, but only after the pin, structure and version
// checks on the slices pass.
asio::awaitable<Result<std::uint64_t>> update_download_size(const AppState& state, std::string sku,
                                                            std::string channel) {
    std::string bytes;
    auto plan = co_await current_plan(state, sku, channel, bytes);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    auto manifest = parse_manifest(bytes);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    const DeltaPlanVersions versions = delta_plan_versions(*plan);
    if (std::holds_alternative<delta_plan::Full>(versions)) co_return manifest->total_size;
    if (std::holds_alternative<delta_plan::None>(versions)) co_return 0;
    const auto& delta = std::get<delta_plan::Delta>(versions);

    // A delta release without a pinned patch hash fails here with bad_plan, before any request for
    // the slices is made.
    auto pin = require_delta_pin(*manifest, delta.from_version, delta.target_version);
    if (!pin) co_return std::unexpected(std::move(pin.error()));
    auto token = co_await session_token(state);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto client = install_http_client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The slice manifest is addressed by product and by the from/target pair; the token is
    // attached only as bearer_for decides for this URL against the content base.
    auto url = slice_manifest_url(state.cdn_url, sku, delta.from_version, delta.target_version);
    if (!url) co_return std::unexpected(std::move(url.error()));
    auto body = co_await fetch(std::move(*client), url->str(), bearer_for(*url, state.cdn_url, *token),
                               kManifestBodyCap);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto slices = parse_slice_manifest(*body);
    if (!slices) co_return std::unexpected(std::move(slices.error()));
    // The checks run in this order: pin, then structure, then versions. Any failure returns its
    // error and no size is answered.
    if (auto ok = check_slice_pin(*slices, *pin); !ok) co_return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_slice_manifest(*slices); !ok) co_return std::unexpected(std::move(ok.error()));
    if (auto ok = check_slice_versions(*slices, delta.from_version, delta.target_version); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    co_return slices->pwr_total_size;
}

// Recorded only for exactly this product, compared byte for byte.
constexpr std::string_view kDemoSku = "moonharbor.demo";

// Dispatches on the plan. UpToDate installs nothing but removes leftovers tied to the SHA-256 of
// these manifest bytes, then answers the installed version. NeedsLauncherUpdate fails with
// LauncherTooOld. DeltaApply runs the patch road from the installed version to the target version,
// and CleanInstall, the only remaining alternative, runs the full download.
asio::awaitable<Result<std::string>> install_with_plan(const InstallPlan& plan, std::string manifest_bytes,
                                                       std::optional<std::string> token, InstallJob job) {
    if (const auto* p = std::get_if<plan::UpToDate>(&plan)) {
        auto tidy = [dir = job.install_dir, digest = crypto::sha256_hex(manifest_bytes)] {
            return remove_finished_leftovers(dir, digest);
        };
        if (auto tidied = co_await spawn_blocking(std::move(tidy)); !tidied) {
            co_return std::unexpected(std::move(tidied.error()));
        }
        co_return p->version;
    }
    if (const auto* p = std::get_if<plan::NeedsLauncherUpdate>(&plan)) {
        co_return std::unexpected(InstallError::LauncherTooOld{p->required, p->current});
    }
    if (const auto* p = std::get_if<plan::DeltaApply>(&plan)) {
        co_return co_await run_patch_install(std::move(manifest_bytes), p->from_version, p->target_version,
                                             std::move(token), std::move(job));
    }
    co_return co_await run_full_download_install(std::move(manifest_bytes), std::move(token), std::move(job));
}

// Turns a result into the command answer: the error goes through answer_error, otherwise the value
// is answered as JSON.
template <class T>
CommandOutcome answer(const Result<T>& result) {
    if (!result) return answer_error(result.error());
    return json::to_value(*result);
}

}  // namespace

asio::awaitable<std::expected<VerifiedManifest, InstallError>> resolve_channel_manifest(const AppState& state,
                                                                                      std::string sku,
                                                                                      std::string channel) {
    // The channel lookup goes through the API client without the token; only the content downloads
    // below receive it.
    auto release = co_await fetch_channel_current(state.api_client, sku, channel);
    if (!release) co_return std::unexpected(channel_error_to_install_error(release.error(), channel));

    auto token = co_await session_token(state);
    if (!token) co_return std::unexpected(std::move(token.error()));

    // Both URLs are joined onto the content base, and the signature's path is the manifest path
    // with ".sig" appended; a join failure is reported as a network error.
    auto manifest_url = state.cdn_url.join(release->manifest_path);
    if (!manifest_url) co_return std::unexpected(InstallError::Network{"invalid manifest URL: " + manifest_url.error()});
    auto sig_url = state.cdn_url.join(release->manifest_path + ".sig");
    if (!sig_url) co_return std::unexpected(InstallError::Network{"invalid sig URL: " + sig_url.error()});

    auto client = install_http_client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The manifest and the signature have separate size caps; the client is copied into the first
    // fetch and reused for the second.
    auto manifest = co_await fetch(*client, manifest_url->str(), bearer_for(*manifest_url, state.cdn_url, *token),
                                   kManifestBodyCap);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    auto sig = co_await fetch(*client, sig_url->str(), bearer_for(*sig_url, state.cdn_url, *token), kSignatureBodyCap);
    if (!sig) co_return std::unexpected(std::move(sig.error()));

    // A signature that is not UTF-8 fails as a backend error carrying status 200, with a message
    // naming the index where the bad bytes start.
    if (!utf8::valid(*sig)) {
        co_return std::unexpected(InstallError::Backend{200, "sig is not utf-8: " + utf8_error_text(*sig)});
    }
    // Whitespace is trimmed only for the check; the returned signature stays as downloaded. keys
    // is null when the state holds no manifest keys, and verify_manifest_signature then decides
    // the outcome.
    const std::string_view trimmed = utf8::trim(*sig);
    const ManifestKeys* keys = state.manifest_keys ? &*state.manifest_keys : nullptr;
    if (auto verified = verify_manifest_signature(channel, *manifest, trimmed, keys); !verified) {
        co_return std::unexpected(install_error_from_signature(verified.error().message()));
    }
    auto parsed = parse_manifest(*manifest);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    // The coordinates are checked against the backend's sku and version, not against the caller's
    // sku string. A manifest that verifies but belongs to another release is therefore still
    // refused.
    if (auto same = check_manifest_coordinates(*parsed, release->sku, release->version); !same) {
        co_return std::unexpected(std::move(same.error()));
    }
    co_return VerifiedManifest{std::move(*manifest), std::move(*sig)};
}

asio::awaitable<std::expected<std::string, InstallError>> start_install(std::shared_ptr<AppState> state,
                                                                       EventSink* events, std::string sku,
                                                                       std::string channel, const AppHandle* app) {
    EventSink& sink = events_or_dropped(events);
    // The running-game check comes before the slot, so a request refused here never occupies the
    // slot.
    if (auto idle = ensure_game_not_running(*state); !idle) co_return std::unexpected(std::move(idle.error()));
    // Fails while another operation holds the slot. From here on, every early return drops the
    // guard and frees the slot.
    auto guard = acquire_install_slot(state->install_slot, OperationKind::install, sku);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    // The slot is released when `guard` ends, before the answer leaves.

    auto token = co_await session_token(*state);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Someone's own folder at the install path would only be refused at the swap,
    // after the whole release came down: refuse it before anything is fetched.
    auto locate = []() -> Result<std::filesystem::path> {
        auto dir = dirs::resolve_install_dir();
        if (!dir) return std::unexpected(std::move(dir.error()));
        if (auto ours = check_install_dir_is_ours(*dir); !ours) return std::unexpected(std::move(ours.error()));
        return dir;
    };
    auto install_dir = co_await spawn_blocking(std::move(locate));
    if (!install_dir) co_return std::unexpected(std::move(install_dir.error()));

    // The progress cell belongs to the slot guard, so whatever is recorded here is what the slot's
    // progress snapshot reports for this operation.
    ProgressCell& cell = *guard->progress_cell();
    publish_progress(sink, cell, progress::FetchingManifest{});
    auto verified = co_await resolve_channel_manifest(*state, sku, channel);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    // VerifyingManifest is published only after resolve_channel_manifest has returned, by which
    // point its verification has already finished.
    publish_progress(sink, cell, progress::VerifyingManifest{});

    // The record is read from the folder that passed the ownership check, not from a freshly
    // resolved one.
    auto read_record = [dir = *install_dir] { return read_install_record(dir); };
    auto record = co_await spawn_blocking(std::move(read_record));
    if (!record) co_return std::unexpected(std::move(record.error()));
    auto plan = plan_install(*record, sku, verified->bytes);
    if (!plan) co_return std::unexpected(std::move(plan.error()));

    // Only CleanInstall and DeltaApply count as installs: they alone get the runtime prerequisite
    // and the install telemetry, while UpToDate and NeedsLauncherUpdate go straight to
    // install_with_plan.
    const bool installs = std::holds_alternative<plan::CleanInstall>(*plan) ||
                          std::holds_alternative<plan::DeltaApply>(*plan);
    const bool demo = sku == kDemoSku;
    if (installs) {
        // The runtime check and install run on the blocking pool and report through sink. A
        // failure ends the request before any telemetry or download.
        auto prerequisite = [&sink]() -> Result<void> {
            const auto reading = read_vc_runtime_version();
            log_vc_runtime_install_check(reading);
            return install_vc_runtime(reading, sink);
        };
        auto ready = co_await spawn_blocking(std::move(prerequisite));
        if (!ready) co_return std::unexpected(std::move(ready.error()));
        telemetry::track_event(telemetry::TelemetryEventKind::install_started, std::nullopt, telemetry::sku_props(sku));
        if (demo) {
            telemetry::track_event(telemetry::TelemetryEventKind::demo_download_started, std::nullopt,
                                   telemetry::sku_props(sku));
        }
    }

    // Timing starts after the prerequisite step, so install_completed's milliseconds cover only
    // install_with_plan.
    const auto started = std::chrono::steady_clock::now();
    // The job gets the raw events pointer, which may be null, together with the guard's cancel
    // flag and progress cell. The install road therefore sees cancellation and records progress
    // under the same slot.
    InstallJob job{*install_dir, events, state, sku, channel, guard->cancel_flag(), guard->progress_cell(), app};
    auto result = co_await install_with_plan(*plan, std::move(verified->bytes), std::move(*token), std::move(job));

    if (installs) {
        using telemetry::TelemetryEventKind;
        const json::Value props = telemetry::sku_props(sku);
        // An outcome is recorded as completed with elapsed milliseconds, as cancelled, or as
        // failed with the error's reason. The demo events are added only for kDemoSku, and
        // demo_download_failed carries the plain product properties without the reason.
        if (result) {
            const auto elapsed = std::chrono::steady_clock::now() - started;
            // duration_cast truncates: 2500.7 ms elapsed becomes 2500 and is sent as 2500.0.
            const double ms =
                static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            telemetry::track_event(TelemetryEventKind::install_completed, ms, props);
            if (demo) telemetry::track_event(TelemetryEventKind::demo_download_completed, ms, props);
        } else if (result.error().is<InstallError::Cancelled>()) {
            telemetry::track_event(TelemetryEventKind::install_cancelled, std::nullopt, props);
        } else {
            json::Value failed = props;
            telemetry::insert_failure_reason(failed, result.error());
            telemetry::track_event(TelemetryEventKind::install_failed, std::nullopt, failed);
            if (demo) telemetry::track_event(TelemetryEventKind::demo_download_failed, std::nullopt, props);
        }
    }
    // The result is returned as it came from install_with_plan; the guard is released as the frame
    // unwinds.
    co_return result;
}

std::expected<void, std::string> register_install_commands(CommandBodies& bodies) {
    // Without an app handle, events and app are both null. start_install then reports into the
    // sink that events_or_dropped supplies, and the job gets no handle.
    return bodies.add_task("start_install", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        EventSink* events = in.app ? in.app->events : nullptr;
        const AppHandle* app = in.app ? &*in.app : nullptr;
        co_return answer(
            co_await start_install(in.state, events, in.args.string("sku"), in.args.channel(), app));
    });
}

std::expected<void, std::string> register_install_query_commands(CommandBodies& bodies) {
    // The four query commands are registered in this order. The first add_task failure is returned
    // at once, and the names after it are not added.
    const std::pair<std::string_view, TaskBody> commands[] = {
        {"check_for_updates",
         [](CommandInput in) -> asio::awaitable<CommandOutcome> {
             std::string bytes;
             // The manifest bytes that current_plan writes are discarded; only the plan is
             // answered.
             co_return answer(co_await current_plan(*in.state, in.args.string("sku"), in.args.channel(), bytes));
         }},
        {"channel_current",
         [](CommandInput in) -> asio::awaitable<CommandOutcome> {
             const std::string channel = in.args.channel();
             auto release = co_await fetch_channel_current(in.state->api_client, in.args.string("sku"), channel);
             if (!release) co_return answer_error(channel_error_to_install_error(release.error(), channel));
             // Answers only the version, visibility and login requirement, without downloading any
             // manifest.
             co_return serialize_channel_summary({release->version, release->is_public, release->requires_login});
         }},
        {"download_size_bytes",
         [](CommandInput in) -> asio::awaitable<CommandOutcome> {
             auto verified = co_await fetch_verified_manifest(*in.state, in.args.string("sku"), in.args.channel());
             if (!verified) co_return answer_error(verified.error());
             auto manifest = parse_manifest(verified->bytes);
             if (!manifest) co_return answer_error(manifest.error());
             // The full download size comes straight from the verified manifest, whatever the
             // installed state.
             co_return json::Value(manifest->total_size);
         }},
        {"update_download_size_bytes",
         [](CommandInput in) -> asio::awaitable<CommandOutcome> {
             co_return answer(co_await update_download_size(*in.state, in.args.string("sku"), in.args.channel()));
         }},
    };
    for (const auto& [name, body] : commands) {
        if (auto added = bodies.add_task(name, body); !added) return added;
    }
    return {};
}

}  // namespace corvantis
