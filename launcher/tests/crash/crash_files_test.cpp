#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "commands/mod.hpp"
#include "config/dirs.hpp"
#include "crash/context.hpp"
#include "crash/hook.hpp"
#include "platform/main_loop.hpp"
#include "support/fs.hpp"
#include "support/http_server.hpp"
#include "support/test_ca.hpp"
#include "support/json.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using namespace std::chrono;
using namespace corvantis;
using namespace corvantis::crash;
namespace stdfs = std::filesystem;
using corvantis::testing::TempDir;

namespace {

time::Instant at(nanoseconds past_second) {
    return time::Instant(sys_days{2024y / 5 / 1} + 13h + 45min + 7s) + past_second;
}

std::vector<stdfs::path> files_in(const stdfs::path& dir) {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir, ec)) {
        if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
}

json::Value read_json(const stdfs::path& path) {
    auto text = fs::read_file(path);
    EXPECT_TRUE(text);
    auto parsed = json::parse(text ? *text : "");
    EXPECT_TRUE(parsed) << (text ? *text : "");
    return parsed ? *parsed : json::Value();
}

std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

// Points the crash folder somewhere for one test.
struct CrashDirEnv {
    explicit CrashDirEnv(const std::optional<std::string>& value) : env("CORVANTIS_CRASH_DIR", value) {}
    corvantis::testing::ScopedEnv env;
};

}  // namespace

TEST(CrashReport, BytesAreExact) {
    const PanicRecord panic{"failed at C:\\Users\\alice\\x with bearer abc", "launcher/src/lib.cpp:10:5",
                            "#0 0x1 corvantis-launcher+0x1\n"};
    const platform::OsInfo os{"linux", "6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm)", 12, "x86_64"};
    auto record = json::parse(R"({"fields":{"message":"hi"},"level":"INFO","target":"t","ts":"x"})");
    ReportContext context;
    context.channel = "stable";
    const json::Value report = build_crash_report(panic, "0.16.6", "0f3c9a12", at(123ms), os, {*record}, context);
    EXPECT_EQ(json::write_pretty(report), R"json({
  "schema": "corvantis.crash.v2",
  "timestamp": "2024-05-01T13:45:07.123+00:00",
  "report_id": "0f3c9a12",
  "launcher_version": "0.16.6",
  "build_profile": "release",
  "os": {
    "name": "linux",
    "version": "6.1.0-18-amd64",
    "display_version": "Debian GNU/Linux 12 (bookworm)",
    "build": 12,
    "arch": "x86_64"
  },
  "panic": {
    "message": "failed at C:\\Users\\<user>\\x with bearer <redacted>",
    "location": "launcher/src/lib.cpp:10:5",
    "backtrace": "#0 0x1 corvantis-launcher+0x1\n"
  },
  "recent_logs": [
    {
      "fields": {
        "message": "hi"
      },
      "level": "INFO",
      "target": "t",
      "ts": "x"
    }
  ],
  "app_state": {
    "channel": "stable",
    "user_id_hash": null,
    "last_phase": null,
    "install_dir_present": null
  }
})json");
    const platform::OsInfo bare{"linux", "unknown", std::nullopt, std::nullopt, "x86_64"};
    const json::Value empty = build_crash_report(panic, "0.16.6", "00000000", at(0ns), bare, {}, {});
    EXPECT_EQ(empty["timestamp"], "2024-05-01T13:45:07+00:00");
    EXPECT_EQ(empty["os"]["display_version"], nullptr);
    EXPECT_EQ(empty["os"]["build"], nullptr);
    EXPECT_EQ(json::write_compact(empty["recent_logs"]), "[]");
    EXPECT_EQ(empty["app_state"]["channel"], nullptr);
}

TEST(CrashReport, IdsAndNames) {
    EXPECT_EQ(crash_file_name(at(999ms), "0f3c9a12"), "crash-2024-05-01T13-45-07-0f3c9a12.json");
    // The counter makes ids of the same nanosecond differ.
    EXPECT_NE(report_id_for(0, 42), report_id_for(1, 42));
    EXPECT_EQ(report_id_for(7, 42), report_id_for(7, 42));
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        const std::string id = new_report_id();
        ASSERT_EQ(id.size(), 8u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 50u);
}

