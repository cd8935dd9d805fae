#pragma once
// The launcher's one shared state: built once at start-up and lent to every
// command that asks for it. Its plain members never change after start-up; the
// three locked ones are the only shared mutable state the commands coordinate on.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/client.hpp"
#include "game_link/consent.hpp"
#include "game_link/pipe.hpp"
#include "manifest_sig.hpp"
#include "state/op_slot.hpp"
#include "storage/session_store.hpp"
#include "support/sync.hpp"
#include "support/url.hpp"

namespace corvantis {

// A game this launcher started and still watches: what the exit watch needs to
// wind its link down.
struct RunningGame {
    game_link::ConsentSender consent;  // dropping it closes the launch's consent channel
    game_link::GameLinkAbort server;   // stops the launch's game-link server
};

// What the launcher knows about the game it started. The launch fills it and its
// exit watch empties it; everyone else only asks whether the game runs.
struct GameSession {
    std::optional<RunningGame> running;

    bool is_running() const { return running.has_value(); }
};

struct AppState {
    ApiClient api_client;  // the backend client; shared by every backend call
    Url cdn_url;           // content base URL
    std::string channel;  // launcher channel
    std::shared_ptr<SessionStore> session_store;
    InstallSlot install_slot;                             // empty at start
    Poisonable<GameSession> game_session;                 // not running at start
    Poisonable<std::optional<std::uint16_t>> login_port;  // loopback port of a waiting browser sign-in
    // The manifest verification keys; none means the built-in pair.
    std::optional<ManifestKeys> manifest_keys;

    AppState(ApiClient api, Url cdn, std::string launcher_channel, std::shared_ptr<SessionStore> store)
        : api_client(std::move(api)),
          cdn_url(std::move(cdn)),
          channel(std::move(launcher_channel)),
          session_store(std::move(store)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
};

// The environment settings the start-up reads first, before anything that could
// report on them: a URL setting that cannot be used stops the start-up with its
// own text.
struct StartUrls {
    Url backend;
    Url cdn;
};
std::expected<StartUrls, std::string> read_start_urls();

// The start-up's assembly: the backend client on the backend base URL, the
// content base URL, the launcher channel and the session store. The error is the
// message the start-up stops with: "failed to build HTTP client: " and the client
// error's debugging text, or "failed to initialize session store: " and the
// store's reason.
std::expected<std::shared_ptr<AppState>, std::string> build_app_state(StartUrls urls, std::string channel);

}  // namespace corvantis
