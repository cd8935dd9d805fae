#pragma once
// Launcher telemetry: events recorded anywhere in the launcher, held in memory in
// a bounded queue and sent in batches by a background pump. Best effort by
// design: nothing is persisted, a failed post drops its batch, and recording never
// blocks on the network or the disk.
//
//   telemetry::track_event(TelemetryEventKind::install_started, std::nullopt, telemetry::sku_props(sku));
//
// The game's events travel beside these in their own queue (telemetry/game.hpp).
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/install/install_error.hpp"
#include "config/settings.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "support/url.hpp"

namespace corvantis {
class CommandBodies;
}

namespace corvantis::telemetry {

inline constexpr std::string_view kTarget = "corvantis_launcher_lib::telemetry";
inline constexpr std::size_t kQueueCapacity = 1000;
inline constexpr std::size_t kBatchSize = 100;

// The launcher's event names; the enumerator's value is the event's code.
enum class TelemetryEventKind : std::uint8_t {
    app_started = 0,
    demo_download_started,
    demo_download_completed,
    demo_download_failed,
    install_started,
    install_completed,
    install_failed,
    install_cancelled,
    heal_started,
    heal_repaired,
    heal_healthy,
    heal_failed,
    update_applied,
    launch_succeeded,
    launch_failed,
    game_exited,
    login_succeeded,
    gpu_probe,
    safemode_offered,
    safemode_accepted,
    safemode_declined,
    startup_reached,
    startup_crashed,
};

// "app.started", "install.failed", ...
std::string_view event_name(TelemetryEventKind kind);

struct TelemetryEvent {
    std::string name;
    std::string event_id;  // version 4 UUID, hyphenated lower case
    time::Instant client_ts;
    std::optional<double> value;
    json::Value props = json::Value::object();  // keys in byte order
};

// {"name","event_id","client_ts","value"?,"props"}: `client_ts` RFC 3339 with "Z",
// `value` left out when absent and null when not finite.
json::Value event_json(const TelemetryEvent& event);

// Sensitive-key entries removed at every depth (not blanked), texts scrubbed, the
// top-level keys sorted. Anything but an object gives an empty object.
json::Value scrub_props(const json::Value& props);

// A bounded queue of events, oldest first: a full queue drops its oldest event.
class EventQueue {
public:
    explicit EventQueue(std::size_t capacity = kQueueCapacity) : capacity_(capacity) {}
    void push(TelemetryEvent event);
    // Removes and answers the oldest events, at most `max`.
    std::vector<TelemetryEvent> take(std::size_t max);
    std::size_t size();

private:
    std::mutex mutex_;
    std::deque<TelemetryEvent> events_;
    std::size_t capacity_;
};

// The event as recorded now: fresh id, current time, scrubbed props.
TelemetryEvent build_telemetry_event(TelemetryEventKind kind, std::optional<double> value, const json::Value& props);

// Builds the event and queues it while the switch is on; otherwise drops it.
// Never fails, never waits for the network; callable from any thread.
void track_event(TelemetryEventKind kind, std::optional<double> value = std::nullopt,
                 const json::Value& props = json::Value::object());

// The user's switch, for launcher and game events alike (off until set).
void set_telemetry_enabled(bool enabled);
bool launcher_telemetry_enabled();

std::vector<TelemetryEvent> take_launcher_batch(std::size_t max);
// One per process.
std::string launcher_telemetry_session_id();

// {"sku": sku}.
json::Value sku_props(std::string_view sku);
// The category word of the error's variant: "network", "auth", "verify", ...
std::string_view failure_reason(const InstallError& error);
// Sets props["reason"] to that word, replacing an earlier one.
void insert_failure_reason(json::Value& props, const InstallError& error);

// emit_safe_mode_offered and emit_safe_mode_response.
std::expected<void, std::string> register_telemetry_commands(CommandBodies& bodies);

// ---- upload -------------------------------------------------------------------

inline constexpr std::string_view kTelemetryClientId = "xba-jttgjymcw-hwbxgu";

// What telemetry says about the operating system.
struct TelemetryOs {
    std::string name;
    std::string version;
    std::string arch;
};

struct TelemetryClient {
    std::string ingest_url;
    std::string install_id;
    TelemetryOs os;
    std::optional<http::Client> http_client;  // none only when no client could be built
    std::string client_id;                    // sent as x-corvantis-client
};

// "telemetry" resolved against the base the start-up gives (a base path without
// a trailing "/" loses its last segment; query and fragment are not kept).
std::expected<Url, std::string> telemetry_ingest_url(const Url& base);

// A client with its HTTP client: 15 s per request, no user agent; without the
// time-out when that cannot be built.
TelemetryClient make_telemetry_client(std::string ingest_url, std::string client_id, std::string install_id,
                                      TelemetryOs os);

// Stores the process's client (the first one stays) and starts the pump on the
// executor: every 10 s the launcher queue, then the game queue.
void start_telemetry(asio::any_io_executor executor, std::string ingest_url, std::string client_id,
                     std::string install_id, TelemetryOs os);
// Stores `client` as the process's client (the first one stays) and starts the
// pump on the executor.
void start_telemetry_with(asio::any_io_executor executor, TelemetryClient client);
// The set-up step: the switch from `settings` (absent or unreadable: on), the
// install id (an ephemeral one, with a warning, when it cannot be stored), the
// ingest URL from `base` (one that cannot take "telemetry" stops the launcher
// through crash::panic), the OS record, start_telemetry, then "app.started".
// Answers the client it offered, which is the stored one unless a client was
// stored before.
TelemetryClient start_telemetry_step(asio::any_io_executor executor,
                                     const std::expected<LauncherSettings, InstallError>& settings, const Url& base);
// The stored client; null before start_telemetry.
const TelemetryClient* telemetry_client();

// The JSON of one batch. `app_version` and `session_id` are the source's.
json::Value envelope_json(const TelemetryClient& client, std::string_view source, std::string_view session_id,
                          std::string_view app_version, const std::vector<TelemetryEvent>& events);

// One POST; failures and non-2xx answers are logged at DEBUG and the batch is gone.
// Blocking. Answers false when the request was cancelled through `cancel`.
bool post_telemetry_batch(const TelemetryClient& client, const json::Value& envelope,
                          const std::atomic<bool>* cancel = nullptr);

// Empty one queue, 100 events per post, one post at a time. Blocking. Answer
// false when `cancel` stopped the drain (its batch in flight is lost).
bool drain_launcher_telemetry(const TelemetryClient& client, const std::atomic<bool>* cancel = nullptr);
bool drain_game_telemetry(const TelemetryClient& client, const std::atomic<bool>* cancel = nullptr);

// Both queues, each under its own deadline; nothing without a client.
asio::awaitable<void> flush_telemetry(const TelemetryClient* client);
// The exit flush with the stored client: at most about 4 s.
asio::awaitable<void> flush_telemetry_on_exit();

}  // namespace corvantis::telemetry
