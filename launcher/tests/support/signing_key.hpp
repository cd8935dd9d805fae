#pragma once
// Ed25519 key pairs for tests that sign release manifests: fresh ones, or the
// build tree's pair whose public half the launcher was built with.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "manifest_sig.hpp"

namespace corvantis::testing {

class SigningKey {
public:
    static SigningKey generate();
    // A PEM private key file, as the build makes in build/<preset>/manifest-keys.
    static SigningKey from_pem(const std::filesystem::path& pem);

    ManifestKey public_key() const;
    // The detached signature as the content network serves it: 128 lowercase hex digits.
    std::string sign_hex(std::string_view message) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A fresh production and development pair, with the keys to inject.
struct SigningKeys {
    SigningKey production = SigningKey::generate();
    SigningKey development = SigningKey::generate();
    ManifestKeys keys() const { return {production.public_key(), development.public_key()}; }
};

}  // namespace corvantis::testing
