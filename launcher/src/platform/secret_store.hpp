#pragma once
// The operating system's credential store as the launcher uses it: one entry per
// (service, user) pair whose secret is UTF-8 text. On Linux this is the Secret
// Service on the session bus (gnome-keyring and friends) through libsecret. There is
// deliberately no plaintext fallback: when no Secret Service answers, every
// operation fails with a `no_storage_access` error.
#include <expected>
#include <string>
#include <string_view>

namespace corvantis::platform {

enum class SecretErrorKind {
    platform_failure,   // "Platform secure storage failure: {}"
    no_storage_access,  // "Couldn't access platform secure storage: {}"
    no_entry,           // "No matching entry found in secure storage"
    bad_encoding,       // "Data is not UTF-8 encoded"
    invalid,            // "Attribute {} is invalid: {}"
    ambiguous,          // "Entry is matched by {} credentials: {}"
};

struct SecretError {
    SecretErrorKind kind;
    std::string message;  // the complete display text
};

// Stored on every item as its "xdg:schema" attribute, beside "service" and "user".
inline constexpr const char* kSecretSchemaName = "corvantis.launcher.Credential";

// A handle naming one entry. Creating it does not touch the store; each operation
// connects (libsecret keeps the connection) and searches afresh, so a failure
// leaves nothing behind and the next call tries again. Safe to use from several
// threads at once.
class SecretEntry {
public:
    // Refuses attribute values the Secret Service cannot carry (D-Bus strings are
    // UTF-8 without NUL).
    static std::expected<SecretEntry, SecretError> create(std::string service, std::string user);

    const std::string& service() const { return service_; }
    const std::string& user() const { return user_; }

    // The secret text; `no_entry` when nothing matches.
    std::expected<std::string, SecretError> get_secret() const;
    // Creates the entry or replaces the secret of the one that exists.
    std::expected<void, SecretError> set_secret(std::string_view text) const;
    // Removes the entry; `no_entry` when nothing matches.
    std::expected<void, SecretError> delete_secret() const;

private:
    SecretEntry(std::string service, std::string user)
        : service_(std::move(service)), user_(std::move(user)) {}

    std::string service_;
    std::string user_;
};

}  // namespace corvantis::platform
