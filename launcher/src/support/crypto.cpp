/*
 * Provides byte encodings, digests, Ed25519 checks and minisign signature verification over
 * OpenSSL, plus a random source. Hex and base64 turn bytes into text and back, with positions in
 * their error messages. Digest and random-generator failures abort the process rather than return.
 * Minisign keys and signatures are parsed from their text lines, each optionally wrapped in one
 * more layer of base64. A signature passes only when the signature over the message and the global
 * signature over it plus the trusted comment both verify against the key.
 */
#include "support/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvantis::crypto {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the value of one hex digit in either case, or -1 for anything else; hex_decode uses it
// both to validate and to convert.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Renders a bad character for an error message: printable ASCII is quoted, as 'x', and anything
// else becomes two lower-case hex digits, so a tab shows as 0x09.
std::string printable(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
    return std::string("0x") + kHexDigits[u >> 4] + kHexDigits[u & 15];
}

// Packs three bytes into 24 bits and emits four 6-bit symbols. For example, bytes 0x4d 0x61 0x6e
// give n = 0x4d616e and symbols 19, 22, 5, 46, which is "TWFu" in the standard alphabet.
std::string encode64(ByteView in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // A one-byte tail gives two symbols and a two-byte tail gives three, so unpadded output never
    // has a length of 1 mod 4; padding fills the last group to four.
    std::size_t rest = in.size() - i;
    if (rest == 1) {
        std::uint32_t n = in[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decodes unpadded symbols; padding, if the format has it, is removed by the caller.
std::expected<Bytes, std::string> decode64(std::string_view text, const char* alphabet, std::size_t offset) {
    // The reverse table is rebuilt from the given alphabet on each call, with -1 marking symbols
    // outside it.
    int table[256];
    for (int& v : table) v = -1;
    for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;

    // A lone symbol in a final group carries only 6 bits, less than one byte, so that length is
    // never valid; the offset adds back padding the caller stripped.
    if (text.size() % 4 == 1) return std::unexpected("invalid length " + std::to_string(text.size() + offset));
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::unexpected("invalid symbol " + printable(text[i]) + " at offset " + std::to_string(i));
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Each full byte is taken from the top of the pending bits, leaving 0 to 6 behind; after
        // two symbols, for example, 12 bits give one byte and 4 remain.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    // The leftover bits of a final partial group must be zero, or two texts would
    // decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::unexpected("invalid last symbol " + printable(text.back()) + " at offset " +
                                 std::to_string(text.size() - 1));
    return out;
}

// These deleters let unique_ptr free every OpenSSL object on each return path, including the early
// error returns.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

struct BnCtxDeleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct BnDeleter {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Hashes in one call. A failure, or a length other than N, aborts the process, so callers always
// get a full N-byte digest.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView bytes) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
        std::fputs("fatal: OpenSSL digest failed\n", stderr);
        std::abort();
    }
    return out;
}

// Splits on LF and drops one trailing CR per line. A text that ends in a newline yields no empty
// last line, while blank lines in between are kept.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view ws = " \t\r\n";
    auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The decoded key is laid out as a two-byte algorithm tag, eight bytes of key id, then the 32-byte
// Ed25519 key, 42 bytes in all.
std::expected<MinisignPublicKey, std::string> parse_key_line(std::string_view line) {
    auto raw = base64_decode(trim_ascii(line));
    if (!raw) return std::unexpected("public key is not valid base64: " + raw.error());
    if (raw->size() != 42)
        return std::unexpected("public key has " + std::to_string(raw->size()) + " bytes, expected 42");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected("public key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<MinisignPublicKey, std::string> parse_key_text(std::string_view text) {
    auto lines = split_lines(trim_ascii(text));
    // Accepts either the bare base64 line or a two-line file whose first line is the untrusted
    // comment; anything else, such as three lines, is refused.
    if (lines.size() == 1) return parse_key_line(lines[0]);
    if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) return parse_key_line(lines[1]);
    return std::unexpected("public key text is neither a key line nor a two-line key file");
}

}  // namespace

// ---- Hex and base64 -------------------------------------------------------

std::string hex_encode(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
    }
    return out;
}

// Every character is checked before the length, so "0g1" reports the invalid 'g' at position 1
// rather than an odd count.
std::expected<Bytes, std::string> hex_decode(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (hex_value(text[i]) < 0)
            return std::unexpected("invalid character " + printable(text[i]) + " at position " + std::to_string(i));
    if (text.size() % 2 != 0) return std::unexpected("odd number of digits");
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
    return out;
}

std::string base64_encode(ByteView bytes) { return encode64(bytes, kBase64Std, true); }

// Only the standard form is padded: its length must be a multiple of four, and up to two trailing
// '=' are stripped before the shared decoder runs.
std::expected<Bytes, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected("invalid length " + std::to_string(text.size()));
    std::size_t pad = 0;
    if (text.ends_with("==")) pad = 2;
    else if (text.ends_with('=')) pad = 1;
    return decode64(text.substr(0, text.size() - pad), kBase64Std, pad);
}

