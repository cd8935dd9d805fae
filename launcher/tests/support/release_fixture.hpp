#pragma once
// Pieces shared by the tests that install releases tools/publish wrote: the
// phases a run reports, the telemetry it records, content that does not compress,
// installed trees by hash, and manifests re-signed after an edit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "support/published_release.hpp"
#include "support/json.hpp"

namespace corvantis::testing {

// A tree (`tree_of`) with each file's SHA-256 for its contents, for trees too large
// to show.
Tree hashed(const Tree& tree);

// Records each "install://progress" phase once per run of repeats.
class PhaseRecorder final : public EventSink {
public:
    std::expected<void, std::string> emit(std::string_view name, json::Value payload) override;
    std::vector<std::string> phases() const;
    // The phases so far, forgetting them.
    std::vector<std::string> take();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> phases_;
};

// The names of the launcher telemetry events queued so far, taking them.
std::vector<std::string> telemetry_names();

// `n` bytes of a fixed pseudo-random sequence.
std::string noise(std::size_t n, std::uint64_t seed);

// Rewrites a published manifest with `edit` and signs it again with `key_pem`, as a
// publisher could.
void edit_signed_manifest(const std::filesystem::path& manifest, const std::string& key_pem,
                          const std::function<void(json::Value&)>& edit);

}  // namespace corvantis::testing
