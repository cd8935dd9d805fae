/*
 * Keeps the game's telemetry in one GameTelemetry that lives for the whole process. An event whose
 * name is on the allow-list gets a fresh event id and scrubbed props, and it is pushed onto the
 * shared EventQueue only while the atomic switch is on. The upload side drains the queue with
 * take_game_batch. It labels each batch with the current session id and version, read through
 * separate getters under separate mutexes. begin_game_telemetry_session replaces both labels but
 * leaves queued events in place, so events not yet drained go out under the new labels.
 */
#include "telemetry/game.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "log/log.hpp"
#include "support/uuid.hpp"

namespace corvantis::telemetry {
namespace {

constexpr std::string_view kAllowed[] = {
    "game.quest.started",        "game.quest.completed",      "game.quest.stage.advanced",
    "game.session.heartbeat",    "game.session.firstinput",   "game.character.customized",
    "game.mission.objective.completed",
};

// The session id and the version have a lock each and are never held together.
struct GameTelemetry {
    std::mutex session_mutex;
    // A random id exists from construction, so batches drained before any session begins still
    // carry one. game_version stays empty until then.
    std::string session_id = Uuid::new_v4().hyphenated();
    std::mutex version_mutex;
    std::string game_version;
    EventQueue queue;
    std::atomic<bool> enabled{false};
};

GameTelemetry& game_state() {
    // Allocated once and never deleted, so the state outlives static destruction. Initialising the
    // local static is thread-safe.
    static GameTelemetry* state = new GameTelemetry();
    return *state;
}

}  // namespace

bool is_allowed_game_event(std::string_view name) {
    for (const auto allowed : kAllowed) {
        if (allowed == name) return true;
    }
    return false;
}

void begin_game_telemetry_session(std::string_view version) {
    auto& state = game_state();
    // The UUID and the version copy are built before each lock is taken, so no allocation happens
    // while a lock is held.
    std::string id = Uuid::new_v4().hyphenated();
    {
        std::lock_guard lock(state.session_mutex);
        state.session_id = std::move(id);
    }
    std::string copy(version);
    std::lock_guard lock(state.version_mutex);
    state.game_version = std::move(copy);
}

void record_game_event(std::string_view name, std::optional<double> value, time::Instant client_ts,
                       const std::optional<json::Value>& props) {
    try {
        if (!is_allowed_game_event(name)) {
            log::debug(kGameTarget, "dropping unknown game telemetry event", {{"name", name}});
            return;
        }
        auto& state = game_state();
        // The event is fully built and scrubbed before the switch is read; when the switch is off
        // it is simply discarded. client_ts is the game's own timestamp, not time::now().
        TelemetryEvent event{std::string(name), Uuid::new_v4().hyphenated(), client_ts, value,
                             props ? scrub_props(*props) : json::Value::object()};
        if (!state.enabled.load()) return;
        state.queue.push(std::move(event));
    } catch (...) {
        // The game link must not fail over telemetry; the event is lost.
    }
}

std::vector<TelemetryEvent> take_game_batch(std::size_t max) { return game_state().queue.take(max); }

std::string game_telemetry_session_id() {
    auto& state = game_state();
    std::lock_guard lock(state.session_mutex);
    return state.session_id;
}

std::string game_telemetry_version() {
    auto& state = game_state();
    std::lock_guard lock(state.version_mutex);
    return state.game_version;
}

void set_game_telemetry_enabled(bool enabled) { game_state().enabled.store(enabled); }

bool game_telemetry_enabled() { return game_state().enabled.load(); }

}  // namespace corvantis::telemetry
