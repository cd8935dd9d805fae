#pragma once
// Digests, signatures, text encodings of bytes and random bytes, all on OpenSSL's
// libcrypto. Digests travel through the launcher as lowercase hex text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Views a text's bytes without copying.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- Hex and base64 -------------------------------------------------------

std::string hex_encode(ByteView bytes);  // lowercase
// Accepts either case; the error names the first offending character or an odd length.
std::expected<Bytes, std::string> hex_decode(std::string_view text);

// RFC 4648 section 4 alphabet, padded with "=".
std::string base64_encode(ByteView bytes);
// Strict: padding required, no white space, no stray bits in the last group.
std::expected<Bytes, std::string> base64_decode(std::string_view text);

// RFC 4648 section 5 alphabet ("-" and "_"), without padding.
std::string base64url_encode(ByteView bytes);
// Refuses padding and characters of the standard alphabet ("+" and "/").
std::expected<Bytes, std::string> base64url_decode(std::string_view text);

// ---- Digests ----------------------------------------------------------------

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

Sha256Digest sha256(ByteView bytes);
inline Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }
std::string sha256_hex(ByteView bytes);
inline std::string sha256_hex(std::string_view text) { return sha256_hex(as_bytes(text)); }

// A SHA-256 that is fed in pieces, for files read in blocks. finish() ends it;
// feeding or finishing again after that starts a fresh digest.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(ByteView bytes);
    void update(std::string_view text) { update(as_bytes(text)); }
    Sha256Digest finish();
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Md5Digest md5(ByteView bytes);
inline Md5Digest md5(std::string_view text) { return md5(as_bytes(text)); }
std::string md5_hex(ByteView bytes);

// ---- Ed25519 ------------------------------------------------------------------

// Whether 32 bytes decode to a point on the curve, which a verification key must be.
// On failure the text says why.
std::expected<void, std::string> ed25519_check_public_key(ByteView public_key);

// True exactly when the 64-byte signature is a valid Ed25519 signature of the
// message by the 32-byte public key. Keys or signatures of the wrong length are false.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// ---- Minisign ------------------------------------------------------------------

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};

    // Accepts the key line alone (base64 of "Ed", key id and key), the two-line key
    // file ("untrusted comment:" line, then the key line), or either of those
    // base64-encoded once more, which is how a key is carried in configuration.
    static std::expected<MinisignPublicKey, std::string> parse(std::string_view text);
};

// The key id as minisign prints it: the 8 bytes read as a little-endian number, in
// 16 uppercase hex digits.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

struct MinisignVerified {
    std::string trusted_comment;  // the text after "trusted comment: "
};

// Verifies a minisign signature file's text over the message: algorithm "Ed"
// (plain) or "ED" (prehashed with BLAKE2b-512), the key id, the signature, and
// the global signature over signature and trusted comment. The file text may also
// be given base64-encoded once, as update feeds carry it.
std::expected<MinisignVerified, std::string> minisign_verify(const MinisignPublicKey& key, ByteView message,
                                                             std::string_view signature_text);

// ---- Random -------------------------------------------------------------------

// Bytes from OpenSSL's cryptographic generator. A generator that cannot produce
// them leaves the process without any safe identifier or key, so that ends it.
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t count);

}  // namespace corvantis::crypto
