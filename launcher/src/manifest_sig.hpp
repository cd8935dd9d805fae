#pragma once
// The authenticity check of release manifests: a detached Ed25519 signature (128
// hex digits) over the manifest's bytes as downloaded, with the key that the
// channel's class selects. The two public keys are built in at configure time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "support/crypto.hpp"

namespace corvantis {

enum class ChannelKeyClass : std::uint8_t { production, development, unknown };

// "stable", "internal", "beta" and "lts-v" with one or more ASCII digits are
// production; "dev-" with at least one more character development; anything else
// (other letter cases included) unknown.
ChannelKeyClass channel_key_class(std::string_view channel);

struct ManifestSigError {
    struct BadSigHex { std::string text; };
    struct BadSigLength { std::size_t len = 0; std::size_t want = 128; };
    struct BadPubkey { std::string text; };
    struct DoesNotVerify {};
    struct UnknownChannel { std::string channel; };
    std::variant<BadSigHex, BadSigLength, BadPubkey, DoesNotVerify, UnknownChannel> value;

    // "bad sig hex: …", "bad sig length: 127 hex chars (want 128)", "bad pubkey: …",
    // "signature does not verify", "unknown channel: …".
    std::string message() const;
};

// A manifest verification key: the 32 bytes of an Ed25519 public key.
struct ManifestKey {
    std::array<std::uint8_t, 32> bytes{};
};

// The pair a check uses. The built-in pair unless a caller (tests, a development
// set-up) brings its own.
struct ManifestKeys {
    ManifestKey production;
    ManifestKey development;
};

// A built-in key that is unusable is a defect of the build, not a run-time
// condition: its loading throws this, and the operation that needed it fails.
class ManifestKeyPanic : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Decodes a built-in key text (64 hex digits, white space around ignored). Throws
// ManifestKeyPanic: "bundled {name} is not 64 hex chars", "bundled {name}: invalid
// hex: {}", "bundled {name}: wrong byte count", "bundled {name}: not a valid
// Ed25519 key: {}".
ManifestKey load_builtin_pubkey(std::string_view text, std::string_view name);

// The built-in keys ("corvantis-prod.pub", "corvantis-dev.pub"), decoded on first
// use, once per process; a concurrent first caller waits for the decoding.
const ManifestKey& prod_manifest_key();
const ManifestKey& dev_manifest_key();

// Verifies `signature` (trimmed; 128 hex digits of either case) over `manifest`
// with the key of the channel's class: `keys` when given, else the built-in ones.
std::expected<void, ManifestSigError> verify_manifest_signature(std::string_view channel, std::string_view manifest,
                                                                std::string_view signature,
                                                                const ManifestKeys* keys = nullptr);

}  // namespace corvantis
