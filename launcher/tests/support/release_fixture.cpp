/*
 * Helpers for release-install tests that each stand alone. hashed turns a file tree into
 * path-to-SHA-256 pairs. PhaseRecorder is an event sink that keeps the order of install progress
 * phases under a mutex. telemetry_names drains the launcher queue, noise makes repeatable filler
 * bytes, and edit_signed_manifest rewrites a manifest and its signature together.
 */
#include "support/release_fixture.hpp"

#include <gtest/gtest.h>

#include "commands/install/progress.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/signing_key.hpp"
#include "telemetry/mod.hpp"

namespace corvantis::testing {

Tree hashed(const Tree& tree) {
    Tree out;
    for (const auto& [rel, bytes] : tree) out[rel] = crypto::sha256_hex(bytes);
    return out;
}

std::expected<void, std::string> PhaseRecorder::emit(std::string_view name, json::Value payload) {
    std::lock_guard lock(mutex_);
    if (name == kInstallProgressEvent) {
        const std::string phase = payload["phase"];
        // Only a change of phase is kept: download, download, verify is recorded as download,
        // verify, while download, verify, download keeps all three.
        if (phases_.empty() || phases_.back() != phase) phases_.push_back(phase);
    }
    return {};
}

std::vector<std::string> PhaseRecorder::phases() const {
    std::lock_guard lock(mutex_);
    return phases_;
}

std::vector<std::string> PhaseRecorder::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(phases_, {});
}

std::vector<std::string> telemetry_names() {
    std::vector<std::string> names;
    for (const auto& e : telemetry::take_launcher_batch(1000)) names.push_back(e.name);
    return names;
}

std::string noise(std::size_t n, std::uint64_t seed) {
    std::string out(n, '\0');
    for (char& c : out) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // Each byte takes one linear congruential step and keeps the top eight bits, so the same n
        // and seed always give the same bytes.
        c = static_cast<char>(seed >> 56);
    }
    return out;
}

void edit_signed_manifest(const std::filesystem::path& manifest, const std::string& key_pem,
                          const std::function<void(json::Value&)>& edit) {
    auto m = json::parse(fs::read_file(manifest).value()).value();
    edit(m);
    const std::string bytes = json::write_compact(m);
    const auto key = SigningKey::from_pem(key_pem);
    ASSERT_TRUE(fs::write_file(manifest, bytes));
    // The signature covers the exact compact bytes just written to the manifest, as hex plus a
    // newline; a failed ASSERT_TRUE returns only from this helper, not from the calling test.
    ASSERT_TRUE(fs::write_file(manifest.string() + ".sig", key.sign_hex(bytes) + "\n"));
}

}  // namespace corvantis::testing
