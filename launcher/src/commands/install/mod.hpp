#pragma once
// The install road's entry: the release manifest of a product and channel,
// fetched and verified, and the commands built on it. Here so far: the read-only
// queries (update check, channel summary, download sizes).
#include <asio.hpp>

#include <expected>
#include <memory>
#include <string>

#include "events.hpp"

#include "commands/install/install_error.hpp"
#include "state/app_state.hpp"

namespace corvantis {

class CommandBodies;
struct AppHandle;

// The manifest bytes exactly as downloaded, with the signature text as downloaded.
struct VerifiedManifest {
    std::string bytes;
    std::string signature;
};

// The channel's current release from the backend (never with the session token),
// its manifest and ".sig" from the content network (with the token only when they
// lie on the content base URL's origin), the Ed25519 check with the requested
// channel's key, the parse, and the version and product check against the
// backend's answer. The first failing step's `InstallError` ends it.
asio::awaitable<std::expected<VerifiedManifest, InstallError>> resolve_channel_manifest(const AppState& state,
                                                                                      std::string sku,
                                                                                      std::string channel);
// The same operation under the name the query commands use.
inline asio::awaitable<std::expected<VerifiedManifest, InstallError>> fetch_verified_manifest(const AppState& state,
                                                                                             std::string sku,
                                                                                             std::string channel) {
    return resolve_channel_manifest(state, std::move(sku), std::move(channel));
}

// Installs or updates `sku` from `channel`'s current release and answers the
// version now installed. Refuses while the game runs, holds the operation slot
// for an `install` until it returns, reports through "install://progress" and the
// slot's progress cell, and records install telemetry for the install plans. An
// update runs corvantis-patcher as `app` says (none: the shell's defaults).
asio::awaitable<std::expected<std::string, InstallError>> start_install(std::shared_ptr<AppState> state,
                                                                       EventSink* events, std::string sku,
                                                                       std::string channel,
                                                                       const AppHandle* app = nullptr);

// `start_install`.
std::expected<void, std::string> register_install_commands(CommandBodies& bodies);

// `check_for_updates`, `channel_current`, `download_size_bytes`, `update_download_size_bytes`.
std::expected<void, std::string> register_install_query_commands(CommandBodies& bodies);

}  // namespace corvantis
