#include <gtest/gtest.h>

#include <chrono>

#include "crash/client.hpp"
#include "crash/context.hpp"
#include "support/http_server.hpp"
#include "support/json.hpp"
#include "support/json_text.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"

using namespace std::chrono_literals;
using namespace corvantis;
using namespace corvantis::crash;
using corvantis::testing::HttpServer;
using corvantis::testing::parse_json;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    out.push_back(text.substr(start));
    return out;
}

}  // namespace

TEST(CrashClientDsn, ReadsKeyHostPortPrefixAndProject) {
    struct Case {
        const char* dsn;
        const char* envelope_url;  // null: refused
    };
    const Case cases[] = {
        {"https://5f1c0e9a@o45.ingest.crash.example/4506", "https://o45.ingest.crash.example/api/4506/envelope/"},
        {"http://key@127.0.0.1:9000/sentry/7", "http://127.0.0.1:9000/sentry/api/7/envelope/"},
        {"https://key@host.example:443/a/b/12/", "https://host.example/a/b/api/12/envelope/"},
        {"https://host.example/42", nullptr},
        {"https://key@host.example/", nullptr},
        {"ftp://key@host.example/42", nullptr},
        {"not a dsn", nullptr},
    };
    for (const auto& c : cases) {
        auto dsn = parse_dsn(c.dsn);
        if (!c.envelope_url) {
            EXPECT_FALSE(dsn) << c.dsn;
            continue;
        }
        ASSERT_TRUE(dsn) << c.dsn << ": " << dsn.error();
        EXPECT_EQ(dsn->envelope_url(), c.envelope_url);
    }
    EXPECT_EQ(parse_dsn("https://abc@h.example/9")->auth_header(),
              "Sentry sentry_version=7, sentry_key=abc, sentry_client=corvantis-launcher/0.16.6");
}

TEST(CrashClientDsn, AnUnusableKeyWarnsWithoutItsValueAndStartsNoClient) {
    corvantis::testing::capture_logs();
    corvantis::testing::clear_logged_events();
    for (const char* bad : {"ftp://secretkey@h/1", "https://h/1", "https://secretkey@h/"}) {
        EXPECT_FALSE(start_crash_client_step(LauncherSettings{}, "stable", std::string(bad)));
    }
    const auto lines = corvantis::testing::logged("invalid value for DSN");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(json::write_compact(lines[0].fields), R"({"message":"invalid value for DSN"})");

    LauncherSettings off;
    off.crash_reporting = false;
    EXPECT_FALSE(start_crash_client_step(off, "stable", std::string("https://k@h/1")));
    EXPECT_EQ(corvantis::testing::logged("crash reporting disabled by user; Sentry not initialized").size(), 1u);
    EXPECT_FALSE(start_crash_client_step(LauncherSettings{}, "stable", std::nullopt));
    EXPECT_TRUE(corvantis::testing::logged("Sentry initialized").empty());
}

TEST(CrashClientEnvelope, LinesAreExact) {
    const json::Value event = parse_json(R"({"event_id":"0123456789abcdef0123456789abcdef","level":"fatal"})");
    EXPECT_EQ(envelope_bytes(*parse_dsn("https://abc@h.example/9"), event),
              "{\"event_id\":\"0123456789abcdef0123456789abcdef\",\"dsn\":\"https://abc@h.example/9\"}\n"
              "{\"type\":\"event\",\"length\":63}\n"
              "{\"event_id\":\"0123456789abcdef0123456789abcdef\",\"level\":\"fatal\"}");
}

TEST(CrashClientScrub, EventTextsAreScrubbedAndPositionsKept) {
    const json::Value event = parse_json(R"({
      "message": "at /home/alice/x",
      "logentry": {"message": "GET /cb?token=abc", "params": [{"password": "pw", "n": 1}, "bearer xyz"]},
      "server_name": "host of alice@example.com",
      "exception": {"values": [{
        "type": "Error", "module": "m",
        "value": "C:\\Users\\alice\\AppData\\x failed; callback http://127.0.0.1/cb?session_id=s3cr3t&x=1",
        "stacktrace": {"frames": [{"function": "f", "filename": "/home/alice/src/a.cpp",
                                   "abs_path": "/home/alice/src/a.cpp", "lineno": 12, "colno": 3,
                                   "context_line": "int x = 1;"}]},
        "raw_stacktrace": {"frames": [{"module": "/home/alice/lib.so"}]}}]},
      "threads": {"values": [{"stacktrace": {"frames": [{"abs_path": "/home/bob/b.cpp", "lineno": 9}]}}]},
      "request": {"url": "https://user:pass@api.example/cb?token=abc&page=2 3#frag",
                  "query_string": "a=1&session=1", "data": "x=1;password=hunter2",
                  "cookies": "sid=1; other=2",
                  "headers": {"Authorization": "Bearer abc", "Accept": "text/html"},
                  "env": {"DB_PASSWORD": "bearer zzz", "HOME": "/home/alice"}},
      "tags": {"channel": "stable", "who": "alice@example.com"},
      "extra": {"api_token": "t", "path": "/home/alice/x"},
      "contexts": {"os": {"type": "os", "name": "/home/alice"}, "custom": {"secret": "s", "n": 2}},
      "user": {"id": "abc"},
      "release": "corvantis-launcher@0.16.6"
    })");
    const json::Value s = scrub_event(event);
    EXPECT_EQ(s["message"], "at /home/<user>/x");
    EXPECT_EQ(s["logentry"]["message"], "GET /cb?token=<redacted>");
    EXPECT_EQ(json::write_compact(s["logentry"]["params"]), R"([{"n":1,"password":"<redacted>"},"bearer <redacted>"])");
    EXPECT_EQ(s["server_name"], "host of <redacted-email>");
    const json::Value& ex = s["exception"]["values"][0];
    EXPECT_EQ(ex["value"],
              "C:\\Users\\<user>\\AppData\\x failed; callback http://127.0.0.1/cb?session_id=<redacted>&x=1");
    EXPECT_EQ(json::write_compact(ex["stacktrace"]["frames"][0]),
              R"({"function":"f","filename":"/home/<user>/src/a.cpp","abs_path":"/home/<user>/src/a.cpp","lineno":12,"colno":3,"context_line":"int x = 1;"})");
    EXPECT_EQ(ex["raw_stacktrace"]["frames"][0]["module"], "/home/<user>/lib.so");
    EXPECT_EQ(s["threads"]["values"][0]["stacktrace"]["frames"][0]["abs_path"], "/home/<user>/b.cpp");
    const json::Value& r = s["request"];
    EXPECT_EQ(r["url"], "https://api.example/cb?token=%3Credacted%3E&page=2+3#frag");
    EXPECT_EQ(r["query_string"], "a=1&session=<redacted>");
    EXPECT_EQ(r["data"], "x=1;password=<redacted>");
    EXPECT_EQ(r["cookies"], "<redacted>");
    EXPECT_EQ(r["headers"]["Authorization"], "<redacted>");
    EXPECT_EQ(r["headers"]["Accept"], "text/html");
    EXPECT_EQ(r["env"]["DB_PASSWORD"], "bearer <redacted>");  // scrubbed as text, not blanked
    EXPECT_EQ(r["env"]["HOME"], "/home/<user>");
    EXPECT_EQ(s["tags"]["who"], "<redacted-email>");
    EXPECT_EQ(json::write_compact(s["extra"]), R"({"api_token":"<redacted>","path":"/home/<user>/x"})");
    EXPECT_EQ(s["contexts"]["os"]["name"], "/home/alice");  // typed contexts stay
    EXPECT_EQ(json::write_compact(s["contexts"]["custom"]), R"({"n":2,"secret":"<redacted>"})");
    EXPECT_EQ(s["user"], event["user"]);
    EXPECT_EQ(s["release"], event["release"]);
}

