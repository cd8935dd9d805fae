/*
 * Runs the invoke tool as a child process, checking its exit status and the one JSON line it
 * prints for each call. The Invoke fixture points the settings folder at a temporary directory and
 * turns logging off, restoring any earlier values afterwards; tests set further variables around
 * single calls. The exit codes seen are 0 for an answer, 1 for a command error carrying a JSON
 * message, and 2 with no output for calls that cannot be parsed. The last test checks that the
 * generated command table file matches command_table_json.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/mod.hpp"
#include "support/fs.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"

using namespace corvantis;

namespace {

// Runs the invoke tool with `args`; the environment is this process's.
corvantis::testing::ChildRun invoke(std::vector<std::string> args) {
    // The binary path goes first as the program to run; the command and its JSON follow.
    args.insert(args.begin(), CORVANTIS_INVOKE_BIN);
    return corvantis::testing::run_child(std::move(args));
}

class Invoke : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"CORVANTIS_SETTINGS_DIR", "CORVANTIS_LOG_DISABLE"}) {
            // Only variables that were set are saved; TearDown restores those and leaves the rest
            // unset.
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
        }
        ::setenv("CORVANTIS_SETTINGS_DIR", tmp_.path().c_str(), 1);
        ::setenv("CORVANTIS_LOG_DISABLE", "1", 1);
    }
    void TearDown() override {
        ::unsetenv("CORVANTIS_SETTINGS_DIR");
        ::unsetenv("CORVANTIS_LOG_DISABLE");
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

    corvantis::testing::TempDir tmp_;

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(Invoke, AnswersThroughTheDispatchAgainstTheSettingsFolder) {
    auto set = invoke({"set_launch_args", R"({"sku":"x","args":"-w"})"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out, "null\n");
    // The settings file is written pretty-printed, hence the space after the colon.
    EXPECT_NE(fs::read_file(tmp_ / "launcher-settings.json").value_or("").find(R"("x": "-w")"), std::string::npos);

    auto get = invoke({"get_launch_args", R"({"sku":"x"})"});
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(get.out, "\"-w\"\n");

    // Nothing has been stored yet, so the answer is null.
    auto rhi = invoke({"get_safe_mode_rhi"});  // arguments default to {}
    EXPECT_EQ(rhi.status, 0);
    EXPECT_EQ(rhi.out, "null\n");
}

// The floor check never stands in the way when the content network is out of reach.
TEST_F(Invoke, FloorCheckFailsOpen) {
    ::setenv("CORVANTIS_CDN_URL", "http://127.0.0.1:1/", 1);
    // The CDN variable is removed right after the run so no later call sees the unreachable
    // address.
    auto run = invoke({"check_launcher_floor"});
    ::unsetenv("CORVANTIS_CDN_URL");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{\"kind\":\"ok\"}\n");
}

TEST_F(Invoke, HardwareCommandsAnswerOnAnyMachine) {
    // Whatever this machine has (CI has no DRM driver), both answer a whole record.
    auto gpu = invoke({"probe_gpu"});
    EXPECT_EQ(gpu.status, 0);
    const auto report = json::parse(gpu.out);
    ASSERT_TRUE(report.has_value()) << gpu.out;
    // The report's first key must be "adapters", so key order in the output is checked too.
    EXPECT_EQ(report->begin().key(), "adapters");
    EXPECT_TRUE(report->contains("system_ram_mb"));

    auto verdict = invoke({"probe_playability"});
    EXPECT_EQ(verdict.status, 0);
    const auto answer = json::parse(verdict.out);
    ASSERT_TRUE(answer.has_value()) << verdict.out;
    // The verdict has exactly 8 top-level fields and must agree with probe_gpu on system RAM.
    EXPECT_EQ(answer->size(), 8u);
    EXPECT_EQ((*answer)["system_ram_mb"], (*report)["system_ram_mb"]);
}

TEST_F(Invoke, ErrorsExitOne) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"Set_launch_args", "{}"}, "\"Command Set_launch_args not found\"\n"},
        {{"set_launch_args", R"({"sku":"x"})"}, "\"command set_launch_args missing required key args\"\n"},
        {{"set_safe_mode_rhi", R"({"rhi":"dx12"})"},
         "\"invalid args `rhi` for command `set_safe_mode_rhi`: unknown variant `dx12`, expected `dx11` or "
         "`vulkan`\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto run = invoke(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
    }

    // The text "[" cannot be parsed as settings, so the command fails with exit 1 and a
    // corrupt-file message.
    tmp_.write("launcher-settings.json", "[");
    auto broken = invoke({"clear_safe_mode_offer"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out.rfind("\"install state file is corrupt or unreadable: parse ", 0), 0u) << broken.out;
}

// The picker answers from the command line; without an answer it closes.
TEST_F(Invoke, FolderPickerFromTheCommandLine) {
    // LOCALAPPDATA points into the temporary folder, and CORVANTIS_INSTALL_DIR is removed for this
    // scope.
    corvantis::testing::ScopedEnv local("LOCALAPPDATA", (tmp_ / "local").native());
    corvantis::testing::ScopedEnv no_override("CORVANTIS_INSTALL_DIR", std::nullopt);
    auto cancelled = invoke({"--pick-cancel", "choose_install_dir"});
    EXPECT_EQ(cancelled.status, 0);
    EXPECT_EQ(cancelled.out, "null\n");
    auto closed = invoke({"choose_install_dir"});
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.out, R"({"code":"io","message":"folder picker closed unexpectedly"})" "\n");
    const auto dir = tmp_ / "Drive" / "Moonharbor" / "Game";
    // --pick answers with a drive folder; the tool appends Moonharbor/Game, creates it, and prints
    // the full path.
    auto picked = invoke({"--pick", (tmp_ / "Drive").string(), "choose_install_dir"});
    EXPECT_EQ(picked.status, 0);
    EXPECT_EQ(picked.out, "\"" + dir.string() + "\"\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST_F(Invoke, CallsThatCannotBeMadeExitTwo) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"get_safe_mode_rhi", "{"}, {"get_safe_mode_rhi", "[]"}, {"a", "{}", "extra"}, {"--pick"}}) {
        auto run = invoke(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
    }
}

// The update check end to end: the built-in production key verifies a manifest
// signed with the build tree's private half, served from loopback.
TEST_F(Invoke, ChecksForUpdatesAgainstALoopbackServer) {
    // The check runs only when the build supplies the key; an empty key skips it.
    if (std::string_view(CORVANTIS_TEST_PROD_KEY_PEM).empty()) GTEST_SKIP() << "manifest keys supplied to the build";
    const auto key = corvantis::testing::SigningKey::from_pem(CORVANTIS_TEST_PROD_KEY_PEM);
    corvantis::testing::HttpServer server;
    const std::string manifest =
        R"({"sku":"moonharbor","version":"2.0.0","min_launcher_version":"0.16.0","files":[]})";
    server.reply("/api/products/moonharbor/channels/stable/current", 200,
                 R"({"sku":"moonharbor","channel":"stable","version":"2.0.0","buildId":"b","manifestPath":"m/2.0.0.json",)"
                 R"("createdAt":"2026-01-01T00:00:00Z","isPublic":true,"requiresLogin":false})",
                 "application/json");
    server.reply("/cdn/m/2.0.0.json", 200, manifest);
    // The signature is served as hex text ending in a newline.
    server.reply("/cdn/m/2.0.0.json.sig", 200, key.sign_hex(manifest) + "\n");
    ::setenv("CORVANTIS_BACKEND_URL", server.url("/").c_str(), 1);
    ::setenv("CORVANTIS_CDN_URL", server.url("/cdn/").c_str(), 1);
    ::setenv("CORVANTIS_INSTALL_DIR", (tmp_ / "Game").c_str(), 1);
    ::setenv("CORVANTIS_SESSION_TOKEN", "tok-9", 1);
    auto run = invoke({"check_for_updates", R"({"sku":"moonharbor"})"});
    for (const char* name : {"CORVANTIS_BACKEND_URL", "CORVANTIS_CDN_URL", "CORVANTIS_INSTALL_DIR",
                             "CORVANTIS_SESSION_TOKEN"}) {
        ::unsetenv(name);
    }
    EXPECT_EQ(run.status, 0) << run.err;
    // The install folder does not exist, so the answer is a clean install of the channel's
    // version.
    EXPECT_EQ(run.out, "{\"kind\":\"clean_install\",\"target_version\":\"2.0.0\"}\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Three requests are made, and the second of them must carry the session token as a bearer
    // header.
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-9");
}

TEST(CommandTableFile, IsWrittenFromTheTable) {
    auto written = fs::read_file(CORVANTIS_COMMAND_TABLE_JSON);
    ASSERT_TRUE(written.has_value());
    // The generated file must equal the pretty-printed table plus a trailing newline.
    EXPECT_EQ(*written, json::write_pretty(command_table_json()) + "\n");
}

}  // namespace
