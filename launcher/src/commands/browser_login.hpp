#pragma once
// Sign-in through the system browser: an authorization-code sign-in with a
// proof key whose redirect comes back to a one-shot listener on 127.0.0.1.
#include <asio.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "api/auth.hpp"
#include "commands/command_error.hpp"

namespace corvantis {

struct AppState;
struct AppHandle;
class CommandBodies;

// How long a sign-in waits for the browser's redirect.
inline constexpr std::chrono::milliseconds kLoginWaitLimit{300'000};

// The page the browser shows once the redirect has arrived.
extern const std::string_view kSignedInPage;

// The whole sign-in: listener, browser, redirect, token exchange, storing the
// token. Answers the signed-in user.
asio::awaitable<std::expected<UserDto, CommandError>> begin_browser_login(
    AppState& state, AppHandle app, std::chrono::milliseconds wait_limit = kLoginWaitLimit);

// Stops the listener of the sign-in that waits, if any; that sign-in then ends
// as cancelled.
void cancel_browser_login(AppState& state);

// Empties `login_port` (left as it is when its lock is poisoned).
void clear_login_port(AppState& state);

// begin_browser_login and cancel_browser_login.
std::expected<void, std::string> register_browser_login_commands(CommandBodies& bodies);

}  // namespace corvantis
