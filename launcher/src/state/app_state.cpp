/*
 * Assembles the start-up's shared state, stopping at the first failure. Both base URLs are read
 * before anything is built, then the backend client and the session store are created and moved
 * into one AppState.
 */
#include "state/app_state.hpp"

#include "config/env_settings.hpp"

namespace corvantis {

std::expected<StartUrls, std::string> read_start_urls() {
    auto backend = backend_base_url();
    if (!backend) return std::unexpected(std::move(backend.error()));
    auto cdn = cdn_base_url();
    if (!cdn) return std::unexpected(std::move(cdn.error()));
    return StartUrls{std::move(*backend), std::move(*cdn)};
}

// The client is built before the store is opened, so a client failure is the error reported even
// when the store would also fail.
std::expected<std::shared_ptr<AppState>, std::string> build_app_state(StartUrls urls, std::string channel) {
    auto api = build_api_client(urls.backend);
    if (!api) return std::unexpected("failed to build HTTP client: " + debug_command_error(api.error()));
    auto store = open_session_store();
    if (!store) return std::unexpected("failed to initialize session store: " + store.error());
    return std::make_shared<AppState>(std::move(*api), std::move(urls.cdn), std::move(channel), std::move(*store));
}

}  // namespace corvantis
