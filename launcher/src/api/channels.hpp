#pragma once
// The channel lookup: which release is current on a product's channel. The
// install road starts from it, and the `channel_current` command answers its
// summary to the interface.
#include <asio.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "commands/command_error.hpp"
#include "support/json.hpp"

namespace corvantis {

// The backend's answer, camelCase keys.
struct ChannelCurrent {
    std::string sku;
    std::string channel;
    std::string version;
    std::string build_id;
    std::string manifest_path;  // relative to the content base URL
    std::optional<std::string> prev_version;
    std::string created_at;  // the backend's text, never parsed
    bool is_public = false;
    bool requires_login = false;

    static auto json_schema() {
        using C = ChannelCurrent;
        return json::record<C>("ChannelCurrent", json::required("sku", &C::sku),
                               json::required("channel", &C::channel), json::required("version", &C::version),
                               json::required("buildId", &C::build_id),
                               json::required("manifestPath", &C::manifest_path),
                               json::optional("prevVersion", &C::prev_version),
                               json::required("createdAt", &C::created_at),
                               json::defaulted("isPublic", &C::is_public),
                               json::defaulted("requiresLogin", &C::requires_login));
    }
};

// The `channel_current` command's answer.
struct ChannelSummary {
    std::string version;
    bool is_public = false;
    bool requires_login = false;

    static auto json_schema() {
        using S = ChannelSummary;
        return json::record<S>("ChannelSummary", json::required("version", &S::version),
                               json::required("isPublic", &S::is_public),
                               json::required("requiresLogin", &S::requires_login));
    }
};

// {"version":..,"isPublic":..,"requiresLogin":..}, compact.
json::Value serialize_channel_summary(const ChannelSummary& summary);

// "/api/products/{sku}/channels/{channel}/current" with each value
// percent-encoded as one path segment, so that no value can reach another
// endpoint. "." and ".." are refused: `invalid_input` "invalid sku: {}" or
// "invalid channel: {}" with the value quoted.
std::expected<std::string, CommandError> channel_current_path(std::string_view sku, std::string_view channel);

// GET of the channel's current release, without a session token. A 200 body
// that is no `ChannelCurrent` is `backend` 200 "invalid channels/current
// response: {}"; any other status is `map_api_error_response`'s error.
asio::awaitable<std::expected<ChannelCurrent, CommandError>> fetch_channel_current(const ApiClient& client,
                                                                                  std::string sku,
                                                                                  std::string channel);

}  // namespace corvantis
