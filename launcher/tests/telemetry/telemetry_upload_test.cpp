/*
 * Runs telemetry uploads against a local HTTPS server that the test CA makes trusted. It covers
 * the client set once per process by start_telemetry and the batching and labelling of posts from
 * the launcher and game queues. It also covers logging and dropping of failed posts, the
 * two-second deadline of each queue's exit flush, and the start-up step that reads settings and
 * stores an install id. Each test starts from empty queues, the switch on and no captured log
 * lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "crash/context.hpp"
#include "support/http_server.hpp"
#include "support/json.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "telemetry/game.hpp"
#include "telemetry/mod.hpp"

using namespace std::chrono_literals;
using namespace corvantis;
using namespace corvantis::telemetry;
using corvantis::testing::HttpServer;

namespace {

// Every post must carry this value in its x-corvantis-client header, and start_telemetry_step puts
// it in the client it offers.
constexpr const char* kClientId = "xba-jttgjymcw-hwbxgu";

class TelemetryUpload : public ::testing::Test {
protected:
    // This runs once for the suite: SSL_CERT_FILE must name the test CA before any HTTP client is
    // built, and log capture stays installed for all tests.
    static void SetUpTestSuite() {
        corvantis::testing::trust_test_ca();
        corvantis::testing::capture_logs();
    }
    void SetUp() override {
        // Queues and switch are process-wide, so events left by earlier tests are drained here.
        take_launcher_batch(1u << 20);
        take_game_batch(1u << 20);
        set_telemetry_enabled(true);
        corvantis::testing::clear_logged_events();
    }

    // Points the client at the test server's /api/telemetry with the fixed install id and OS
    // triple that the body checks below expect.
    TelemetryClient client_for(const HttpServer& server) {
        return make_telemetry_client(server.url("/api/telemetry"), kClientId, "install-1",
                                     {"linux", "6.1.0-18-amd64", "x86_64"});
    }
};

std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

json::Value body_of(const corvantis::testing::RecordedRequest& request) {
    auto parsed = json::parse(request.body);
    EXPECT_TRUE(parsed) << request.body;
    // A body that does not parse records a failure and yields a default Value, so the calling test
    // can continue.
    return parsed ? *parsed : json::Value();
}

}  // namespace

TEST_F(TelemetryUpload, ExitFlushBeforeStartSendsNothingAndStartKeepsTheFirstClient) {
    HttpServer server(HttpServer::Tls::on);
    track_event(TelemetryEventKind::app_started);
    Runtime runtime;
    const auto start = std::chrono::steady_clock::now();
    // No client has been started, so the exit flush sends nothing and the queued event stays for
    // take.
    runtime.block_on(flush_telemetry_on_exit());
    // Well under the 2 s a started queue would wait, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(take_launcher_batch(10).size(), 1u);

    start_telemetry(runtime.executor(), server.url("/first"), kClientId, "install-1", {"linux", "1", "x86_64"});
    // The second start is ignored: the client keeps the first URL and install id.
    start_telemetry(runtime.executor(), server.url("/second"), kClientId, "install-2", {"linux", "1", "x86_64"});
    ASSERT_NE(telemetry_client(), nullptr);
    EXPECT_EQ(telemetry_client()->ingest_url, server.url("/first"));
    EXPECT_EQ(telemetry_client()->install_id, "install-1");
}

TEST_F(TelemetryUpload, DrainsPostBatchesOfAHundredInOrderWithEachSourcesLabels) {
    HttpServer server(HttpServer::Tls::on);
    server.post("/api/telemetry", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    const TelemetryClient client = client_for(server);

    // The 230 launcher events split into posts of 100, 100 and 30, and the 30 game events make a
    // fourth post.
    for (int i = 0; i < 230; ++i) track_event(TelemetryEventKind::install_completed, double(i));
    begin_game_telemetry_session("1.2.0");
    for (int i = 0; i < 30; ++i) record_game_event("game.session.heartbeat", double(i), time::now());
    // Events are labelled when their batch is built: the second launch's session.
    begin_game_telemetry_session("1.3.0");

    EXPECT_TRUE(drain_launcher_telemetry(client));
    EXPECT_TRUE(drain_game_telemetry(client));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::size_t sizes[] = {100, 100, 30, 30};
    double next_value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& r = requests[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/api/telemetry");
        EXPECT_EQ(r.header("x-corvantis-client"), kClientId);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("User-Agent"), std::nullopt);
        const json::Value body = body_of(r);
        // Keys appear in this fixed order, not sorted, and user_id_hash is absent while no one is
        // signed in.
        EXPECT_EQ(keys_of(body), (std::vector<std::string>{"schema", "source", "install_id", "session_id",
                                                           "app_version", "channel", "os", "events"}));
        EXPECT_EQ(body["schema"], "corvantis.telemetry.v1");
        EXPECT_EQ(body["install_id"], "install-1");
        EXPECT_EQ(body["channel"], "stable");
        EXPECT_EQ(json::write_compact(body["os"]), R"({"name":"linux","version":"6.1.0-18-amd64","arch":"x86_64"})");
        ASSERT_EQ(body["events"].size(), sizes[i]);
        if (i < 3) {
            EXPECT_EQ(body["source"], "launcher");
            EXPECT_EQ(body["session_id"], launcher_telemetry_session_id());
            EXPECT_EQ(body["app_version"], "0.16.6");
            // Values run from 0 to 229 across the three launcher posts, so order survives
            // batching.
            for (const auto& e : body["events"]) EXPECT_EQ(e["value"].get<double>(), next_value++);
        } else {
            EXPECT_EQ(body["source"], "game");
            EXPECT_EQ(body["session_id"], game_telemetry_session_id());
            EXPECT_EQ(body["app_version"], "1.3.0");
            EXPECT_EQ(body["events"][0]["name"], "game.session.heartbeat");
        }
    }

    // Signed in since: the next batch carries the hash and the channel.
    crash::set_report_channel("beta");
    const std::string hash = crash::set_user_id_hash("alice@example.com");
    track_event(TelemetryEventKind::login_succeeded);
    EXPECT_TRUE(drain_launcher_telemetry(client));
    EXPECT_TRUE(drain_game_telemetry(client));  // empty: no post
    // Only the launcher post is new, and user_id_hash now sits between channel and os.
    ASSERT_EQ(server.request_count(), 5u);
    const json::Value body = body_of(server.requests().back());
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"schema", "source", "install_id", "session_id", "app_version",
                                                       "channel", "user_id_hash", "os", "events"}));
    EXPECT_EQ(body["user_id_hash"], hash);
    EXPECT_EQ(body["channel"], "beta");
    crash::clear_user_id_hash();
    // Successful posts leave no log line.
    EXPECT_TRUE(corvantis::testing::logged_events().empty());
}

TEST_F(TelemetryUpload, FailedPostIsLoggedOnceAndNotRepeated) {
    HttpServer server(HttpServer::Tls::on);
    int status = 500;
    // The server answers 500 with a 100000-byte body. The post is logged once at debug with its
    // status, and the second drain sends nothing because the failed batch is not kept.
    server.post("/api/telemetry", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(std::string(100000, 'x'), "text/plain");
    });
    const TelemetryClient client = client_for(server);
    track_event(TelemetryEventKind::app_started);
    EXPECT_TRUE(drain_launcher_telemetry(client));
    EXPECT_TRUE(drain_launcher_telemetry(client));
    EXPECT_EQ(server.request_count(), 1u);
    const auto lines = corvantis::testing::logged("telemetry post returned non-2xx");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::debug);
    EXPECT_EQ(lines[0].target, "corvantis_launcher_lib::telemetry");
    EXPECT_EQ(lines[0].fields["status"], 500);

    corvantis::testing::clear_logged_events();
    // A 204 counts as success: the post is sent and nothing is logged.
    status = 204;
    track_event(TelemetryEventKind::app_started);
    EXPECT_TRUE(drain_launcher_telemetry(client));
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_TRUE(corvantis::testing::logged_events().empty());

    // Nobody listening: "telemetry post failed", and the batch is gone.
    const TelemetryClient nowhere =
        make_telemetry_client("https://127.0.0.1:1/telemetry", kClientId, "install-1", {"linux", "1", "x86_64"});
    track_event(TelemetryEventKind::app_started);
    // drain still reports true when the connection fails.
    EXPECT_TRUE(drain_launcher_telemetry(nowhere));
    EXPECT_EQ(corvantis::testing::logged("telemetry post failed").size(), 1u);
    EXPECT_TRUE(take_launcher_batch(10).empty());
}

TEST_F(TelemetryUpload, ExitFlushGivesEachQueueTwoSecondsAgainstASilentServer) {
    HttpServer server(HttpServer::Tls::on);
    std::atomic<bool> release{false};
    server.post("/api/telemetry", [&](const httplib::Request&, httplib::Response& res) {
        // The handler holds each post for up to 200 × 50 ms, about ten seconds, unless release is
        // set.
        for (int i = 0; i < 200 && !release.load(); ++i) std::this_thread::sleep_for(50ms);
        res.status = 200;
    });
    const TelemetryClient client = client_for(server);
    track_event(TelemetryEventKind::app_started);
    record_game_event("game.session.firstinput", std::nullopt, time::now());

    Runtime runtime;
    const auto start = std::chrono::steady_clock::now();
    runtime.block_on(flush_telemetry(&client));
    const auto took = std::chrono::steady_clock::now() - start;
    release = true;
    // Each queue waits its two seconds and gives up, so the flush takes about four seconds in all;
    // each queue still sent one post and logs its own deadline line.
    EXPECT_GE(took, 3900ms);
    EXPECT_LT(took, 7s);
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(corvantis::testing::logged("telemetry exit-flush hit its deadline; dropping the unsent tail").size(), 1u);
    EXPECT_EQ(corvantis::testing::logged("game telemetry exit-flush hit its deadline; dropping the unsent tail").size(), 1u);
}

TEST_F(TelemetryUpload, SetUpStepReadsTheSwitchKeepsAnInstallIdAndRecordsTheStart) {
    corvantis::testing::TempDir tmp;
    // A file where the settings folder should be: the install id cannot be stored.
    tmp.write("settings", "");
    ::setenv("CORVANTIS_SETTINGS_DIR", (tmp.path() / "settings").c_str(), 1);
    Runtime runtime;
    const Url base = *Url::parse("https://cdn.example/api/");

    LauncherSettings off;
    off.telemetry_reporting = false;
    // What the step offers, whichever client an earlier test left in the process.
    const TelemetryClient offered = start_telemetry_step(runtime.executor(), off, base);
    EXPECT_FALSE(launcher_telemetry_enabled());
    EXPECT_TRUE(take_launcher_batch(10).empty());
    // Storing the install id fails, so a warning with an error field is logged and a fresh
    // 36-character id is used instead.
    const auto warned = corvantis::testing::logged("could not persist install_id; using an ephemeral one");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::warn);
    EXPECT_TRUE(warned[0].fields.contains("error"));
    EXPECT_NE(telemetry_client(), nullptr);
    // The ingest URL is telemetry joined onto the given base, and the client id is kClientId.
    EXPECT_EQ(offered.ingest_url, "https://cdn.example/api/telemetry");
    EXPECT_EQ(offered.client_id, kClientId);
    EXPECT_EQ(offered.install_id.size(), 36u);
    EXPECT_EQ(offered.os.name, "linux");

    // Unreadable settings count as on.
    start_telemetry_step(runtime.executor(), std::unexpected(InstallError::StateFile{"parse x: y"}), base);
    // The switch is therefore on, and the step queues exactly one app.started event.
    EXPECT_TRUE(launcher_telemetry_enabled());
    const auto batch = take_launcher_batch(10);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].name, "app.started");
    ::unsetenv("CORVANTIS_SETTINGS_DIR");
}

TEST(TelemetryIngestUrl, JoinsOntoTheGivenBase) {
    // Joining follows relative URL resolution: a base with a trailing slash keeps its path, one
    // without loses its last segment api, query and fragment are dropped, and a bare host gets
    // /telemetry.
    const std::pair<const char*, const char*> cases[] = {
        {"https://cdn.example/api/", "https://cdn.example/api/telemetry"},
        {"https://cdn.example/api", "https://cdn.example/telemetry"},
        {"https://cdn.example/api/?x=1#frag", "https://cdn.example/api/telemetry"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/telemetry"},
    };
    for (const auto& [base, expected] : cases) {
        auto url = telemetry_ingest_url(*Url::parse(base));
        ASSERT_TRUE(url) << base;
        EXPECT_EQ(url->str(), expected) << base;
    }
}
