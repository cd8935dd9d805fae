/*
 * Builds backend requests against one base URL, sends them on the blocking pool while streaming
 * the body under a size cap, and turns refused answers into `CommandError`s. Every builder goes
 * through `build`, which resolves the path and adds the bearer token. `api_send` tells apart a
 * failure before any answer head (a network error) from one during the body (an `ApiResponse`
 * whose body holds the error), so callers can still see the status.
 */
#include "api/client.hpp"

#include <utility>

#include "support/runtime.hpp"

namespace corvantis {
namespace {

// Joining the path onto the base URL is the only step that can fail here, and it becomes
// `network`.
std::expected<std::string, CommandError> resolve(const ApiClient& client, std::string_view path) {
    auto url = client.base_url.join(path);
    if (!url) {
        return std::unexpected(
            CommandError(CommandError::Network{"invalid url path " + std::string(path) + ": " + url.error()}));
    }
    return url->str();
}

std::expected<http::Request, CommandError> build(const ApiClient& client, http::Method method, std::string_view path,
                                                 std::optional<std::string_view> token) {
    auto url = resolve(client, path);
    if (!url) return std::unexpected(std::move(url.error()));
    // Only GET and POST are built; any method other than GET is sent as POST.
    http::Request request = method == http::Method::get ? http::Request::get(std::move(*url))
                                                        : http::Request::post(std::move(*url));
    if (token) request.bearer(*token);
    return request;
}

}  // namespace

std::expected<ApiClient, CommandError> build_api_client(const Url& base_url, http::ClientOptions options) {
    auto http = http::Client::build(std::move(options));
    // A client that cannot be built is reported as `network` with the client's text and its cause.
    if (!http) return std::unexpected(CommandError(CommandError::Network{http.error().message_with_cause()}));
    return ApiClient{base_url, std::move(*http)};
}

std::expected<http::Request, CommandError> api_get(const ApiClient& client, std::string_view path,
                                                   std::optional<std::string_view> token) {
    return build(client, http::Method::get, path, token);
}

std::expected<http::Request, CommandError> api_post(const ApiClient& client, std::string_view path,
                                                    std::optional<std::string_view> token) {
    return build(client, http::Method::post, path, token);
}

std::expected<http::Request, CommandError> api_post_json(const ApiClient& client, std::string_view path,
                                                         std::optional<std::string_view> token,
                                                         const json::Value& body) {
    auto request = build(client, http::Method::post, path, token);
    // The body is attached only when the URL resolved; a failed build is returned untouched.
    if (request) request->json(json::write_compact(body));
    return request;
}

asio::awaitable<std::expected<ApiResponse, CommandError>> api_send(const ApiClient& client, http::Request request) {
    // The HTTP client and request are moved into the job so it owns everything it uses on the
    // blocking pool.
    auto job = [http = client.http, request = std::move(request)]() -> std::expected<ApiResponse, CommandError> {
        std::optional<http::ResponseHead> head;
        std::string body;
        bool too_long = false;
        auto done = http.stream(
            request,
            [&](const http::ResponseHead& h) {
                head = h;
                // Keeps the head so a failure while the body is still arriving can be reported
                // with the status.
                return true;
            },
            [&](std::string_view piece) {
                // Stops the stream before the body would pass 4 MiB: with 4,194,000 bytes held, a
                // 400-byte piece is refused rather than appended.
                if (body.size() + piece.size() > kMaxBackendBody) {
                    too_long = true;
                    return false;
                }
                body.append(piece);
                return true;
            });
        if (done) return ApiResponse{std::move(*done), std::move(body)};
        // No head means no answer at all, which is mapped as a network-level error.
        if (!head) return std::unexpected(command_error_from_http(done.error()));
        http::Error error = std::move(done.error());
        if (too_long) {
            // An abandoned over-long body is marked as a body error with the size limit as its
            // cause.
            error.kind = http::ErrorKind::body;
            error.cause = "body longer than " + std::to_string(kMaxBackendBody) + " bytes";
        }
        // Errors without a URL take the answer's, so the message names where it came from.
        if (error.url.empty()) error.url = head->url;
        return ApiResponse{std::move(*head), std::unexpected(std::move(error))};
    };
    co_return co_await spawn_blocking(std::move(job));
}

CommandError map_api_error_response(const ApiResponse& response) {
    const std::uint16_t status = response.status();
    const std::string text = response.body ? *response.body : std::string();
    std::string error;
    std::string message;
    if (auto parsed = json::read<BackendError>(text)) {
        error = std::move(parsed->error);
        message = parsed->message.value_or("");
    } else {
        message = text;
    }
    // 401 is `unauthorized` whatever the body says.
    if (status == 401) return CommandError::Unauthorized{};
    if (error == "invalid_input") return CommandError::InvalidInput{std::move(message)};
    if (error == "unauthorized") return CommandError::Unauthorized{};
    // Status 403 with {"error":"forbidden"} and no message gives backend 403 "forbidden"; status
    // 500 with plain text "oops" gives backend 500 "oops".
    return CommandError::Backend{status, message.empty() ? std::move(error) : std::move(message)};
}

}  // namespace corvantis
