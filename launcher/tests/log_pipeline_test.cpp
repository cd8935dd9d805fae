/*
 * Runs build_logging and init_logging end to end, with the environment in control.
 * CORVANTIS_LOG_DIR picks the folder, CORVANTIS_LOG_DISABLE turns file output off only for exactly
 * "1", and CORVANTIS_LOG_LEVEL sets the default level. Events pass through a Pipeline into a daily
 * JSON-lines file, the crash ring and an optional breadcrumb sink, and sensitive field values are
 * replaced on the way. ScopedEnv restores every variable at scope end so tests do not leak
 * settings into one another. The LoggingSetup guard must be dropped before the file is read,
 * because dropping it writes out the queue.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crash/ring.hpp"
#include "log/init.hpp"
#include "log/log.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"

namespace corvantis::log {
namespace {

namespace fsys = std::filesystem;

// Sets or, given nullopt, unsets one environment variable, and puts the earlier state back on
// destruction. The old value is copied because a later setenv may overwrite the string getenv
// returned. name_ is kept as a pointer, so the name must outlive the object; string literals do.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

void log_to(const Pipeline& p, Level level, std::string_view target, std::string_view message,
            std::initializer_list<Field> fields = {}) {
    // The span views the initializer list's array, which lives only until the end of the full
    // expression containing this call.
    p.log(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

// Uses the file name for the current time. "<missing>" makes a failed read show up in the
// assertion text instead of throwing.
std::string todays_log(const fsys::path& dir) {
    return fs::read_file(dir / log_file_name(time::now())).value_or("<missing>");
}

TEST(LogPipeline, WritesOneCompactRecordPerLine) {
    testing::TempDir tmp;
    // These folders do not exist yet; the assertions rely on the file appearing inside them.
    const fsys::path dir = tmp / "Logs" / "nested";
    ScopedEnv log_dir("CORVANTIS_LOG_DIR", dir.string());
    ScopedEnv disable("CORVANTIS_LOG_DISABLE", std::nullopt);
    // The surrounding spaces and mixed case must still give debug as the default.
    ScopedEnv level("CORVANTIS_LOG_LEVEL", " Debug ");
    {
        LoggingSetup setup = build_logging();
        ASSERT_TRUE(setup.guard.has_value());
        // Of the four events, the trace one is below the debug default and the curl info is below
        // its library's warn. That leaves exactly two lines, as checked at the end.
        log_to(*setup.pipeline, Level::debug, "corvantis_launcher_lib::commands::launch", "game started",
               {{"pid", 4242}, {"token", "s3cr3t"}, {"exe", "/home/alice/Game/game.x86_64"}});
        log_to(*setup.pipeline, Level::trace, "corvantis_launcher_lib::commands::launch", "filtered out");
        log_to(*setup.pipeline, Level::info, "curl", "library chatter below WARN");
        log_to(*setup.pipeline, Level::error, "crash", "second line");
    }  // dropping the guard writes the queue out

    const std::string text = todays_log(dir);
    ASSERT_TRUE(text.ends_with("\n")) << text;
    const std::string first = text.substr(0, text.find('\n'));
    const auto record = json::parse(first);
    ASSERT_TRUE(record.has_value()) << first;
    // The timestamp cannot be predicted, so it is read back and spliced into the expected text.
    // The expected line shows sorted keys, the message moved into fields, the token replaced and
    // the user segment of the home path replaced.
    const std::string ts = (*record)["ts"].get<std::string>();
    EXPECT_EQ(first, R"({"fields":{"exe":"/home/<user>/Game/game.x86_64","message":"game started","pid":4242,)"
                     R"("token":"<redacted>"},"level":"DEBUG","target":"corvantis_launcher_lib::commands::launch",)"
                     R"("ts":")" + ts + R"("})");
    const std::string second = text.substr(first.size() + 1);
    EXPECT_TRUE(second.starts_with(R"({"fields":{"message":"second line"},"level":"ERROR","target":"crash","ts":")"))
        << second;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// Only the value of the secret query parameter is replaced, and other parameters stay. The file
// and the newest ring entry must both hold the replaced form.
TEST(LogPipeline, SecretsInLoggedUrlsReachNeitherFileNorRing) {
    testing::TempDir tmp;
    ScopedEnv log_dir("CORVANTIS_LOG_DIR", tmp.path().string());
    ScopedEnv disable("CORVANTIS_LOG_DISABLE", std::nullopt);
    ScopedEnv level("CORVANTIS_LOG_LEVEL", std::nullopt);
    {
        LoggingSetup setup = build_logging();
        ASSERT_TRUE(setup.guard.has_value());
        log_to(*setup.pipeline, Level::warn, "corvantis_launcher_lib::game_link::deeplink",
               "ignoring unrecognized deep link", {{"url", "corvantis://login?session_token=SECRET&next=home"}});
    }

    const json::Value expected = json::parse(R"({"message":"ignoring unrecognized deep link",)"
                                             R"("url":"corvantis://login?session_token=<redacted>&next=home"})")
                                     .value();
    const std::string text = todays_log(tmp.path());
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    const auto line = json::parse(text.substr(0, text.find('\n')));
    ASSERT_TRUE(line.has_value()) << text;
    EXPECT_EQ((*line)["fields"], expected);
    const auto ring = crash::crash_ring_snapshot();
    ASSERT_FALSE(ring.empty());
    EXPECT_EQ(ring.back()["fields"], expected);
}

// Only exactly "1" disables file output; the trailing space, "0", "true", "yes" and empty all keep
// it. When file output is disabled the folder is not created either.
TEST(LogPipeline, DisableSwitchIsExactlyOne) {
    struct Case {
        const char* value;
        bool file_logging;
    };
    for (const Case c : {Case{"1", false}, Case{"true", true}, Case{"yes", true}, Case{"1 ", true}, Case{"0", true},
                         Case{"", true}}) {
        testing::TempDir tmp;
        const fsys::path dir = tmp / "Logs";
        ScopedEnv log_dir("CORVANTIS_LOG_DIR", dir.string());
        ScopedEnv disable("CORVANTIS_LOG_DISABLE", std::string(c.value));
        LoggingSetup setup = build_logging();
        EXPECT_EQ(setup.guard.has_value(), c.file_logging) << '"' << c.value << '"';
        EXPECT_EQ(fsys::exists(dir), c.file_logging) << '"' << c.value << '"';
    }
}

// With file output disabled there is no pruning, so a 30-day-old log survives.
TEST(LogPipeline, DisabledFileLoggingLeavesOldLogsAlone) {
    testing::TempDir tmp;
    const auto old = tmp.write("launcher.2020-01-01.log", "old\n");
    fsys::last_write_time(old, fsys::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    ScopedEnv log_dir("CORVANTIS_LOG_DIR", tmp.path().string());
    ScopedEnv disable("CORVANTIS_LOG_DISABLE", "1");
    build_logging();
    EXPECT_TRUE(fsys::exists(old));
}

// A regular file where a folder is needed makes the log folder impossible to create, so no guard
// is returned. The pipeline still serves the ring and the breadcrumbs.
TEST(LogPipeline, UnwritableFolderStillFeedsRingAndBreadcrumbsInOrder) {
    testing::TempDir tmp;
    const auto blocker = tmp.write("not-a-folder", "");
    ScopedEnv log_dir("CORVANTIS_LOG_DIR", (blocker / "Logs").string());
    ScopedEnv disable("CORVANTIS_LOG_DISABLE", std::nullopt);
    ScopedEnv level("CORVANTIS_LOG_LEVEL", std::nullopt);
    LoggingSetup setup = build_logging();
    EXPECT_FALSE(setup.guard.has_value());

    std::vector<std::string> crumbs;
    bool ring_had_it_first = false;
    // Runs when an event reaches the breadcrumb sink. Looking at the ring from inside it shows
    // whether the ring received the event first.
    set_breadcrumb_sink([&](const Event& e) {
        crumbs.emplace_back(e.message);
        const auto ring = crash::crash_ring_snapshot();
        ring_had_it_first = !ring.empty() && ring.back()["fields"]["message"] == e.message;
    });
    log_to(*setup.pipeline, Level::warn, "corvantis_launcher_lib::telemetry", "post failed", {{"status", 503}});
    // This event is below the info default, so it reaches neither the ring nor the breadcrumbs.
    log_to(*setup.pipeline, Level::debug, "corvantis_launcher_lib::telemetry", "below the default level");
    set_breadcrumb_sink(nullptr);
    // After the breadcrumb sink is cleared, events still reach the ring.
    log_to(*setup.pipeline, Level::warn, "corvantis_launcher_lib::telemetry", "no client any more");

    EXPECT_EQ(crumbs, std::vector<std::string>{"post failed"});
    EXPECT_TRUE(ring_had_it_first);
    const auto ring = crash::crash_ring_snapshot();
    ASSERT_FALSE(ring.empty());
    EXPECT_EQ(ring.back()["fields"]["message"], "no client any more");
}

// Before set-up, enabled is false for every level. init_logging then installs a global pipeline at
// info with file output off, so no guard comes back.
TEST(LogPipeline, GlobalPipelineIsInstalledOnce) {
    ScopedEnv disable("CORVANTIS_LOG_DISABLE", "1");
    ScopedEnv level("CORVANTIS_LOG_LEVEL", "info");
    EXPECT_FALSE(enabled(Level::error, "t"));  // nothing is logged before the set-up
    const auto guard = init_logging();
    EXPECT_FALSE(guard.has_value());

    int built = 0;
    const auto expensive = [&] {
        ++built;
        return std::string("built");
    };
    // At debug the message expression is never evaluated; at info it runs once.
    CORVANTIS_LOG(Level::debug, "corvantis_launcher_lib::lib", expensive(), {"n", 1});
    EXPECT_EQ(built, 0);
    CORVANTIS_LOG(Level::info, "corvantis_launcher_lib::lib", expensive(), {"n", 1});
    EXPECT_EQ(built, 1);
    info("corvantis_launcher_lib::lib", "launcher starting", {{"version", "0.16.6"}});
    const auto ring = crash::crash_ring_snapshot();
    ASSERT_FALSE(ring.empty());
    EXPECT_EQ(ring.back()["fields"], json::parse(R"({"message":"launcher starting","version":"0.16.6"})").value());

    // The threadsafe style re-runs the test binary for the death test. The child therefore
    // performs the first init itself before the second init aborts with that message.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(init_logging(), "failed to set global default subscriber");
}

}  // namespace
}  // namespace corvantis::log
