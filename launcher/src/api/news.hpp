#pragma once
// The launcher's news items, as the backend lists them; never with a token.
#include <asio.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "commands/command_error.hpp"
#include "support/json.hpp"

namespace corvantis {

class CommandBodies;

struct NewsItem {
    std::string id;
    std::string body;
    std::optional<std::string> link_url;  // not checked here; opening it is
    std::string created_at;

    static auto json_schema() {
        return json::record<NewsItem>("NewsItem", json::required("id", &NewsItem::id),
                                      json::required("body", &NewsItem::body),
                                      json::optional("linkUrl", &NewsItem::link_url),
                                      json::required("createdAt", &NewsItem::created_at));
    }
};

struct NewsResponse {
    std::vector<NewsItem> news;

    static auto json_schema() {
        return json::record<NewsResponse>("NewsResponse", json::required("news", &NewsResponse::news));
    }
};

// GET "/api/news". A 200 body that is no `NewsResponse` is `backend` 200
// "invalid news response: {}".
asio::awaitable<std::expected<std::vector<NewsItem>, CommandError>> fetch_news(const ApiClient& client);

std::expected<void, std::string> register_news_commands(CommandBodies& bodies);

}  // namespace corvantis
