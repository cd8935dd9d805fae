#include "api/entitlements.hpp"

#include "api/client.hpp"
#include "commands/mod.hpp"
#include "state/app_state.hpp"
#include "support/runtime.hpp"

namespace corvantis {
namespace {

asio::awaitable<std::expected<std::vector<EntitlementDto>, CommandError>> request_entitlements(
    const ApiClient& client, std::string token) {
    auto request = api_get(client, "/api/entitlements", token);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto response = co_await api_send(client, std::move(*request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (response->status() != 200) co_return std::unexpected(map_api_error_response(*response));
    auto body = read_backend_json<EntitlementsResponse>(*response, "invalid entitlements response body: ");
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return std::move(body->entitlements);
}

}  // namespace

asio::awaitable<std::expected<std::vector<EntitlementDto>, CommandError>> list_entitlements(const AppState& state) {
    std::shared_ptr<SessionStore> store = state.session_store;
    auto get_job = [store] { return store->get(); };
    auto token = co_await spawn_blocking(std::move(get_job));
    if (!token) co_return std::unexpected(command_error_from_keyring(std::move(token.error())));
    if (!*token) co_return std::unexpected(CommandError(CommandError::Unauthorized{}));

    auto listed = co_await request_entitlements(state.api_client, **token);
    if (!listed && listed.error().is<CommandError::Unauthorized>()) {
        std::string sent = std::move(**token);
        auto remove_job = [store, sent] { return store->remove_if(sent); };
        auto removed = co_await spawn_blocking(std::move(remove_job));
        if (!removed) co_return std::unexpected(command_error_from_keyring(std::move(removed.error())));
    }
    co_return listed;
}

std::expected<void, std::string> register_entitlements_commands(CommandBodies& bodies) {
    return bodies.add_task("list_entitlements", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        auto listed = co_await list_entitlements(*in.state);
        if (!listed) co_return answer_error(listed.error());
        co_return json::to_value(*listed);
    });
}

}  // namespace corvantis
