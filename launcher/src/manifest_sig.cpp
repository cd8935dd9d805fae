/*
 * Classifies release channels, decodes the two built-in Ed25519 public keys, and checks detached
 * manifest signatures. verify_manifest_signature picks the production or development key by the
 * channel's class, preferring caller-supplied keys. It then checks the signature's length and hex,
 * the key's validity and finally the signature over the manifest bytes, returning the first
 * failure as a ManifestSigError. The built-in keys come from build-time macros and are decoded
 * lazily; a malformed one throws ManifestKeyPanic rather than producing an error value.
 */
#include "manifest_sig.hpp"

#include <algorithm>

#include "support/utf8.hpp"

#ifndef CORVANTIS_MANIFEST_PROD_PUBKEY
#error "CORVANTIS_MANIFEST_PROD_PUBKEY is set by the build"
#endif
#ifndef CORVANTIS_MANIFEST_DEV_PUBKEY
#error "CORVANTIS_MANIFEST_DEV_PUBKEY is set by the build"
#endif

namespace corvantis {
namespace {

// The appended newline is harmless: load_builtin_pubkey trims white space before checking the
// length.
constexpr std::string_view kProdKeyText = CORVANTIS_MANIFEST_PROD_PUBKEY "\n";
constexpr std::string_view kDevKeyText = CORVANTIS_MANIFEST_DEV_PUBKEY "\n";

// Valid UTF-8 goes through utf8::trim; otherwise only the six ASCII white-space bytes are stripped
// from both ends, so invalid input is still trimmed without being decoded.
std::string_view trim(std::string_view text) {
    if (utf8::valid(text)) return utf8::trim(text);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Empty text counts as not all digits, so a bare "lts-v" is not production.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ChannelKeyClass channel_key_class(std::string_view channel) {
    if (channel == "stable" || channel == "internal" || channel == "beta") return ChannelKeyClass::production;
    // "lts-v12" is production, while "lts-v" and "lts-v1a" fall through to unknown.
    if (channel.starts_with("lts-v") && all_digits(channel.substr(5))) return ChannelKeyClass::production;
    // size() > 4 requires at least one character after the prefix: a bare "dev-" is unknown and
    // "dev-x" is development.
    if (channel.starts_with("dev-") && channel.size() > 4) return ChannelKeyClass::development;
    return ChannelKeyClass::unknown;
}

std::string ManifestSigError::message() const {
    struct Visitor {
        std::string operator()(const BadSigHex& e) const { return "bad sig hex: " + e.text; }
        std::string operator()(const BadSigLength& e) const {
            return "bad sig length: " + std::to_string(e.len) + " hex chars (want " + std::to_string(e.want) + ")";
        }
        std::string operator()(const BadPubkey& e) const { return "bad pubkey: " + e.text; }
        std::string operator()(const DoesNotVerify&) const { return "signature does not verify"; }
        std::string operator()(const UnknownChannel& e) const { return "unknown channel: " + e.channel; }
    };
    return std::visit(Visitor{}, value);
}

ManifestKey load_builtin_pubkey(std::string_view text, std::string_view name) {
    const std::string label(name);
    const std::string_view hex = trim(text);
    // 64 hex digits decode to 32 bytes; the byte-count check below still guards the decoder's
    // output.
    if (hex.size() != 64) throw ManifestKeyPanic("bundled " + label + " is not 64 hex chars");
    auto bytes = crypto::hex_decode(hex);
    if (!bytes) throw ManifestKeyPanic("bundled " + label + ": invalid hex: " + bytes.error());
    if (bytes->size() != 32) throw ManifestKeyPanic("bundled " + label + ": wrong byte count");
    // This rejects 32 bytes that do not encode a valid Ed25519 public key.
    if (auto point = crypto::ed25519_check_public_key(*bytes); !point) {
        throw ManifestKeyPanic("bundled " + label + ": not a valid Ed25519 key: " + point.error());
    }
    ManifestKey key;
    std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
    return key;
}

// Static locals: one thread decodes, concurrent first callers wait; a throw leaves
// the key undecoded, so every later use fails the same way.
const ManifestKey& prod_manifest_key() {
    static const ManifestKey key = load_builtin_pubkey(kProdKeyText, "corvantis-prod.pub");
    return key;
}

const ManifestKey& dev_manifest_key() {
    static const ManifestKey key = load_builtin_pubkey(kDevKeyText, "corvantis-dev.pub");
    return key;
}

std::expected<void, ManifestSigError> verify_manifest_signature(std::string_view channel, std::string_view manifest,
                                                                std::string_view signature, const ManifestKeys* keys) {
    const ChannelKeyClass cls = channel_key_class(channel);
    // An unknown channel is reported before anything about the signature is looked at.
    if (cls == ChannelKeyClass::unknown) {
        return std::unexpected(ManifestSigError{ManifestSigError::UnknownChannel{std::string(channel)}});
    }
    // Only one branch is evaluated, so the built-in accessors run only when no keys are given. A
    // broken built-in key cannot fail a check that brings its own keys, and when it does fail,
    // ManifestKeyPanic propagates out of this function.
    const ManifestKey& key = cls == ChannelKeyClass::production
                                 ? (keys ? keys->production : prod_manifest_key())
                                 : (keys ? keys->development : dev_manifest_key());

    const std::string_view sig_hex = trim(signature);
    // Length is checked after trimming: 127 characters gives BadSigLength{127, 128}, and 128 hex
    // digits decode to the 64 bytes of an Ed25519 signature.
    if (sig_hex.size() != 128) {
        return std::unexpected(ManifestSigError{ManifestSigError::BadSigLength{sig_hex.size(), 128}});
    }
    auto sig = crypto::hex_decode(sig_hex);
    if (!sig) return std::unexpected(ManifestSigError{ManifestSigError::BadSigHex{sig.error()}});
    // The key is validated on every call because caller-supplied keys reach this point unchecked;
    // built-in keys were already checked when loaded.
    if (auto point = crypto::ed25519_check_public_key(key.bytes); !point) {
        return std::unexpected(ManifestSigError{ManifestSigError::BadPubkey{point.error()}});
    }
    // The signature covers the manifest exactly as passed in, with no trimming, unlike the
    // signature text.
    if (!crypto::ed25519_verify(key.bytes, crypto::as_bytes(manifest), *sig)) {
        return std::unexpected(ManifestSigError{ManifestSigError::DoesNotVerify{}});
    }
    return {};
}

}  // namespace corvantis
