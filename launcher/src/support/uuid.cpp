/*
 * Makes random version-4 UUIDs, formats them as hex, and computes SipHash-1-3 with a zero key.
 * new_v4 fills sixteen random bytes and then forces the version and variant bits. hyphenated
 * reuses the 32 digits from simple and inserts dashes. siphash13 feeds each full 8-byte block
 * through SipState as a little-endian word, then compresses a final word tagged with the length.
 */
#include "support/uuid.hpp"

#include <bit>

#include "support/crypto.hpp"

namespace corvantis {

Uuid Uuid::new_v4() {
    Uuid id;
    crypto::random_fill(id.bytes);
    // The low nibble of byte 6 stays random and the high nibble becomes 4, so the third group of
    // hyphenated always starts with "4".
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return id;
}

std::string Uuid::simple() const { return crypto::hex_encode(bytes); }

std::string Uuid::hyphenated() const {
    std::string hex = simple();
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 32; ++i) {
        // A dash goes in before hex digits 8, 12, 16 and 20, which gives 8-4-4-4-12 groups: 32
        // digits plus 4 dashes fill the 36 reserved.
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += hex[i];
    }
    return out;
}

namespace {

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();  // one compression round
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
    // Zero keys leave the initial constants as they are (k0 and k1 XOR into them).
    SipState s;
    const std::size_t full = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t m = 0;
        // Each block is read little-endian. k runs from 7 down to 0, so bytes[i] ends up in the
        // lowest byte of m.
        for (int k = 7; k >= 0; --k) m = (m << 8) | bytes[i + static_cast<std::size_t>(k)];
        s.compress(m);
    }
    // The length mod 256 goes in the top byte and the 0 to 7 leftover bytes sit below it. For
    // example, 11 bytes give 0x0B at the top and bytes 8 to 10 in the low three bytes. A length
    // that is a multiple of 8 still compresses a word that holds only the length.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
    for (std::size_t k = 0; full + k < bytes.size(); ++k)
        last |= static_cast<std::uint64_t>(bytes[full + k]) << (8 * k);
    s.compress(last);
    s.v2 ^= 0xff;
    s.round();  // three finalisation rounds
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace corvantis
