/*
 * Records the launcher's own telemetry and uploads it along with the game's. track_event turns an
 * event kind into a TelemetryEvent with a fresh id, the current time and scrubbed, key-sorted
 * props, then pushes it onto a bounded EventQueue while the switch is on. start_telemetry_step
 * sets both switches, builds a TelemetryClient and starts telemetry_pump once per process. Every
 * ten seconds the pump drains the launcher queue and then the game queue on a blocking thread.
 * drain takes batches, wraps each in a labelled envelope and posts it. flush_telemetry does the
 * same at exit, under a deadline for each source.
 */
#include "telemetry/mod.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "commands/mod.hpp"
#include "crash/context.hpp"
#include "crash/hook.hpp"
#include "crash/scrub.hpp"
#include "log/log.hpp"
#include "platform/os_info.hpp"
#include "support/overloaded.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"
#include "telemetry/game.hpp"

namespace corvantis::telemetry {
namespace {

// event_name indexes this table by the value of TelemetryEventKind, so its order must match the
// enum entry for entry.
constexpr std::string_view kEventNames[] = {
    "app.started",     "demo.download.started", "demo.download.completed", "demo.download.failed",
    "install.started", "install.completed",     "install.failed",          "install.cancelled",
    "heal.started",    "heal.repaired",         "heal.healthy",            "heal.failed",
    "update.applied",  "launch.succeeded",      "launch.failed",           "game.exited",
    "login.succeeded", "gpu.probe",             "safemode.offered",        "safemode.accepted",
    "safemode.declined", "startup.reached",     "startup.crashed",
};

constexpr std::string_view kSchema = "corvantis.telemetry.v1";
constexpr std::string_view kLauncherVersion = CORVANTIS_VERSION;

struct LauncherTelemetry {
    // Never reassigned, so every launcher batch in one run carries the same session id; that is
    // also why reading it needs no lock.
    std::string session_id = Uuid::new_v4().hyphenated();
    EventQueue queue;
    std::atomic<bool> enabled{false};
};

LauncherTelemetry& launcher_state() {
    // Never destroyed: tasks may still record while the process ends.
    static LauncherTelemetry* state = new LauncherTelemetry();
    return *state;
}

}  // namespace

// The kind's value indexes kEventNames directly, so it must be below the table's 23 entries.
std::string_view event_name(TelemetryEventKind kind) { return kEventNames[static_cast<std::size_t>(kind)]; }

json::Value event_json(const TelemetryEvent& event) {
    json::Value out = json::Value::object();
    out["name"] = event.name;
    out["event_id"] = event.event_id;
    out["client_ts"] = time::format_rfc3339_z(event.client_ts);
    // The writers put null for NaN and the infinities.
    if (event.value) out["value"] = *event.value;
    // A props value that is not an object is sent as {}, so the field always holds an object.
    out["props"] = event.props.is_object() ? event.props : json::Value::object();
    return out;
}

json::Value scrub_props(const json::Value& props) {
    // Arrays, strings, numbers and null all collapse to an empty object instead of being scrubbed.
    if (!props.is_object()) return json::Value::object();
    // Sensitive keys are removed outright, and crash::scrub_text is passed in as the text scrubber
    // for what remains.
    const json::Value scrubbed = crash::scrub_json_value(props, &crash::scrub_text, crash::SensitiveKeyMode::Remove);
    // Rebuilding through std::map sorts the keys bytewise and keeps the last value for any
    // duplicate key, so equal props always serialise identically.
    std::map<std::string, json::Value> sorted;
    for (const auto& [key, value] : scrubbed.items()) sorted.insert_or_assign(key, value);
    json::Value out = json::Value::object();
    for (auto& [key, value] : sorted) out[key] = std::move(value);
    return out;
}

void EventQueue::push(TelemetryEvent event) {
    std::lock_guard lock(mutex_);
    // When the queue is full, the oldest event is dropped. The queue therefore keeps the newest
    // capacity_ events, and push never waits for space.
    if (events_.size() >= capacity_) events_.pop_front();
    events_.push_back(std::move(event));
}

std::vector<TelemetryEvent> EventQueue::take(std::size_t max) {
    std::lock_guard lock(mutex_);
    // Takes at most max events from the front, oldest first. A max of zero or an empty queue gives
    // an empty vector, which drain reads as "nothing left".
    const std::size_t n = std::min(max, events_.size());
    std::vector<TelemetryEvent> out(std::make_move_iterator(events_.begin()),
                                    std::make_move_iterator(events_.begin() + static_cast<std::ptrdiff_t>(n)));
    // The moved-from elements are erased under the same lock, so no concurrent push can slip in
    // between the move and the erase.
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

std::size_t EventQueue::size() {
    std::lock_guard lock(mutex_);
    return events_.size();
}

TelemetryEvent build_telemetry_event(TelemetryEventKind kind, std::optional<double> value, const json::Value& props) {
    // Stamped with time::now() when built. Game events instead carry the timestamp the game
    // supplied.
    return TelemetryEvent{std::string(event_name(kind)), Uuid::new_v4().hyphenated(), time::now(), value,
                          scrub_props(props)};
}

void track_event(TelemetryEventKind kind, std::optional<double> value, const json::Value& props) {
    try {
        auto& state = launcher_state();
        TelemetryEvent event = build_telemetry_event(kind, value, props);
        // The event is built before the switch is read. With the switch off it is dropped, and any
        // throw while building is swallowed below.
        if (!state.enabled.load()) return;
        state.queue.push(std::move(event));
    } catch (...) {
        // Recording must never fail its caller; an event that cannot be built is lost.
    }
}

void set_telemetry_enabled(bool enabled) {
    launcher_state().enabled.store(enabled);
    // Flipping the launcher switch flips the game switch too, so one setting governs both queues.
    set_game_telemetry_enabled(enabled);
}

bool launcher_telemetry_enabled() { return launcher_state().enabled.load(); }

std::vector<TelemetryEvent> take_launcher_batch(std::size_t max) { return launcher_state().queue.take(max); }

std::string launcher_telemetry_session_id() { return launcher_state().session_id; }

json::Value sku_props(std::string_view sku) {
    json::Value props = json::Value::object();
    props["sku"] = std::string(sku);
    return props;
}

// Maps each InstallError alternative to a short category, and several alternatives share one. For
// example, Unauthorized and EntitlementRequired both give "auth", and the four hash and manifest
// checks give "verify".
std::string_view failure_reason(const InstallError& error) {
    using E = InstallError;
    return std::visit(
        Overloaded{
            [](const E::Network&) { return "network"; },
            [](const E::Unauthorized&) { return "auth"; },
            [](const E::EntitlementRequired&) { return "auth"; },
            [](const E::Backend&) { return "backend"; },
            [](const E::ChannelNotFound&) { return "config"; },
            [](const E::BadPlan&) { return "config"; },
            [](const E::ManifestVerifyFailed&) { return "verify"; },
            [](const E::ChunkHashMismatch&) { return "verify"; },
            [](const E::SigHashMismatch&) { return "verify"; },
            [](const E::ManifestCoordinateMismatch&) { return "verify"; },
            [](const E::ZstdError&) { return "decompress"; },
            [](const E::Io&) { return "io"; },
            [](const E::StateFile&) { return "io"; },
            [](const E::LauncherTooOld&) { return "launcher_outdated"; },
            [](const E::SidecarFailed&) { return "sidecar"; },
            [](const E::SidecarMissing&) { return "sidecar"; },
            [](const E::Cancelled&) { return "cancelled"; },
            [](const E::InstallInProgress&) { return "busy"; },
            [](const E::GameRunning&) { return "busy"; },
            [](const E::InsufficientDiskSpace&) { return "disk"; },
            [](const E::PrereqInstallFailed&) { return "prereq"; },
            [](const E::PrereqDeclined&) { return "prereq"; },
            [](const E::PrereqMissing&) { return "prereq"; },
        },
        error.value);
}

void insert_failure_reason(json::Value& props, const InstallError& error) {
    // A props value that is not an object is replaced, so the result becomes an object holding
    // only "reason".
    if (!props.is_object()) props = json::Value::object();
    json::Value reason = std::string(failure_reason(error));
    // Kept in key order, like every props object.
    json::Value out = json::Value::object();
    bool placed = false;
    for (auto& [key, value] : props.items()) {
        if (key == "reason") continue;
        if (!placed && key > "reason") {
            out["reason"] = reason;
            placed = true;
        }
        out[key] = std::move(value);
    }
    if (!placed) out["reason"] = std::move(reason);
    props = std::move(out);
}

std::expected<void, std::string> register_telemetry_commands(CommandBodies& bodies) {
    // The first registration failure is returned at once, and the second command is then never
    // added.
    if (auto added = bodies.add_main("emit_safe_mode_offered",
                                     [](const CommandInput&) -> CommandOutcome {
                                         track_event(TelemetryEventKind::safemode_offered);
                                         return json::Value(nullptr);
                                     });
        !added) {
        return added;
    }
    return bodies.add_main("emit_safe_mode_response", [](const CommandInput& in) -> CommandOutcome {
        // A true "accepted" records safemode_accepted and anything else records safemode_declined.
        // Both commands answer null.
        track_event(in.args.boolean("accepted") ? TelemetryEventKind::safemode_accepted
                                                : TelemetryEventKind::safemode_declined);
        return json::Value(nullptr);
    });
}

// ---- upload -------------------------------------------------------------------

namespace {

// client_mutex only serialises start_telemetry_with. Readers load stored_client atomically without
// taking it.
std::mutex client_mutex;
std::atomic<const TelemetryClient*> stored_client{nullptr};

// Each pass starts ten seconds after the previous one ended.
asio::awaitable<void> telemetry_pump(const TelemetryClient* client) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(10));
        co_await timer.async_wait(asio::use_awaitable);
        // Launcher events drain before game events. An exception from either is reported as
        // escaped, and the loop carries on to the next pass.
        auto job = [client] {
            try {
                drain_launcher_telemetry(*client);
                drain_game_telemetry(*client);
            } catch (...) {
                crash::report_escaped_exception("telemetry pump");
            }
        };
        co_await spawn_blocking(std::move(job));
    }
}

