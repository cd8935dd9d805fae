/*
 * Sends crash events to a Sentry-style service. One `CrashClient` at a time is held in
 * `running_client` while its `CrashClientGuard` lives. It keeps its scope (tags, user and a
 * bounded breadcrumb list) under one mutex and a queue of ready envelopes under another. `capture`
 * and `send` build an event and pass it through `crash_before_send`, which caps the count and
 * scrubs the event, then queue its envelope; one background thread posts each envelope once. The
 * free functions reach the client through `current_client` and do nothing when none runs, and the
 * fatal path uses only try-locks so it never waits on a lock.
 */
#include "crash/client.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "crash/context.hpp"
#include "crash/ring.hpp"
#include "crash/scrub.hpp"
#include "log/log.hpp"
#include "support/http.hpp"
#include "support/time.hpp"
#include "support/url.hpp"
#include "support/uuid.hpp"

namespace corvantis::crash {
namespace {

constexpr std::string_view kCoreTarget = "corvantis_launcher_lib";

// Counts every event offered to `crash_before_send` in the process, kept and dropped alike. It is
// never reset, so the cap holds across client restarts.
std::atomic<std::uint32_t> events_offered{0};

std::string text_or_empty(const json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Members that are absent or not strings are left untouched, so unexpected shapes pass through
// rather than failing.
void scrub_string_member(json::Value& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string())
        object[key] = scrub_text_and_pairs(object[key].get_ref<const std::string&>());
}

void scrub_stacktraces(json::Value& holder) {
    for (const char* key : {"stacktrace", "raw_stacktrace"}) {
        if (holder.is_object() && holder.contains(key) && holder[key].is_object() && holder[key].contains("frames"))
            scrub_frames(holder[key]["frames"]);
    }
}

// values[] of an interface that may also come as a bare list.
json::Value* values_of(json::Value& event, const char* key) {
    // Null when the member is missing or is neither an object with a `values` array nor an array
    // itself, so callers simply skip it.
    if (!event.contains(key)) return nullptr;
    json::Value& v = event[key];
    if (v.is_object() && v.contains("values") && v["values"].is_array()) return &v["values"];
    if (v.is_array()) return &v;
    return nullptr;
}

void scrub_log_message(json::Value& message) {
    // A message is either plain text or an object whose `message`, `formatted` and `params` may
    // each carry the same data, so all three are scrubbed; params go through key-aware scrubbing
    // with sensitive keys redacted.
    if (message.is_string()) {
        message = scrub_text_and_pairs(message.get_ref<const std::string&>());
        return;
    }
    if (!message.is_object()) return;
    scrub_string_member(message, "message");
    scrub_string_member(message, "formatted");
    if (message.contains("params") && message["params"].is_array()) {
        for (auto& param : message["params"])
            param = scrub_json_value(param, &scrub_text_and_pairs, SensitiveKeyMode::Redact);
    }
}

std::string scrub_request_url(const std::string& text) {
    // Text that is not a URL is scrubbed as plain text. A parsed URL loses its credentials, and
    // each query pair is decoded, scrubbed as a name/value pair and re-encoded.
    auto url = Url::parse(text);
    if (!url) return scrub_text_and_pairs(text);
    Url clean = url->without_credentials();
    if (clean.query()) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& [name, value] : form_urldecode(*clean.query())) pairs.push_back(scrub_string_pair(name, value));
        const std::string query = form_urlencode(pairs);
        clean = clean.with_query(query);
    }
    return clean.str();
}

void scrub_request(json::Value& request) {
    if (!request.is_object()) return;
    if (request.contains("url") && request["url"].is_string()) request["url"] = scrub_request_url(request["url"]);
    scrub_string_member(request, "query_string");
    if (request.contains("data")) {
        json::Value& data = request["data"];
        // String bodies are scrubbed as text and structured ones key by key; a null body is kept
        // as is.
        if (data.is_string()) {
            data = scrub_text_and_pairs(data.get_ref<const std::string&>());
        } else if (!data.is_null()) {
            data = scrub_json_value(data, &scrub_text_and_pairs, SensitiveKeyMode::Redact);
        }
    }
    // Cookies are replaced whole by the redaction marker, whatever their shape.
    if (request.contains("cookies") && !request["cookies"].is_null()) request["cookies"] = std::string(kRedacted);
    if (request.contains("headers") && request["headers"].is_object()) {
        for (auto& [name, value] : request["headers"].items()) {
            // A sensitive header name redacts its value whatever its type. Other headers are
            // scrubbed only when they are text, and non-string values are kept.
            if (is_sensitive_key(name)) {
                value = std::string(kRedacted);
            } else if (value.is_string()) {
                value = scrub_text_and_pairs(value.get_ref<const std::string&>());
            }
        }
    }
    if (request.contains("env") && request["env"].is_object()) {
        for (auto& [name, value] : request["env"].items()) {
            if (value.is_string()) value = scrub_text_and_pairs(value.get_ref<const std::string&>());
        }
    }
}

