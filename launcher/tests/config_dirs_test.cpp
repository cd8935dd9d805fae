/*
 * Tests the functions that choose the launcher's per-user data, install, settings, log and
 * save-game folders from environment variables. The Dirs fixture clears the variables in kVars
 * before each test and puts back their earlier values afterwards. Its set() replaces all of them
 * at once, so every table row starts from a known environment. Install-dir resolution is driven
 * through setting(), which wraps a fixed optional path as the settings-reader callback. Most tests
 * are tables that pair an input with the expected path or the exact InstallError. One test builds
 * real directory links under a temp folder, so validation is checked against where a path actually
 * leads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "config/dirs.hpp"

using namespace corvantis;
namespace fs = std::filesystem;

namespace {

// These are the variables the fixture saves and clears. A variable read by the dirs functions but
// missing here would keep the test runner's value and could change results.
constexpr const char* kVars[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "CORVANTIS_INSTALL_DIR",
                                 "CORVANTIS_SETTINGS_DIR", "CORVANTIS_LOG_DIR"};

// Every test starts with all the variables above unset and gets them back afterwards.
class Dirs : public ::testing::Test {
protected:
    // Saves a variable only if it is present, then unsets it. An unset variable leaves no entry in
    // saved_, so TearDown leaves it unset.
    void SetUp() override {
        for (const char* name : kVars) {
            if (const char* v = std::getenv(name)) saved_[name] = v;
            ::unsetenv(name);
        }
    }
    // Unsets each variable before restoring it. A value a test gave to a variable that began unset
    // is cleared and does not leak into the next test.
    void TearDown() override {
        for (const char* name : kVars) {
            ::unsetenv(name);
            if (auto it = saved_.find(name); it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
        }
    }
    // Variables in kVars that are missing from vars end up unset, so a row never inherits values
    // from an earlier row. Names outside kVars would be set and never restored.
    static void set(const std::map<std::string, std::string>& vars) {
        for (const char* name : kVars) ::unsetenv(name);
        for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    // Holds the original values by name; SetUp fills it and TearDown reads it.
    std::map<std::string, std::string> saved_;
};

// Builds the settings reader that resolve_install_dir calls, which always succeeds with dir. A
// nullopt dir acts like settings that name no install dir.
dirs::InstallDirSetting setting(std::optional<fs::path> dir) {
    return [dir] { return std::expected<std::optional<fs::path>, InstallError>(dir); };
}

}  // namespace

// Which folder stands in for LOCALAPPDATA, and what each directory becomes below it.
TEST_F(Dirs, LocalDataPrecedenceAndDerivedDirectories) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> local;  // none: no per-user data folder
    };
    // Rows run from highest to lowest precedence. A non-empty LOCALAPPDATA wins. An empty
    // LOCALAPPDATA acts like an unset one and falls through to XDG_DATA_HOME. An empty or relative
    // XDG_DATA_HOME falls through to HOME/.local/share, so XDG_DATA_HOME=relative with HOME=/h
    // gives /h/.local/share. An empty or missing HOME leaves no folder.
    const Case cases[] = {
        {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l"},
        {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
        {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share"},
        {{{"HOME", "/h"}}, "/h/.local/share"},
        {{{"LOCALAPPDATA", "/l\xff"}}, "/l\xff"},  // raw bytes, not text
        {{{"HOME", ""}}, std::nullopt},
        {{}, std::nullopt},
    };
    // set() runs for every row, so variables from the previous row are cleared first.
    for (const auto& c : cases) {
        set(c.env);
        const std::string row = c.local.value_or("<none>");
        // With folder L, settings go to L/Moonharbor, the install dir to L/Moonharbor/Game and
        // logs to L/Moonharbor/Logs. Save games sit under a separate top folder, L/MoonharborGame.
        if (c.local) {
            const fs::path local = *c.local;
            EXPECT_EQ(dirs::default_install_dir(), local / "Moonharbor" / "Game") << row;
            EXPECT_EQ(dirs::resolve_install_dir(setting(std::nullopt)), local / "Moonharbor" / "Game") << row;
            EXPECT_EQ(dirs::settings_dir(), local / "Moonharbor") << row;
            EXPECT_EQ(dirs::log_dir(), local / "Moonharbor" / "Logs") << row;
            EXPECT_EQ(dirs::save_games_dir(), local / "MoonharborGame" / "Saved" / "SaveGames") << row;
        } else {
            // Without a per-user folder, the install dir and settings dir fail with different
            // error kinds. The log dir instead falls back to a relative path, and save games to
            // nullopt.
            EXPECT_EQ(dirs::default_install_dir().error(),
                      (InstallError(InstallError::Io{"could not resolve per-user data dir"})));
            EXPECT_EQ(dirs::settings_dir().error(),
                      (InstallError(InstallError::StateFile{"could not resolve per-user data dir for settings"})));
            EXPECT_EQ(dirs::log_dir(), fs::path("./Moonharbor/Logs"));
            EXPECT_EQ(dirs::save_games_dir(), std::nullopt);
        }
    }
}

// Each CORVANTIS_* override replaces its whole derived path and is not placed under LOCALAPPDATA.
// Raw non-text bytes are accepted in the install override.
TEST_F(Dirs, EnvironmentOverrides) {
    set({{"LOCALAPPDATA", "/l"},
         {"CORVANTIS_INSTALL_DIR", "/games/moon\xff"},
         {"CORVANTIS_SETTINGS_DIR", "/etc/moon"},
         {"CORVANTIS_LOG_DIR", " /var/log/moon "}});
    EXPECT_EQ(dirs::default_install_dir(), fs::path("/games/moon\xff"));
    EXPECT_EQ(dirs::settings_dir(), fs::path("/etc/moon"));
    EXPECT_EQ(dirs::log_dir(), fs::path(" /var/log/moon "));  // untrimmed

    // A blank or non-text log override falls back to the default.
    for (const char* value : {"   ", "", "/log\xff"}) {
        ::setenv("CORVANTIS_LOG_DIR", value, 1);
        // A log override that is all spaces, empty, or not valid text is ignored. The default
        // under LOCALAPPDATA=/l is used instead.
        EXPECT_EQ(dirs::log_dir(), fs::path("/l/Moonharbor/Logs")) << value;
    }

    ::setenv("CORVANTIS_INSTALL_DIR", "", 1);
    ::setenv("CORVANTIS_SETTINGS_DIR", "", 1);
    // Unlike the log override, empty install and settings overrides are errors rather than
    // fallbacks.
    EXPECT_EQ(dirs::default_install_dir().error(),
              (InstallError(InstallError::Io{"CORVANTIS_INSTALL_DIR is set but empty"})));
    EXPECT_EQ(dirs::settings_dir().error(),
              (InstallError(InstallError::StateFile{"CORVANTIS_SETTINGS_DIR is set but empty"})));
}

// Precedence is CORVANTIS_INSTALL_DIR, then the settings value, then the per-user default.
TEST_F(Dirs, ResolveInstallDirOrder) {
    set({{"LOCALAPPDATA", "/l"}});
    // The setting is used unchanged, not validated; an unreadable settings file fails.
    EXPECT_EQ(dirs::resolve_install_dir(setting(fs::path("/"))), fs::path("/"));
    // A failing settings reader; its error is passed through unchanged.
    const auto broken = [] {
        return std::expected<std::optional<fs::path>, InstallError>(
            std::unexpected(InstallError::StateFile{"bad settings"}));
    };
    EXPECT_EQ(dirs::resolve_install_dir(broken).error(), (InstallError(InstallError::StateFile{"bad settings"})));

    // The variable wins over the setting without reading the settings, even when empty.
    bool read = false;
    // Records whether the reader ran, so the test can show that the environment variable skips it.
    const auto watched = [&read] {
        read = true;
        return std::expected<std::optional<fs::path>, InstallError>(fs::path("/from/settings"));
    };
    ::setenv("CORVANTIS_INSTALL_DIR", "/from/env", 1);
    EXPECT_EQ(dirs::resolve_install_dir(watched), fs::path("/from/env"));
    ::setenv("CORVANTIS_INSTALL_DIR", "", 1);
    EXPECT_EQ(dirs::resolve_install_dir(watched).error(),
              (InstallError(InstallError::Io{"CORVANTIS_INSTALL_DIR is set but empty"})));
    // read is still false after both calls, including the one that fails on an empty value.
    EXPECT_FALSE(read);

    // A relative folder, wherever it comes from, is taken against the working folder.
    const fs::path here = fs::current_path();
    ::setenv("CORVANTIS_INSTALL_DIR", "Game", 1);
    // Working folder /w would give /w/Game from CORVANTIS_INSTALL_DIR=Game.
    EXPECT_EQ(dirs::resolve_install_dir(watched), here / "Game");
    ::unsetenv("CORVANTIS_INSTALL_DIR");
    EXPECT_EQ(dirs::resolve_install_dir(setting(fs::path("Games/Game"))), here / "Games" / "Game");
    ::setenv("LOCALAPPDATA", "data", 1);
    // A relative LOCALAPPDATA is also resolved against the working folder, before Moonharbor/Game
    // is appended.
    EXPECT_EQ(dirs::resolve_install_dir(setting(std::nullopt)), here / "data" / "Moonharbor" / "Game");
}

TEST_F(Dirs, ValidateInstallDirRefusals) {
    set({{"LOCALAPPDATA", "/home/u/.local/share"}});
    const std::string root = "refusing to treat a filesystem root as an install dir: ";
    const std::string top = "refusing to treat a top-level dir as an install dir: ";
    const std::string local = "refusing to treat the per-user data dir as an install dir: ";
    struct Case {
        std::string path;
        std::optional<std::string> refusal;  // none: accepted
    };
    // Error messages quote the path exactly as given, trailing and doubled slashes included. The
    // per-user folder is still matched after separators, "." and trailing slashes are normalised.
    // Folder names compare case-sensitively, so Share does not match share.
    const Case cases[] = {
        {"", root},
        {"/", root + "/"},
        {"//", root + "//"},
        {"/games", top + "/games"},
        {"/games/", top + "/games/"},
        {"games", top + "games"},
        {"./games", top + "./games"},
        {".", top + "."},
        {"/games/..", top + "/games/.."},
        {"/home/u/.local/share", local + "/home/u/.local/share"},
        {"/home/u/.local/share/", local + "/home/u/.local/share/"},
        {"/home/u//.local/./share", local + "/home/u//.local/./share"},
        {"/home/u/.local/share/Moonharbor/Game", std::nullopt},
        {"/home/u/.local/Share", std::nullopt},  // names compare exactly
        {"/opt/games", std::nullopt},
        {"games/moon", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = dirs::validate_install_dir(c.path);
        if (c.refusal) {
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error(), (InstallError(InstallError::BadPlan{*c.refusal})));
        } else {
            // The message is streamed only when the check fails, so result.error() is read only
            // for a refused path.
            EXPECT_TRUE(result) << c.path << ": " << display_install_error(result.error());
        }
    }

    // The per-user data folder is whichever rule supplied it.
    set({{"HOME", "/home/u"}});
    // With only HOME set, the per-user folder is /home/u/.local/share, and it is refused in the
    // same way.
    EXPECT_EQ(dirs::validate_install_dir("/home/u/.local/share").error(),
              (InstallError(InstallError::BadPlan{local + "/home/u/.local/share"})));
}

// A path that only looks deep, through "..", or a link to a folder that must never be
// an install dir, is refused as the folder it reaches, naming the path as given.
TEST_F(Dirs, ValidateInstallDirJudgesTheFolderThePathReaches) {
    // Adding the process id keeps parallel runs apart. Removing the folder first clears leftovers
    // from an earlier run that stopped at an ASSERT before cleanup, which would otherwise make the
    // link creation below fail.
    const fs::path tmp = fs::path(::testing::TempDir()) / ("validate-" + std::to_string(::getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp / "local");
    fs::create_directories(tmp / "games" / "moon");
    // The four links reach the filesystem root, a top-level folder, the per-user folder and an
    // ordinary nested folder.
    fs::create_directory_symlink("/", tmp / "to-root");
    fs::create_directory_symlink("/tmp", tmp / "to-top");
    fs::create_directory_symlink(tmp / "local", tmp / "to-local");
    fs::create_directory_symlink(tmp / "games" / "moon", tmp / "to-moon");
    set({{"LOCALAPPDATA", (tmp / "local").native()}});

    const std::string root = "refusing to treat a filesystem root as an install dir: ";
    const std::string top = "refusing to treat a top-level dir as an install dir: ";
    const std::string local = "refusing to treat the per-user data dir as an install dir: ";
    struct Case {
        std::string path;
        std::optional<std::string> refusal;  // none: accepted
    };
    const std::string t = tmp.native();
    // Each path is judged by the folder it reaches through links and "..". For example,
    // to-root/Game reaches /Game, which is top-level, while to-local/Moonharbor/Game lies inside
    // the per-user folder and is accepted.
    const Case cases[] = {
        {"/home/u/../..", root + "/home/u/../.."},
        {"/home/u/./../../games", top + "/home/u/./../../games"},
        {t + "/to-root", root + t + "/to-root"},
        {t + "/to-root/", root + t + "/to-root/"},
        {t + "/to-root/Game", top + t + "/to-root/Game"},
        {t + "/to-top", top + t + "/to-top"},
        {t + "/to-local", local + t + "/to-local"},
        {t + "/games/../to-local/", local + t + "/games/../to-local/"},
        {t + "/to-moon", std::nullopt},
        {t + "/to-moon/../moon/Game", std::nullopt},
        {t + "/to-local/Moonharbor/Game", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = dirs::validate_install_dir(c.path);
        if (c.refusal) {
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error(), (InstallError(InstallError::BadPlan{*c.refusal})));
        } else {
            EXPECT_TRUE(result) << c.path << ": " << display_install_error(result.error());
        }
    }
    // remove_all deletes the links themselves, not the folders they point to.
    fs::remove_all(tmp);
}

TEST_F(Dirs, SiblingsAppendToTheUnchangedText) {
    const fs::path game = "/play/Moonharbor/Game";
    // Each suffix is appended to the last name, so the new folder sits beside the install dir and
    // not inside it.
    EXPECT_EQ(dirs::staging_dir(game), fs::path("/play/Moonharbor/Game.staging"));
    EXPECT_EQ(dirs::patch_dir(game), fs::path("/play/Moonharbor/Game.patch"));
    EXPECT_EQ(dirs::old_dir(game), fs::path("/play/Moonharbor/Game.old"));
    // A trailing separator must not turn a sibling into a child of the install dir.
    EXPECT_EQ(dirs::staging_dir("/play/Game//"), fs::path("/play/Game.staging"));
}