// The drain under a deadline: the timer raises the drain's cancel flag, which
// also stops the request in flight.
asio::awaitable<bool> drain_with_deadline(bool game, const TelemetryClient* client) {
    // Shared ownership lets the timer handler and the blocking job each keep the flag alive for as
    // long as they need it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
    // Cancelling the timer delivers an error code, so the timer.cancel() after the job leaves the
    // flag unset.
    timer.async_wait([cancel](const std::error_code& ec) {
        if (!ec) cancel->store(true);
    });
    auto job = [game, client, cancel] {
        return game ? drain_game_telemetry(*client, cancel.get()) : drain_launcher_telemetry(*client, cancel.get());
    };
    // false means the deadline or a cancelled post stopped the drain, so events may still be
    // queued.
    const bool finished = co_await spawn_blocking(std::move(job));
    timer.cancel();
    co_return finished;
}

}  // namespace

std::expected<Url, std::string> telemetry_ingest_url(const Url& base) { return base.join("telemetry"); }

TelemetryClient make_telemetry_client(std::string ingest_url, std::string client_id, std::string install_id,
                                      TelemetryOs os) {
    TelemetryClient client{std::move(ingest_url), std::move(install_id), std::move(os), std::nullopt,
                           std::move(client_id)};
    // If the telemetry options fail to build, default options without a user agent are tried. If
    // those fail too, http_client stays empty and every post is skipped.
    if (auto built = http::Client::build(http::ClientOptions::telemetry())) {
        client.http_client = std::move(*built);
    } else {
        http::ClientOptions fallback;
        fallback.user_agent.reset();
        if (auto plain = http::Client::build(fallback)) client.http_client = std::move(*plain);
    }
    return client;
}