// Contexts the service defines for itself; anything else is free-form.
bool is_typed_context(std::string_view name, const json::Value& context) {
    static constexpr std::string_view kTyped[] = {"device", "os", "runtime", "app", "browser", "trace",
                                                  "gpu", "response", "otel", "profile", "replay",
                                                  "cloud_resource", "culture", "state"};
    // A string `type` overrides the context's key, so a context named "mine" with type "os" counts
    // as typed and is left unscrubbed.
    std::string_view type = name;
    if (context.is_object() && context.contains("type") && context["type"].is_string())
        type = context["type"].get_ref<const std::string&>();
    return std::find(std::begin(kTyped), std::end(kTyped), type) != std::end(kTyped);
}

std::string_view service_level(log::Level level) {
    // Trace has no level of its own on the service and goes out as debug; the final return covers
    // values outside the enumeration.
    switch (level) {
        case log::Level::trace:
        case log::Level::debug: return "debug";
        case log::Level::info: return "info";
        case log::Level::warn: return "warning";
        case log::Level::error: return "error";
    }
    return "info";
}

}  // namespace

// ---- DSN and envelope -------------------------------------------------------------

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) return std::unexpected("not a URL");
    if (url->scheme() != "http" && url->scheme() != "https") return std::unexpected("unsupported scheme");
    if (url->username().empty()) return std::unexpected("missing public key");
    std::string path = url->path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    const std::string project = slash == std::string::npos ? path : path.substr(slash + 1);
    if (project.empty()) return std::unexpected("missing project id");
    return Dsn{url->scheme(), url->host(), url->port(), slash == std::string::npos ? "" : path.substr(0, slash),
               url->username(), project};
}

namespace {
std::string origin_of(const Dsn& dsn) {
    std::string out = dsn.scheme + "://" + dsn.host;
    if (dsn.port) out += ":" + std::to_string(*dsn.port);
    return out;
}
}  // namespace

// The prefix comes before "/api/", so "k@host/a/42" posts to the origin followed by
// "/a/api/42/envelope/".
std::string Dsn::envelope_url() const { return origin_of(*this) + prefix + "/api/" + project + "/envelope/"; }

std::string Dsn::auth_header() const {
    return "Sentry sentry_version=7, sentry_key=" + public_key + ", sentry_client=" + std::string(kCrashClientName);
}

std::string Dsn::text() const {
    std::string out = scheme + "://" + public_key + "@" + host;
    if (port) out += ":" + std::to_string(*port);
    return out + prefix + "/" + project;
}

// An envelope is three newline-separated JSON lines: a header with the event id and DSN, an item
// header with the type and the payload's byte length, and the compact event. The length is taken
// from the same string that is appended. A missing or non-string event_id gives an empty id in the
// header.
std::string envelope_bytes(const Dsn& dsn, const json::Value& event) {
    json::Value header = json::Value::object();
    header["event_id"] = text_or_empty(event.value("event_id", json::Value()));
    header["dsn"] = dsn.text();
    const std::string payload = json::write_compact(event);
    json::Value item = json::Value::object();
    item["type"] = "event";
    item["length"] = payload.size();
    return json::write_compact(header) + "\n" + json::write_compact(item) + "\n" + payload;
}

// ---- hooks ------------------------------------------------------------------------------

std::optional<json::Value> crash_before_send(json::Value event) {
    // The count goes up before the check, so among concurrent callers exactly the first
    // `kMaxCrashEvents` pass. With a limit of 3, the fourth call sees 3 and is dropped.
    if (events_offered.fetch_add(1) >= kMaxCrashEvents) return std::nullopt;
    return scrub_event(std::move(event));
}

json::Value crash_before_breadcrumb(json::Value breadcrumb) { return scrub_breadcrumb(std::move(breadcrumb)); }

void scrub_frames(json::Value& frames) {
    if (!frames.is_array()) return;
    // Only the four text members of each frame are scrubbed; addresses and other members pass
    // unchanged.
    for (auto& frame : frames) {
        for (const char* key : {"filename", "abs_path", "module", "function"}) scrub_string_member(frame, key);
    }
}

