#pragma once
// Random identifiers and the small keyed hash behind crash report ids.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace corvantis {

// A version-4 UUID drawn from OpenSSL's cryptographic generator.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid new_v4();

    std::string hyphenated() const;  // 36 characters: 8-4-4-4-12 lowercase hex
    std::string simple() const;      // 32 lowercase hex digits, no hyphens
};

// SipHash-1-3 with both keys zero, over the bytes.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);

}  // namespace corvantis
