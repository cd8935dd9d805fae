/*
 * Fetches the news list without a token and exposes it as the async "fetch_news" command, whose
 * answer is the items as a JSON array or the error answer.
 */
#include "api/news.hpp"

#include "commands/mod.hpp"
#include "state/app_state.hpp"

namespace corvantis {

asio::awaitable<std::expected<std::vector<NewsItem>, CommandError>> fetch_news(const ApiClient& client) {
    // `std::nullopt` sends the request with no session token.
    auto body = co_await api_get_json<NewsResponse>(client, "/api/news", std::nullopt, "invalid news response: ");
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return std::move(body->news);
}

std::expected<void, std::string> register_news_commands(CommandBodies& bodies) {
    return bodies.add_task("fetch_news", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        auto news = co_await fetch_news(in.state->api_client);
        if (!news) co_return answer_error(news.error());
        co_return json::to_value(*news);
    });
}

}  // namespace corvantis
