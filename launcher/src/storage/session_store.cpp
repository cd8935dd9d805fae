#include "storage/session_store.hpp"

#include "storage/keyring_store.hpp"
#include "storage/memory_store.hpp"
#include "support/env.hpp"

namespace corvantis {

std::expected<std::shared_ptr<SessionStore>, std::string> open_session_store() {
    // Exact match only: "Memory" or " memory" keep the credential store, so a typo
    // never silently downgrades where the token is kept.
    if (env::get("CORVANTIS_SESSION_STORE") == "memory") {
        auto store = std::make_shared<MemorySessionStore>();
        if (auto token = env::get("CORVANTIS_SESSION_TOKEN"); token && !token->empty()) {
            (void)store->set(*token);
        }
        return store;
    }
    auto entry = keyring_entry();
    if (!entry) return std::unexpected(std::move(entry.error()));
    return std::make_shared<KeyringSessionStore>(std::move(*entry));
}

}  // namespace corvantis
