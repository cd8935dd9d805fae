#include "support/release_fixture.hpp"

#include <gtest/gtest.h>

#include "commands/install/progress.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/signing_key.hpp"
#include "telemetry/mod.hpp"

namespace corvantis::testing {

Tree tree_of(const std::filesystem::path& root) {
    Tree tree;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".corvantis-")) continue;
        tree[std::filesystem::relative(entry.path(), root).string()] = fs::read_file(entry.path()).value_or("<unreadable>");
    }
    return tree;
}

Tree hashed(const Tree& tree) {
    Tree out;
    for (const auto& [rel, bytes] : tree) out[rel] = crypto::sha256_hex(bytes);
    return out;
}

std::expected<void, std::string> PhaseRecorder::emit(std::string_view name, json::Value payload) {
    std::lock_guard lock(mutex_);
    if (name == kInstallProgressEvent) {
        const std::string phase = payload["phase"];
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
        c = static_cast<char>(seed >> 56);
    }
    return out;
}

void serve_release(HttpServer& server, const std::filesystem::path& out) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file()) continue;
        const std::string rel = std::filesystem::relative(entry.path(), out).string();
        std::string bytes = fs::read_file(entry.path()).value();
        if (rel.starts_with("chunks/")) {
            server.reply("/" + rel, 200, std::move(bytes), "application/zstd");
        } else if (rel == "channels.json") {
            const auto channels = json::parse(bytes).value();
            for (const auto& [sku, by_channel] : channels.items()) {
                for (const auto& [channel, release] : by_channel.items()) {
                    server.reply("/api/products/" + sku + "/channels/" + channel + "/current", 200,
                                 json::write_compact(release), "application/json");
                }
            }
        } else {
            server.reply("/cdn/" + rel, 200, std::move(bytes));
        }
    }
}

void edit_signed_manifest(const std::filesystem::path& manifest, const std::string& key_pem,
                          const std::function<void(json::Value&)>& edit) {
    auto m = json::parse(fs::read_file(manifest).value()).value();
    edit(m);
    const std::string bytes = json::write_compact(m);
    const auto key = SigningKey::from_pem(key_pem);
    ASSERT_TRUE(fs::write_file(manifest, bytes));
    ASSERT_TRUE(fs::write_file(manifest.string() + ".sig", key.sign_hex(bytes) + "\n"));
}

}  // namespace corvantis::testing