std::string base64url_encode(ByteView bytes) { return encode64(bytes, kBase64Url, false); }

// The URL-safe form has no padding, so its text goes to the decoder unchanged.
std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
    return decode64(text, kBase64Url, 0);
}

// ---- Digests ----------------------------------------------------------------

Sha256Digest sha256(ByteView bytes) { return digest<32>(EVP_sha256(), bytes); }
std::string sha256_hex(ByteView bytes) { return hex_encode(sha256(bytes)); }
Md5Digest md5(ByteView bytes) { return digest<16>(EVP_md5(), bytes); }
std::string md5_hex(ByteView bytes) { return hex_encode(md5(bytes)); }

// Wraps one OpenSSL context. started tracks whether the context has been initialised for the
// current hash, so the first update, or a finish with no update, begins a fresh one.
struct Sha256::State {
    MdCtx ctx{EVP_MD_CTX_new()};
    bool started = false;

    void start() {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
            std::fputs("fatal: OpenSSL SHA-256 init failed\n", stderr);
            std::abort();
        }
        started = true;
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView bytes) {
    // A moved-from hasher has no state, so a new one is made here and the object stays usable.
    if (!state_) state_ = std::make_unique<State>();
    if (!state_->started) state_->start();
    EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

// Finishing without any update yields the hash of empty input; clearing started lets the next
// update begin a new hash.
Sha256Digest Sha256::finish() {
    if (!state_) state_ = std::make_unique<State>();
    if (!state_->started) state_->start();
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len);
    state_->started = false;
    return out;
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

// ---- Ed25519 ------------------------------------------------------------------

std::expected<void, std::string> ed25519_check_public_key(ByteView public_key) {
    if (public_key.size() != 32)
        return std::unexpected("public key has " + std::to_string(public_key.size()) + " bytes, expected 32");
    // OpenSSL accepts any 32 bytes as a raw key and only fails later, at verification,
    // indistinguishably from a bad signature; decode the point here (RFC 8032 5.1.3).
    std::array<std::uint8_t, 32> be{};
    // The encoding is little-endian with x's sign in the top bit of the last byte. Reversing the
    // bytes gives big-endian for BN_bin2bn, and the bit is then cleared to leave y.
    for (std::size_t i = 0; i < 32; ++i) be[i] = public_key[31 - i];
    const bool x_sign = (be[0] & 0x80) != 0;
    be[0] &= 0x7f;

    std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
    Bn p(BN_new()), y(BN_bin2bn(be.data(), 32, nullptr)), d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()),
        w(BN_new()), e(BN_new()), one(BN_new());
    if (!ctx || !p || !y || !d || !t || !u || !v || !w || !e || !one) return std::unexpected("out of memory");
    // p is built as 2^255 - 19, and a y at or above it is refused, so each point has only one
    // accepted encoding.
    bool ok = BN_one(one.get()) && BN_lshift(p.get(), one.get(), 255) && BN_sub_word(p.get(), 19);
    if (ok && BN_cmp(y.get(), p.get()) >= 0) return std::unexpected("point encoding out of range");
    // d = -121665 / 121666 mod p
    ok = ok && BN_set_word(t.get(), 121666) && BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) &&
         BN_set_word(d.get(), 121665) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
         BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
    // x^2 = (y^2 - 1) / (d y^2 + 1)
    ok = ok && BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) &&
         BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) &&
         BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&
         BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) &&
         BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) &&
         BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
    if (!ok) return std::unexpected("arithmetic failure while decoding the point");
    // w is x squared; zero means x = 0, which has no negative form, so a set sign bit there is
    // refused.
    if (BN_is_zero(w.get())) {
        if (x_sign) return std::unexpected("point has x = 0 with the sign bit set");
        return {};
    }
    // Euler's criterion: w is a square exactly when w^((p-1)/2) = 1.
    ok = BN_sub(e.get(), p.get(), one.get()) && BN_rshift1(e.get(), e.get()) &&
         BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
    if (!ok) return std::unexpected("arithmetic failure while decoding the point");
    if (!BN_is_one(t.get())) return std::unexpected("bytes do not encode a point on the curve");
    return {};
}

// Wrong lengths, or a key OpenSSL will not build, answer false just like a bad signature. This is
// plain Ed25519 over the whole message, hence the null digest argument.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// ---- Minisign ------------------------------------------------------------------

std::expected<MinisignPublicKey, std::string> MinisignPublicKey::parse(std::string_view text) {
    // The plain key text is tried first, and its error is the one reported when both forms fail.
    auto direct = parse_key_text(text);
    if (direct) return direct;
    // Configuration carries the whole key file base64-encoded once more.
    auto wrapped = base64_decode(trim_ascii(text));
    if (wrapped && wrapped->size() != 42) {
        std::string inner(wrapped->begin(), wrapped->end());
        if (auto key = parse_key_text(inner)) return key;
    }
    return std::unexpected("invalid minisign public key: " + direct.error());
}