void start_telemetry_with(asio::any_io_executor executor, TelemetryClient client) {
    const TelemetryClient* stored = nullptr;
    {
        std::lock_guard lock(client_mutex);
        // A second start does nothing: the first client and its pump stay, and the new client is
        // discarded.
        if (stored_client.load() != nullptr) return;
        // Kept until the process ends: the pump and the exit flush read it without a lock.
        stored = new TelemetryClient(std::move(client));
        stored_client.store(stored);
    }
    // Spawned outside the lock. The pump keeps the raw pointer for the rest of the process.
    asio::co_spawn(executor, telemetry_pump(stored), asio::detached);
}

void start_telemetry(asio::any_io_executor executor, std::string ingest_url, std::string client_id,
                     std::string install_id, TelemetryOs os) {
    start_telemetry_with(std::move(executor), make_telemetry_client(std::move(ingest_url), std::move(client_id),
                                                                    std::move(install_id), std::move(os)));
}

TelemetryClient start_telemetry_step(asio::any_io_executor executor,
                                     const std::expected<LauncherSettings, InstallError>& settings, const Url& base) {
    // Reporting is on unless the settings loaded and their telemetry_reporting compares equal to
    // false. A settings error therefore leaves it on.
    set_telemetry_enabled(!(settings && settings->telemetry_reporting == false));
    std::string install_id;
    if (auto id = ensure_install_id()) {
        install_id = std::move(*id);
    } else {
        log::warn("corvantis_launcher_lib", "could not persist install_id; using an ephemeral one",
                  {{"error", display_install_error(id.error())}});
        // An ephemeral id still lets this run report, but it changes on every run for as long as
        // persisting the id keeps failing.
        install_id = Uuid::new_v4().hyphenated();
    }
    auto url = telemetry_ingest_url(base);
    // A base that cannot be joined is treated as fatal through crash::panic.
    if (!url) crash::panic("cannot derive telemetry ingest url from " + base.str() + ": " + url.error());
    const platform::OsInfo os = platform::os_info();
    TelemetryClient client = make_telemetry_client(url->str(), std::string(kTelemetryClientId), std::move(install_id),
                                                   TelemetryOs{os.name, os.version, os.arch});
    // The store gets one copy and the caller another. If telemetry had already started, the pump
    // uses the earlier client, not this one.
    start_telemetry_with(std::move(executor), client);
    // Recorded after the switch is set, so app_started is queued whenever reporting is on.
    track_event(TelemetryEventKind::app_started);
    return client;
}

