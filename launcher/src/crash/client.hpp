#pragma once
// Our client for the Sentry-compatible crash-report service: it turns a crash
// into an event, keeps the last log events as breadcrumbs, and sends events as
// envelopes from its own transport thread. Every event and breadcrumb passes the
// scrubbing hooks first, and one process sends at most 25 events.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/install/install_error.hpp"
#include "config/settings.hpp"
#include "crash/hook.hpp"
#include "support/json.hpp"

namespace corvantis::crash {

inline constexpr std::string_view kCrashClientName = "corvantis-launcher/" CORVANTIS_VERSION;
inline constexpr std::string_view kCrashRelease = "corvantis-launcher@" CORVANTIS_VERSION;
inline constexpr std::uint32_t kMaxCrashEvents = 25;
inline constexpr std::size_t kMaxBreadcrumbs = 100;

// A service key: "{scheme}://{public key}@{host}[:port]{prefix}/{project}".
struct Dsn {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string prefix;  // the path before the project, without a trailing "/"
    std::string public_key;
    std::string project;

    // {scheme}://{host}[:port]{prefix}/api/{project}/envelope/
    std::string envelope_url() const;
    // "Sentry sentry_version=7, sentry_key=…, sentry_client=corvantis-launcher/0.16.6"
    std::string auth_header() const;
    std::string text() const;
};

// http or https, a public key as user name, a project as the last path segment.
// The error says what is wrong, never the value.
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

// One envelope: its header line, the item header {"type":"event","length":N} and
// the event, each on its own line.
std::string envelope_bytes(const Dsn& dsn, const json::Value& event);

// ---- hooks ------------------------------------------------------------------------

// The 26th and later events of the process are dropped; the others leave scrubbed.
std::optional<json::Value> crash_before_send(json::Value event);
// Always kept, scrubbed.
json::Value crash_before_breadcrumb(json::Value breadcrumb);

// Texts of an event (in its JSON form) through the scrubber; what is not named
// (stack positions, release, user, typed contexts) stays.
json::Value scrub_event(json::Value event);
json::Value scrub_breadcrumb(json::Value breadcrumb);
// filename, abs_path, module and function of each frame.
void scrub_frames(json::Value& frames);

// ---- the client ---------------------------------------------------------------------

struct CrashClientOptions {
    Dsn dsn;
    std::string release = std::string(kCrashRelease);
    std::string environment;
    std::size_t max_breadcrumbs = kMaxBreadcrumbs;
    std::size_t queue_limit = 30;  // envelopes waiting for the transport
};

class CrashClient;

// One running client, for what is bound to it (the page's crash-report bridge).
// Once the client has stopped, nothing more is sent.
class CrashClientRef {
public:
    explicit CrashClientRef(std::shared_ptr<CrashClient> client) : client_(std::move(client)) {}

    const std::string& release() const;
    const std::string& environment() const;
    // Through crash_before_breadcrumb into the scope's buffer, which the log's
    // breadcrumbs share.
    void add_breadcrumb(json::Value breadcrumb) const;
    // A whole event, as it is: through crash_before_send (the per-process cap
    // included) to the transport. False when it was dropped or could not be queued.
    bool send_event(json::Value event) const;

private:
    std::shared_ptr<CrashClient> client_;
};

// Keeps the process's client running; dropping it sends what is queued (at most
// 2 s) and stops the transport thread. The launcher's end cancels every transfer
// before the guard goes, so it flushes the client first (end_run).
class CrashClientGuard {
public:
    explicit CrashClientGuard(std::shared_ptr<CrashClient> client) : client_(std::move(client)) {}
    CrashClientGuard(CrashClientGuard&&) noexcept = default;
    CrashClientGuard& operator=(CrashClientGuard&&) noexcept = default;
    ~CrashClientGuard();

    CrashClientRef client() const { return CrashClientRef(client_); }

private:
    std::shared_ptr<CrashClient> client_;
};

// Starts the process's client, registers its breadcrumb sink with logging and
// its scope-user setter with the report context. None when one runs already.
std::optional<CrashClientGuard> start_crash_client(CrashClientOptions options);

// Scope of the running client (nothing when none runs).
void set_crash_tag(std::string_view key, std::string_view value);
void set_crash_user(const std::optional<std::string>& id);

// Builds the event of a crash (exception, frames, scope) and queues it through
// crash_before_send; answers false when no client runs or it was dropped.
bool capture_crash_event(const PanicRecord& record, const std::vector<StackFrame>& frames);
// The fatal path's form: each lock of the client tried once, one event, then at
// most `wait` for the transport to send it.
void capture_crash_event_and_flush(const PanicRecord& record, const std::vector<StackFrame>& frames,
                                   std::chrono::milliseconds wait);

// Waits at most `wait` until the transport's queue is empty and nothing is in flight.
bool flush_crash_client(std::chrono::milliseconds wait);

// The start-up step: no client when crash reporting is off (one INFO line), when
// there is no DSN, or when the DSN is unusable (WARN "invalid value for DSN",
// without the value). Otherwise the client starts with tags build_profile and
// channel, the user when one is known, and INFO "Sentry initialized".
std::optional<CrashClientGuard> start_crash_client_step(
    const std::expected<LauncherSettings, InstallError>& settings, std::string_view channel,
    const std::optional<std::string>& dsn);

}  // namespace corvantis::crash
