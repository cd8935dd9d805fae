/*
 * Covers the manifest readers and the checks on slice manifests. parse_manifest and
 * parse_slice_manifest turn JSON text into records and fill defaults for optional fields. A
 * missing, duplicate, mistyped or out-of-range field gives BadPlan with a message that carries a
 * line position. validate_slice_manifest, check_slice_pin and check_slice_versions return
 * ManifestVerifyFailed details when a slice list breaks the rules on ordering, contiguity, sizing,
 * hashing or versions. The anonymous-namespace helpers build slice records and flatten results
 * into comparable strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/install/manifest.hpp"

using namespace corvantis;

namespace {

// Flattens a parse result to its BadPlan message, or to a marker that tells success apart from a
// different error kind.
std::string bad_plan_text(const std::expected<Manifest, InstallError>& m) {
    if (m) return "parsed";
    const auto* e = std::get_if<InstallError::BadPlan>(&m.error().value);
    return e ? e->message : "other error";
}

// Builds a 1.0.0 to 1.1.0 slice manifest with a fixed prefixed pwr_hash and the sha256 algorithm,
// leaving the total, slice size and list to each case.
SliceManifest slices(std::uint64_t total, std::uint64_t slice_size, std::vector<Slice> list) {
    return {"1.0.0", "1.1.0", total, "sha256:" + std::string(64, 'a'), slice_size, "sha256", std::move(list)};
}
// The default hash carries the sha256: prefix that the structural rules require.
Slice slice(std::uint32_t i, std::uint64_t offset, std::uint64_t size, std::string hash = "sha256:00") {
    return {i, offset, size, std::move(hash)};
}
// Flattens a check result to ok or its ManifestVerifyFailed detail.
std::string detail(const std::expected<void, InstallError>& r) {
    if (r) return "ok";
    const auto* e = std::get_if<InstallError::ManifestVerifyFailed>(&r.error().value);
    return e ? e->detail : "other error";
}

}  // namespace

TEST(ManifestReader, ReadsDefaultsAndOptionals) {
    // Unknown keys such as extra and signature are ignored, and a null prev_version reads as
    // absent.
    auto m = parse_manifest(R"({"version":"1.2.0","min_launcher_version":"","prev_version":null,
        "signature":"future key","files":[{"path":"bin/game","size":5,"extra":1,
        "chunks":[{"hash":"ab","size":3},{"hash":"cd","size":2}]}]})");
    ASSERT_TRUE(m) << m.error();
    // Absent strings default to empty and total_size to zero.
    EXPECT_EQ(m->sku, "");
    EXPECT_EQ(m->build_id, "");
    EXPECT_EQ(m->created_at, "");
    EXPECT_EQ(m->chunk_hash_algo, "");
    EXPECT_EQ(m->total_size, 0u);
    EXPECT_FALSE(m->prev_version);
    EXPECT_FALSE(m->entrypoint);
    ASSERT_EQ(m->files.size(), 1u);
    EXPECT_EQ(m->files[0].chunks[1].hash, "cd");

    auto full = parse_manifest(R"({"sku":"moonharbor","version":"2.0.0","min_launcher_version":"0.16.0",
        "build_id":"b7","prev_version":"1.9.0","created_at":"2026-01-01T00:00:00Z",
        "total_size":18446744073709551615,"chunk_hash_algo":"sha256","entrypoint":"Game.exe",
        "pelto_sig_sha256":"aa","patch_pwr_sha256":"bb","files":[]})");
    ASSERT_TRUE(full) << full.error();
    // total_size accepts the full u64 range.
    EXPECT_EQ(full->total_size, UINT64_MAX);
    EXPECT_EQ(full->prev_version, "1.9.0");
    EXPECT_EQ(full->patch_pwr_sha256, "bb");
}

TEST(ManifestReader, RefusesMalformedDocuments) {
    const std::string base = R"("version":"1","min_launcher_version":"","files":[])";
    struct Case {
        std::string doc;
        std::string starts;  // of the message
    };
    // Each expected text is only a prefix of the message. total_size rejects negatives, fractions,
    // strings and values past u64, and fields inside files and chunks are required as well.
    const Case cases[] = {
        {R"({"min_launcher_version":"","files":[]})", "manifest parse: missing field `version`"},
        {R"({"version":"1","files":[]})", "manifest parse: missing field `min_launcher_version`"},
        {R"({"version":"1","min_launcher_version":""})", "manifest parse: missing field `files`"},
        {"{" + base + R"(,"version":"2"})", "manifest parse: duplicate field `version`"},
        {"{" + base + R"(,"sku":null})", "manifest parse: invalid type: null, expected a string"},
        {"{" + base + R"(,"total_size":-1})", "manifest parse: invalid value: integer `-1`, expected u64"},
        {"{" + base + R"(,"total_size":1.5})", "manifest parse: invalid type: floating point `1.5`"},
        {"{" + base + R"(,"total_size":"5"})", "manifest parse: invalid type: string \"5\""},
        {"{" + base + R"(,"total_size":18446744073709551616})", "manifest parse: invalid"},
        {R"({"version":"1","min_launcher_version":"","files":[{"path":"a","size":1}]})",
         "manifest parse: missing field `chunks`"},
        {R"({"version":"1","min_launcher_version":"","files":[{"path":"a","size":1,"chunks":[{"hash":"x"}]}]})",
         "manifest parse: missing field `size`"},
        {"{" + base + "} x", "manifest parse: trailing characters"},
    };
    for (const auto& c : cases) {
        const std::string text = bad_plan_text(parse_manifest(c.doc));
        EXPECT_TRUE(text.starts_with(c.starts)) << c.doc << "\n  got: " << text;
        // Every refusal, whatever its kind, must also report where in the text it happened.
        EXPECT_NE(text.find(" at line "), std::string::npos) << text;
    }
}

TEST(SliceManifestReader, DefaultsAndRanges) {
    auto m = parse_slice_manifest(R"({"from_version":"1","to_version":"2","pwr_total_size":3,"pwr_hash":"sha256:x",
        "slices":[{"index":0,"offset":0,"size":3,"hash":"sha256:y"}]})");
    ASSERT_TRUE(m) << m.error();
    // When absent, slice_size defaults to 0 and hash_algo to empty.
    EXPECT_EQ(m->slice_size, 0u);
    EXPECT_EQ(m->hash_algo, "");

    // A slice index is a u32, so 4294967296, one past its maximum, is refused with the expected
    // type named in the message.
    auto big = parse_slice_manifest(R"({"from_version":"1","to_version":"2","pwr_total_size":3,"pwr_hash":"x",
        "slices":[{"index":4294967296,"offset":0,"size":3,"hash":"y"}]})");
    ASSERT_FALSE(big);
    const auto& text = std::get<InstallError::BadPlan>(big.error().value).message;
    EXPECT_TRUE(text.starts_with("slice manifest parse: invalid value: integer `4294967296`, expected u32")) << text;
    // An array of the values is not a slice manifest.
    EXPECT_FALSE(parse_slice_manifest(R"(["1","2",3,"x",0,"sha256",[]])"));
}

TEST(SliceManifestChecks, PinComparesWithThePrefix) {
    const std::string pin(64, 'a');
    // The pin is a bare hex digest matched against pwr_hash with its sha256: prefix removed. A pin
    // that itself carries the prefix therefore fails even though the digests agree.
    EXPECT_EQ(detail(check_slice_pin(slices(1, 0, {}), pin)), "ok");
    EXPECT_EQ(detail(check_slice_pin(slices(1, 0, {}), "sha256:" + pin)),
              "slice manifest pwr_hash sha256:" + pin +
                  " does not match the signed manifest's patch_pwr_sha256 pin sha256:" + pin);
}

TEST(SliceManifestChecks, StructuralRules) {
    struct Case {
        const char* name;
        SliceManifest m;
        std::string expected;
    };
    // The hash_algo comparison is case-sensitive.
    auto upper = slices(3, 0, {slice(0, 0, 3)});
    upper.hash_algo = "SHA256";
    // With slice_size 0 any slice sizes are allowed. Once it is set, interior slices must equal it
    // and the last one may be smaller but not larger. Indices count up from 0 and offsets follow
    // on without gaps. Sizes must be nonzero and hashes need the sha256: prefix. The running end
    // must not overflow, the covered total must equal pwr_total_size, and an empty list is
    // refused.
    std::vector<Case> cases = {
        {"any sizes without slice_size", slices(10, 0, {slice(0, 0, 7), slice(1, 7, 1), slice(2, 8, 2)}), "ok"},
        {"one slice under slice_size", slices(5, 8, {slice(0, 0, 5)}), "ok"},
        {"bare prefix passes", slices(5, 0, {slice(0, 0, 5, "sha256:")}), "ok"},
        {"upper-case algo", upper, "unsupported slice hash_algo SHA256"},
        {"empty", slices(0, 0, {}), "slice manifest has no slices"},
        {"order", slices(6, 0, {slice(0, 0, 3), slice(2, 3, 3)}), "slice 1 has out-of-order index 2"},
        {"gap", slices(6, 0, {slice(0, 0, 3), slice(1, 4, 3)}), "slice 1 offset 4 is not contiguous (expected 3)"},
        {"zero", slices(0, 0, {slice(0, 0, 0)}), "slice 0 has zero size"},
        {"last too big", slices(5, 4, {slice(0, 0, 5)}), "last slice 0 size 5 exceeds slice_size 4"},
        {"interior", slices(7, 4, {slice(0, 0, 3), slice(1, 3, 4)}), "interior slice 0 size 3 != slice_size 4"},
        {"prefix", slices(3, 0, {slice(0, 0, 3, "sha25:ab")}), "slice 0 hash sha25:ab lacks the sha256: prefix"},
        {"overflow", slices(0, 0, {slice(0, 0, UINT64_MAX), slice(1, UINT64_MAX, 1)}), "slice offsets overflow u64"},
        {"total", slices(9, 0, {slice(0, 0, 3)}), "slices cover 3 bytes but pwr_total_size is 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail(validate_slice_manifest(c.m)), c.expected) << c.name;
}

TEST(SliceManifestChecks, VersionPair) {
    // The versions must match the update's from and to pair exactly, and the message shows both
    // pairs.
    EXPECT_EQ(detail(check_slice_versions(slices(1, 0, {}), "1.0.0", "1.1.0")), "ok");
    EXPECT_EQ(detail(check_slice_versions(slices(1, 0, {}), "1.0.0", "1.2.0")),
              "slice manifest is for 1.0.0\u21921.1.0, but this update is 1.0.0\u21921.2.0");
}
