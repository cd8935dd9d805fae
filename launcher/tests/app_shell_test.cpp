// The start-up's small rules: the close request while the game runs, the deep-link
// pass of a second start, the Help menu and the window state file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "lib.hpp"
#include "platform/webview_shell.hpp"
#include "state/app_state.hpp"
#include "support/child.hpp"
#include "support/fs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

using namespace corvantis;

// close_prevented is false for a null state and for a state with no running game, and true once
// the game session records a running game. A poisoned game_session lock makes it false again, so
// the window can still close.
TEST(CloseRequest, MinimizesOnlyWhileTheGameRunsAndTheLockIsSound) {
    EXPECT_FALSE(close_prevented(nullptr));

    auto state = corvantis::testing::test_app_state();
    EXPECT_FALSE(close_prevented(state.get()));

    (*state->game_session.lock())->running.emplace();
    EXPECT_TRUE(close_prevented(state.get()));

    // The guard is still held while the exception unwinds, which is what leaves game_session
    // poisoned.
    try {
        auto guard = state->game_session.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state->game_session.is_poisoned());
    EXPECT_FALSE(close_prevented(state.get()));
}

// Only a second start with exactly one argument after the program name, and that argument using
// the scheme, yields a link. The scheme matches regardless of case, and the text is returned
// unchanged. An extra argument, another scheme, a bare scheme name or an empty argument list give
// nothing.
TEST(SecondStart, PassesOnExactlyOneUrlOfTheSchemeAsReceived) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {{"corvantis-launcher"}, std::nullopt},
        {{"corvantis-launcher", "corvantis://run/moonharbor"}, "corvantis://run/moonharbor"},
        // The text goes on unparsed: the handler checks the host case-sensitively.
        {{"corvantis-launcher", "CORVANTIS://RUN/Moon%2Dharbor"}, "CORVANTIS://RUN/Moon%2Dharbor"},
        {{"corvantis-launcher", "corvantis://run/a", "extra"}, std::nullopt},
        {{"corvantis-launcher", "https://example.com/"}, std::nullopt},
        {{"corvantis-launcher", "not a url"}, std::nullopt},
        {{"corvantis-launcher", "corvantis"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deep_link_of_second_start(c.args, "corvantis"), c.link) << (c.args.size() > 1 ? c.args[1] : "");
    }
}

// menu_folder maps each Help menu id to the folder named by its environment variable. A near-miss
// id or an empty id yields nothing.
TEST(HelpMenu, EntriesOpenTheLogAndCrashFolders) {
    corvantis::testing::TempDir dir;
    ::setenv("CORVANTIS_LOG_DIR", (dir.path() / "logs").c_str(), 1);
    ::setenv("CORVANTIS_CRASH_DIR", (dir.path() / "crashes").c_str(), 1);
    EXPECT_EQ(menu_folder("view_logs"), dir.path() / "logs");
    EXPECT_EQ(menu_folder("view_crashes"), dir.path() / "crashes");
    EXPECT_EQ(menu_folder("view-logs"), std::nullopt);
    EXPECT_EQ(menu_folder(""), std::nullopt);

    const auto entries = platform::help_menu_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "view_logs");
    EXPECT_EQ(entries[0].text, "View logs folder");
    EXPECT_EQ(entries[1].id, "view_crashes");
    EXPECT_EQ(entries[1].text, "View crash reports folder");
    // Every entry help_menu_entries offers must resolve to a folder.
    for (const auto& e : entries) EXPECT_TRUE(menu_folder(e.id).has_value()) << e.id;
}

// Two windows share one file, and writing "main" after "other" keeps "other"'s entry. Negative
// coordinates round-trip. A missing file, or JSON truncated mid-object, reads as nothing rather
// than an error.
TEST(WindowState, RoundTripsPerWindowAndKeepsOtherEntries) {
    corvantis::testing::TempDir dir;
    const auto file = dir.path() / "cfg" / ".window-state.json";
    EXPECT_EQ(platform::read_window_state(file, "main"), std::nullopt);

    platform::WindowState other{640, 480, 5, 6, true, false, true, false, false};
    ASSERT_TRUE(platform::write_window_state(file, "other", other));
    platform::WindowState main{1400, 1000, -20, 30, true, true, true, false, true};
    ASSERT_TRUE(platform::write_window_state(file, "main", main));

    const auto read = platform::read_window_state(file, "main");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::tuple(read->width, read->height, read->x, read->y, read->maximized, read->fullscreen),
              std::tuple(1400, 1000, -20, 30, true, true));
    ASSERT_TRUE(platform::read_window_state(file, "other").has_value());
    EXPECT_EQ(platform::read_window_state(file, "other")->width, 640);

    ASSERT_TRUE(fs::write_file(file, "{\"main\":").has_value());
    EXPECT_EQ(platform::read_window_state(file, "main"), std::nullopt);
}

// Each case blanks or garbles one URL variable and starts the launcher binary with its home, logs,
// crash and settings folders under a temp dir and an in-memory session store. The run must exit
// with status 101 and log the variable's name. It must never log "Sentry initialized", which shows
// the URL check stops start-up before the crash report client starts.
TEST(StartUp, AnUnusableUrlStopsItBeforeTheCrashReportClientStarts) {
    using corvantis::testing::ScopedEnv;
    const std::pair<const char*, const char*> cases[] = {
        {"CORVANTIS_BACKEND_URL", ""},
        {"CORVANTIS_CDN_URL", ""},
        {"CORVANTIS_CDN_URL", "not a url"},
    };
    for (const auto& [name, value] : cases) {
        corvantis::testing::TempDir dir;
        ScopedEnv home("HOME", dir.path().string());
        ScopedEnv logs("CORVANTIS_LOG_DIR", (dir.path() / "logs").string());
        ScopedEnv crashes("CORVANTIS_CRASH_DIR", (dir.path() / "crashes").string());
        ScopedEnv settings("CORVANTIS_SETTINGS_DIR", (dir.path() / "settings").string());
        ScopedEnv store("CORVANTIS_SESSION_STORE", "memory");
        // A key the client takes; nothing listens there.
        ScopedEnv dsn("CORVANTIS_SENTRY_DSN", "http://key@127.0.0.1:9/1");
        ScopedEnv backend("CORVANTIS_BACKEND_URL", "http://127.0.0.1:9/");
        ScopedEnv cdn("CORVANTIS_CDN_URL", "http://127.0.0.1:9/");
        // Set after the valid backend and CDN values, so it overrides the one with the same name.
        ScopedEnv bad(name, std::string(value));
        const auto run = corvantis::testing::run_child({CORVANTIS_LAUNCHER_BIN});
        EXPECT_EQ(run.status, 101) << name << "=" << value << ": " << run.err;
        std::string log;
        // Every file in the logs folder is concatenated, so the checks do not depend on how the
        // log files are named.
        for (const auto& file : std::filesystem::directory_iterator(dir.path() / "logs")) {
            log += fs::read_file(file.path()).value_or("");
        }
        EXPECT_NE(log.find(name), std::string::npos) << log;
        EXPECT_EQ(log.find("Sentry initialized"), std::string::npos) << name << "=" << value << ":\n" << log;
    }
}
