/*
 * Maps the platform secret entry onto the session store contract. A missing entry becomes no token
 * on get and success on remove, and any other failure passes its message on as the error text.
 */
#include "storage/keyring_store.hpp"

namespace corvantis {

std::expected<std::optional<std::string>, std::string> KeyringSessionStore::get() const {
    auto secret = entry_.get_secret();
    if (secret) return std::optional<std::string>(std::move(*secret));
    if (secret.error().kind == platform::SecretErrorKind::no_entry) return std::optional<std::string>();
    return std::unexpected(std::move(secret.error().message));
}

std::expected<void, std::string> KeyringSessionStore::set(std::string_view token) const {
    // Only set and remove_if take the lock; get and remove do not, which lets remove_if call both
    // while holding this non-recursive mutex.
    std::lock_guard lock(mutex_);
    auto stored = entry_.set_secret(token);
    if (!stored) return std::unexpected(std::move(stored.error().message));
    return {};
}

std::expected<void, std::string> KeyringSessionStore::remove() const {
    auto removed = entry_.delete_secret();
    if (removed || removed.error().kind == platform::SecretErrorKind::no_entry) return {};
    return std::unexpected(std::move(removed.error().message));
}

std::expected<bool, std::string> KeyringSessionStore::remove_if(std::string_view token) const {
    std::lock_guard lock(mutex_);
    auto current = get();
    if (!current) return std::unexpected(std::move(current.error()));
    // An empty store or a different token, for example one a newer sign-in stored, leaves the
    // entry as it is and answers false.
    if (!*current || **current != token) return false;
    if (auto removed = remove(); !removed) return std::unexpected(std::move(removed.error()));
    return true;
}

std::expected<platform::SecretEntry, std::string> keyring_entry() {
    auto entry = platform::SecretEntry::create(kKeyringService, kKeyringUser);
    if (!entry) return std::unexpected(std::move(entry.error().message));
    return std::move(*entry);
}

}  // namespace corvantis