json::Value scrub_breadcrumb(json::Value breadcrumb) {
    if (!breadcrumb.is_object()) return breadcrumb;
    scrub_string_member(breadcrumb, "message");
    if (breadcrumb.contains("data")) scrub_json_map(breadcrumb["data"]);
    return breadcrumb;
}

json::Value scrub_event(json::Value event) {
    // Non-object events are returned untouched.
    if (!event.is_object()) return event;
    if (event.contains("message")) scrub_log_message(event["message"]);
    if (event.contains("logentry")) scrub_log_message(event["logentry"]);
    scrub_string_member(event, "server_name");
    if (auto* exceptions = values_of(event, "exception")) {
        for (auto& exception : *exceptions) {
            for (const char* key : {"type", "value", "module"}) scrub_string_member(exception, key);
            scrub_stacktraces(exception);
        }
    }
    if (auto* threads = values_of(event, "threads")) {
        for (auto& thread : *threads) scrub_stacktraces(thread);
    }
    if (auto* crumbs = values_of(event, "breadcrumbs")) {
        for (auto& crumb : *crumbs) crumb = scrub_breadcrumb(std::move(crumb));
    }
    if (event.contains("request")) scrub_request(event["request"]);
    if (event.contains("tags") && event["tags"].is_object()) {
        for (auto& [key, value] : event["tags"].items()) {
            if (value.is_string()) value = scrub_text_and_pairs(value.get_ref<const std::string&>());
        }
    }
    if (event.contains("extra")) scrub_json_map(event["extra"]);
    if (event.contains("contexts") && event["contexts"].is_object()) {
        for (auto& [name, context] : event["contexts"].items()) {
            // Typed contexts are skipped so their structured fields reach the service unchanged;
            // only free-form ones are scrubbed.
            if (!is_typed_context(name, context)) scrub_json_map(context);
        }
    }
    return event;
}

// ---- the client ---------------------------------------------------------------------------

class CrashClient {
public:
    // The HTTP client may fail to build. The crash client still starts and queues, but `post` then
    // discards every envelope. The transport thread starts only after `http_` is set.
    explicit CrashClient(CrashClientOptions options) : options_(std::move(options)) {
        http::ClientOptions http_options;
        http_options.user_agent = std::string(kCrashClientName);
        http_options.total_timeout = std::chrono::seconds(15);
        if (auto built = http::Client::build(http_options)) http_.emplace(std::move(*built));
        thread_ = std::thread([this] { transport(); });
    }

    ~CrashClient() { stop(); }

