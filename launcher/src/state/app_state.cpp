#include "state/app_state.hpp"

#include "config/env_settings.hpp"

namespace corvantis {

std::expected<std::shared_ptr<AppState>, std::string> build_app_state() {
    auto backend = backend_base_url();
    if (!backend) return std::unexpected(std::move(backend.error()));
    auto api = build_api_client(*backend);
    if (!api) return std::unexpected("failed to build HTTP client: " + debug_command_error(api.error()));
    auto cdn = cdn_base_url();
    if (!cdn) return std::unexpected(std::move(cdn.error()));
    std::string channel = launcher_channel();
    auto store = open_session_store();
    if (!store) return std::unexpected("failed to initialize session store: " + store.error());
    return std::make_shared<AppState>(std::move(*api), std::move(*cdn), std::move(channel), std::move(*store));
}

}  // namespace corvantis
