#pragma once
// TEMPORARY until the telemetry and crash-context code lands on main.
#include <string>
#include <string_view>
#include "support/crypto.hpp"
namespace corvantis::account_hooks {
inline std::string set_user_id_hash(std::string_view email) { return crypto::sha256_hex(email); }
inline void clear_user_id_hash() {}
inline void track_login_succeeded() {}
}  // namespace corvantis::account_hooks
