/*
 * Tests the path and file helpers: extending a path's last component, atomic replace through a
 * ".tmp" sibling that reports which step failed, plain read and write, and checking relative paths
 * given from outside. The local TempDir makes a unique folder with mkdtemp and removes it,
 * contents included, when it goes out of scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/fs.hpp"

using namespace corvantis;
namespace stdfs = std::filesystem;

namespace {
struct TempDir {
    stdfs::path path;
    TempDir() {
        // mkdtemp replaces the XXXXXX in place, so it needs a writable copy of the template.
        std::string tmpl = (stdfs::temp_directory_path() / "corvantis-fs-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { stdfs::remove_all(path); }
};
}  // namespace

TEST(Fs, WithSuffixExtendsTheLastComponent) {
    EXPECT_EQ(fs::with_suffix("/games/Moonharbor/Game", ".staging"), "/games/Moonharbor/Game.staging");
    EXPECT_EQ(fs::with_suffix("dir", ".patch"), "dir.patch");
    EXPECT_EQ(fs::with_suffix("launcher-settings.json", ".tmp"), "launcher-settings.json.tmp");
    // A trailing separator must not turn the sibling into a hidden folder inside.
    EXPECT_EQ(fs::with_suffix("/games/Game//", ".old"), "/games/Game.old");
}

TEST(Fs, ReplaceAtomicallyWritesThroughTheTemporaryName) {
    TempDir dir;
    const auto target = dir.path / "state.json";
    ASSERT_TRUE(fs::replace_atomically(target, "one").has_value());
    ASSERT_TRUE(fs::replace_atomically(target, "two").has_value());
    EXPECT_EQ(fs::read_file(target).value(), "two");
    // After a successful replace no ".tmp" sibling remains.
    EXPECT_FALSE(stdfs::exists(dir.path / "state.json.tmp"));

    // Missing folder: the write step fails with the system's text; nothing is created.
    auto missing = fs::replace_atomically(dir.path / "nope" / "state.json", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().step, fs::ReplaceError::Step::write);
    // The temporary name is the target with ".tmp" appended, in the target's own folder.
    EXPECT_EQ(missing.error().temp_path, dir.path / "nope" / "state.json.tmp");
    EXPECT_EQ(missing.error().os_error, "No such file or directory (os error 2)");

    // A folder in the target's place: the rename fails and the temporary file stays.
    stdfs::create_directory(dir.path / "taken");
    stdfs::create_directory(dir.path / "taken" / "inner");
    auto blocked = fs::replace_atomically(dir.path / "taken", "x");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().step, fs::ReplaceError::Step::rename);
    EXPECT_EQ(blocked.error().os_error, "Is a directory (os error 21)");
    // After a failed rename the temporary file keeps the new content.
    EXPECT_EQ(fs::read_file(dir.path / "taken.tmp").value(), "x");
}

TEST(Fs, ReadAndWriteInPlace) {
    TempDir dir;
    const auto file = dir.path / "record.json";
    EXPECT_EQ(fs::read_file(file).error(), std::errc::no_such_file_or_directory);
    ASSERT_TRUE(fs::write_file(file, "long content").has_value());
    // Writing shorter content over longer content leaves only the short text, so the file is
    // truncated on write.
    ASSERT_TRUE(fs::write_file(file, "short").has_value());
    EXPECT_EQ(fs::read_file(file).value(), "short");
    // A 200000-byte write must come back whole.
    const std::string big(200000, 'x');
    ASSERT_TRUE(fs::write_file(file, big).has_value());
    EXPECT_EQ(fs::read_file(file).value(), big);
    EXPECT_EQ(fs::write_file(dir.path / "no" / "f", "x").error(), std::errc::no_such_file_or_directory);
}

TEST(Fs, RelativePathsFromOutside) {
    using Parts = std::vector<std::string>;
    struct Ok { const char* text; Parts parts; };
    // Both separators split parts, and empty or "." parts are dropped. A colon inside a longer
    // first part and dots within a name are allowed.
    const Ok ok[] = {
        {"bin/game", {"bin", "game"}},
        {"bin\\x64\\Game.exe", {"bin", "x64", "Game.exe"}},
        {"./a//b/./c/", {"a", "b", "c"}},
        {"ab:c/d", {"ab:c", "d"}},
        {"..a/b..", {"..a", "b.."}},
    };
    for (const auto& c : ok) {
        auto r = fs::check_relative_path(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.parts) << c.text;
    }
    // Rejected: empty text, absolute and rooted paths, UNC and drive forms, a one-letter first
    // part before a colon, and any ".." part.
    for (const char* bad : {"", "/etc/passwd", "\\Windows", "\\\\?\\C:\\x", "\\\\server\\share\\x", "C:\\x", "c:x", "a:b/c",
                            "..", "../x", "a/../../x", "a\\..\\b", "a/.."}) {
        EXPECT_FALSE(fs::check_relative_path(bad).has_value()) << bad;
    }
}
