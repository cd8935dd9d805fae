/*
 * Tests the launcher settings file, found through the settings-directory environment variable.
 * load_settings reads it, and each setter loads, changes one member and saves the whole file
 * through a ".tmp" sibling renamed onto it. The fixture points that variable at a directory that
 * does not yet exist inside a temporary folder, clears the install-directory variable, and
 * restores both afterward. Golden bytes fix the eight-key pretty layout. Any unreadable or
 * unparsable file, and any failed save, surfaces as a StateFile error with a fixed message. The
 * last test runs setters and a reader at the same time to show that each update is whole.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "config/dirs.hpp"
#include "config/settings.hpp"
#include "support/fs.hpp"
#include "support/temp_dir.hpp"

using namespace corvantis;
namespace stdfs = std::filesystem;

namespace {

class Settings : public ::testing::Test {
protected:
    // Values already in the environment are saved and then cleared, so that a developer's own
    // settings cannot change what resolve_install_dir or load_settings return.
    void SetUp() override {
        for (const char* name : {"CORVANTIS_SETTINGS_DIR", "CORVANTIS_INSTALL_DIR"}) {
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            ::unsetenv(name);
        }
        ::setenv("CORVANTIS_SETTINGS_DIR", dir().c_str(), 1);
    }
    // Both variables are cleared first, so ones that were not set before the test stay unset.
    void TearDown() override {
        ::unsetenv("CORVANTIS_SETTINGS_DIR");
        ::unsetenv("CORVANTIS_INSTALL_DIR");
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

    // The fixture never creates this path; the first save must create it along with its "nested"
    // parent.
    stdfs::path dir() const { return tmp_ / "nested" / "Moonharbor"; }
    stdfs::path file() const { return dir() / "launcher-settings.json"; }
    // "<missing>" is returned when the file cannot be read, so a missing file fails comparisons
    // with readable output.
    std::string bytes() const { return fs::read_file(file()).value_or("<missing>"); }
    void put(std::string_view text) const { tmp_.write("nested/Moonharbor/launcher-settings.json", text); }

    corvantis::testing::TempDir tmp_;

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

InstallError state_file(std::string message) { return InstallError::StateFile{std::move(message)}; }

// Golden file with every member unset, in the fixed key order. launch_args is an empty object
// rather than null.
constexpr const char* kAllNull = R"({
  "install_dir": null,
  "crash_reporting": null,
  "crash_dialog": null,
  "telemetry_reporting": null,
  "install_id": null,
  "launch_args": {},
  "safe_mode_rhi": null,
  "last_startup_crashed": null
})";

}  // namespace

TEST_F(Settings, MissingFileThenFirstSetterWritesAllEightKeys) {
    const auto loaded = load_settings();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->crash_reporting, std::nullopt);
    EXPECT_TRUE(loaded->launch_args.empty());
    // Crash reporting counts as on when the setting is unset.
    EXPECT_TRUE(crash_reporting_from_settings(loaded));
    // No settings file means no `install_dir`: the default install directory.
    EXPECT_EQ(dirs::resolve_install_dir(), dirs::default_install_dir());

    // The settings folder and its missing parent are created by the first save.
    ASSERT_TRUE(write_crash_reporting_setting(false));
    std::string expected = kAllNull;
    // The length 23 is the length of "\"crash_reporting\": null", so only that key's value
    // changes.
    expected.replace(expected.find("\"crash_reporting\": null"), 23, "\"crash_reporting\": false");
    EXPECT_EQ(bytes(), expected);
    EXPECT_FALSE(crash_reporting_from_settings(load_settings()));
    EXPECT_FALSE(stdfs::exists(dir() / "launcher-settings.json.tmp"));
}

TEST_F(Settings, EveryMemberGoldenBytes) {
    // The quotes in the path check that install_dir is written as an escaped JSON string.
    ASSERT_TRUE(write_install_dir_setting(stdfs::path("/games/Moon \"harbor\"")));
    ASSERT_TRUE(write_crash_reporting_setting(true));
    ASSERT_TRUE(write_crash_dialog_setting(false));
    ASSERT_TRUE(write_telemetry_reporting_setting(false));
    // Arguments keep their spaces as given. Keys are written in sorted order (alpha before zeta),
    // not in the order they were set.
    ASSERT_TRUE(write_launch_args_setting("zeta", " -windowed "));
    ASSERT_TRUE(write_launch_args_setting("alpha", "-log"));
    ASSERT_TRUE(write_safe_mode_rhi_setting(SafeModeRhi::vulkan));
    ASSERT_TRUE(write_startup_crashed_setting(true));
    const auto id = ensure_install_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(bytes(), R"({
  "install_dir": "/games/Moon \"harbor\"",
  "crash_reporting": true,
  "crash_dialog": false,
  "telemetry_reporting": false,
  "install_id": ")" + *id + R"(",
  "launch_args": {
    "alpha": "-log",
    "zeta": " -windowed "
  },
  "safe_mode_rhi": "vulkan",
  "last_startup_crashed": true
})");
    EXPECT_EQ(dirs::resolve_install_dir(), stdfs::path("/games/Moon \"harbor\""));

    // Clearing goes back to null / no entry.
    ASSERT_TRUE(write_install_dir_setting(std::nullopt));
    // Setting an empty argument removes the entry rather than storing an empty string.
    ASSERT_TRUE(write_launch_args_setting("zeta", ""));
    ASSERT_TRUE(write_safe_mode_rhi_setting(std::nullopt));
    const auto loaded = load_settings();
    EXPECT_EQ(loaded->install_dir, std::nullopt);
    EXPECT_EQ(loaded->launch_args, (std::map<std::string, std::string>{{"alpha", "-log"}}));
    EXPECT_EQ(loaded->safe_mode_rhi, std::nullopt);
}

// Files that do not load: every load, every setter and the install directory fail
// with the same `state_file` error, and the file stays as it was.
TEST_F(Settings, ParseFailures) {
    // Each case is file text and the reader's message with its line and column. A leading UTF-8
    // byte-order mark is rejected at column 1, and an unknown RHI name lists the two accepted
    // ones.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"launch_args": null})", "invalid type: null, expected a map at line 1 column 20"},
        {R"({"crash_dialog": true, "crash_dialog": false})", "duplicate field `crash_dialog` at line 1 column 37"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"safe_mode_rhi": "dx12"})", "unknown variant `dx12`, expected `dx11` or `vulkan` at line 1 column 24"},
        {R"({"crash_reporting": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 25"},
        {R"({"launch_args": {"sku": 1}})", "invalid type: integer `1`, expected a string at line 1 column 25"},
    };
    for (const auto& [text, reader_message] : cases) {
        put(text);
        // The same error is expected from loading, from a setter and from resolving the install
        // directory: "parse <path>: " followed by the reader's message.
        const InstallError expected = state_file("parse " + file().string() + ": " + reader_message);
        EXPECT_EQ(load_settings().error(), expected) << text << "\n" << display_install_error(load_settings().error());
        EXPECT_EQ(write_telemetry_reporting_setting(true).error(), expected);
        EXPECT_EQ(dirs::resolve_install_dir().error(), expected);
        // Even when loading fails, crash reporting falls back to on.
        EXPECT_TRUE(crash_reporting_from_settings(load_settings()));
        // A failed setter must leave the unparsable file untouched.
        EXPECT_EQ(bytes(), text);
    }
}

TEST_F(Settings, UnknownKeysLoadAndAreDroppedByTheNextSave) {
    put(R"({"theme": {"dark": [1, 2]}, "crash_dialog": false, "last_startup_crashed": false})");
    ASSERT_TRUE(load_settings());
    EXPECT_EQ(load_settings()->crash_dialog, false);
    // An empty argument for a key that is not present changes nothing, yet the file is still
    // rewritten, which drops the unknown "theme" key.
    ASSERT_TRUE(write_launch_args_setting("sku", ""));  // no change, still saved
    std::string expected = kAllNull;
    // 20 and 28 are the lengths of the two null entries being replaced.
    expected.replace(expected.find("\"crash_dialog\": null"), 20, "\"crash_dialog\": false");
    expected.replace(expected.find("\"last_startup_crashed\": null"), 28, "\"last_startup_crashed\": false");
    EXPECT_EQ(bytes(), expected);
}

TEST_F(Settings, StartupCrashedWritesOnlyOnChange) {
    put(kAllNull);
    // Reads the modification time with nanoseconds, so the test can tell whether the file was
    // rewritten.
    const auto mtime = [&] {
        struct stat st {};
        ::stat(file().c_str(), &st);
        return std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    };
    // Make any rewrite visible in the modification time.
    stdfs::last_write_time(file(), stdfs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto before = mtime();
    // Writing false over an absent value changes nothing, so the file must not be touched.
    ASSERT_TRUE(write_startup_crashed_setting(false));
    EXPECT_EQ(mtime(), before);
    EXPECT_EQ(bytes(), kAllNull);

    ASSERT_TRUE(write_startup_crashed_setting(true));
    EXPECT_EQ(load_settings()->last_startup_crashed, true);
    ASSERT_TRUE(write_startup_crashed_setting(false));
    // false is never stored: it clears the member, which reads back as absent.
    EXPECT_EQ(load_settings()->last_startup_crashed, std::nullopt);

    // A stored false is made absent and saved.
    put(R"({"last_startup_crashed": false})");
    ASSERT_TRUE(write_startup_crashed_setting(false));
    EXPECT_EQ(bytes(), kAllNull);
}

TEST_F(Settings, InstallIdIsMadeOnceAndKept) {
    put(R"({"install_id": null})");
    const auto first = ensure_install_id();
    ASSERT_TRUE(first);
    // The format expected is a lowercase hyphenated UUID with version digit 4 at index 14 (36
    // characters).
    EXPECT_EQ(first->size(), 36u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ((*first)[14], '4');
    // A second call returns the stored id instead of making a new one.
    EXPECT_EQ(ensure_install_id(), *first);

    put(R"({"install_id": "Not A UUID"})");  // any stored text is accepted unchanged
    EXPECT_EQ(ensure_install_id(), "Not A UUID");
}

TEST_F(Settings, SaveAndLoadFailures) {
    // The install directory must round-trip as text.
    EXPECT_EQ(write_install_dir_setting(stdfs::path("/games/\xff")).error(),
              state_file("path contains invalid UTF-8 characters"));
    EXPECT_FALSE(stdfs::exists(file()));

    // The settings folder cannot be created under a file.
    tmp_.write("blocker", "x");
    ::setenv("CORVANTIS_SETTINGS_DIR", (tmp_ / "blocker" / "sub").c_str(), 1);
    EXPECT_EQ(save_settings({}).error(),
              state_file("ensure settings dir " + (tmp_ / "blocker" / "sub").string() + ": Not a directory (os error 20)"));

    // A folder in the file's place cannot be read, nor replaced by the rename.
    ::setenv("CORVANTIS_SETTINGS_DIR", dir().c_str(), 1);
    // The folder gets a child so the rename cannot replace it, and reading it fails with "read
    // <path>".
    stdfs::create_directories(file() / "inner");
    EXPECT_EQ(load_settings().error(), state_file("read " + file().string() + ": Is a directory (os error 21)"));
    const std::string tmp = file().string() + ".tmp";
    // The rename message names both paths joined by an arrow, and the temporary file is not
    // cleaned up.
    EXPECT_EQ(save_settings({}).error(),
              state_file("rename " + tmp + " → " + file().string() + ": Is a directory (os error 21)"));
    EXPECT_TRUE(stdfs::exists(tmp));  // left behind

    // The settings folder's own error passes through unchanged.
    ::setenv("CORVANTIS_SETTINGS_DIR", "", 1);
    EXPECT_EQ(load_settings().error(), state_file("CORVANTIS_SETTINGS_DIR is set but empty"));
    EXPECT_EQ(ensure_install_id().error(), state_file("CORVANTIS_SETTINGS_DIR is set but empty"));
}

// Two setters racing on different members: each load-change-save is whole, so
// neither loses the other's change, and a reader always sees a complete file.
TEST_F(Settings, ConcurrentSettersLoseNothing) {
    constexpr int kRounds = 40;
    // Each writer thread adds 40 keys of its own ('a0'…'a39', 'c0'…'c39'), so every update should
    // survive.
    const auto writer = [](char prefix) {
        for (int k = 0; k < kRounds; ++k) {
            ASSERT_TRUE(write_launch_args_setting(std::string(1, prefix) + std::to_string(k), "-x"));
        }
    };
    std::atomic<bool> done{false};
    // The reader loads the file over and over while the writers run; each load must parse, so a
    // reader never sees a half-written file.
    std::thread reader([&] {
        while (!done) {
            auto loaded = load_settings();
            ASSERT_TRUE(loaded) << display_install_error(loaded.error());
        }
    });
    std::thread a(writer, 'a');
    // This thread toggles crash_dialog; its last write is for k = 39, which is odd, so the final
    // value is false.
    std::thread b([] {
        for (int k = 0; k < kRounds; ++k) ASSERT_TRUE(write_crash_dialog_setting(k % 2 == 0));
    });
    std::thread c(writer, 'c');
    a.join();
    b.join();
    c.join();
    done = true;
    reader.join();
    const auto loaded = load_settings();
    ASSERT_TRUE(loaded);
    // 2 × 40 = 80 entries are expected, so no writer's load-change-save overwrote another's
    // addition.
    EXPECT_EQ(loaded->launch_args.size(), 2u * kRounds);
    EXPECT_EQ(loaded->crash_dialog, false);
}
