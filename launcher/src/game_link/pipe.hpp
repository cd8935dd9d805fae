#pragma once
// The game-link server of one launch: it serves the launch's socket while the
// game runs, lets a client in only after a hello with the launch's token, then
// pings it, records a session heartbeat into game telemetry, passes the game's
// events on, raises the startup-complete flag and forwards consent changes. When
// a connection ends it listens again under the same name, so the game may
// reconnect. Aborting it (the exit watch does) takes effect at its next wait.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "game_link/consent.hpp"
#include "game_link/messages.hpp"
#include "platform/game_link_socket.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace corvantis::game_link {

inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;  // an unfinished line may grow to this
inline constexpr std::size_t kMessageQueue = 64;
inline constexpr std::chrono::seconds kDefaultHelloTimeout{5};

// Where game events and heartbeats go (game telemetry): name, value, UTC time, props.
using GameEventRecorder =
    std::function<void(std::string name, std::optional<double> value, time::Instant at, std::optional<json::Value> props)>;

struct GameLinkConfig {
    platform::GameLinkListener server;  // the first instance, not yet connected
    std::string pipe_name;
    std::string token;
    std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(5);
    std::chrono::steady_clock::duration hello_timeout = kDefaultHelloTimeout;
    std::chrono::steady_clock::duration heartbeat_interval = std::chrono::seconds(60);
    ConsentReceiver consent_updates;
    std::shared_ptr<std::atomic<bool>> startup_complete;
    bool consent = true;
    GameEventRecorder record;
};

// The first instance under `pipe_name` in the private runtime folder; the error
// is the system's text (or why the folder is unfit).
std::expected<platform::GameLinkListener, std::string> create_game_link_pipe(asio::any_io_executor executor,
                                                                            std::string_view pipe_name);

// Aborts one server task; safe from any thread, any number of times, also after
// the task has ended.
class GameLinkAbort {
public:
    GameLinkAbort() = default;
    GameLinkAbort(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::cancellation_signal> signal)
        : strand_(std::move(strand)), signal_(std::move(signal)) {}
    void abort() const;

private:
    std::optional<asio::strand<asio::any_io_executor>> strand_;
    std::shared_ptr<asio::cancellation_signal> signal_;
};

// Starts `game_link_server_task` on a strand of `executor`. `on_end` (optional)
// runs on that strand when the task has ended, by abort or by itself.
GameLinkAbort start_game_link_server(asio::any_io_executor executor, GameLinkConfig config,
                                     std::function<void()> on_end = {});

asio::awaitable<void> game_link_server_task(GameLinkConfig config);

// Hands one game event to the recorder: `client_ts` when it is RFC 3339 (in UTC),
// else the time of receipt.
void forward_game_event(const GameEventRecorder& record, const Event& event);
// The session heartbeat: "game.session.heartbeat" with the seconds since the last one.
void forward_heartbeat(const GameEventRecorder& record, std::chrono::steady_clock::duration elapsed);

}  // namespace corvantis::game_link