const TelemetryClient* telemetry_client() { return stored_client.load(); }

json::Value envelope_json(const TelemetryClient& client, std::string_view source, std::string_view session_id,
                          std::string_view app_version, const std::vector<TelemetryEvent>& events) {
    // Copied under the context lock: a batch must not go out as "stable" and
    // anonymous because a sign-in held the lock at that moment.
    const crash::ReportContext context = crash::report_context_copy();
    json::Value out = json::Value::object();
    out["schema"] = std::string(kSchema);
    out["source"] = std::string(source);
    out["install_id"] = client.install_id;
    out["session_id"] = std::string(session_id);
    out["app_version"] = std::string(app_version);
    out["channel"] = context.channel.value_or("stable");
    if (context.user_id_hash) out["user_id_hash"] = *context.user_id_hash;
    json::Value os = json::Value::object();
    os["name"] = client.os.name;
    os["version"] = client.os.version;
    os["arch"] = client.os.arch;
    out["os"] = std::move(os);
    json::Value list = json::Value::array();
    for (const auto& event : events) list.push_back(event_json(event));
    out["events"] = std::move(list);
    return out;
}

bool post_telemetry_batch(const TelemetryClient& client, const json::Value& envelope,
                          const std::atomic<bool>* cancel) {
    // With no HTTP client the batch is dropped and true is returned, so drain moves on instead of
    // stopping.
    if (!client.http_client) {
        log::debug(kTarget, "telemetry post failed", {{"error", log::ErrorText{"no HTTP client"}}});
        return true;
    }
    http::Request request = http::Request::post(client.ingest_url);
    // The deadline's cancel flag is attached to the request, so raising it also aborts a post
    // already in flight.
    request.header("x-corvantis-client", client.client_id).json(json::write_compact(envelope)).cancel_flag(cancel);
    // The answer's head is all we need: stop before its body.
    std::optional<std::uint16_t> status;
    auto sent = client.http_client->stream(
        request,
        [&](const http::ResponseHead& head) {
            status = head.status;
            // Returning false from the head callback stops the transfer once the status is known.
            // The body callback refuses any data as well.
            return false;
        },
        [](std::string_view) { return false; });
    if (!status) {
        // Only a cancelled transfer returns false, which ends drain. Every other failure is logged
        // and returns true, so the batch already taken is gone and draining continues.
        if (!sent && sent.error().kind == http::ErrorKind::cancelled) {
            log::debug(kTarget, "telemetry post failed", {{"error", log::ErrorText{sent.error().message()}}});
            return false;
        }
        const std::string error = sent ? std::string("no response") : sent.error().message_with_cause();
        log::debug(kTarget, "telemetry post failed", {{"error", log::ErrorText{error}}});
        return true;
    }
    // A non-2xx status is only logged; the batch still counts as sent.
    if (*status < 200 || *status > 299) log::debug(kTarget, "telemetry post returned non-2xx", {{"status", *status}});
    return true;
}

