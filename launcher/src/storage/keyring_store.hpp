#pragma once
// The normal session store: the token lives in the credential store under service
// "corvantis-launcher", user "session", and survives restarts. No copy is kept here.
#include <mutex>

#include "platform/secret_store.hpp"
#include "storage/session_store.hpp"

namespace corvantis {

inline constexpr const char* kKeyringService = "corvantis-launcher";
inline constexpr const char* kKeyringUser = "session";

// The entry for service "corvantis-launcher", user "session".
std::expected<platform::SecretEntry, std::string> keyring_entry();

class KeyringSessionStore final : public SessionStore {
public:
    explicit KeyringSessionStore(platform::SecretEntry entry) : entry_(std::move(entry)) {}

    std::expected<std::optional<std::string>, std::string> get() const override;
    std::expected<void, std::string> set(std::string_view token) const override;
    std::expected<void, std::string> remove() const override;
    std::expected<bool, std::string> remove_if(std::string_view token) const override;

    const platform::SecretEntry& entry() const { return entry_; }

private:
    platform::SecretEntry entry_;
    // Held by `set` and `remove_if`, so a compare and its delete see no store in
    // between from this process.
    mutable std::mutex mutex_;
};

}  // namespace corvantis
