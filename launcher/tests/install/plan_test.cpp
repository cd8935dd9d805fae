/*
 * Tests the install planner, which takes the installed record and the downloaded manifest bytes
 * and yields a plan, along with the helpers around it: manifest coordinate checks, the mapping
 * from channel errors to install errors, the delta pin check, and the patch scratch folders. The
 * helpers at the top build manifest text and install records, so each case states only what
 * differs. `planned` folds a plan or an error into one string, so a single table can hold both
 * kinds of result. The table's order shows the rule order: the launcher floor is checked before
 * up-to-date, and up-to-date needs both the same sku and the same manifest hash.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "commands/install/plan.hpp"
#include "support/crypto.hpp"
#include "support/temp_dir.hpp"

using namespace corvantis;

namespace {

// Values are pasted in without escaping, so callers pass plain version strings. For example,
// manifest("1.1.0", "", "1.0.0") gives
// {"sku":"moonharbor","version":"1.1.0","min_launcher_version":"","prev_version":"1.0.0","files":[]}.
std::string manifest(std::string_view version, std::string_view min_launcher = "",
                     std::string_view prev = "", std::string_view sku = "moonharbor") {
    std::string out = R"({"sku":")" + std::string(sku) + R"(","version":")" + std::string(version) +
                      R"(","min_launcher_version":")" + std::string(min_launcher) + "\"";
    // An empty prev drops the key entirely rather than writing an empty value, while
    // min_launcher_version is always written, even when empty.
    if (!prev.empty()) out += R"(,"prev_version":")" + std::string(prev) + "\"";
    return out + R"(,"files":[]})";
}

// Only the version, the sku and the recorded manifest hash vary; the third field is always
// "stable" and the trailing fields stay empty.
InstallState record(std::string version, std::string sku, std::string sha) {
    return {std::move(version), std::move(sku), "stable", std::move(sha), {}, "", std::nullopt};
}

// Returns the error's display text on failure and the plan's JSON on success, so one expected
// string covers either outcome.
std::string planned(const std::optional<InstallState>& installed, std::string_view bytes,
                    std::string_view sku = "moonharbor") {
    auto p = plan_install(installed, sku, bytes);
    if (!p) return display_install_error(p.error());
    return serialize_install_plan(*p);
}

}  // namespace

TEST(PlanInstall, RulesInOrder) {
    // An installed record must carry exactly this hash of m's bytes for the "same bytes" case to
    // count as up to date.
    const std::string m = manifest("1.1.0", "", "1.0.0");
    const std::string sha = crypto::sha256_hex(m);
    // Demands launcher 0.17.0, while the cases show the running launcher reported as 0.16.6.
    const std::string too_new = manifest("1.1.0", "0.17.0", "1.0.0");
    struct Case {
        const char* name;
        std::optional<InstallState> installed;
        std::string bytes;
        std::string expected;
    };
    // From the expected plans: an empty sku in the record still allows a delta; the same bytes
    // under another sku mean a clean install; prev_version must match the record exactly, case
    // included; one trailing space changes the hash and so loses up-to-date; "+1" build metadata
    // puts a floor above 0.16.6, while an "-rc.1" pre-release puts it below.
    const Case cases[] = {
        {"nothing installed", std::nullopt, m, R"({"kind":"clean_install","target_version":"1.1.0"})"},
        {"previous version", record("1.0.0", "moonharbor", "x"), m,
         R"({"kind":"delta_apply","from_version":"1.0.0","target_version":"1.1.0"})"},
        {"record without sku", record("1.0.0", "", "x"), m,
         R"({"kind":"delta_apply","from_version":"1.0.0","target_version":"1.1.0"})"},
        {"same bytes", record("1.1.0", "moonharbor", sha), m, R"({"kind":"up_to_date","version":"1.1.0"})"},
        {"other product, same bytes", record("1.1.0", "other", sha), m,
         R"({"kind":"clean_install","target_version":"1.1.0"})"},
        {"prev differs in case", record("1.0.0-RC", "moonharbor", "x"), manifest("1.1.0", "", "1.0.0-rc"),
         R"({"kind":"clean_install","target_version":"1.1.0"})"},
        {"reserialised manifest", record("1.1.0", "moonharbor", sha), m + " ",
         R"({"kind":"clean_install","target_version":"1.1.0"})"},
        {"floor before up to date", record("1.1.0", "moonharbor", crypto::sha256_hex(too_new)), too_new,
         R"({"kind":"needs_launcher_update","required":"0.17.0","current":"0.16.6"})"},
        {"floor equal to own", std::nullopt, manifest("1.1.0", "0.16.6"),
         R"({"kind":"clean_install","target_version":"1.1.0"})"},
        {"build metadata ranks above", std::nullopt, manifest("1.1.0", "0.16.6+1"),
         R"({"kind":"needs_launcher_update","required":"0.16.6+1","current":"0.16.6"})"},
        {"pre-release ranks below", std::nullopt, manifest("1.1.0", "0.16.6-rc.1"),
         R"({"kind":"clean_install","target_version":"1.1.0"})"},
    };
    // Streaming the case name into the assertion labels which row failed.
    for (const auto& c : cases) EXPECT_EQ(planned(c.installed, c.bytes), c.expected) << c.name;
}

TEST(PlanInstall, UnreadableInputsAreBadPlans) {
    // Broken JSON does not throw; it comes back as an error whose display text starts with this
    // prefix.
    EXPECT_TRUE(planned(std::nullopt, "{").starts_with("install is malformed: manifest parse: "));
    // Both a "v" prefix and a two-part version are refused as floors, instead of being read
    // leniently.
    for (const char* floor : {"v0.17.0", "0.17"}) {
        auto p = plan_install(std::nullopt, "moonharbor", manifest("1.0.0", floor));
        ASSERT_FALSE(p);
        // std::get throws if the error is of another kind, which fails the test just as a wrong
        // message would.
        const auto& text = std::get<InstallError::BadPlan>(p.error().value).message;
        EXPECT_TRUE(text.starts_with("manifest min_launcher_version " + std::string(floor) + ": ")) << text;
    }
}

TEST(PlanInstall, CoordinatesAndChannelErrors) {
    Manifest m;
    m.version = "1.1.0";
    EXPECT_TRUE(check_manifest_coordinates(m, "anything", "1.1.0"));  // no sku: never compared
    // The mismatch names the field, then the expected value passed in, then the value found in the
    // manifest.
    EXPECT_EQ(check_manifest_coordinates(m, "moonharbor", "1.2.0").error(),
              (InstallError{InstallError::ManifestCoordinateMismatch{"version", "1.2.0", "1.1.0"}}));
    m.sku = "other";
    // The version matches here, so the only mismatch reported is the sku.
    EXPECT_EQ(check_manifest_coordinates(m, "moonharbor", "1.1.0").error(),
              (InstallError{InstallError::ManifestCoordinateMismatch{"sku", "moonharbor", "other"}}));

    struct Case {
        CommandError in;
        InstallError out;
    };
    // Network errors pass through; a 404 becomes ChannelNotFound naming the channel argument;
    // other statuses keep their code and text; Unauthorized and InvalidInput both collapse into
    // Backend 0 with one fixed message.
    const Case cases[] = {
        {CommandError::Network{"boom"}, InstallError::Network{"boom"}},
        {CommandError::Backend{404, "nope"}, InstallError::ChannelNotFound{"beta"}},
        {CommandError::Backend{503, "down"}, InstallError::Backend{503, "down"}},
        {CommandError::Unauthorized{}, InstallError::Backend{0, "unexpected channels error"}},
        {CommandError::InvalidInput{"x"}, InstallError::Backend{0, "unexpected channels error"}},
    };
    for (const auto& c : cases) EXPECT_EQ(channel_error_to_install_error(c.in, "beta"), c.out) << c.in;
}

TEST(PlanInstall, DeltaHelpers) {
    Manifest m;
    // A default Manifest has an empty patch_pwr_sha256, which counts as unpinned.
    EXPECT_EQ(require_delta_pin(m, "1.0.0", "1.1.0").error(),
              InstallError{InstallError::BadPlan{"delta release 1.0.0\u21921.1.0 is not sliced/pinned (manifest lacks "
                                                 "patch_pwr_sha256); re-publish it through the release umbrella"}});
    m.patch_pwr_sha256 = "abc";
    EXPECT_EQ(require_delta_pin(m, "1.0.0", "1.1.0").value(), "abc");

    // Only DeltaApply carries versions into a Delta, CleanInstall maps to Full, and both UpToDate
    // and NeedsLauncherUpdate map to None.
    auto delta = delta_plan_versions(plan::DeltaApply{"1.0.0", "1.1.0"});
    ASSERT_TRUE(std::holds_alternative<delta_plan::Delta>(delta));
    EXPECT_EQ(std::get<delta_plan::Delta>(delta).from_version, "1.0.0");
    EXPECT_TRUE(std::holds_alternative<delta_plan::Full>(delta_plan_versions(plan::CleanInstall{"1"})));
    EXPECT_TRUE(std::holds_alternative<delta_plan::None>(delta_plan_versions(plan::UpToDate{"1"})));
    EXPECT_TRUE(std::holds_alternative<delta_plan::None>(delta_plan_versions(plan::NeedsLauncherUpdate{"1", "2"})));
}

TEST(PlanInstall, ScratchFoldersArePrivateAndFresh) {
    corvantis::testing::TempDir tmp;
    const auto patch_dir = tmp / "Game.patch";
    std::filesystem::create_directories(patch_dir);
    // This patch file exists beforehand, so the cleanup can be shown to remove only the scratch
    // folders.
    tmp.write("Game.patch/1.0.0_1.1.0.pwr", "kept");
    auto a = new_patch_scratch_dir(patch_dir);
    auto b = new_patch_scratch_dir(patch_dir);
    ASSERT_TRUE(a && b);
    // Two calls on the same folder must not reuse one name.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->parent_path(), patch_dir);
    struct stat st {};
    ASSERT_EQ(::stat(a->c_str(), &st), 0);
    // Masking with 0777 strips the file-type bits, leaving the permissions, which must be
    // owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file inside makes the folder non-empty, so the removal must delete its contents too.
    tmp.write(*a / "1.1.0.pws", "sig");

    // What killed runs left goes; the patch itself stays.
    remove_patch_scratch_dirs(patch_dir);
    EXPECT_FALSE(std::filesystem::exists(*a));
    EXPECT_FALSE(std::filesystem::exists(*b));
    EXPECT_TRUE(std::filesystem::exists(patch_dir / "1.0.0_1.1.0.pwr"));
    // A missing parent folder is a failure; it is not created on demand.
    EXPECT_FALSE(new_patch_scratch_dir(tmp / "no-such-folder"));
}
