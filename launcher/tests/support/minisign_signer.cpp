/*
 * Holds a fresh Ed25519 key and writes minisign's public key and signature files from it. The key
 * file is "Ed", the key id and the 32-byte public key in base64. The signature file carries the
 * algorithm, key id and a 64-byte signature, then a trusted comment and a second signature over
 * the first signature followed by that comment.
 */
#include "support/minisign_signer.hpp"

#include <gtest/gtest.h>

namespace corvantis::testing {

using crypto::Bytes;
using crypto::ByteView;

MinisignSigner::MinisignSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

Bytes MinisignSigner::sign(ByteView message) const {
    // Ed25519 signs in one shot, so no digest is passed; a failure marks the test failed but still
    // returns the 64-byte buffer.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    Bytes sig(64);
    std::size_t len = sig.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()), 1);
    return sig;
}

Bytes MinisignSigner::raw_public() const {
    Bytes pub(32);
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len);
    return pub;
}

std::string MinisignSigner::key_file() const {
    Bytes blob{'E', 'd'};
    blob.insert(blob.end(), key_id.begin(), key_id.end());
    auto pub = raw_public();
    blob.insert(blob.end(), pub.begin(), pub.end());
    return "untrusted comment: minisign public key " + crypto::minisign_key_id_text(key_id) + "\n" +
           crypto::base64_encode(blob) + "\n";
}

std::string MinisignSigner::carried_key() const { return crypto::base64_encode(crypto::as_bytes(key_file())); }

std::string MinisignSigner::signature_file(ByteView message, std::string alg, std::string trusted,
                                           const std::array<std::uint8_t, 8>* id) const {
    Bytes signed_input(message.begin(), message.end());
    // For "ED" the input becomes the 64-byte BLAKE2b-512 digest; any other alg signs the message
    // itself.
    if (alg == "ED") {
        signed_input.assign(64, 0);
        unsigned int len = 64;
        EVP_Digest(message.data(), message.size(), signed_input.data(), &len, EVP_blake2b512(), nullptr);
    }
    Bytes sig = sign(signed_input);
    Bytes blob(alg.begin(), alg.end());
    const auto& use_id = id != nullptr ? *id : key_id;
    blob.insert(blob.end(), use_id.begin(), use_id.end());
    blob.insert(blob.end(), sig.begin(), sig.end());
    // The global signature binds the trusted comment to the first signature.
    Bytes global_input = sig;
    global_input.insert(global_input.end(), trusted.begin(), trusted.end());
    return "untrusted comment: signature from minisign secret key\n" + crypto::base64_encode(blob) +
           "\ntrusted comment: " + trusted + "\n" + crypto::base64_encode(sign(global_input)) + "\n";
}

std::string MinisignSigner::feed_signature(std::string_view message) const {
    return crypto::base64_encode(crypto::as_bytes(signature_file(crypto::as_bytes(message))));
}

}  // namespace corvantis::testing
