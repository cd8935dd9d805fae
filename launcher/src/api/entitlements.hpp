#pragma once
// The products and channels the signed-in user may play, as the backend lists
// them; handed to the interface unchanged, in the backend's order and keys.
#include <asio.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_error.hpp"
#include "support/json.hpp"

namespace corvantis {

struct AppState;
class CommandBodies;

struct EntitlementDto {
    std::string sku;
    std::string display_name;            // "" when the backend leaves it out
    std::optional<std::string> channel;  // none: the grant names no channel
    std::string source;
    std::string source_ref;
    std::string granted_at;
    std::optional<std::string> expires_at;

    static auto json_schema() {
        using E = EntitlementDto;
        return json::record<E>("EntitlementDto", json::required("sku", &E::sku),
                               json::defaulted("displayName", &E::display_name),
                               json::optional("channel", &E::channel), json::required("source", &E::source),
                               json::required("sourceRef", &E::source_ref),
                               json::required("grantedAt", &E::granted_at),
                               json::optional("expiresAt", &E::expires_at));
    }
};

struct EntitlementsResponse {
    std::vector<EntitlementDto> entitlements;

    static auto json_schema() {
        return json::record<EntitlementsResponse>(
            "EntitlementsResponse", json::required("entitlements", &EntitlementsResponse::entitlements));
    }
};

// GET "/api/entitlements" with the stored token. No token is `unauthorized`
// without a request; a token the backend refuses is dropped (unless a sign-in
// has replaced it meanwhile) before answering `unauthorized`.
asio::awaitable<std::expected<std::vector<EntitlementDto>, CommandError>> list_entitlements(const AppState& state);

std::expected<void, std::string> register_entitlements_commands(CommandBodies& bodies);

}  // namespace corvantis
