/*
 * Tests the crypto helpers: base64, base64url and hex codecs with their exact error texts, SHA-256
 * and MD5 digests including streaming, Ed25519 verification and public-key checks, minisign key
 * parsing and signature checks, and random bytes. Known-answer vectors pin exact outputs, while
 * tampered variants check that each kind of mismatch is refused with its own message. The minisign
 * tests get their key files and signature files from MinisignSigner.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <set>
#include <string>

#include "support/crypto.hpp"
#include "support/minisign_signer.hpp"

using namespace corvantis::crypto;

namespace {

// Views decoded bytes as text so they compare directly with the plain strings.
std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// value() throws bad_expected_access on malformed hex, so this is only given fixed, valid inputs.
Bytes unhex(std::string_view hex) { return hex_decode(hex).value(); }

}  // namespace

TEST(CryptoEncoding, Rfc4648Base64AndHexRoundTrip) {
    struct Case { std::string plain, b64, b64url, hex; };
    // Lengths 0 to 6 cover every padding case: base64 pads to whole groups of four, base64url
    // drops the padding, and the last row uses bytes that map to "+" and "/" or "-" and "_".
    const Case cases[] = {
        {"", "", "", ""},
        {"f", "Zg==", "Zg", "66"},
        {"fo", "Zm8=", "Zm8", "666f"},
        {"foo", "Zm9v", "Zm9v", "666f6f"},
        {"foob", "Zm9vYg==", "Zm9vYg", "666f6f62"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE", "666f6f6261"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy", "666f6f626172"},
        {"\xfb\xff\xbf", "+/+/", "-_-_", "fbffbf"},
    };
    for (const auto& c : cases) {
        auto bytes = as_bytes(c.plain);
        EXPECT_EQ(base64_encode(bytes), c.b64) << c.plain;
        EXPECT_EQ(base64url_encode(bytes), c.b64url) << c.plain;
        EXPECT_EQ(hex_encode(bytes), c.hex) << c.plain;
        EXPECT_EQ(text(base64_decode(c.b64).value()), c.plain);
        EXPECT_EQ(text(base64url_decode(c.b64url).value()), c.plain);
        EXPECT_EQ(text(hex_decode(c.hex).value()), c.plain);
    }
    // Decoding accepts upper and mixed case, while encoding writes lower case, as the rows above
    // show.
    EXPECT_EQ(text(hex_decode("FBffBF").value()), "\xfb\xff\xbf");
}

TEST(CryptoEncoding, MalformedTextIsRefusedWithTheReason) {
    struct Case { const char* input; const char* reason; };
    // Decoding is strict: padding is required, "=" may only close the text, spaces and line breaks
    // are refused, and the last symbol's unused low bits must be zero; offsets count from zero.
    const Case b64[] = {
        {"Zg=", "invalid length 3"},
        {"Zg", "invalid length 2"},               // padding is required
        {"Z===", "invalid symbol '=' at offset 1"},
        {"Zm9v\nYg==", "invalid length 9"},
        {"Zm 9", "invalid symbol ' ' at offset 2"},
        {"Zh==", "invalid last symbol 'h' at offset 1"},  // stray low bits
        {"-_-_", "invalid symbol '-' at offset 0"},
    };
    for (const auto& c : b64) {
        auto r = base64_decode(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error(), c.reason) << c.input;
    }
    // base64url refuses padding and the "+" and "/" alphabet; a length of 5 can never be a valid
    // unpadded length.
    const Case url[] = {
        {"Zg==", "invalid symbol '=' at offset 2"},
        {"+/+/", "invalid symbol '+' at offset 0"},
        {"Zm9vY", "invalid length 5"},
    };
    for (const auto& c : url) {
        auto r = base64url_decode(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error(), c.reason) << c.input;
    }
    // A printable bad character is quoted in the message, while a non-printable byte is shown in
    // hex.
    const Case hex[] = {
        {"abc", "odd number of digits"},
        {"0g", "invalid character 'g' at position 1"},
        {"00\xff", "invalid character 0xff at position 2"},
    };
    for (const auto& c : hex) {
        auto r = hex_decode(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error(), c.reason) << c.input;
    }
}

TEST(CryptoDigest, FipsSha256AndRfc1321Md5Vectors) {
    struct Case { std::string input, sha256, md5; };
    // An empty expected digest means there is no vector for that algorithm and input, so that
    // check is skipped.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "900150983cd24fb0d6963f7d28e17f72"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", ""},
        {"message digest", "", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        if (!c.sha256.empty()) {
            EXPECT_EQ(sha256_hex(c.input), c.sha256) << c.input;
        }
        if (!c.md5.empty()) {
            EXPECT_EQ(md5_hex(as_bytes(c.input)), c.md5) << c.input;
        }
    }
}

TEST(CryptoDigest, StreamingMatchesWholeInputWhateverTheSplit) {
    // One million "a", fed in uneven pieces.
    Sha256 h;
    // 999 does not divide one million: the loop feeds 1001 pieces of 999 bytes (999,999 in all)
    // across uneven block edges, leaving a 1-byte tail.
    const std::string block(999, 'a');
    std::size_t fed = 0;
    while (fed + block.size() <= 1'000'000) {
        h.update(block);
        fed += block.size();
    }
    h.update(std::string(1'000'000 - fed, 'a'));
    EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    // After finish the object starts over.
    h.update("ab");
    // An empty update changes nothing, and a fresh object finishes with the digest of empty input.
    h.update("");
    h.update("c");
    EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
    EXPECT_EQ(Sha256().finish_hex(), sha256_hex(""));
}

TEST(CryptoEd25519, Rfc8032VectorsAndTampering) {
    struct Case { const char* key; const char* message; const char* signature; };
    // Key, message and signature are hex text; the first message is empty.
    const Case cases[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
         "f0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eae"
         "b4302aeeb00d291612bb0c00"},
        {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9"
         "716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        auto key = unhex(c.key);
        auto msg = unhex(c.message);
        auto sig = unhex(c.signature);
        EXPECT_TRUE(ed25519_check_public_key(key)) << c.key;
        EXPECT_TRUE(ed25519_verify(key, msg, sig)) << c.key;

        // Each tamper must fail: an extra byte in the message, one flipped bit in the signature, a
        // signature one byte short, and a key one byte short.
        auto other_msg = msg;
        other_msg.push_back(0);
        EXPECT_FALSE(ed25519_verify(key, other_msg, sig)) << c.key;
        auto bad_sig = sig;
        bad_sig[10] ^= 1;
        EXPECT_FALSE(ed25519_verify(key, msg, bad_sig)) << c.key;
        EXPECT_FALSE(ed25519_verify(key, msg, ByteView(sig).first(63))) << c.key;
        EXPECT_FALSE(ed25519_verify(ByteView(key).first(31), msg, sig)) << c.key;
    }
}

TEST(CryptoEd25519, PublicKeyMustDecodeToACurvePoint) {
    struct Case { std::string hex; bool valid; };
    const Case cases[] = {
        {"0100000000000000000000000000000000000000000000000000000000000000", true},   // neutral point
        {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0 with sign bit
        {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y = 2 has no x
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
        {"00", false},
    };
    // Only 32-byte encodings that decode to a curve point pass; "00" fails on its length alone.
    for (const auto& c : cases) EXPECT_EQ(bool(ed25519_check_public_key(unhex(c.hex))), c.valid) << c.hex;
}

namespace {

using Signer = corvantis::testing::MinisignSigner;

}  // namespace

TEST(CryptoMinisign, PublicKeyInEveryCarriedForm) {
    Signer signer;
    const std::string file = signer.key_file();
    // The key line is the file's second line, 56 base64 characters, taken without its newline.
    const std::string line = file.substr(file.find('\n') + 1, 56);
    // The parser must accept the whole file, the bare line, the whole file base64-encoded, and the
    // line with a trailing newline.
    for (const std::string& form : {file, line, base64_encode(as_bytes(file)), line + "\n"}) {
        auto key = MinisignPublicKey::parse(form);
        ASSERT_TRUE(key) << form << ": " << key.error();
        EXPECT_EQ(key->key_id, signer.key_id);
        EXPECT_EQ(Bytes(key->key.begin(), key->key.end()), signer.raw_public());
    }
    // The 8-byte key id is written as 16 hex digits.
    EXPECT_EQ(minisign_key_id_text(signer.key_id), "8877665544332211");

    // 42 bytes, the size the 56-character key line decodes to, but tagged "EC", so it must be
    // refused.
    Bytes ecdsa_like{'E', 'C'};
    ecdsa_like.resize(42);
    // Empty text, text that is not base64, the wrong tag, and a key file with an extra line after
    // the key must all fail.
    for (const std::string& bad : {std::string(""), std::string("not base64!"), base64_encode(ecdsa_like),
                                   std::string("untrusted comment: x\n") + line + "\nextra\n"})
        EXPECT_FALSE(MinisignPublicKey::parse(bad)) << bad;
}

TEST(CryptoMinisign, VerifiesPlainAndPrehashedSignatures) {
    Signer signer;
    auto key = MinisignPublicKey::parse(signer.key_file()).value();
    const std::string installer = "installer bytes \x01\x02";
    // "Ed" signs the message itself and "ED" the prehashed form; both verify with the same key and
    // return the trusted comment.
    for (const char* alg : {"Ed", "ED"}) {
        auto sig = signer.signature_file(as_bytes(installer), alg, "timestamp:1700000000\tfile:setup.exe");
        auto ok = minisign_verify(key, as_bytes(installer), sig);
        ASSERT_TRUE(ok) << alg << ": " << ok.error();
        EXPECT_EQ(ok->trusted_comment, "timestamp:1700000000\tfile:setup.exe");
        // Update feeds carry the whole signature file base64-encoded.
        EXPECT_TRUE(minisign_verify(key, as_bytes(installer), base64_encode(as_bytes(sig)))) << alg;
    }
}

TEST(CryptoMinisign, RefusesEveryMismatch) {
    Signer signer;
    Signer stranger;
    auto key = MinisignPublicKey::parse(signer.key_file()).value();
    const std::string msg = "payload";
    const std::string good = signer.signature_file(as_bytes(msg));

    // An id that differs from the signer's; the error prints it as 0000000000000001.
    std::array<std::uint8_t, 8> other_id{1, 0, 0, 0, 0, 0, 0, 0};
    std::string tampered_comment = good;
    // Alters only the trusted comment and keeps both signatures, so only the global signature
    // check can catch it.
    tampered_comment.replace(tampered_comment.find("file:x"), 6, "file:y");
    // Same key id, different secret key.
    std::string forged = stranger.signature_file(as_bytes(msg), "Ed", "timestamp:1 file:x", &signer.key_id);
    std::string wrong_alg = signer.signature_file(as_bytes(msg), "Xd");

    struct Case { std::string name, message, signature, error; };
    // The search for "trusted comment:" starts at offset 20 to skip the match inside the first
    // "untrusted comment:" line, so the truncated file keeps only its first two lines.
    const Case cases[] = {
        {"altered message", "payloaD", good, "signature verification failed"},
        {"other key", msg, forged, "signature verification failed"},
        {"key id", msg, signer.signature_file(as_bytes(msg), "Ed", "c", &other_id),
         "signature key id 0000000000000001 does not match the public key id 8877665544332211"},
        {"algorithm", msg, wrong_alg, "unsupported signature algorithm"},
        {"trusted comment", msg, tampered_comment,
         "global signature verification failed (trusted comment or signature altered)"},
        {"no comment line", msg, good.substr(good.find('\n') + 1),
         "signature file does not start with an untrusted comment line"},
        {"truncated", msg, good.substr(0, good.find("trusted comment:", 20)), "signature file has 2 lines, expected 4"},
    };
    for (const auto& c : cases) {
        auto r = minisign_verify(key, as_bytes(c.message), c.signature);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }

    // A prehashed signature does not pass as a plain one: flip "ED" to "Ed".
    std::string prehashed = signer.signature_file(as_bytes(msg), "ED");
    // The signature line starts after the first newline; its 100 characters are decoded, the
    // algorithm tag's second byte is set to "d", and the line is re-encoded in place.
    auto start = prehashed.find('\n') + 1;
    auto blob = base64_decode(prehashed.substr(start, 100)).value();
    blob[1] = 'd';
    std::string relabelled = prehashed.substr(0, start) + base64_encode(blob) + prehashed.substr(start + 100);
    auto r = minisign_verify(key, as_bytes(msg), relabelled);
    ASSERT_FALSE(r);
    // A signature made over the prehashed form does not verify against the raw message.
    EXPECT_EQ(r.error(), "signature verification failed");
}

TEST(CryptoRandom, FreshBytesEachCall) {
    std::set<Bytes> seen;
    // Sixteen 16-byte draws must all differ, and a request for zero bytes gives an empty result.
    for (int i = 0; i < 16; ++i) {
        auto b = random_bytes(16);
        ASSERT_EQ(b.size(), 16u);
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_TRUE(random_bytes(0).empty());
}
