/*
 * Runs a browser sign-in. It makes a proof-key pair and a random state, starts a loopback listener
 * whose callback feeds a one-slot channel through `UrlSender`, records the port in
 * `state.login_port`, and opens the authorize URL. It then waits for the redirect URL, a closed
 * channel, or the time limit, whichever comes first. A redirect is checked against the state, its
 * code is exchanged, and the token is stored. `cancel_browser_login` takes the port out of
 * `login_port` and stops that listener.
 */
#include "commands/browser_login.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <optional>

#include "crash/context.hpp"
#include "telemetry/mod.hpp"
#include "commands/mod.hpp"
#include "log/log.hpp"
#include "platform/loopback_listener.hpp"
#include "state/app_state.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"

namespace corvantis {
namespace {

constexpr std::string_view kTarget = "corvantis_launcher_lib::commands::browser_login";

// Wraps the text in the BrowserLogin alternative.
CommandError login_error(std::string message) { return CommandError::BrowserLogin{std::move(message)}; }

using UrlChannel = asio::experimental::concurrent_channel<void(std::error_code, std::string)>;

// The listener's end of the one-shot channel: it sends at most one URL, and
// closes the channel when it goes away without having sent one.
class UrlSender {
public:
    explicit UrlSender(std::shared_ptr<UrlChannel> channel) : channel_(std::move(channel)) {}
    UrlSender(const UrlSender&) = delete;
    UrlSender& operator=(const UrlSender&) = delete;
    // A closed channel wakes the waiting receive with an error code, which `begin_browser_login`
    // reports as cancelled.
    ~UrlSender() {
        if (!sent_) channel_->close();
    }
    // Only the first successful `try_send` counts; later URLs are dropped. If `try_send` fails,
    // `sent_` stays false and the destructor still closes the channel.
    void send(std::string url) {
        if (sent_) return;
        sent_ = channel_->try_send(std::error_code{}, std::move(url));
    }

private:
    std::shared_ptr<UrlChannel> channel_;
    bool sent_ = false;
};

void store_login_port(AppState& state, std::uint16_t port) {
    // When the lock cannot be had the port is silently not recorded, so cancel cannot find this
    // sign-in.
    if (auto slot = state.login_port.lock()) **slot = port;
}

// The outcome of stopping is ignored.
void stop_listener(std::uint16_t port) { (void)LoopbackListener::stop(port); }

}  // namespace

const std::string_view kSignedInPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Signed in - Moonharbor</title>\n"
    "<style>\n"
    "html, body { height: 100%; margin: 0; }\n"
    "body { background: #08040a; color: #f3eef6; font-family: system-ui, -apple-system, \"Segoe UI\", sans-serif;\n"
    "       display: flex; align-items: center; justify-content: center; }\n"
    ".card { max-width: 28rem; padding: 2rem; text-align: center; }\n"
    "h1 { margin: 0 0 0.75rem; font-size: 1.5rem; }\n"
    "p { margin: 0; line-height: 1.5; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<main class=\"card\">\n"
    "<h1>You're signed in</h1>\n"
    "<p>You can close this tab and return to the Moonharbor launcher.</p>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n";

void clear_login_port(AppState& state) {
    // Resets the optional to empty; a failed lock leaves it as it is.
    if (auto slot = state.login_port.lock()) (*slot)->reset();
}

asio::awaitable<std::expected<UserDto, CommandError>> begin_browser_login(AppState& state, AppHandle app,
                                                                         std::chrono::milliseconds wait_limit) {
    // The challenge goes into the authorize URL and the verifier into the token exchange.
    const PkcePair pkce = new_pkce_pair();
    // `parse_login_callback` compares the redirect's state with this value.
    const std::string login_state = Uuid::new_v4().simple();

    const auto executor = co_await asio::this_coro::executor;
    // Capacity 1 buffers the URL even if it arrives before the receive starts.
    auto channel = std::make_shared<UrlChannel>(executor, 1);
    auto sender = std::make_shared<UrlSender>(channel);
    auto started = LoopbackListener::start(std::string(kSignedInPage),
                                           [sender](std::string url) { sender->send(std::move(url)); });
    // If this copy stayed alive, the sender's destructor would never run, the channel would never
    // close, and a stopped listener would leave the wait hanging until the timer.
    sender.reset();  // from here the listener alone owns the sending side
    if (!started) {
        co_return std::unexpected(login_error("couldn't start the local sign-in listener: " + started.error()));
    }
    const std::uint16_t port = *started;
    // Recorded before the browser opens, so a cancel during the wait can find the listener.
    store_login_port(state, port);

    auto url = authorize_url(state.api_client, login_redirect_uri(port), login_state, pkce.challenge);
    // Every early exit after the listener starts both clears the port and stops the listener.
    if (!url) {
        clear_login_port(state);
        stop_listener(port);
        co_return std::unexpected(std::move(url.error()));
    }
    if (auto opened = app.open_url(*url); !opened) {
        clear_login_port(state);
        stop_listener(port);
        co_return std::unexpected(login_error("couldn't open your browser: " + opened.error()));
    }
    log::info(kTarget, "browser login: awaiting loopback callback on :" + std::to_string(port));

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor, wait_limit);
    // The `||` operator waits for whichever finishes first and cancels the other. Index 0 holds
    // the receive's (error_code, URL) tuple; index 1 is the timer.
    auto waited = co_await (channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (waited.index() == 1) {
        clear_login_port(state);
        stop_listener(port);
        co_return std::unexpected(login_error("sign-in timed out. Please try again."));
    }
    // `closed` is set when the channel was closed without a URL, by cancel or by the listener
    // going away.
    auto [closed, callback] = std::get<0>(std::move(waited));
    clear_login_port(state);
    if (closed) co_return std::unexpected(login_error("sign-in was cancelled or interrupted before it completed"));
    // The window is focused as soon as the redirect arrives, before it is checked.
    app.focus_main_window();

    auto code = parse_login_callback(callback, login_state);
    if (!code) {
        // The provider's reason is logged but not shown to the user.
        if (const auto* provider = std::get_if<LoginProviderError>(&code.error())) {
            const std::string& reason = provider->error;
            log::warn(kTarget, "browser login: provider returned an error", {{"reason", reason}});
            co_return std::unexpected(login_error("sign-in didn't complete. Please try again."));
        }
        if (std::holds_alternative<LoginStateMismatch>(code.error())) {
            co_return std::unexpected(login_error("couldn't verify the sign-in response. Please try again."));
        }
        co_return std::unexpected(login_error("sign-in didn't complete. Please try again."));
    }

    auto auth = co_await exchange_launcher_token(state.api_client, std::move(*code), pkce.verifier);
    if (!auth) co_return std::unexpected(std::move(auth.error()));

    std::shared_ptr<SessionStore> store = state.session_store;
    std::string token = std::move(auth->session_token);
    // The job captures its own copy of the token, because `set` may block.
    auto store_job = [store, token] { return store->set(token); };
    auto stored = co_await spawn_blocking(std::move(store_job));
    if (!stored) co_return std::unexpected(command_error_from_keyring(std::move(stored.error())));

    // Only the returned hash of the email is logged.
    const std::string hash = crash::set_user_id_hash(auth->user.email);
    log::info(kTarget, "browser login succeeded", {{"user_id_hash", hash}});
    telemetry::track_event(telemetry::TelemetryEventKind::login_succeeded);
    co_return std::move(auth->user);
}

// The port is taken under the lock and the listener stopped after the lock is released. A failed
// lock or no waiting sign-in returns quietly.
void cancel_browser_login(AppState& state) {
    std::optional<std::uint16_t> port;
    {
        auto slot = state.login_port.lock();
        if (!slot) return;
        port = std::exchange(**slot, std::nullopt);
    }
    if (!port) return;
    stop_listener(*port);
    log::info(kTarget, "browser login cancelled by user (:" + std::to_string(*port) + ")");
}

std::expected<void, std::string> register_browser_login_commands(CommandBodies& bodies) {
    auto added = bodies.add_task("begin_browser_login", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        // Uses the default wait limit.
        auto user = co_await begin_browser_login(*in.state, *in.app);
        if (!user) co_return answer_error(user.error());
        co_return serialize_user(*user);
    });
    if (!added) return added;
    return bodies.add_main("cancel_browser_login", [](const CommandInput& in) -> CommandOutcome {
        cancel_browser_login(*in.state);
        return json::Value(nullptr);
    });
}

}  // namespace corvantis
