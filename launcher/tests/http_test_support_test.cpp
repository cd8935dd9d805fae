/*
 * Checks that each TempDir gets its own folder directly under the system temp directory, and that
 * write creates any missing parent folders. It also checks that the whole tree is removed when the
 * TempDir leaves scope.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

using corvantis::testing::TempDir;
namespace fs = std::filesystem;

TEST(TempDir, UniqueFolderRemovedWithEverythingInIt) {
    fs::path kept;
    {
        TempDir a;
        TempDir b;
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(fs::is_directory(a.path()));
        EXPECT_EQ(a.path().parent_path(), fs::temp_directory_path());

        auto file = a.write("deep/er/file.txt", "hello");
        EXPECT_EQ(file, a / "deep/er/file.txt");
        std::ifstream in(file);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "hello");
        // A folder the test made read-only does not stop the clean-up.
        fs::permissions(a / "deep/er", fs::perms::owner_read | fs::perms::owner_exec);
        // The path is copied out so the folder can still be checked after the destructor has run
        // at the closing brace.
        kept = a.path();
    }
    EXPECT_FALSE(fs::exists(kept));
}