TEST(CrashReport, PruningKeepsTheTenNewestWithinThirtyDays) {
    const auto now = system_clock::now();
    auto file = [&](const char* name, system_clock::duration age) { return ReportFile{name, now - age}; };
    struct Case {
        std::vector<ReportFile> files;
        std::vector<stdfs::path> deleted;
    };
    std::vector<ReportFile> eleven;
    for (int i = 0; i < 11; ++i) eleven.push_back(file(("f" + std::to_string(i)).c_str(), hours(i)));
    const Case cases[] = {
        {eleven, {"f10"}},
        {{file("old", hours(24 * 30) + seconds(1)), file("edge", hours(24 * 30)), file("new", 0s)}, {"old"}},
        // From the future: only its place counts.
        {{file("future", -hours(24 * 400)), file("a", 1s)}, {}},
        // Equal times keep the listing order.
        {[&] {
             std::vector<ReportFile> same;
             for (int i = 0; i < 11; ++i) same.push_back(file(("s" + std::to_string(i)).c_str(), 5s));
             return same;
         }(),
         {"s10"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prune_crash_files(c.files, now, kKeepReports, kMaxReportAge), c.deleted);
    }
}

TEST(CrashReport, CrashFolderSetting) {
    {
        CrashDirEnv env("   ");
        EXPECT_NE(dirs::crash_dir(), stdfs::path("   "));
        EXPECT_EQ(dirs::crash_dir().filename(), "Crashes");
    }
    {
        CrashDirEnv env(" /tmp/with spaces ");
        EXPECT_EQ(dirs::crash_dir(), stdfs::path(" /tmp/with spaces "));
    }
    CrashDirEnv unset(std::nullopt);
    corvantis::testing::ScopedEnv local("LOCALAPPDATA", "/data/local");
    EXPECT_EQ(dirs::crash_dir(), stdfs::path("/data/local/Moonharbor/Crashes"));
}

TEST(CrashReport, FrontendReportIsWrittenLoggedAndPruned) {
    corvantis::testing::capture_logs();
    corvantis::testing::clear_logged_events();
    TempDir dir;
    CrashDirEnv env((dir / "Crashes").string());
    // Ten older reports, one of them past thirty days, and what pruning must never touch.
    const auto now = stdfs::file_time_type::clock::now();
    for (int i = 0; i < 10; ++i) {
        const auto p = dir.write("Crashes/crash-2024-01-0" + std::to_string(i) + "T00-00-00-0000000" +
                                     std::to_string(i) + ".json",
                                 "{}");
        stdfs::last_write_time(p, now - hours(i + 1) - (i == 9 ? hours(24 * 31) : hours(0)));
    }
    const auto sent = dir.write("Crashes/sent/crash-2020-01-01T00-00-00-00000000.json", "{}");
    stdfs::last_write_time(sent, now - hours(24 * 400));
    const auto other = dir.write("Crashes/notes.json", "{}");
    stdfs::last_write_time(other, now - hours(24 * 400));

    const std::string id = write_frontend_crash_file("TypeError: x is undefined", std::nullopt);
    ASSERT_EQ(id.size(), 8u);
    stdfs::path written;
    for (const auto& p : files_in(dir / "Crashes")) {
        if (p.filename().string().ends_with("-" + id + ".json")) written = p;
    }
    ASSERT_FALSE(written.empty());
    const json::Value report = read_json(written);
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"schema", "timestamp", "report_id", "launcher_version",
                                                         "build_profile", "os", "panic", "recent_logs", "app_state"}));
    EXPECT_EQ(report["report_id"], id);
    EXPECT_EQ(report["panic"]["message"], "TypeError: x is undefined");
    EXPECT_EQ(report["panic"]["location"], "frontend");
    EXPECT_EQ(report["panic"]["backtrace"], "<no stack>");
    EXPECT_EQ(report["os"]["name"], "linux");
    EXPECT_FALSE(fs::read_file(written)->ends_with("\n"));
    // The name and the timestamp are the same instant.
    EXPECT_EQ(written.filename().string().substr(6, 19),
              [&] {
                  std::string t = report["timestamp"].get<std::string>().substr(0, 19);
                  t[13] = '-';
                  t[16] = '-';
                  return t;
              }());

    const auto lines = corvantis::testing::logged("FATAL crash captured to crash file");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::error);
    EXPECT_EQ(lines[0].target, "crash");
    EXPECT_EQ(lines[0].fields["report_id"], id);
    EXPECT_EQ(lines[0].fields["location"], "frontend");

    // Eleven reports: the oldest (also the one past thirty days) is gone.
    EXPECT_EQ(files_in(dir / "Crashes").size(), 11u);  // ten reports and notes.json
    EXPECT_FALSE(stdfs::exists(dir / "Crashes/crash-2024-01-09T00-00-00-00000009.json"));
    EXPECT_TRUE(stdfs::exists(sent));
    EXPECT_TRUE(stdfs::exists(other));

    const std::string with_stack = write_frontend_crash_file("m", "at f (/home/alice/app.js:1:2)");
    for (const auto& p : files_in(dir / "Crashes")) {
        if (p.filename().string().ends_with("-" + with_stack + ".json")) {
            EXPECT_EQ(read_json(p)["panic"]["backtrace"], "at f (/home/<user>/app.js:1:2)");
        }
    }
}

