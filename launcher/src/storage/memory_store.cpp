/*
 * Keeps the token in an optional behind a mutex; every method takes the lock, so remove_if's
 * compare and reset happen as one step against set.
 */
#include "storage/memory_store.hpp"

namespace corvantis {

std::expected<std::optional<std::string>, std::string> MemorySessionStore::get() const {
    std::lock_guard lock(mutex_);
    return token_;
}

std::expected<void, std::string> MemorySessionStore::set(std::string_view token) const {
    // The copy is made before locking, so the allocation stays outside the critical section.
    std::string copy(token);
    std::lock_guard lock(mutex_);
    token_ = std::move(copy);
    return {};
}

std::expected<void, std::string> MemorySessionStore::remove() const {
    std::lock_guard lock(mutex_);
    token_.reset();
    return {};
}

std::expected<bool, std::string> MemorySessionStore::remove_if(std::string_view token) const {
    std::lock_guard lock(mutex_);
    if (!token_ || *token_ != token) return false;
    token_.reset();
    return true;
}

}  // namespace corvantis
