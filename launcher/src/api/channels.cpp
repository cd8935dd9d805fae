/*
 * Builds the backend path for a product channel's current release and fetches it without a session
 * token. Both values are checked for dot segments and percent-encoded before they enter the path.
 */
#include "api/channels.hpp"

#include "support/error_text.hpp"
#include "support/url.hpp"

namespace corvantis {
namespace {

// A dot segment would climb the path once the URL is resolved, whatever the encoding.
bool is_dot_segment(std::string_view value) { return value == "." || value == ".."; }

}  // namespace

json::Value serialize_channel_summary(const ChannelSummary& summary) { return json::to_value(summary); }

std::expected<std::string, CommandError> channel_current_path(std::string_view sku, std::string_view channel) {
    // "." or ".." is refused before encoding, since the resolved URL would climb even when
    // encoded.
    if (is_dot_segment(sku)) return std::unexpected(CommandError::InvalidInput{"invalid sku: " + debug_quote(sku)});
    if (is_dot_segment(channel)) {
        return std::unexpected(CommandError::InvalidInput{"invalid channel: " + debug_quote(channel)});
    }
    // sku "game" and channel "beta" give "/api/products/game/channels/beta/current".
    return "/api/products/" + encode_path_segment(sku) + "/channels/" + encode_path_segment(channel) + "/current";
}

asio::awaitable<std::expected<ChannelCurrent, CommandError>> fetch_channel_current(const ApiClient& client,
                                                                                  std::string sku,
                                                                                  std::string channel) {
    // A refused value is returned as `invalid_input` before anything is sent.
    auto path = channel_current_path(sku, channel);
    if (!path) co_return std::unexpected(std::move(path.error()));
    co_return co_await api_get_json<ChannelCurrent>(client, std::move(*path), std::nullopt,
                                                    "invalid channels/current response: ");
}

}  // namespace corvantis