TEST(CrashReport, AFolderThatCannotBeMadeStillYieldsAnIdAndTheLogLine) {
    corvantis::testing::capture_logs();
    corvantis::testing::clear_logged_events();
    TempDir dir;
    dir.write("blocker", "a file where the folder should be");
    CrashDirEnv env((dir / "blocker" / "Crashes").string());
    const std::string id = write_crash_file({"m", "l", "b"}, "0.16.6");
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(corvantis::testing::logged("FATAL crash captured to crash file").size(), 1u);
}

TEST(CrashReport, ACommandBodyThatThrowsIsReportedAndTheLauncherGoesOn) {
    TempDir dir;
    CrashDirEnv env(dir.path().string());
    CommandBodies bodies;
    ASSERT_TRUE(bodies.add_main("get_launch_args", [](const CommandInput&) -> CommandOutcome {
        throw std::runtime_error("body fault for /home/alice");
    }));
    Runtime runtime;
    PlainMainLoop loop;
    Dispatcher dispatcher(std::move(bodies), nullptr, AppHandle{&loop, nullptr}, runtime);
    const auto reply = call_command(dispatcher, loop, "get_launch_args", *json::parse(R"({"sku":"x"})"));
    EXPECT_FALSE(reply.ok);
    const auto files = files_in(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const json::Value report = read_json(files[0]);
    EXPECT_EQ(report["panic"]["message"], "body fault for /home/<user>");
    EXPECT_EQ(report["panic"]["location"], "command get_launch_args");
}

// ---- the hook in a process that dies ----------------------------------------------

namespace {

struct Death {
    bool signalled = false;
    int signal = 0;
};

Death run_crash_child(const std::string& how, const stdfs::path& crash_dir, const std::string& dsn = "") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        if (entry.starts_with("CORVANTIS_CRASH_DIR=") || entry.starts_with("ASAN_OPTIONS=") ||
            entry.starts_with("CORVANTIS_SENTRY_DSN="))
            continue;
        env_text.emplace_back(entry);
    }
    env_text.push_back("CORVANTIS_CRASH_DIR=" + crash_dir.string());
    // An empty DSN: no crash-report client.
    env_text.push_back("CORVANTIS_SENTRY_DSN=" + dsn);
    // Under the sanitizers our own handlers must see the signals.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_text.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                       "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = CORVANTIS_CRASH_CHILD;
    std::string arg = how;
    char* argv[] = {program.data(), arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace

TEST(CrashHook, EachWayOfDyingLeavesOneScrubbedReport) {
    struct Case {
        const char* how;
        int signal;
        const char* message;        // exact, or a prefix when `prefix`
        bool prefix;
        const char* location_start;
    };
    const Case cases[] = {
        {"segv", SIGSEGV, "fatal signal SIGSEGV at address 0x0", false, "0x"},
        {"overflow", SIGSEGV, "fatal signal SIGSEGV at address 0x", true, "0x"},
        {"abort", SIGABRT, "fatal signal SIGABRT", false, "0x"},
        {"exception", SIGABRT, "boom in /home/<user>/data", false, "<unknown>"},
        {"panic", SIGABRT, "cannot derive telemetry ingest url from x: bad", false,
         "launcher/tests/crash/crash_child.cpp:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        const Death death = run_crash_child(c.how, dir / "Crashes");
        EXPECT_TRUE(death.signalled);
        EXPECT_EQ(death.signal, c.signal);
        const auto files = files_in(dir / "Crashes");
        ASSERT_EQ(files.size(), 1u);
        const std::string name = files[0].filename().string();
        const json::Value report = read_json(files[0]);
        EXPECT_EQ(keys_of(report), (std::vector<std::string>{"schema", "timestamp", "report_id", "launcher_version",
                                                             "build_profile", "os", "panic", "recent_logs",
                                                             "app_state"}));
        EXPECT_TRUE(name.starts_with("crash-") && name.ends_with("-" + report["report_id"].get<std::string>() + ".json"))
            << name;
        EXPECT_EQ(report["schema"], "corvantis.crash.v2");
        EXPECT_TRUE(report["timestamp"].get<std::string>().ends_with("+00:00"));
        EXPECT_EQ(report["os"]["name"], "linux");
        EXPECT_EQ(keys_of(report["os"]),
                  (std::vector<std::string>{"name", "version", "display_version", "build", "arch"}));
        const std::string message = report["panic"]["message"];
        if (c.prefix) {
            EXPECT_TRUE(message.starts_with(c.message)) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_TRUE(report["panic"]["location"].get<std::string>().starts_with(c.location_start))
            << report["panic"]["location"];
        EXPECT_NE(report["panic"]["backtrace"].get<std::string>().find("#1 0x"), std::string::npos);

        // The log line from before the crash, scrubbed as the ring keeps it.
        const json::Value& logs = report["recent_logs"];
        ASSERT_GE(logs.size(), 1u);
        EXPECT_EQ(logs[0]["fields"]["message"], "signing in from /home/<user>/profile");
        EXPECT_EQ(logs[0]["fields"]["session_token"], "<redacted>");
        EXPECT_EQ(logs[0]["fields"]["sku"], "moonharbor");
        EXPECT_EQ(json::write_compact(report["app_state"]),
                  R"({"channel":"beta","user_id_hash":")" + user_id_hash("alice@example.com") +
                      R"(","last_phase":null,"install_dir_present":null})");
        // Recent log lines are the user's business only, whichever path wrote them.
        struct stat st {};
        ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(CrashHook, APanicWithACrashReportServiceSendsOneEventBesideTheFile) {
    corvantis::testing::trust_test_ca();
    corvantis::testing::HttpServer server(corvantis::testing::HttpServer::Tls::on);
    server.post("/api/7/envelope/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    TempDir dir;
    const Death death =
        run_crash_child("panic", dir / "Crashes", "https://pubkey@127.0.0.1:" + std::to_string(server.port()) + "/7");
    EXPECT_EQ(death.signal, SIGABRT);
    ASSERT_EQ(files_in(dir / "Crashes").size(), 1u);
    ASSERT_EQ(server.request_count(), 1u);
    const std::string body = server.requests()[0].body;
    const std::string event_text = body.substr(body.rfind('\n') + 1);
    const json::Value event = *json::parse(event_text);
    EXPECT_EQ(event["exception"]["values"][0]["value"], "cannot derive telemetry ingest url from x: bad");
    EXPECT_EQ(event["user"]["id"], user_id_hash("alice@example.com"));
    EXPECT_EQ(event["environment"], "beta");
    bool found = false;
    for (const auto& crumb : event["breadcrumbs"]["values"]) {
        if (crumb["message"] == "signing in from /home/<user>/profile") {
            found = true;
            EXPECT_EQ(crumb["data"]["session_token"], "<redacted>");
        }
    }
    EXPECT_TRUE(found);
}
