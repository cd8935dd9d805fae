#pragma once
// The error of the account and backend commands and of the backend client they
// share. The interface receives the JSON object; logs use the message text; a
// fatal start-up failure shows the debugging text after its own words.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/json.hpp"

namespace corvantis {

namespace http {
struct Error;
}

struct CommandError {
    struct Network { std::string message; };
    struct Unauthorized {};
    struct InvalidInput { std::string message; };
    struct Backend { std::uint16_t status = 0; std::string message; };
    struct Storage { std::string message; };
    struct InstallInProgress { std::string kind; };
    struct BrowserLogin { std::string message; };

    using Variant = std::variant<Network, Unauthorized, InvalidInput, Backend, Storage, InstallInProgress, BrowserLogin>;
    Variant value;

    template <class Alt>
        requires std::is_constructible_v<Variant, Alt&&> && (!std::is_same_v<std::remove_cvref_t<Alt>, CommandError>)
    CommandError(Alt&& alt) : value(std::forward<Alt>(alt)) {}

    std::size_t index() const { return value.index(); }
    std::string_view code() const;

    template <class Alt>
    bool is() const {
        return std::holds_alternative<Alt>(value);
    }

    friend bool operator==(const CommandError& a, const CommandError& b);
};

// `code` plus one member per field, in ascending byte order of their keys.
json::Value serialize_command_error(CommandError error);

// "backend error: 500 ", "an install operation (heal) is in progress", ...
std::string display_command_error(const CommandError& error);

// `Backend { status: 500, message: "boom" }`, `Unauthorized`.
std::string debug_command_error(const CommandError& error);

// A request that could not be sent or whose response head never came.
CommandError command_error_from_http(const http::Error& error);

// A session-store failure: `Storage` "keyring error: {}".
CommandError command_error_from_keyring(std::string store_error);

// The error object's compact text, for test failures and debugging.
std::ostream& operator<<(std::ostream& out, const CommandError& error);

}  // namespace corvantis
