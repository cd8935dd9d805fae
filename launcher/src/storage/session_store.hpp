#pragma once
// Where the backend session token lives between runs. Start-up opens one store and
// shares it for the life of the process; every caller turns the error text into its
// own error type.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis {

class SessionStore {
public:
    // The stored token, or none when there is none.
    virtual std::expected<std::optional<std::string>, std::string> get() const = 0;
    // Stores the token, replacing any earlier one.
    virtual std::expected<void, std::string> set(std::string_view token) const = 0;
    // The store's `delete`: drops the token; dropping nothing is not an error.
    virtual std::expected<void, std::string> remove() const = 0;
    // Drops the stored token only while it is still `token`, checked and dropped
    // as one step against `set`: a caller that learnt its token is no longer
    // valid never removes the one a sign-in stored meanwhile. Answers whether it
    // dropped one.
    virtual std::expected<bool, std::string> remove_if(std::string_view token) const = 0;

    virtual ~SessionStore() = default;
};

// The memory store when CORVANTIS_SESSION_STORE is exactly "memory" (seeded from
// CORVANTIS_SESSION_TOKEN), else the credential store. Reads nothing from the
// credential store.
std::expected<std::shared_ptr<SessionStore>, std::string> open_session_store();

}  // namespace corvantis
