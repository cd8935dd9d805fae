#pragma once
// A session store that forgets the token when the process ends; for development
// and tests, chosen through CORVANTIS_SESSION_STORE.
#include <mutex>

#include "storage/session_store.hpp"

namespace corvantis {

class MemorySessionStore final : public SessionStore {
public:
    MemorySessionStore() = default;

    std::expected<std::optional<std::string>, std::string> get() const override;
    std::expected<void, std::string> set(std::string_view token) const override;
    std::expected<void, std::string> remove() const override;
    std::expected<bool, std::string> remove_if(std::string_view token) const override;

private:
    mutable std::mutex mutex_;
    mutable std::optional<std::string> token_;
};

}  // namespace corvantis