namespace {

template <class Take, class Label>
bool drain(const TelemetryClient& client, const std::atomic<bool>* cancel, std::string_view source, Take take,
           Label label) {
    for (;;) {
        // The flag is checked before each batch, so a deadline stops the drain between posts as
        // well as during one.
        if (cancel != nullptr && cancel->load()) return false;
        std::vector<TelemetryEvent> batch = take();
        // An empty take means the queue is exhausted, and this is the only path that returns true.
        if (batch.empty()) return true;
        // Labels are read for each batch, so a game session that begins mid-drain relabels the
        // batches that follow.
        const auto [session_id, version] = label();
        if (!post_telemetry_batch(client, envelope_json(client, source, session_id, version, batch), cancel))
            return false;
    }
}

}  // namespace

bool drain_launcher_telemetry(const TelemetryClient& client, const std::atomic<bool>* cancel) {
    return drain(
        client, cancel, "launcher", [] { return take_launcher_batch(kBatchSize); },
        [] { return std::pair(launcher_telemetry_session_id(), std::string(kLauncherVersion)); });
}

bool drain_game_telemetry(const TelemetryClient& client, const std::atomic<bool>* cancel) {
    return drain(
        client, cancel, "game", [] { return take_game_batch(kBatchSize); },
        [] {
            // Each under its own lock, one after the other.
            std::string session_id = game_telemetry_session_id();
            return std::pair(std::move(session_id), game_telemetry_version());
        });
}

asio::awaitable<void> flush_telemetry(const TelemetryClient* client) {
    if (client != nullptr) {
        // Each source gets its own two-second deadline in turn, so the launcher drain cannot use
        // up the game's time.
        const bool launcher_done = co_await drain_with_deadline(false, client);
        if (!launcher_done) log::debug(kTarget, "telemetry exit-flush hit its deadline; dropping the unsent tail");
        const bool game_done = co_await drain_with_deadline(true, client);
        if (!game_done) log::debug(kTarget, "game telemetry exit-flush hit its deadline; dropping the unsent tail");
    }
}

// Uses whatever client start stored. Before any start that is null, and the flush does nothing.
asio::awaitable<void> flush_telemetry_on_exit() { co_await flush_telemetry(telemetry_client()); }

}  // namespace corvantis::telemetry
