/*
 * Holds Ed25519 keys through OpenSSL. generate and from_pem each fill a shared Impl that owns one
 * EVP_PKEY, so copies of a SigningKey share the key and it is freed with the last copy. public_key
 * and sign_hex read that key and throw std::runtime_error on any OpenSSL failure.
 */
#include "support/signing_key.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

#include "support/crypto.hpp"

namespace corvantis::testing {

struct SigningKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

SigningKey SigningKey::generate() {
    SigningKey out;
    out.impl_ = std::make_shared<Impl>();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // The short-circuit stops at the first failing step, and the context is freed on both the
    // failure and the success path.
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &out.impl_->key) != 1) {
        EVP_PKEY_CTX_free(ctx);
        throw std::runtime_error("Ed25519 key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

SigningKey SigningKey::from_pem(const std::filesystem::path& pem) {
    SigningKey out;
    out.impl_ = std::make_shared<Impl>();
    FILE* f = std::fopen(pem.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("cannot open " + pem.string());
    out.impl_->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // A file that opens but holds no private key leaves key null; the file is already closed when
    // this throws.
    if (out.impl_->key == nullptr) throw std::runtime_error("not a private key: " + pem.string());
    return out;
}

ManifestKey SigningKey::public_key() const {
    ManifestKey out;
    std::size_t len = out.bytes.size();
    if (EVP_PKEY_get_raw_public_key(impl_->key, out.bytes.data(), &len) != 1 || len != 32) {
        throw std::runtime_error("no raw Ed25519 public key");
    }
    return out;
}

std::string SigningKey::sign_hex(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    // Ed25519 signs the whole message in one pass with no separate digest, hence the null digest
    // and the one-shot EVP_DigestSign; the 64 signature bytes become 128 hex digits.
    const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) == 1 &&
                    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || len != 64) throw std::runtime_error("Ed25519 signing failed");
    return crypto::hex_encode(sig);
}

}  // namespace corvantis::testing