    // Only the first call sets `stopping_`, so later calls, such as the destructor's after an
    // explicit stop, return at once. The transport thread still takes queued envelopes until the
    // queue is empty, with `cancel_` passed to their posts, and then returns; `send` refuses new
    // ones from here on.
    void stop() {
        {
            std::lock_guard lock(queue_mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        cancel_.store(true);
        queue_changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // ---- scope
    void set_tag(std::string_view key, std::string_view value) {
        std::lock_guard lock(scope_mutex_);
        tags_.insert_or_assign(std::string(key), std::string(value));
    }
    void set_user(const std::optional<std::string>& id) {
        std::lock_guard lock(scope_mutex_);
        user_ = id;
    }
    void add_breadcrumb(json::Value crumb) {
        // Scrubbing happens before the lock, so the lock covers only the push. The oldest crumbs
        // are dropped to keep at most `max_breadcrumbs`.
        crumb = crash_before_breadcrumb(std::move(crumb));
        std::lock_guard lock(scope_mutex_);
        breadcrumbs_.push_back(std::move(crumb));
        while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
    }

    // The event of one crash; `try_only`: the fatal path, which never waits for a lock.
    bool capture(const PanicRecord& record, const std::vector<StackFrame>& frames, bool try_only) {
        json::Value event = json::Value::object();
        event["event_id"] = Uuid::new_v4().simple();
        event["timestamp"] = time::format_rfc3339_z(time::now());
        event["platform"] = "native";
        event["level"] = "fatal";
        event["release"] = options_.release;
        event["environment"] = options_.environment;
        {
            std::unique_lock lock(scope_mutex_, std::defer_lock);
            // With `try_only`, a scope lock already held abandons the event and returns false
            // instead of waiting.
            if (try_only) {
                if (!lock.try_lock()) return false;
            } else {
                lock.lock();
            }
            json::Value tags = json::Value::object();
            for (const auto& [key, value] : tags_) tags[key] = value;
            event["tags"] = std::move(tags);
            if (user_) event["user"] = json::Value::object({{"id", *user_}});
            json::Value crumbs = json::Value::array();
            for (const auto& crumb : breadcrumbs_) crumbs.push_back(crumb);
            event["breadcrumbs"] = json::Value::object({{"values", std::move(crumbs)}});
        }
        json::Value frame_list = json::Value::array();
        // The service lists the outermost frame first.
        for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            json::Value frame = json::Value::object();
            char addr[24];
            // Addresses are written in hex: 4096 becomes "0x1000".
            std::snprintf(addr, sizeof addr, "0x%lx", static_cast<unsigned long>(it->address));
            frame["instruction_addr"] = addr;
            if (!it->module.empty()) frame["package"] = it->module;
            if (!it->symbol.empty()) frame["function"] = it->symbol;
            frame_list.push_back(std::move(frame));
        }
        json::Value exception = json::Value::object();
        exception["type"] = "panic";
        exception["value"] = record.message;
        exception["mechanism"] = json::Value::object({{"type", "panic"}, {"handled", false}});
        exception["stacktrace"] = json::Value::object({{"frames", std::move(frame_list)}});
        event["exception"] = json::Value::object({{"values", json::Value::array({std::move(exception)})}});
        if (!record.location.empty()) event["culprit"] = record.location;

        return send(std::move(event), try_only);
    }

    // Through the before-send hook and onto the transport's queue.
    bool send(json::Value event, bool try_only) {
        // The before-send hook runs first, so an event dropped by the cap never reaches the queue.
        auto kept = crash_before_send(std::move(event));
        if (!kept) return false;
        std::string envelope = envelope_bytes(options_.dsn, *kept);
        std::unique_lock lock(queue_mutex_, std::defer_lock);
        if (try_only) {
            if (!lock.try_lock()) return false;
        } else {
            lock.lock();
        }
        // False when the client is stopping or the queue already holds `queue_limit` envelopes;
        // the envelope is then lost.
        if (stopping_ || queue_.size() >= options_.queue_limit) return false;
        queue_.push_back(std::move(envelope));
        lock.unlock();
        // The notify comes after unlocking, so the woken transport thread does not block on the
        // mutex just released.
        queue_changed_.notify_all();
        return true;
    }

    const CrashClientOptions& options() const { return options_; }

    bool flush(std::chrono::milliseconds wait) {
        std::unique_lock lock(queue_mutex_);
        // `in_flight_` matters because the transport pops an envelope before posting it; an empty
        // queue alone would report done while the last post is still running. False when the wait
        // runs out first.
        return idle_.wait_for(lock, wait, [this] { return queue_.empty() && !in_flight_; });
    }

private:
    void transport() {
        for (;;) {
            std::string envelope;
            {
                std::unique_lock lock(queue_mutex_);
                queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // The queue is empty here only when stopping, which ends the thread; queued
                // envelopes are always taken first.
                if (queue_.empty()) return;
                envelope = std::move(queue_.front());
                queue_.pop_front();
                in_flight_ = true;
            }
            post(std::move(envelope));
            {
                std::lock_guard lock(queue_mutex_);
                in_flight_ = false;
            }
            // Sent after each post so a waiting `flush` checks its condition again.
            idle_.notify_all();
        }
    }

    // Sent once; a failure loses the event (the crash file stays for the upload).
    void post(std::string envelope) {
        if (!http_) return;
        http::Request request = http::Request::post(options_.dsn.envelope_url());
        request.header("X-Sentry-Auth", options_.dsn.auth_header())
            .bytes(std::move(envelope), "application/x-sentry-envelope")
            .cancel_flag(&cancel_);
        (void)http_->send(request);
    }

    CrashClientOptions options_;
    std::optional<http::Client> http_;

    std::mutex scope_mutex_;
    std::map<std::string, std::string> tags_;
    std::optional<std::string> user_;
    std::deque<json::Value> breadcrumbs_;

    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    bool in_flight_ = false;
    bool stopping_ = false;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

namespace {

// Guards only the pointer. Callers get a shared copy, so a client they hold stays alive while a
// guard tears down.
std::mutex client_mutex;
std::shared_ptr<CrashClient> running_client;

std::shared_ptr<CrashClient> current_client() {
    std::lock_guard lock(client_mutex);
    return running_client;
}

void breadcrumb_from_log(const log::Event& event) {
    const auto client = current_client();
    if (!client) return;
    // The log event's structured fields, minus `message`, become the crumb's data; its target
    // becomes the category.
    json::Value fields = ring_event_json(event)["fields"];
    fields.erase("message");
    json::Value crumb = json::Value::object();
    crumb["timestamp"] = time::format_rfc3339_z(time::now());
    crumb["type"] = "default";
    crumb["category"] = std::string(event.target);
    crumb["level"] = std::string(service_level(event.level));
    crumb["message"] = std::string(event.message);
    crumb["data"] = std::move(fields);
    client->add_breadcrumb(std::move(crumb));
}

}  // namespace

const std::string& CrashClientRef::release() const { return client_->options().release; }

const std::string& CrashClientRef::environment() const { return client_->options().environment; }

void CrashClientRef::add_breadcrumb(json::Value breadcrumb) const { client_->add_breadcrumb(std::move(breadcrumb)); }

bool CrashClientRef::send_event(json::Value event) const {
    // Non-object events are refused. An event without a string id gets a fresh one so the envelope
    // header carries an id. This path always waits for the queue lock.
    if (!event.is_object()) return false;
    if (!event.contains("event_id") || !event["event_id"].is_string()) event["event_id"] = Uuid::new_v4().simple();
    return client_->send(std::move(event), false);
}

CrashClientGuard::~CrashClientGuard() {
    // Flushes for up to two seconds before stopping. The log sink and user setter are unregistered
    // only if this guard's client is still the running one. `stop` runs last, outside the registry
    // lock.
    if (!client_) return;
    client_->flush(std::chrono::seconds(2));
    {
        std::lock_guard lock(client_mutex);
        if (running_client == client_) {
            running_client.reset();
            log::set_breadcrumb_sink(nullptr);
            set_scope_user_setter(nullptr);
        }
    }
    client_->stop();
}

std::optional<CrashClientGuard> start_crash_client(CrashClientOptions options) {
    std::shared_ptr<CrashClient> client;
    {
        std::lock_guard lock(client_mutex);
        // Only one client runs at a time: a second start while one runs returns none. The client
        // is built and published under the lock so two starters cannot both succeed, and the hooks
        // are installed afterwards.
        if (running_client) return std::nullopt;
        client = std::make_shared<CrashClient>(std::move(options));
        running_client = client;
    }
    log::set_breadcrumb_sink(&breadcrumb_from_log);
    set_scope_user_setter([](const std::optional<std::string>& user) { set_crash_user(user); });
    return CrashClientGuard(std::move(client));
}

void set_crash_tag(std::string_view key, std::string_view value) {
    if (auto client = current_client()) client->set_tag(key, value);
}

void set_crash_user(const std::optional<std::string>& id) {
    if (auto client = current_client()) client->set_user(id);
}

bool capture_crash_event(const PanicRecord& record, const std::vector<StackFrame>& frames) {
    const auto client = current_client();
    return client && client->capture(record, frames, false);
}

void capture_crash_event_and_flush(const PanicRecord& record, const std::vector<StackFrame>& frames,
                                   std::chrono::milliseconds wait) {
    std::shared_ptr<CrashClient> client;
    {
        // The fatal path: if another thread holds the registry lock the event is skipped rather
        // than waited for, and the flush runs only when `capture` queued the event.
        std::unique_lock lock(client_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        client = running_client;
    }
    if (client && client->capture(record, frames, true)) client->flush(wait);
}

bool flush_crash_client(std::chrono::milliseconds wait) {
    const auto client = current_client();
    // True when no client runs, since there is nothing to wait for.
    return !client || client->flush(wait);
}

std::optional<CrashClientGuard> start_crash_client_step(
    const std::expected<LauncherSettings, InstallError>& settings, std::string_view channel,
    const std::optional<std::string>& dsn) {
    // The user's opt-out is checked before the DSN, so it is logged even when no DSN exists.
    if (!crash_reporting_from_settings(settings)) {
        log::info(kCoreTarget, "crash reporting disabled by user; Sentry not initialized");
        return std::nullopt;
    }
    if (!dsn) return std::nullopt;
    auto parsed = parse_dsn(*dsn);
    if (!parsed) {
        // Crash reporting never stops the launcher; the key itself stays out of the log.
        log::warn(kCoreTarget, "invalid value for DSN");
        return std::nullopt;
    }
    CrashClientOptions options;
    options.dsn = std::move(*parsed);
    options.environment = std::string(channel);
    auto guard = start_crash_client(std::move(options));
    // None when another client already runs; tags and user are then left alone.
    if (!guard) return std::nullopt;
    set_crash_tag("build_profile", "release");
    set_crash_tag("channel", channel);
    if (auto hash = current_user_id_hash()) set_crash_user(hash);
    log::info(kCoreTarget, "Sentry initialized", {{"release", kCrashRelease}, {"environment", channel}});
    return guard;
}

}  // namespace corvantis::crash
