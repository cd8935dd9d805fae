#pragma once
// The account: the signed-in user as the backend names it, the current-user
// request, session resume and logout, and the pieces of the browser sign-in
// that talk to the backend (proof key, authorization URL, redirect parsing,
// token exchange). The sign-in command itself is commands/browser_login.
#include <asio.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/client.hpp"
#include "commands/command_error.hpp"
#include "support/json.hpp"

namespace corvantis {

struct AppState;
class CommandBodies;

// ---- records ----------------------------------------------------------------------

struct UserDto {
    std::string id;
    std::string email;

    friend bool operator==(const UserDto&, const UserDto&) = default;

    static auto json_schema() {
        return json::record<UserDto>("UserDto", json::required("id", &UserDto::id),
                                     json::required("email", &UserDto::email));
    }
};

struct MeResponse {
    UserDto user;

    static auto json_schema() {
        return json::record<MeResponse>("MeResponse", json::required("user", &MeResponse::user));
    }
};

// The token exchange's body; snake_case keys, unlike the backend's answers.
struct TokenExchangeRequest {
    std::string code;
    std::string code_verifier;

    static auto json_schema() {
        using T = TokenExchangeRequest;
        return json::record<T>("TokenExchangeRequest", json::required("code", &T::code),
                               json::required("code_verifier", &T::code_verifier));
    }
};

struct AuthResponse {
    std::string session_token;
    UserDto user;

    static auto json_schema() {
        return json::record<AuthResponse>("AuthResponse",
                                          json::required("sessionToken", &AuthResponse::session_token),
                                          json::required("user", &AuthResponse::user));
    }
};

// {"id":..,"email":..}, compact.
json::Value serialize_user(const UserDto& user);
// The user, or null.
json::Value serialize_optional_user(const std::optional<UserDto>& user);

// ---- current user, resume, logout --------------------------------------------------

// GET "/api/auth/me" with the token as bearer. A 200 body that is no
// `MeResponse` is `backend` 200 "invalid /me response body: {}".
asio::awaitable<std::expected<UserDto, CommandError>> fetch_me(const ApiClient& client, std::string token);

// The stored token's user, or none when nothing is stored, the backend is out
// of reach, or it no longer accepts the token (which is then dropped).
asio::awaitable<std::expected<std::optional<UserDto>, CommandError>> try_resume_session(const AppState& state);

// The stored token's user; no token is `unauthorized`, and a token the backend
// refuses is dropped before answering `unauthorized`.
asio::awaitable<std::expected<UserDto, CommandError>> current_user(const AppState& state);

// How long logout waits for the backend before forgetting the token anyway.
inline constexpr std::chrono::milliseconds kLogoutRequestLimit{10'000};

// Refused while an operation holds the slot. Tells the backend (its answer, or
// its silence past `request_limit`, changes nothing), then drops the token that
// was sent unless a sign-in has replaced it meanwhile.
asio::awaitable<std::expected<void, CommandError>> logout(
    AppState& state, std::chrono::milliseconds request_limit = kLogoutRequestLimit);

// ---- browser sign-in pieces ---------------------------------------------------------

struct PkcePair {
    std::string verifier;   // 64 lowercase hex digits: the bytes of two fresh v4 UUIDs
    std::string challenge;  // unpadded base64url of the verifier's SHA-256
};

PkcePair new_pkce_pair();
// The S256 challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);

// "http://127.0.0.1:{port}/cb".
std::string login_redirect_uri(std::uint16_t port);

// "/auth/launcher/authorize" on the backend with redirect_uri, state,
// code_challenge and code_challenge_method=S256, form-encoded in that order.
std::expected<std::string, CommandError> authorize_url(const ApiClient& client, std::string_view redirect_uri,
                                                       std::string_view state, std::string_view challenge);

struct LoginIncomplete {
    friend bool operator==(const LoginIncomplete&, const LoginIncomplete&) = default;
};
struct LoginStateMismatch {
    friend bool operator==(const LoginStateMismatch&, const LoginStateMismatch&) = default;
};
struct LoginProviderError {
    std::string error;
    friend bool operator==(const LoginProviderError&, const LoginProviderError&) = default;
};
using LoginCallbackError = std::variant<LoginIncomplete, LoginStateMismatch, LoginProviderError>;

// The authorization code of the redirect. An "error" pair ends the walk at once;
// later "code" and "state" pairs replace earlier ones.
std::expected<std::string, LoginCallbackError> parse_login_callback(std::string_view callback_url,
                                                                    std::string_view expected_state);

// POST "/api/auth/launcher/token". 400 is `browser_login` with the expired-code
// text; a 200 body that is no `AuthResponse` is `backend` 200 "invalid launcher
// token response body: {}".
asio::awaitable<std::expected<AuthResponse, CommandError>> exchange_launcher_token(const ApiClient& client,
                                                                                  std::string code,
                                                                                  std::string verifier);

inline constexpr std::string_view kExpiredCodeText =
    "the sign-in code was invalid or expired \u2014 please try signing in again";

// try_resume_session, current_user and logout.
std::expected<void, std::string> register_session_commands(CommandBodies& bodies);

}  // namespace corvantis
