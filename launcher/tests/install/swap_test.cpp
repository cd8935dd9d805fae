/*
 * Tests that a staged game tree moves into the install folder and that the install record is
 * written afterwards. The Swap fixture places an install folder and its sibling ".staging" and
 * ".old" folders inside a temporary directory. Its helpers fill the staging side or the install
 * side with a game binary whose bytes are the version text, and game() reads that binary back.
 * Each test calls swap_staging_into_install, check_install_dir_is_ours, finalize_install_record or
 * the sibling cleanup functions, then checks on disk which folders survived and which version the
 * binary holds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "commands/install/swap.hpp"
#include "state/install_state.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/temp_dir.hpp"

using namespace corvantis;
using corvantis::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

class Swap : public ::testing::Test {
protected:
    // Declared before the paths, so it is constructed first; the three path members are computed
    // from it in declaration order.
    TempDir tmp;
    stdfs::path install = tmp / "Moonharbor" / "Game";
    stdfs::path staging = tmp / "Moonharbor" / "Game.staging";
    stdfs::path old = tmp / "Moonharbor" / "Game.old";

    void stage(std::string_view version) {
        tmp.write("Moonharbor/Game.staging/bin/game", version);
        tmp.write("Moonharbor/Game.staging/.corvantis-sig.pws", "sig");
    }
    // Adds the install record file next to the binary, which lets the swap accept the folder as a
    // game install rather than refuse it.
    void installed(std::string_view version) {
        tmp.write("Moonharbor/Game/bin/game", version);
        tmp.write("Moonharbor/Game/.corvantis-install.json", "{}");
    }
    std::string game() const { return fs::read_file(install / "bin" / "game").value_or("<none>"); }
};

// Only version, min_launcher_version and entrypoint are set; the finalize test expects the record
// to copy the last two of these.
Manifest manifest_with(std::optional<std::string> entrypoint) {
    Manifest m;
    m.version = "1.1.0";
    m.min_launcher_version = "0.16.0";
    m.entrypoint = std::move(entrypoint);
    return m;
}

}  // namespace

TEST_F(Swap, FirstInstallCreatesTheParent) {
    stdfs::create_directories(staging.parent_path());
    stage("v1");
    stdfs::remove_all(tmp / "Moonharbor");
    TempDir other;
    const auto deep_install = other / "a" / "b" / "Game";
    other.write("Game.staging/bin/game", "v1");
    ASSERT_TRUE(swap_staging_into_install(other / "Game.staging", deep_install));
    EXPECT_EQ(fs::read_file(deep_install / "bin" / "game").value(), "v1");
    EXPECT_FALSE(stdfs::exists(other / "Game.staging"));
    EXPECT_FALSE(stdfs::exists(other / "a" / "b" / "Game.old"));
}

// A stale Game.old holding leftovers must not block the swap, and it is gone afterwards.
TEST_F(Swap, ReplacesTheTreeAndClearsAStaleOld) {
    installed("v1");
    stage("v2");
    tmp.write("Moonharbor/Game.old/leftover", "x");
    ASSERT_TRUE(swap_staging_into_install(staging, install));
    EXPECT_EQ(game(), "v2");
    EXPECT_FALSE(stdfs::exists(staging));
    EXPECT_FALSE(stdfs::exists(old));
}

TEST_F(Swap, PutsTheOldTreeBackWhenTheSecondRenameFails) {
    installed("v1");
    // A staging folder inside the install folder moves away with it, so the
    // second rename finds nothing.
    tmp.write("Moonharbor/Game/inner/bin/game", "v2");
    // The first rename carries "inner" into Game.old, so the staging path is gone when the second
    // rename runs.
    auto got = swap_staging_into_install(install / "inner", install);
    ASSERT_FALSE(got);
    const auto& text = std::get<InstallError::Io>(got.error().value).message;
    EXPECT_TRUE(text.starts_with("rename staging\u2192install: ")) << text;
    EXPECT_EQ(game(), "v1");
    // After the rollback, v1 is back in place and no Game.old remains.
    EXPECT_FALSE(stdfs::exists(old));
}

// The refusal happens before anything moves or is cleared: the foreign file, the staging tree and
// even the pre-existing Game.old all survive.
TEST_F(Swap, RefusesWhatIsNotAGameInstallAndTouchesNothing) {
    stage("v2");
    tmp.write("Moonharbor/Game/thesis.tex", "years of work");
    tmp.write("Moonharbor/Game.old/keep", "x");
    auto got = swap_staging_into_install(staging, install);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), InstallError{InstallError::BadPlan{"install path " + install.string() +
                                                              " holds files that are not a game install; refusing to "
                                                              "replace or delete it"}});
    EXPECT_EQ(fs::read_file(install / "thesis.tex").value(), "years of work");
    EXPECT_TRUE(stdfs::exists(staging / "bin" / "game"));
    EXPECT_TRUE(stdfs::exists(old / "keep"));

    stdfs::remove_all(install);
    // A plain file at the install path is refused with the same error kind.
    tmp.write("Moonharbor/Game", "a plain file");
    got = swap_staging_into_install(staging, install);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<InstallError::BadPlan>());
    EXPECT_EQ(fs::read_file(install).value(), "a plain file");

    // An empty folder, or one that holds only what a swap leaves, is ours.
    stdfs::remove(install);
    stdfs::create_directories(install);
    EXPECT_TRUE(swap_staging_into_install(staging, install));
    EXPECT_TRUE(check_install_dir_is_ours(install));  // holds .corvantis-sig.pws
    // A path that does not exist also counts as ours.
    EXPECT_TRUE(check_install_dir_is_ours(tmp / "nothing-here"));
}

// A missing staging folder is an Io error naming the path, and the installed v1 stays.
TEST_F(Swap, MissingStagingIsReported) {
    installed("v1");
    EXPECT_EQ(swap_staging_into_install(staging, install).error(),
              InstallError{InstallError::Io{"staging dir does not exist: " + staging.string()}});
    EXPECT_EQ(game(), "v1");
}

// The three bad manifests (an entrypoint that is absent, none at all, one that climbs out through
// "..") each fail before the swap, so v1 remains until the valid call.
TEST_F(Swap, FinalizeChecksTheEntryPointFirstThenWritesTheRecord) {
    installed("v1");
    stage("v2");
    const std::string bytes = R"({"version":"1.1.0"})";

    auto missing = finalize_install_record(install, "moonharbor", "beta", manifest_with("bin/absent.exe"), bytes,
                                           staging, "1.1.0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), InstallError{InstallError::BadPlan{
                                   "entrypoint bin/absent.exe not found in the installed files; the release is "
                                   "misconfigured"}});
    EXPECT_EQ(game(), "v1");
    auto none = finalize_install_record(install, "moonharbor", "beta", manifest_with(std::nullopt), bytes, staging,
                                        "1.1.0");
    ASSERT_FALSE(none);
    EXPECT_EQ(game(), "v1");
    auto escaping = finalize_install_record(install, "moonharbor", "beta", manifest_with("../Game/bin/game"), bytes,
                                            staging, "1.1.0");
    ASSERT_FALSE(escaping);
    EXPECT_EQ(game(), "v1");

    ASSERT_TRUE(finalize_install_record(install, "moonharbor", "beta", manifest_with("bin/game"), bytes, staging,
                                        "1.1.0"));
    EXPECT_EQ(game(), "v2");
    struct stat st {};
    ASSERT_EQ(::stat((install / "bin" / "game").c_str(), &st), 0);
    // 0111 masks the owner, group and other execute bits; all three must be set on the entrypoint.
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    auto record = read_install_record(install).value();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->version, "1.1.0");
    EXPECT_EQ(record->sku, "moonharbor");
    EXPECT_EQ(record->channel, "beta");
    // The record stores the SHA-256 of the raw manifest bytes passed in, not of the parsed
    // Manifest.
    EXPECT_EQ(record->manifest_sha256, crypto::sha256_hex(std::string_view(bytes)));
    EXPECT_EQ(record->min_launcher_version, "0.16.0");
    EXPECT_EQ(record->entrypoint, "bin/game");
}

// installed() is not called, so this also covers finalizing when no install folder exists yet.
TEST_F(Swap, EntryPointMayBeAFolder) {
    stage("v2");
    ASSERT_TRUE(finalize_install_record(install, "s", "stable", manifest_with("bin"), "{}", staging, "1.1.0"));
    EXPECT_EQ(game(), "v2");
}

TEST_F(Swap, CleanUpOfTheSiblings) {
    // Removing siblings that do not exist yet still succeeds; both functions take the install path
    // and find Game.staging and Game.patch beside it.
    EXPECT_TRUE(remove_staging_dir(install));
    EXPECT_TRUE(remove_patch_dir(install));
    stage("v2");
    tmp.write("Moonharbor/Game.patch/update.pwr", "x");
    EXPECT_TRUE(remove_staging_dir(install));
    EXPECT_TRUE(remove_patch_dir(install));
    EXPECT_FALSE(stdfs::exists(staging));
    EXPECT_FALSE(stdfs::exists(tmp / "Moonharbor" / "Game.patch"));
}
