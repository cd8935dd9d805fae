/*
 * Runs the launcher's general commands through a real Dispatcher built from the builtin command
 * bodies: folder openers, account and invite links, privacy switches, build identity and frontend
 * error logging. A recording opener keeps every path and URL it is asked to open, and can be told
 * to fail. SetUp clears a fixed list of environment variables and points settings and local app
 * data into a temporary folder; TearDown restores the saved values, so each test sets only what it
 * needs. Each test sends a command through call and compares the CommandReply with one built by
 * ok, text or io.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/mod.hpp"
#include "support/fs.hpp"
#include "support/log_capture.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "telemetry/game.hpp"
#include "telemetry/mod.hpp"

using namespace corvantis;
namespace stdfs = std::filesystem;

namespace {

// The general commands through the real dispatch, with a recording opener and the
// launcher's folders and settings inside a temporary folder.
class GeneralCommands : public ::testing::Test {
protected:
    // Drops every event and reports success, so a command that emits events never fails because of
    // the sink.
    struct NullSink final : EventSink {
        std::expected<void, std::string> emit(std::string_view, json::Value) override { return {}; }
    };

    // Every variable these commands read. SetUp unsets all of them so values from the surrounding
    // shell cannot change a result, and TearDown uses the same list to clear whatever a test set.
    static constexpr const char* kVars[] = {"CORVANTIS_SETTINGS_DIR", "CORVANTIS_LOG_DIR",     "CORVANTIS_CRASH_DIR",
                                            "CORVANTIS_INSTALL_DIR",  "CORVANTIS_BACKEND_URL", "LOCALAPPDATA",
                                            "CORVANTIS_LAUNCHER_CHANNEL"};

    void SetUp() override {
        for (const char* name : kVars) {
            // Only variables that existed before the test are saved; one that was absent is unset
            // by TearDown and stays absent.
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            ::unsetenv(name);
        }
        set("CORVANTIS_SETTINGS_DIR", tmp_ / "settings");
        set("LOCALAPPDATA", tmp_ / "local");
        // Only the settings folder exists from the start; the log, crash and save-game folders are
        // left for the commands to create, which FoldersAreCreatedThenOpened checks.
        stdfs::create_directories(tmp_ / "settings");
    }
    void TearDown() override {
        // Clearing everything before restoring matters: a variable a test set but that was not
        // saved, such as CORVANTIS_CRASH_DIR, would otherwise outlive the test.
        for (const char* name : kVars) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    static void set(const char* name, const stdfs::path& value) { ::setenv(name, value.c_str(), 1); }

    // The argument text must parse, since the parse result is unwrapped with value(); call_command
    // runs the named command on loop_ and returns its reply.
    CommandReply call(std::string_view name, std::string_view args = "{}") {
        return call_command(dispatcher_, loop_, name, json::parse(args).value());
    }
    static CommandReply ok(std::string json) { return {true, std::move(json)}; }
    // A failure whose payload is a bare JSON string, so text("no browser") compares equal to the
    // JSON text "\"no browser\"".
    static CommandReply text(std::string message) { return {false, json::write_compact(json::Value(message))}; }
    // An Io install error serialized with sorted keys; the comparison only holds if the command
    // serializes its error the same way.
    static CommandReply io(std::string message) {
        return {false, json::write_sorted(serialize_install_error(InstallError::Io{std::move(message)}))};
    }

    corvantis::testing::TempDir tmp_;
    corvantis::testing::RecordingOpener opener_;
    Runtime runtime_{Runtime::Options{1, 1}};
    PlainMainLoop loop_;
    NullSink sink_;
    // Members are built in declaration order, so loop_, sink_, opener_ and runtime_ already exist
    // when the dispatcher takes their addresses. The AppHandle carries opener_, which is how the
    // open commands reach the recorder.
    Dispatcher dispatcher_{builtin_command_bodies().value(), corvantis::testing::test_app_state(),
                           AppHandle{&loop_, &sink_, &opener_}, runtime_};

private:
    // Name and value of each variable from kVars that was set before SetUp ran.
    std::vector<std::pair<std::string, std::string>> saved_;
};

// The log folder is two levels below a folder that does not exist yet, so the command must create
// parent folders too. The save-game path lies under the LOCALAPPDATA folder set in SetUp.
TEST_F(GeneralCommands, FoldersAreCreatedThenOpened) {
    set("CORVANTIS_LOG_DIR", tmp_ / "logs" / "deep");
    set("CORVANTIS_CRASH_DIR", tmp_ / "crashes");
    const std::pair<const char*, stdfs::path> cases[] = {
        {"open_logs_dir", tmp_ / "logs" / "deep"},
        {"open_crash_dir", tmp_ / "crashes"},
        {"open_save_games_dir", tmp_ / "local" / "MoonharborGame" / "Saved" / "SaveGames"},
    };
    // For each command: the reply is null, the folder now exists, and the last thing opened is
    // exactly that folder.
    for (const auto& [command, folder] : cases) {
        EXPECT_EQ(call(command), ok("null")) << command;
        EXPECT_TRUE(stdfs::is_directory(folder)) << command;
        // back() on an empty vector is undefined, so the test stops here if nothing was opened.
        ASSERT_FALSE(opener_.paths().empty());
        EXPECT_EQ(opener_.paths().back(), folder) << command;
    }

    // For these folders the opener's message comes back unchanged as a plain string, not wrapped
    // in an install error.
    opener_.fail_with("no handler for inode/directory");
    EXPECT_EQ(call("open_logs_dir"), text("no handler for inode/directory"));
}

// Unlike the other folders, the install folder is never created: a missing one gives an Io error
// naming the path, and nothing reaches the opener.
TEST_F(GeneralCommands, InstallFolderIsOpenedOnlyWhenItExists) {
    const stdfs::path dir = tmp_ / "Game";
    set("CORVANTIS_INSTALL_DIR", dir);
    EXPECT_EQ(call("open_install_dir"), io("install dir does not exist: " + dir.string()));
    EXPECT_FALSE(stdfs::exists(dir));
    EXPECT_TRUE(opener_.paths().empty());

    stdfs::create_directories(dir);
    EXPECT_EQ(call("open_install_dir"), ok("null"));
    // Exactly one path was opened, so the refused attempt above recorded nothing.
    EXPECT_EQ(opener_.paths(), std::vector<stdfs::path>{dir});

    opener_.fail_with("no handler");
    // Here an opener failure is wrapped as Io, with "open install dir <path>: " put before the
    // opener's message.
    EXPECT_EQ(call("open_install_dir"), io("open install dir " + dir.string() + ": no handler"));
}

// The account link is resolved against the backend base the way a relative URL is. With a trailing
// slash the last segment is kept (".../v1/" gives ".../v1/account"); without one it is replaced
// (".../v1" gives ".../account").
TEST_F(GeneralCommands, AccountAndChatLinks) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example/v1/", "https://api.example/v1/account"},
        {"https://api.example/v1", "https://api.example/account"},
    };
    for (const auto& [base, account] : cases) {
        ::setenv("CORVANTIS_BACKEND_URL", base, 1);
        EXPECT_EQ(call("open_account"), ok("null"));
        EXPECT_EQ(opener_.urls().back(), account);
    }
    EXPECT_EQ(call("open_discord"), ok("null"));
    // The invite link is a fixed constant, not derived from the backend URL.
    EXPECT_EQ(opener_.urls().back(), kDiscordInviteUrl);

    opener_.fail_with("no browser");
    EXPECT_EQ(call("open_discord"), text("no browser"));
}

TEST_F(GeneralCommands, PrivacySwitches) {
    const char* switches[] = {"crash_reporting", "crash_dialog", "telemetry_reporting"};
    // Each switch has a getter and a setter named get_<switch>_enabled and set_<switch>_enabled.
    for (const char* name : switches) {
        const std::string getter = "get_" + std::string(name) + "_enabled";
        const std::string setter = "set_" + std::string(name) + "_enabled";
        // No settings file, then an unreadable one: both read as on.
        stdfs::remove(tmp_ / "settings" / "launcher-settings.json");
        EXPECT_EQ(call(getter), ok("true")) << name;
        tmp_.write("settings/launcher-settings.json", "{\"crash_dialog\": ");
        EXPECT_EQ(call(getter), ok("true")) << name;
        const CommandReply refused = call(setter, R"({"enabled":false})");
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(json::parse(refused.json)->get<std::string>().starts_with(
            "install state file is corrupt or unreadable: parse "))
            << refused.json;

        // Once the file is gone the setter can save, and each value it writes reads back through
        // the getter.
        stdfs::remove(tmp_ / "settings" / "launcher-settings.json");
        EXPECT_EQ(call(setter, R"({"enabled":false})"), ok("null")) << name;
        EXPECT_EQ(call(getter), ok("false")) << name;
        EXPECT_EQ(call(setter, R"({"enabled":true})"), ok("null")) << name;
        EXPECT_EQ(call(getter), ok("true")) << name;
    }
}

TEST_F(GeneralCommands, TelemetrySetterFlipsBothSwitchesAtOnce) {
    // The sequence ends on false, so the refused save below can show that the flag stayed false.
    for (bool enabled : {false, true, false}) {
        EXPECT_EQ(call("set_telemetry_reporting_enabled", enabled ? R"({"enabled":true})" : R"({"enabled":false})"),
                  ok("null"));
        // A single setter call changes both the launcher and the game telemetry flags.
        EXPECT_EQ(telemetry::launcher_telemetry_enabled(), enabled);
        EXPECT_EQ(telemetry::game_telemetry_enabled(), enabled);
    }
    // A setter that could not save changes nothing.
    tmp_.write("settings/launcher-settings.json", "[");
    // "[" does not parse, so the save is refused and the launcher flag keeps the false left by the
    // loop.
    EXPECT_FALSE(call("set_telemetry_reporting_enabled", R"({"enabled":true})").ok);
    EXPECT_FALSE(telemetry::launcher_telemetry_enabled());
}

// backendHost keeps a non-default port, drops the default HTTPS port 443, and ignores any path.
// The version and isDev values are those of this build.
TEST_F(GeneralCommands, BuildIdentityNamesTheBackendHost) {
    ::setenv("CORVANTIS_LAUNCHER_CHANNEL", "beta", 1);
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example:8443/", "api.example:8443"},
        {"https://api.example:443/", "api.example"},
        {"https://api.example/v1/", "api.example"},
        {"http://127.0.0.1:8080", "127.0.0.1:8080"},
    };
    for (const auto& [url, host] : cases) {
        ::setenv("CORVANTIS_BACKEND_URL", url, 1);
        EXPECT_EQ(call("get_build_identity"),
                  ok(R"({"version":"0.16.6","channel":"beta","isDev":false,"backendHost":")" + std::string(host) +
                     "\"}"))
            << url;
    }
}

TEST_F(GeneralCommands, FrontendErrorsAreLoggedScrubbedAndFatalOnesWriteACrashFile) {
    // Starts log capture and clears earlier records, so each count below sees only this test's
    // logs.
    corvantis::testing::capture_logs();
    corvantis::testing::clear_logged_events();
    set("CORVANTIS_CRASH_DIR", tmp_ / "crashes");

    // A non-fatal report: the email address in the message is redacted and the record is a warn
    // under the "frontend" target. The fields are written in sorted key order, the null stack is
    // left out, and no crash folder is created.
    EXPECT_EQ(call("log_frontend_error",
                   R"({"message":"bad token for bob@example.com","source":"app.js","line":3,"column":9,)"
                   R"("stack":null,"fatal":false})"),
              ok("null"));
    auto warned = corvantis::testing::logged("bad token for <redacted-email>");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::warn);
    EXPECT_EQ(warned[0].target, "frontend");
    EXPECT_EQ(json::write_compact(warned[0].fields),
              R"({"column":9,"line":3,"message":"bad token for <redacted-email>","source":"app.js"})");
    EXPECT_FALSE(stdfs::exists(tmp_ / "crashes"));

    // A fatal report: the user-name segment is replaced by "<user>" in both the Windows-style
    // message path and the Unix-style stack path, and the reply is an 8-character id.
    const CommandReply fatal = call("log_frontend_error",
                                    R"({"message":"render failed in C:\\Users\\bob\\x","source":"app.js",)"
                                    R"j("line":1,"column":2,"stack":"at f (/home/bob/app.js:1:2)","fatal":true})j");
    ASSERT_TRUE(fatal.ok);
    const std::string id = json::parse(fatal.json)->get<std::string>();
    EXPECT_EQ(id.size(), 8u);
    const auto errors = corvantis::testing::logged("render failed in C:\\Users\\<user>\\x");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, log::Level::error);
    EXPECT_EQ(errors[0].fields["stack"], "at f (/home/<user>/app.js:1:2)");

    std::vector<stdfs::path> files;
    // Exactly one crash file is written. Its name ends in "-<id>.json", and its panic object holds
    // the scrubbed message, the location "frontend" and the scrubbed stack as the backtrace.
    for (const auto& entry : stdfs::directory_iterator(tmp_ / "crashes")) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().ends_with("-" + id + ".json"));
    const json::Value report = json::parse(*fs::read_file(files[0])).value();
    EXPECT_EQ(json::write_compact(report["panic"]),
              R"({"message":"render failed in C:\\Users\\<user>\\x","location":"frontend",)"
              R"j("backtrace":"at f (/home/<user>/app.js:1:2)"})j");
}

}  // namespace