TEST(CrashClientScrub, BreadcrumbsKeepTheirKeysAndCategory) {
    const json::Value crumb = crash_before_breadcrumb(parse_json(
        R"({"category":"auth","level":"info","message":"signed in as alice@example.com",
            "data":{"password":"pw","who":{"email":"a@b.c"},"n":1}})"));
    EXPECT_EQ(json::write_compact(crumb),
              R"({"category":"auth","level":"info","message":"signed in as <redacted-email>","data":{"n":1,"password":"<redacted>","who":{"email":"<redacted>"}}})");
}

TEST(CrashClient, SendsAtMostTwentyFiveEventsAsEnvelopes) {
    corvantis::testing::trust_test_ca();
    corvantis::testing::capture_logs();
    HttpServer server(HttpServer::Tls::on);
    server.post("/api/42/envelope/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    const std::string dsn = "https://pubkey@127.0.0.1:" + std::to_string(server.port()) + "/42";
    crash::set_user_id_hash("alice@example.com");
    auto guard = start_crash_client_step(LauncherSettings{}, "beta", dsn);
    ASSERT_TRUE(guard);
    EXPECT_EQ(corvantis::testing::logged("Sentry initialized").size(), 1u);
    log::info("corvantis_launcher_lib", "before the crash", {{"session_token", "t"}, {"path", "/home/alice/x"}});
    for (int i = 0; i < 30; ++i) {
        capture_crash_event({"crash " + std::to_string(i) + " at /home/alice/x", "src/a.cpp:1:2", ""},
                            capture_frames());
    }
    ASSERT_TRUE(flush_crash_client(10s));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 25u);
    const auto& first = requests[0];
    EXPECT_EQ(first.header("X-Sentry-Auth"),
              "Sentry sentry_version=7, sentry_key=pubkey, sentry_client=corvantis-launcher/0.16.6");
    EXPECT_EQ(first.header("Content-Type"), "application/x-sentry-envelope");
    const auto lines = lines_of(first.body);
    ASSERT_EQ(lines.size(), 3u);
    const json::Value header = parse_json(lines[0]);
    const json::Value item = parse_json(lines[1]);
    const json::Value event = parse_json(lines[2]);
    EXPECT_EQ(header["event_id"], event["event_id"]);
    EXPECT_EQ(item["type"], "event");
    EXPECT_EQ(item["length"], lines[2].size());
    EXPECT_EQ(event["release"], "corvantis-launcher@0.16.6");
    EXPECT_EQ(event["environment"], "beta");
    EXPECT_EQ(json::write_compact(event["tags"]), R"({"build_profile":"release","channel":"beta"})");
    EXPECT_EQ(event["user"]["id"], user_id_hash("alice@example.com"));
    EXPECT_FALSE(event.contains("server_name"));
    const json::Value& ex = event["exception"]["values"][0];
    EXPECT_EQ(ex["value"], "crash 0 at /home/<user>/x");
    EXPECT_GE(ex["stacktrace"]["frames"].size(), 1u);
    bool found = false;
    for (const auto& crumb : event["breadcrumbs"]["values"]) {
        if (crumb["message"] != "before the crash") continue;
        found = true;
        EXPECT_EQ(crumb["category"], "corvantis_launcher_lib");
        EXPECT_EQ(crumb["data"]["session_token"], "<redacted>");
        EXPECT_EQ(crumb["data"]["path"], "/home/<user>/x");
    }
    EXPECT_TRUE(found);

    // Sign-out takes the user off the scope.
    crash::clear_user_id_hash();
    guard.reset();
}
