/*
 * Tests manifest signature checking. A channel name maps to a key class, the class picks the
 * production or development Ed25519 key, and verify_manifest_signature checks a hex signature over
 * the exact manifest bytes. load_builtin_pubkey reads built-in public keys from hex text and
 * throws ManifestKeyPanic on malformed input. prod_manifest_key and dev_manifest_key each return
 * one shared instance, even when several threads make the first call at once. SigningKeys supplies
 * the test key pairs and the matching ManifestKeys.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "manifest_sig.hpp"
#include "support/signing_key.hpp"

using namespace corvantis;
using corvantis::testing::SigningKeys;

namespace {

// Passes the test keys explicitly and flattens the result to ok or the error text.
std::string verify(const ManifestKeys& keys, std::string_view channel, std::string_view manifest,
                   std::string_view sig) {
    auto r = verify_manifest_signature(channel, manifest, sig, &keys);
    return r ? "ok" : r.error().message();
}

// Uppercases the hex so the table can show that signature parsing ignores case.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST(ManifestSignature, ChannelClasses) {
    struct Case {
        const char* channel;
        ChannelKeyClass cls;
    };
    // Production covers stable, internal and beta, plus lts-v followed only by ASCII digits. dev-
    // needs at least one more character, which may be anything, including a slash or a space.
    // Matching is case-sensitive, and an lts-v suffix with a non-ASCII character counts as
    // unknown.
    const Case cases[] = {
        {"stable", ChannelKeyClass::production},   {"internal", ChannelKeyClass::production},
        {"beta", ChannelKeyClass::production},     {"lts-v12", ChannelKeyClass::production},
        {"dev-x", ChannelKeyClass::development},   {"dev-feature/a b", ChannelKeyClass::development},
        {"lts-v", ChannelKeyClass::unknown},       {"lts-v1a", ChannelKeyClass::unknown},
        {"dev-", ChannelKeyClass::unknown},        {"Stable", ChannelKeyClass::unknown},
        {"", ChannelKeyClass::unknown},            {"lts-v\xd9\xa1", ChannelKeyClass::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(channel_key_class(c.channel), c.cls) << c.channel;
}

TEST(ManifestSignature, VerifiesTheBytesAsDownloaded) {
    const SigningKeys pairs;
    const ManifestKeys keys = pairs.keys();
    const std::string manifest = "{\"version\": \"1.0.0\"}\n";
    const std::string good = pairs.production.sign_hex(manifest);
    const std::string dev = pairs.development.sign_hex(manifest);
    // Flipping one bit of a single byte must break verification.
    std::string flipped = manifest;
    flipped[3] ^= 1;

    struct Case {
        std::string channel, manifest, sig, expected;
    };
    // Surrounding whitespace, a trailing newline and uppercase hex are tolerated, but the trimmed
    // signature must be exactly 128 hex characters. The manifest is checked byte for byte, so one
    // added space fails. A development signature fails on a production channel and the reverse,
    // and an unknown channel is reported by name.
    const Case cases[] = {
        {"stable", manifest, good, "ok"},
        {"lts-v12", manifest, good + "\n", "ok"},
        {"beta", manifest, "  " + good + " \r\n", "ok"},
        {"internal", manifest, upper(good), "ok"},
        {"dev-x", manifest, dev, "ok"},
        {"dev-x", manifest, good, "signature does not verify"},
        {"stable", manifest, dev, "signature does not verify"},
        {"stable", flipped, good, "signature does not verify"},
        {"stable", manifest + " ", good, "signature does not verify"},
        {"stable", manifest, good.substr(1), "bad sig length: 127 hex chars (want 128)"},
        {"stable", manifest, good + "0", "bad sig length: 129 hex chars (want 128)"},
        {"stable", manifest, "", "bad sig length: 0 hex chars (want 128)"},
        {"lts-v", manifest, good, "unknown channel: lts-v"},
        {"Stable", manifest, good, "unknown channel: Stable"},
        {"", manifest, good, "unknown channel: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify(keys, c.channel, c.manifest, c.sig), c.expected) << c.channel << " " << c.sig;
    }
    // Replacing a character with g keeps the length at 128, so the failure comes from the hex
    // decode itself.
    std::string not_hex = good;
    not_hex[10] = 'g';
    EXPECT_TRUE(verify(keys, "stable", manifest, not_hex).starts_with("bad sig hex: ")) << verify(keys, "stable", manifest, not_hex);

    ManifestKeys broken = keys;
    broken.production.bytes.fill(0xff);  // not a point on the curve
    // A key that is not a curve point gives a bad pubkey error rather than a failed verification.
    EXPECT_TRUE(verify(broken, "stable", manifest, good).starts_with("bad pubkey: "));
}

TEST(ManifestSignature, BuiltInKeyLoaderPanicsOnADefectiveKey) {
    const std::string good(64, '1');
    struct Case {
        std::string text;
        std::string message;  // prefix
    };
    // After trimming, the key text must be exactly 64 hex characters. 63 or 65 fail on length, and
    // a bad character fails decoding.
    const Case cases[] = {
        {std::string(63, '1'), "bundled corvantis-prod.pub is not 64 hex chars"},
        {std::string(65, '1'), "bundled corvantis-prod.pub is not 64 hex chars"},
        {std::string(63, '1') + "z", "bundled corvantis-prod.pub: invalid hex: "},
    };
    for (const auto& c : cases) {
        // ADD_FAILURE runs only if no exception is thrown.
        try {
            (void)load_builtin_pubkey(c.text, "corvantis-prod.pub");
            ADD_FAILURE() << "no panic for " << c.text;
        } catch (const ManifestKeyPanic& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
        }
    }
    // 0xff… decodes to 32 bytes that are no curve point.
    try {
        (void)load_builtin_pubkey(std::string(64, 'f') + "\n", "corvantis-dev.pub");
        ADD_FAILURE() << "no panic for an invalid point";
    } catch (const ManifestKeyPanic& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("bundled corvantis-dev.pub: not a valid Ed25519 key: "))
            << e.what();
    }
    const SigningKeys pairs;
    const auto hex = crypto::hex_encode(pairs.production.public_key().bytes);
    // A leading space and a trailing newline are trimmed, and a real public key round-trips to the
    // same bytes.
    EXPECT_EQ(load_builtin_pubkey(" " + hex + "\n", "corvantis-prod.pub").bytes, pairs.production.public_key().bytes);
}

// The build's own keys decode, once, whoever asks first.
TEST(ManifestSignature, BuiltInKeysDecodeOnceForConcurrentCallers) {
    // Eight threads race to make the first call, alternating keys. Each must get the same address
    // as a later call, so there is a single shared instance per key.
    std::vector<const ManifestKey*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = i % 2 ? &prod_manifest_key() : &dev_manifest_key(); });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i % 2 ? &prod_manifest_key() : &dev_manifest_key());
    // The round-trip check needs a test key PEM from the build, and the test skips when it is
    // empty.
    if (std::string_view(CORVANTIS_TEST_PROD_KEY_PEM).empty()) GTEST_SKIP() << "keys supplied to the build";
    const auto pair = corvantis::testing::SigningKey::from_pem(CORVANTIS_TEST_PROD_KEY_PEM);
    // Without explicit keys the call uses the built-in production key, which must pair with the
    // test PEM.
    EXPECT_TRUE(verify_manifest_signature("stable", "m", pair.sign_hex("m")));
}
