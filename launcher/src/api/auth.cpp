/*
 * Handles the signed-in session against the backend: the stored session token is read from, and
 * dropped from, the session store on the blocking pool, the current user is fetched with it as
 * bearer, and logout tells the backend before forgetting it. It also builds the browser sign-in
 * pieces: a proof-key verifier and challenge, the authorize URL, the parsing of the loopback
 * redirect and the code-for-token exchange. register_session_commands puts three of these into the
 * command table, each turning a `CommandError` into an error answer and a result into JSON. The
 * store and the backend are reached only through `AppState`'s session_store and api_client.
 */
#include "api/auth.hpp"

#include <atomic>
#include <memory>

#include "commands/mod.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "support/crypto.hpp"
#include "support/runtime.hpp"
#include "support/url.hpp"
#include "support/uuid.hpp"
#include "crash/context.hpp"
#include "telemetry/mod.hpp"

namespace corvantis {
namespace {

// Log target under which session events are recorded.
constexpr std::string_view kCommandsTarget = "corvantis_launcher_lib::commands";

// The session store may wait on the credential store's bus, so it is called from
// the blocking pool.
asio::awaitable<std::expected<std::optional<std::string>, CommandError>> stored_token(const AppState& state) {
    // The store handle is captured by value, so the job run on the blocking pool does not reach
    // back into `state`.
    auto job = [store = state.session_store] { return store->get(); };
    auto token = co_await spawn_blocking(std::move(job));
    if (!token) co_return std::unexpected(command_error_from_keyring(std::move(token.error())));
    co_return std::move(*token);
}

// Drops `token` unless the store now holds another one.
asio::awaitable<std::expected<void, CommandError>> forget_token(const AppState& state, std::string token) {
    // The token is moved into the job so it stays alive for the whole blocking call.
    auto job = [store = state.session_store, token = std::move(token)] { return store->remove_if(token); };
    auto removed = co_await spawn_blocking(std::move(job));
    if (!removed) co_return std::unexpected(command_error_from_keyring(std::move(removed.error())));
    co_return std::expected<void, CommandError>{};
}

}  // namespace

json::Value serialize_user(const UserDto& user) { return json::to_value(user); }

json::Value serialize_optional_user(const std::optional<UserDto>& user) { return json::to_value(user); }

asio::awaitable<std::expected<UserDto, CommandError>> fetch_me(const ApiClient& client, std::string token) {
    // The token goes in as bearer; a 200 whose body does not parse becomes a `backend` error
    // carrying the given prefix.
    auto me = co_await api_get_json<MeResponse>(client, "/api/auth/me", std::move(token), "invalid /me response body: ");
    if (!me) co_return std::unexpected(std::move(me.error()));
    co_return std::move(me->user);
}

asio::awaitable<std::expected<std::optional<UserDto>, CommandError>> try_resume_session(const AppState& state) {
    auto token = co_await stored_token(state);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Nothing stored is not an error: the answer is simply no user.
    if (!*token) co_return std::optional<UserDto>();
    auto user = co_await fetch_me(state.api_client, **token);
    if (user) {
        // Only a hash of the email is logged and kept for crash context, never the address itself.
        const std::string hash = crash::set_user_id_hash(user->email);
        log::debug(kCommandsTarget, "resumed session", {{"user_id_hash", hash}});
        co_return std::optional<UserDto>(std::move(*user));
    }
    // A backend out of reach yields no user and keeps the token, so a later resume can still
    // succeed once the network is back.
    if (user.error().is<CommandError::Network>()) co_return std::optional<UserDto>();
    // A refused token is dropped before answering no user; a failure to drop it is reported
    // instead of the empty answer.
    if (user.error().is<CommandError::Unauthorized>()) {
        auto forgotten = co_await forget_token(state, std::move(**token));
        if (!forgotten) co_return std::unexpected(std::move(forgotten.error()));
        co_return std::optional<UserDto>();
    }
    // Any other backend error is passed on unchanged.
    co_return std::unexpected(std::move(user.error()));
}

asio::awaitable<std::expected<UserDto, CommandError>> current_user(const AppState& state) {
    auto token = co_await stored_token(state);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Unlike `try_resume_session`, no stored token is an `unauthorized` error rather than an empty
    // answer.
    if (!*token) co_return std::unexpected(CommandError(CommandError::Unauthorized{}));
    auto user = co_await fetch_me(state.api_client, **token);
    // Only `unauthorized` drops the token; a network or backend error is returned with the token
    // still stored.
    if (!user && user.error().is<CommandError::Unauthorized>()) {
        auto forgotten = co_await forget_token(state, std::move(**token));
        if (!forgotten) co_return std::unexpected(std::move(forgotten.error()));
    }
    co_return user;
}

asio::awaitable<std::expected<void, CommandError>> logout(AppState& state, std::chrono::milliseconds request_limit) {
    // Refused while an install operation holds the slot; nothing is sent and the token stays
    // stored.
    if (auto free = ensure_no_operation_running(state.install_slot); !free) {
        co_return std::unexpected(std::move(free.error()));
    }
    auto token = co_await stored_token(state);
    if (!token) co_return std::unexpected(std::move(token.error()));
    if (*token) {
        // The backend's answer is not waited for beyond the limit: the user has
        // asked to be signed out, and the token is forgotten here either way.
        if (auto request = api_post(state.api_client, "/api/auth/logout", **token)) {
            // The flag lives in a shared pointer held by the timer's handler, so it is still valid
            // if the handler runs after this frame has moved on.
            auto stop = std::make_shared<std::atomic<bool>>(false);
            // The request watches this flag; once the timer sets it, the send is abandoned. With
            // the default limit that is after 10 seconds.
            request->cancel_flag(stop.get());
            asio::steady_timer timer(co_await asio::this_coro::executor, request_limit);
            timer.async_wait([stop](std::error_code ec) {
                // A cancelled timer reports an error code, so cancellation never sets the flag.
                if (!ec) stop->store(true);
            });
            (void)co_await api_send(state.api_client, std::move(*request));
            timer.cancel();
        }
        // Also reached when the request could not be built, so the token is forgotten even without
        // telling the backend.
        auto forgotten = co_await forget_token(state, std::move(**token));
        if (!forgotten) co_return std::unexpected(std::move(forgotten.error()));
    }
    // Cleared even when no token was stored.
    crash::clear_user_id_hash();
    co_return std::expected<void, CommandError>{};
}

// ---- browser sign-in pieces ---------------------------------------------------------

std::string pkce_challenge(std::string_view verifier) {
    // The challenge is taken over the verifier's text, not over the bytes behind it.
    const auto digest = crypto::sha256(verifier);
    return crypto::base64url_encode(digest);
}

// Two v4 UUIDs give 32 random-filled bytes, which become the 64-digit hex verifier. Its SHA-256 is
// 32 bytes, which unpadded base64url makes 43 characters.
PkcePair new_pkce_pair() {
    const Uuid first = Uuid::new_v4();
    const Uuid second = Uuid::new_v4();
    std::array<std::uint8_t, 32> bytes{};
    std::copy(first.bytes.begin(), first.bytes.end(), bytes.begin());
    std::copy(second.bytes.begin(), second.bytes.end(), bytes.begin() + 16);
    PkcePair pair;
    pair.verifier = crypto::hex_encode(bytes);
    pair.challenge = pkce_challenge(pair.verifier);
    return pair;
}

std::string login_redirect_uri(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/cb"; }

std::expected<std::string, CommandError> authorize_url(const ApiClient& client, std::string_view redirect_uri,
                                                       std::string_view state, std::string_view challenge) {
    auto url = client.base_url.join("/auth/launcher/authorize");
    // An unjoinable base URL is reported as `network`, the same kind as the request builders use.
    if (!url) return std::unexpected(CommandError(CommandError::Network{"invalid authorize url: " + url.error()}));
    const std::string query = form_urlencode({{"redirect_uri", std::string(redirect_uri)},
                                              {"state", std::string(state)},
                                              {"code_challenge", std::string(challenge)},
                                              {"code_challenge_method", "S256"}});
    // The query replaces any query the joined URL had.
    return url->with_query(query).str();
}

std::expected<std::string, LoginCallbackError> parse_login_callback(std::string_view callback_url,
                                                                    std::string_view expected_state) {
    auto url = Url::parse(callback_url);
    // A URL that does not parse counts as incomplete, the same as a redirect missing its
    // parameters.
    if (!url) return std::unexpected(LoginIncomplete{});
    std::optional<std::string> code;
    std::optional<std::string> state;
    for (auto& [name, value] : form_urldecode(url->query().value_or(""))) {
        // A provider error wins over any code or state, even ones that came earlier in the query.
        if (name == "error") return std::unexpected(LoginProviderError{std::move(value)});
        if (name == "code") code = std::move(value);
        if (name == "state") state = std::move(value);
    }
    // State is checked before code: "?code=abc&state=x" against an expected "y" is a mismatch, and
    // a redirect with a code but no state is incomplete.
    if (!state) return std::unexpected(LoginIncomplete{});
    if (*state != expected_state) return std::unexpected(LoginStateMismatch{});
    if (!code) return std::unexpected(LoginIncomplete{});
    return std::move(*code);
}

asio::awaitable<std::expected<AuthResponse, CommandError>> exchange_launcher_token(const ApiClient& client,
                                                                                  std::string code,
                                                                                  std::string verifier) {
    const TokenExchangeRequest body{std::move(code), std::move(verifier)};
    // Sent without a bearer token, since the code and verifier prove the sign-in.
    auto request = api_post_json(client, "/api/auth/launcher/token", std::nullopt, json::to_value(body));
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto response = co_await api_send(client, std::move(*request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    // A 400 is read as an expired or reused code and given the fixed retry text, without looking
    // at the body.
    if (response->status() == 400) {
        co_return std::unexpected(CommandError(CommandError::BrowserLogin{std::string(kExpiredCodeText)}));
    }
    // Every other non-200 status goes through the shared error mapping.
    if (response->status() != 200) co_return std::unexpected(map_api_error_response(*response));
    co_return read_backend_json<AuthResponse>(*response, "invalid launcher token response body: ");
}

// ---- commands -------------------------------------------------------------------------

std::expected<void, std::string> register_session_commands(CommandBodies& bodies) {
    // Each registration stops at the first failure and returns its message, so later commands are
    // not added.
    auto added = bodies.add_task("try_resume_session", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        auto user = co_await try_resume_session(*in.state);
        if (!user) co_return answer_error(user.error());
        co_return serialize_optional_user(*user);
    });
    if (!added) return added;
    added = bodies.add_task("current_user", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        auto user = co_await current_user(*in.state);
        if (!user) co_return answer_error(user.error());
        co_return serialize_user(*user);
    });
    if (!added) return added;
    // Registered last; it uses the default request limit.
    return bodies.add_task("logout", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        auto done = co_await logout(*in.state);
        if (!done) co_return answer_error(done.error());
        // A finished logout answers JSON null.
        co_return json::Value(nullptr);
    });
}

}  // namespace corvantis
