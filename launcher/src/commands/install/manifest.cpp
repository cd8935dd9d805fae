/*
 * Parses the release manifest and the patch slice list, and checks a slice list against its pin,
 * its structure and the planned versions. Parse failures become BadPlan carrying the reader's
 * text. Every slice check failure becomes ManifestVerifyFailed with a detail naming the first
 * offending value. Each check is independent and stops at its first failure.
 */
#include "commands/install/manifest.hpp"

namespace corvantis {
namespace {

// Wraps a detail in ManifestVerifyFailed, the error every slice check returns.
std::unexpected<InstallError> verify_failed(std::string detail) {
    return std::unexpected<InstallError>(InstallError::ManifestVerifyFailed{std::move(detail)});
}

}  // namespace

std::expected<Manifest, InstallError> parse_manifest(std::string_view bytes) {
    auto manifest = json::read<Manifest>(bytes);
    // A reader failure, such as a missing key or an out-of-range integer, is classed as a
    // malformed plan rather than a signature failure.
    if (!manifest) return std::unexpected(InstallError::BadPlan{"manifest parse: " + manifest.error().message()});
    return std::move(*manifest);
}

std::expected<SliceManifest, InstallError> parse_slice_manifest(std::string_view bytes) {
    auto slices = json::read<SliceManifest>(bytes);
    if (!slices) return std::unexpected(InstallError::BadPlan{"slice manifest parse: " + slices.error().message()});
    return std::move(*slices);
}

std::expected<void, InstallError> check_slice_pin(const SliceManifest& slices, std::string_view pin) {
    // The pin is bare hex while pwr_hash carries a prefix, so pin "ab12" matches only
    // "sha256:ab12". The comparison is exact and case-sensitive.
    if (slices.pwr_hash != "sha256:" + std::string(pin)) {
        return verify_failed("slice manifest pwr_hash " + slices.pwr_hash +
                             " does not match the signed manifest's patch_pwr_sha256 pin " + std::string(pin));
    }
    return {};
}

std::expected<void, InstallError> validate_slice_manifest(const SliceManifest& m) {
    using std::to_string;
    if (m.hash_algo != "sha256") return verify_failed("unsupported slice hash_algo " + m.hash_algo);
    if (m.slices.empty()) return verify_failed("slice manifest has no slices");
    // running is the sum of the sizes seen so far, which is also the offset the next slice must
    // start at.
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < m.slices.size(); ++i) {
        const Slice& s = m.slices[i];
        const std::string at = to_string(i);
        // Indexes must equal their positions, so a list indexed 0, 2 fails at slice 1.
        if (s.index != i) return verify_failed("slice " + at + " has out-of-order index " + to_string(s.index));
        // Sizes 10 and 10 require offsets 0 and 10; a gap or an overlap fails here.
        if (s.offset != running) {
            return verify_failed("slice " + at + " offset " + to_string(s.offset) + " is not contiguous (expected " +
                                 to_string(running) + ")");
        }
        if (s.size == 0) return verify_failed("slice " + at + " has zero size");
        // A slice_size of 0 turns off both size rules; only the non-zero and total checks remain.
        if (m.slice_size != 0) {
            const bool last = i + 1 == m.slices.size();
            // With slice_size 4 and a total of 10, the slices must be 4, 4 and 2; only the last
            // may be shorter.
            if (last && s.size > m.slice_size) {
                return verify_failed("last slice " + at + " size " + to_string(s.size) + " exceeds slice_size " +
                                     to_string(m.slice_size));
            }
            if (!last && s.size != m.slice_size) {
                return verify_failed("interior slice " + at + " size " + to_string(s.size) + " != slice_size " +
                                     to_string(m.slice_size));
            }
        }
        // Only the prefix is checked here, not the hex that follows it.
        if (!s.hash.starts_with("sha256:")) {
            return verify_failed("slice " + at + " hash " + s.hash + " lacks the sha256: prefix");
        }
        // The overflow test runs before the addition, so running never wraps.
        if (s.size > UINT64_MAX - running) return verify_failed("slice offsets overflow u64");
        running += s.size;
    }
    // The slices must cover exactly pwr_total_size bytes; a short or long list fails.
    if (running != m.pwr_total_size) {
        return verify_failed("slices cover " + to_string(running) + " bytes but pwr_total_size is " +
                             to_string(m.pwr_total_size));
    }
    return {};
}

std::expected<void, InstallError> check_slice_versions(const SliceManifest& slices, std::string_view from,
                                                       std::string_view to) {
    // Both versions must match exactly; a list for 1.0→1.2 fails an update from 1.1 to 1.2.
    if (slices.from_version != from || slices.to_version != to) {
        return verify_failed("slice manifest is for " + slices.from_version + "\u2192" + slices.to_version +
                             ", but this update is " + std::string(from) + "\u2192" + std::string(to));
    }
    return {};
}

}  // namespace corvantis