// Reads the eight key-id bytes as a little-endian number and prints it as 16 upper-case hex
// digits, so bytes 01 00 .. 00 show as 0000000000000001.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | key_id[static_cast<std::size_t>(i)];
    constexpr char upper[] = "0123456789ABCDEF";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, n >>= 4) out[static_cast<std::size_t>(i)] = upper[n & 15];
    return out;
}

std::expected<MinisignVerified, std::string> minisign_verify(const MinisignPublicKey& key, ByteView message,
                                                             std::string_view signature_text) {
    std::string unwrapped;
    std::string_view text = trim_ascii(signature_text);
    // A signature file may also arrive wrapped whole in base64, so the comment check is repeated
    // on the unwrapped text.
    if (!text.starts_with(kUntrusted)) {
        auto decoded = base64_decode(text);
        if (!decoded) return std::unexpected("signature file does not start with an untrusted comment line");
        unwrapped.assign(decoded->begin(), decoded->end());
        text = trim_ascii(unwrapped);
        if (!text.starts_with(kUntrusted))
            return std::unexpected("signature file does not start with an untrusted comment line");
    }
    auto lines = split_lines(text);
    // The four lines are, in order, the untrusted comment, the signature, the trusted comment and
    // the global signature.
    if (lines.size() != 4) return std::unexpected("signature file has " + std::to_string(lines.size()) + " lines, expected 4");
    if (!lines[2].starts_with(kTrusted)) return std::unexpected("signature file lacks the trusted comment line");

    auto sig_blob = base64_decode(trim_ascii(lines[1]));
    if (!sig_blob) return std::unexpected("signature is not valid base64: " + sig_blob.error());
    // The blob is a two-byte algorithm tag, an eight-byte key id and a 64-byte signature, 74 bytes
    // in all.
    if (sig_blob->size() != 74)
        return std::unexpected("signature has " + std::to_string(sig_blob->size()) + " bytes, expected 74");
    const char alg0 = static_cast<char>((*sig_blob)[0]);
    const char alg1 = static_cast<char>((*sig_blob)[1]);
    bool prehashed;
    // The second tag byte chooses the mode: 'd' means the message itself is signed, 'D' means its
    // BLAKE2b-512 hash is signed.
    if (alg0 == 'E' && alg1 == 'd') prehashed = false;
    else if (alg0 == 'E' && alg1 == 'D') prehashed = true;
    else return std::unexpected("unsupported signature algorithm");

    std::array<std::uint8_t, 8> sig_key_id{};
    std::copy_n(sig_blob->begin() + 2, 8, sig_key_id.begin());
    // A key id mismatch is reported, with both ids, before any verification is attempted.
    if (sig_key_id != key.key_id)
        return std::unexpected("signature key id " + minisign_key_id_text(sig_key_id) +
                                 " does not match the public key id " + minisign_key_id_text(key.key_id));
    ByteView signature(sig_blob->data() + 10, 64);

    bool good;
    if (prehashed) {
        // In the hashed mode, the Ed25519 check runs over the 64-byte BLAKE2b digest instead of
        // the message.
        auto hashed = digest<64>(EVP_blake2b512(), message);
        good = ed25519_verify(key.key, hashed, signature);
    } else {
        good = ed25519_verify(key.key, message, signature);
    }
    if (!good) return std::unexpected("signature verification failed");

    auto global = base64_decode(trim_ascii(lines[3]));
    if (!global) return std::unexpected("global signature is not valid base64: " + global.error());
    if (global->size() != 64)
        return std::unexpected("global signature has " + std::to_string(global->size()) + " bytes, expected 64");
    // The trusted comment is the text after its prefix. The global signature covers the 64
    // signature bytes followed by that text, so altering either one fails the check.
    std::string_view trusted = lines[2].substr(kTrusted.size());
    Bytes signed_part(signature.begin(), signature.end());
    signed_part.insert(signed_part.end(), trusted.begin(), trusted.end());
    if (!ed25519_verify(key.key, signed_part, *global))
        return std::unexpected("global signature verification failed (trusted comment or signature altered)");
    return MinisignVerified{std::string(trusted)};
}

// ---- Random -------------------------------------------------------------------

void random_fill(std::span<std::uint8_t> out) {
    // Requests are cut into chunks of at most 2^30 bytes so each count fits RAND_bytes's int
    // parameter; 3 GiB, for example, takes three calls.
    constexpr std::size_t kMaxRequest = 1 << 30;  // RAND_bytes takes an int count
    while (!out.empty()) {
        const std::size_t n = std::min(out.size(), kMaxRequest);
        // A generator failure aborts instead of returning, so callers never see partly filled
        // output.
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
            std::fputs("fatal: the cryptographic random generator failed\n", stderr);
            std::abort();
        }
        out = out.subspan(n);
    }
}

// A zero count returns an empty buffer without calling the generator.
Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    random_fill(out);
    return out;
}

}  // namespace corvantis::crypto
