#pragma once
// The backend client: one shared HTTP client and the backend base URL, the
// request builders every backend call starts from, the send step, and the
// mapping of a refused answer to a `CommandError`.
//
// One request goes: builder, `api_send`, the caller's status test, then either
// `read_backend_json` of the success body or `map_api_error_response`.
#include <asio.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_error.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace corvantis {

struct ApiClient {
    Url base_url;
    http::Client http;  // copies share the connection pool
};

// The client on `options` (the backend's time-outs unless a test passes shorter
// ones). A client that cannot be built is `network` with the HTTP client's text.
std::expected<ApiClient, CommandError> build_api_client(const Url& base_url,
                                                        http::ClientOptions options = http::ClientOptions::backend());

// Request builders. `path` starts with "/" and so replaces the whole path of
// the base URL; a token adds "Authorization: Bearer {token}" as given. A path
// that does not resolve is `network` "invalid url path {}: {}". Nothing is sent.
std::expected<http::Request, CommandError> api_get(const ApiClient& client, std::string_view path,
                                                   std::optional<std::string_view> token);
std::expected<http::Request, CommandError> api_post(const ApiClient& client, std::string_view path,
                                                    std::optional<std::string_view> token);
// A POST whose body is the compact JSON text of `body`, as "application/json".
std::expected<http::Request, CommandError> api_post_json(const ApiClient& client, std::string_view path,
                                                         std::optional<std::string_view> token,
                                                         const json::Value& body);

// Backend bodies are read up to this size; a longer one counts as unreadable.
inline constexpr std::size_t kMaxBackendBody = 4 * 1024 * 1024;

// An answer whose head arrived. `body` is the error when the body could not be
// read whole (the connection failed, or it is longer than `kMaxBackendBody`).
struct ApiResponse {
    http::ResponseHead head;
    std::expected<std::string, http::Error> body;

    std::uint16_t status() const { return head.status; }
};

// Sends on the blocking pool. No answer head (no connection, TLS, a lost
// connection, a time-out of the client) is `network` with the client's text.
asio::awaitable<std::expected<ApiResponse, CommandError>> api_send(const ApiClient& client, http::Request request);

// The error for an answer whose status the caller does not accept:
// 401 is `unauthorized`; then a `BackendError` body naming "invalid_input" is
// `invalid_input` with its message, one naming "unauthorized" is `unauthorized`;
// everything else is `backend` with the status and the body's message, else its
// error code, else (a body that is no `BackendError`) the whole body text.
CommandError map_api_error_response(const ApiResponse& response);

// The backend's explanation of a refused request.
struct BackendError {
    std::string error;
    std::optional<std::string> message;

    static auto json_schema() {
        return json::record<BackendError>("BackendError", json::required("error", &BackendError::error),
                                          json::optional("message", &BackendError::message));
    }
};

// Reads a 200 body as T. An unreadable body or one that does not parse as T is
// `backend` 200 with `prefix` followed by the HTTP client's text
// ("error decoding response body" for a body that does not parse).
template <class T>
std::expected<T, CommandError> read_backend_json(const ApiResponse& response, std::string_view prefix) {
    auto fail = [&](const http::Error& error) {
        return std::unexpected(CommandError(CommandError::Backend{200, std::string(prefix) + error.message()}));
    };
    if (!response.body) return fail(response.body.error());
    auto parsed = json::read<T>(*response.body);
    if (!parsed) return fail(http::Error::decode(parsed.error().message()));
    return std::move(*parsed);
}

// The common reading request: GET `path`, status 200 read as T (`prefix` as in
// `read_backend_json`), any other status through `map_api_error_response`.
template <class T>
asio::awaitable<std::expected<T, CommandError>> api_get_json(const ApiClient& client, std::string path,
                                                             std::optional<std::string> token, std::string prefix) {
    auto request = api_get(client, path, token);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto response = co_await api_send(client, std::move(*request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (response->status() != 200) co_return std::unexpected(map_api_error_response(*response));
    co_return read_backend_json<T>(*response, prefix);
}

}  // namespace corvantis
