#pragma once
// A throwaway minisign identity made at test time: signs installers and feeds the
// way the publisher's minisign would, so tests can trust a key of their own.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/crypto.hpp"

namespace corvantis::testing {

class MinisignSigner {
public:
    MinisignSigner();

    std::array<std::uint8_t, 8> key_id{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

    crypto::Bytes sign(crypto::ByteView message) const;
    crypto::Bytes raw_public() const;

    // The two-line public key file.
    std::string key_file() const;
    // The key file base64-encoded once more, as the launcher's build carries it.
    std::string carried_key() const;

    // The signature file; alg "Ed" signs the message, "ED" its BLAKE2b-512 digest.
    // `id` overrides the key id written into it.
    std::string signature_file(crypto::ByteView message, std::string alg = "Ed",
                               std::string trusted = "timestamp:1 file:x",
                               const std::array<std::uint8_t, 8>* id = nullptr) const;
    // The signature file base64-encoded, as an update feed carries it.
    std::string feed_signature(std::string_view message) const;

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace corvantis::testing
