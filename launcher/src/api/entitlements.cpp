/*
 * Lists the signed-in user's entitlements as an async command. The stored session token is read on
 * a blocking thread, sent to the backend, and, when the backend answers Unauthorized, removed
 * again through `remove_if` with the exact token that was sent.
 */
#include "api/entitlements.hpp"

#include "api/client.hpp"
#include "commands/mod.hpp"
#include "state/app_state.hpp"
#include "support/runtime.hpp"

namespace corvantis {

asio::awaitable<std::expected<std::vector<EntitlementDto>, CommandError>> list_entitlements(const AppState& state) {
    std::shared_ptr<SessionStore> store = state.session_store;
    auto get_job = [store] { return store->get(); };
    // `get` runs off the executor; its answer is an expected optional token, so a store failure
    // and an absent token are told apart.
    auto token = co_await spawn_blocking(std::move(get_job));
    if (!token) co_return std::unexpected(command_error_from_keyring(std::move(token.error())));
    if (!*token) co_return std::unexpected(CommandError(CommandError::Unauthorized{}));

    // The token is passed by value, unwrapped from both the expected and the optional.
    auto response = co_await api_get_json<EntitlementsResponse>(state.api_client, "/api/entitlements", **token,
                                                               "invalid entitlements response body: ");
    std::expected<std::vector<EntitlementDto>, CommandError> listed =
        response ? std::expected<std::vector<EntitlementDto>, CommandError>(std::move(response->entitlements))
                 : std::unexpected(std::move(response.error()));
    // Only Unauthorized drops the token; network, backend and decoding errors leave it stored.
    if (!listed && listed.error().is<CommandError::Unauthorized>()) {
        // `**token` is not used after this, so it is moved; the job captures its own copy.
        std::string sent = std::move(**token);
        auto remove_job = [store, sent] { return store->remove_if(sent); };
        auto removed = co_await spawn_blocking(std::move(remove_job));
        // A failed removal replaces the Unauthorized answer with a storage error.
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
