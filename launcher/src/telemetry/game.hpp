#pragma once
// The game's telemetry: events the running game sends over the game link, kept
// apart from the launcher's. Only a fixed list of names is admitted; each launch
// opens a game session whose id and game version label the batches sent after it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"
#include "telemetry/mod.hpp"

namespace corvantis::telemetry {

inline constexpr std::string_view kGameTarget = "corvantis_launcher_lib::telemetry::game";

// Exact, case-sensitive match against the allow-list.
bool is_allowed_game_event(std::string_view name);

// A fresh session id and the launched build's version; the queue is kept.
void begin_game_telemetry_session(std::string_view version);

// An unknown name is dropped with a DEBUG line (whatever the switch); an admitted
// one is stamped, scrubbed and queued while the switch is on. Never fails.
void record_game_event(std::string_view name, std::optional<double> value, time::Instant client_ts,
                       const std::optional<json::Value>& props = std::nullopt);

std::vector<TelemetryEvent> take_game_batch(std::size_t max);
std::string game_telemetry_session_id();
std::string game_telemetry_version();

// The game switch; set together with the launcher's by set_telemetry_enabled.
void set_game_telemetry_enabled(bool enabled);
bool game_telemetry_enabled();

}  // namespace corvantis::telemetry
