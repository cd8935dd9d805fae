/*
 * Exercises helpers that inspect and clean an install folder and query the volume that holds it.
 * The folder has sibling artifacts with .staging and .old suffixes. Existence checks count any of
 * them, but size measuring looks only at regular files inside the install folder itself. Removal
 * deletes the folder and those two siblings, keeps a .patch sibling, and refuses root-like folders
 * or folders with no install record. Volume queries fall back to the nearest existing ancestor,
 * and locate_install_signature needs both the state record and the signature file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <string>

#include "commands/heal.hpp"
#include "commands/location.hpp"
#include "commands/uninstall.hpp"
#include "support/fs.hpp"
#include "support/temp_dir.hpp"

using namespace corvantis;
using corvantis::testing::TempDir;
namespace stdfs = std::filesystem;


TEST(InstallArtifacts, ExistenceAndSize) {
    TempDir tmp;
    const auto install = tmp / "Play" / "Moonharbor" / "Game";
    // Before anything exists there is neither an artifact nor a size. The size stays nullopt even
    // once the .old sibling exists, because only the install folder is measured.
    EXPECT_FALSE(install_artifacts_exist(install));
    EXPECT_EQ(measure_install_size(install), std::nullopt);
    tmp.write("Play/Moonharbor/Game.old/x", "1");
    EXPECT_TRUE(install_artifacts_exist(install));
    EXPECT_EQ(measure_install_size(install), std::nullopt);

    tmp.write("Play/Moonharbor/Game/a.bin", std::string(5000, 'a'));
    tmp.write("Play/Moonharbor/Game/sub/b.bin", std::string(1024, 'b'));
    tmp.write("Play/big/huge.bin", std::string(100000, 'c'));
    stdfs::create_directory_symlink(tmp / "Play" / "big", install / "linked-folder");
    stdfs::create_symlink(tmp / "Play" / "big" / "huge.bin", install / "linked-file");
    // 6024 is 5000 + 1024 from the two regular files. The 100000-byte file reached through the
    // directory symlink and the file symlink is not counted.
    EXPECT_EQ(measure_install_size(install), 6024u);
    // The artifact list is ordered, with the .staging sibling at index 1.
    EXPECT_EQ(install_artifact_paths(install)[1], tmp / "Play" / "Moonharbor" / "Game.staging");
}

TEST(InstallArtifacts, RemovalTakesTheThreeArtifactsAndLeavesThePatchSibling) {
    TempDir tmp;
    const auto install = tmp / "Play" / "Moonharbor" / "Game";
    // Writing the state record gives this folder the mark that the home folder in the next test
    // lacks.
    tmp.write("Play/Moonharbor/Game/.corvantis-install.json", "{}");
    tmp.write("Play/Moonharbor/Game/bin/game", "x");
    tmp.write("Play/Moonharbor/Game.staging/x", "1");
    tmp.write("Play/Moonharbor/Game.old/x", "1");
    tmp.write("Play/Moonharbor/Game.patch/update.pwr", "1");
    ASSERT_TRUE(remove_install_artifacts(install));
    EXPECT_FALSE(install_artifacts_exist(install));
    EXPECT_TRUE(stdfs::exists(tmp / "Play" / "Moonharbor" / "Game.patch" / "update.pwr"));
    EXPECT_TRUE(remove_install_artifacts(install));  // nothing left is no failure
}

TEST(InstallArtifacts, RemovalRefusesUnsafeOrForeignFolders) {
    TempDir tmp;
    // The filesystem root and a shallow path like /games are both refused as BadPlan.
    EXPECT_TRUE(remove_install_artifacts("/").error().is<InstallError::BadPlan>());
    EXPECT_TRUE(remove_install_artifacts("/games").error().is<InstallError::BadPlan>());

    // A home folder named as the install folder: nothing marks it as ours.
    const auto home = tmp / "home" / "player";
    tmp.write("home/player/notes.txt", "mine");
    tmp.write("home/player.staging/x", "1");
    auto got = remove_install_artifacts(home);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<InstallError::BadPlan>());
    // Refusal leaves both the folder's own file and its .staging sibling untouched.
    EXPECT_EQ(fs::read_file(home / "notes.txt").value(), "mine");
    EXPECT_TRUE(stdfs::exists(tmp / "home" / "player.staging" / "x"));
}

TEST(VolumeFigures, AskTheNearestExistingAncestor) {
    TempDir tmp;
    struct statvfs vfs {};
    // The expected total is statvfs on the temp dir, block count times fragment size. The
    // not-yet-created path below must report the volume of its nearest existing ancestor.
    ASSERT_EQ(::statvfs(tmp.path().c_str(), &vfs), 0);
    const auto not_yet = tmp / "NewGames" / "Moonharbor" / "Game";
    auto total = volume_total_bytes(not_yet);
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, std::uint64_t{vfs.f_blocks} * vfs.f_frsize);
    auto free = volume_free_bytes(not_yet);
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    EXPECT_LE(*free, *total);
    // A relative path with no existing ancestor is asked as given.
    auto rel = volume_free_bytes("no-such-folder-here/x");
    // Whether this succeeds depends on the working directory, so only the failure format is
    // checked: an Io error whose message starts with the path as given.
    if (!rel) {
        const auto& text = std::get<InstallError::Io>(rel.error().value).message;
        EXPECT_TRUE(text.starts_with("query free space at no-such-folder-here/x: ")) << text;
    }
}

TEST(InstallSignature, LocatesTheRecordAndTheTreeSignature) {
    TempDir tmp;
    // With no state record the error says there is nothing to verify or repair.
    EXPECT_EQ(locate_install_signature(tmp.path()).error(),
              InstallError{InstallError::BadPlan{"no install state; nothing to verify/repair"}});
    tmp.write(".corvantis-install.json",
              R"({"version":"1.0.0","channel":"stable","manifest_sha256":"aa","installed_at":"2026-01-01T00:00:00Z",)"
              R"("min_launcher_version":""})");
    // A valid record without the signature file gives a message that names the expected signature
    // path.
    EXPECT_EQ(locate_install_signature(tmp.path()).error(),
              InstallError{InstallError::BadPlan{".corvantis-sig.pws missing at " +
                                                 (tmp / ".corvantis-sig.pws").string() +
                                                 " \u2014 reinstall to recreate it"}});
    tmp.write(".corvantis-sig.pws", "sig");
    auto found = locate_install_signature(tmp.path());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->record.version, "1.0.0");
    EXPECT_EQ(found->signature, tmp / ".corvantis-sig.pws");
    // A truncated record yields a StateFile error rather than BadPlan.
    tmp.write(".corvantis-install.json", "{");
    EXPECT_TRUE(locate_install_signature(tmp.path()).error().is<InstallError::StateFile>());

    // Outcomes serialize as JSON string literals, quotes included.
    EXPECT_EQ(serialize_heal_outcome(HealOutcome::repaired), "\"repaired\"");
    EXPECT_EQ(serialize_heal_outcome(HealOutcome::already_healthy), "\"already_healthy\"");
}
