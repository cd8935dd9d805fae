// The devserver as the launcher's whole local backend: the real launcher commands
// (through the invoke tool) and the launcher's own update, telemetry and crash code
// against the devserver running as a child process.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "api/auth.hpp"
#include "api/promo.hpp"
#include "commands/update.hpp"
#include "crash/upload.hpp"
#include "platform/updater.hpp"
#include "support/child.hpp"
#include "support/curl_browser.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"
#include "telemetry/mod.hpp"

using namespace corvantis;
using corvantis::testing::run_child;
namespace stdfs = std::filesystem;

namespace {

// The exact compact JSON the demo account prints; outputs are compared byte for byte with it plus
// a newline.
constexpr const char* kDemoUser = R"({"id":"demo","email":"demo@moonharbor.example"})";

// Runs a fresh devserver child per test on a temporary data folder and points the launcher's
// environment at it, so both invoked commands and in-process launcher code reach only that server.
class Devserver : public ::testing::Test {
protected:
    void SetUp() override {
        // Seeded before the child starts, so the data folder already holds one stable release of
        // moonharbor.demo when it is passed as --data.
        tmp_.write("data/channels.json",
                   R"({"moonharbor.demo":{"stable":{"sku":"moonharbor.demo","channel":"stable","version":"1.0.0",)"
                   R"("buildId":"b","manifestPath":"releases/moonharbor.demo/1.0.0/manifest.json",)"
                   R"j("createdAt":"2026-01-01T00:00:00Z","displayName":"Moonharbor Game (Tech Demo)"}}})j");
        int out = -1;
        // The session token is fixed to "seeded" so that tests can later hand the same value to
        // invoked commands; out receives the read end of the child's output.
        pid_ = corvantis::testing::spawn_child({CORVANTIS_DEVSERVER_BIN, "--data", (tmp_ / "data").string(), "--token", "seeded",
                                     "--update-keys", CORVANTIS_UPDATE_KEY_DIR},
                                    &out);
        ASSERT_GT(pid_, 0);
        // The devserver's first output line is its base URL; reading byte by byte up to the
        // newline leaves the rest unread, and an early exit stops the loop with a partial base_
        // that the next assertion rejects.
        for (char c; ::read(out, &c, 1) == 1 && c != '\n';) base_ += c;
        ::close(out);
        ASSERT_TRUE(base_.starts_with("http://127.0.0.1:")) << base_;

        // The fixture browser's variables go in first so commands that open a sign-in page are
        // driven by the test's browser instead of a real one.
        for (const auto& [name, value] : browser_.env()) set(name, value);
        set("CORVANTIS_BACKEND_URL", base_ + "/");
        set("CORVANTIS_CDN_URL", base_ + "/cdn/");
        set("CORVANTIS_SETTINGS_DIR", (tmp_ / "settings").string());
        set("CORVANTIS_PROMO_DIR", (tmp_ / "promo").string());
        set("CORVANTIS_LOG_DISABLE", "1");
    }
    void TearDown() override {
        // pid_ stays -1 when SetUp failed before spawning, so there is no child to kill.
        if (pid_ > 0) corvantis::testing::kill_child(pid_);
    }

    // Each variable stays set until the fixture is destroyed; a later set of the same name stacks
    // a new ScopedEnv on top.
    void set(const std::string& name, const std::optional<std::string>& value) {
        names_.push_back(name);
        env_.push_back(std::make_unique<corvantis::testing::ScopedEnv>(names_.back().c_str(), value));
    }
    // Runs the invoke tool as a child process, which inherits the variables set above; args is the
    // command's JSON argument, an empty object by default.
    corvantis::testing::ChildRun invoke(const std::string& name, const std::string& args = "{}") {
        return run_child({CORVANTIS_INVOKE_BIN, name, args});
    }
    httplib::Client client() const { return httplib::Client(base_); }

    // Declared first, so it is built before browser_, which is constructed from it, and destroyed
    // last.
    corvantis::testing::TempDir tmp_;
    corvantis::testing::CurlBrowser browser_{tmp_};
    int pid_ = -1;
    std::string base_;
    // A list and not a vector, because pushing back never moves existing strings, so earlier
    // pointers stay valid.
    std::list<std::string> names_;  // ScopedEnv keeps the name's pointer
    // Declared after names_, so these are destroyed first, while the names they point to still
    // exist.
    std::vector<std::unique_ptr<corvantis::testing::ScopedEnv>> env_;
};

TEST_F(Devserver, SignInThenTheDemoAccountsProductsNewsPromoAndSignOut) {
    // The sign-in page approves at once: the browser lands on the launcher's listener.
    const auto login = invoke("begin_browser_login");
    // The sign-in needs no user input, so the command exits 0 and prints the signed-in user.
    EXPECT_EQ(login.status, 0) << login.err;
    EXPECT_EQ(login.out, std::string(kDemoUser) + "\n");

    // A promotion document of the data folder, newer than the launcher's own, is served.
    auto promo = json::parse(kBuiltinHomePromo);
    // Raising the revision by one makes the data folder's promotion newer than the built-in one,
    // so refreshing must return it.
    ASSERT_TRUE(promo);
    (*promo)["revision"] = (*promo)["revision"].get<std::uint64_t>() + 1;
    tmp_.write("data/home-promo.json", json::write_compact(*promo));

    set("CORVANTIS_SESSION_TOKEN", "seeded");
    // Run in order, with logout last; refresh_home_promo prints the promotion text as a JSON
    // string, hence the double encoding in its expected output.
    struct Case {
        const char* command;
        std::string out;
    } cases[] = {
        {"current_user", kDemoUser},
        {"list_entitlements",
         R"j([{"sku":"moonharbor.demo","displayName":"Moonharbor Game (Tech Demo)","channel":null,"source":"devserver",)j"
         R"("sourceRef":"demo","grantedAt":"2026-01-01T00:00:00Z","expiresAt":null}])"},
        {"fetch_news",
         R"([{"id":"devserver-welcome","body":"This launcher talks to the local development server.","linkUrl":null,)"
         R"("createdAt":"2026-01-01T00:00:00Z"}])"},
        {"refresh_home_promo", json::write_compact(json::Value(json::write_compact(*promo)))},
        {"logout", "null"},
    };
    for (const auto& c : cases) {
        const auto run = invoke(c.command);
        EXPECT_EQ(run.status, 0) << c.command << ": " << run.err;
        EXPECT_EQ(run.out, c.out + "\n") << c.command;
    }
    // The backend forgot the session at logout.
    const auto after = invoke("current_user");
    // Exit status 1 with an unauthorized code shows the seeded token no longer works after logout.
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.out, "{\"code\":\"unauthorized\"}\n");
}

TEST_F(Devserver, KeptAliveConnectionsDoNotHoldUpNewOnes) {
    // The launcher's eight download connections and the idle ones its clients keep,
    // all open at once: each new one is answered at once, not after an idle time-out.
    std::vector<std::unique_ptr<httplib::Client>> held;
    const auto start = std::chrono::steady_clock::now();
    // Twenty-four keep-alive clients, three times the eight download connections, each kept in
    // held so its connection stays open until the test ends.
    for (int i = 0; i < 24; ++i) {
        auto http = std::make_unique<httplib::Client>(base_);
        http->set_keep_alive(true);
        const auto res = http->Get("/api/news");
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->status, 200);
        held.push_back(std::move(http));
    }
    // A server that served new connections only after idle ones timed out would exceed this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(Devserver, CodeIsGoodOnceAndOnlyForItsVerifier) {
    auto http = client();
    const std::string verifier(64, 'a');
    // The S256 challenge of a 64-character verifier; the same verifier must be shown again at the
    // token exchange.
    const std::string challenge = pkce_challenge(verifier);
    auto authorize = [&](const std::string& redirect, const std::string& method) {
        return http.Get("/auth/launcher/authorize?" + form_urlencode({{"redirect_uri", redirect},
                                                                      {"state", "st-1"},
                                                                      {"code_challenge", challenge},
                                                                      {"code_challenge_method", method}}));
    };
    // Only the launcher's loopback listener gets a code, and only for S256.
    EXPECT_EQ(authorize("https://elsewhere.example/cb", "S256")->status, 400);
    // Both refusals come before any code is issued: a non-loopback redirect and the plain
    // challenge method each get 400.
    EXPECT_EQ(authorize("http://127.0.0.1:4711/cb", "plain")->status, 400);

    auto code_of = [&] {
        auto res = authorize("http://127.0.0.1:4711/cb", "S256");
        EXPECT_EQ(res->status, 302);
        const std::string location = res->get_header_value("Location");
        EXPECT_TRUE(location.starts_with("http://127.0.0.1:4711/cb?code=")) << location;
        EXPECT_TRUE(location.ends_with("&state=st-1")) << location;
        // parse_login_callback checks the state and extracts the code; value_or gives an empty
        // code on mismatch, which then fails at the exchange.
        return parse_login_callback(location, "st-1").value_or("");
    };
    auto exchange = [&](const std::string& code, const std::string& with) {
        json::Value body = json::Value::object();
        body["code"] = code;
        body["code_verifier"] = with;
        return http.Post("/api/auth/launcher/token", json::write_compact(body), "application/json");
    };
    const std::string first = code_of();
    EXPECT_EQ(exchange(first, std::string(64, 'b'))->status, 400);
    // A code is spent by any exchange attempt, so the right verifier after a wrong one still gets
    // 400.
    EXPECT_EQ(exchange(first, verifier)->status, 400);  // spent by the failed try

    // A fresh code with the matching verifier yields the user and a session token.
    auto granted = exchange(code_of(), verifier);
    ASSERT_EQ(granted->status, 200);
    auto answer = json::parse(granted->body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::write_compact((*answer)["user"]), kDemoUser);
    const std::string token = (*answer)["sessionToken"];
    EXPECT_EQ(http.Get("/api/auth/me", {{"Authorization", "Bearer " + token}})->status, 200);
    EXPECT_EQ(http.Get("/api/auth/me", {{"Authorization", "Bearer guess"}})->status, 401);
    // Content behind --token takes any session the backend gave out.
    EXPECT_EQ(http.Get("/cdn/channels.json", {{"Authorization", "Bearer " + token}})->status, 200);
    // The CDN accepts backend-issued session tokens as well as the --token value, but refuses
    // requests without a bearer token.
    EXPECT_EQ(http.Get("/cdn/channels.json")->status, 401);
}

TEST_F(Devserver, UpdateFeedVerifiesWithTheBuildsKeyAndTheFloorLetsItRun) {
    auto settings = platform::UpdaterSettings::builtin();
    // The built-in settings carry the build's own version; lowering it to 0.0.1 makes the feed's
    // offer count as an update.
    settings.current_version = "0.0.1";  // so that the feed's offer is newer
    auto feed = launcher_feed_url(*Url::parse(base_ + "/cdn/"), "stable");
    ASSERT_TRUE(feed);
    // The feed URL comes from the CDN base and the stable channel; check returns an error or, on
    // success, an optional offer.
    auto updater = platform::Updater::build(settings, {feed->str()});
    ASSERT_TRUE(updater) << updater.error();
    auto offer = updater->check();
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(offer->has_value());
    // The devserver offers exactly the version of this build, signed with the keys it was given
    // through --update-keys.
    EXPECT_EQ((*offer)->version.to_string(), CORVANTIS_VERSION);
    auto installer = updater->download(**offer);
    EXPECT_TRUE(installer) << installer.error();

    // At the build's own version nothing is offered.
    EXPECT_EQ(platform::Updater::build(platform::UpdaterSettings::builtin(), {feed->str()})->check().value_or(
                  std::nullopt),
              std::nullopt);

    // The floor document for this platform and channel must not block the running build.
    auto floor = client().Get("/cdn/launcher/stable/linux-x86_64/floor.json");
    ASSERT_EQ(floor->status, 200);
    auto doc = parse_floor_doc(floor->body);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(floor_blocks(doc->minimum_version, CORVANTIS_VERSION), FloorVerdict::does_not_block);
}

TEST_F(Devserver, TelemetryAndCrashReportsLandAsFilesItLists) {
    const Url cdn = *Url::parse(base_ + "/cdn/");
    // Posts go to the ingest URL derived from the CDN base, with "client", "install" and the
    // linux/6/x86_64 platform tuple as identity.
    auto telemetry = telemetry::make_telemetry_client(telemetry::telemetry_ingest_url(cdn)->str(), "client", "install",
                                                      {"linux", "6", "x86_64"});
    json::Value batch = json::Value::object();
    batch["schema"] = "corvantis.telemetry.v1";
    batch["events"] = json::Value::array();
    EXPECT_TRUE(telemetry::post_telemetry_batch(telemetry, batch));

    const std::string report = R"({"kind":"panic","message":"boom"})";
    // A report file in the crash folder; the upload reads every report there and must count
    // exactly one sent.
    tmp_.write("crashes/crash-2026-01-01T00-00-00Z-1.json", report);
    const auto sent = crash::upload_crash_reports_from(tmp_ / "crashes", crash::crash_ingest_url(cdn)->str(), "client",
                                                       std::nullopt);
    EXPECT_EQ(sent.uploaded, 1u);

    auto http = client();
    // The malformed post is refused with 400 and stores nothing, which is why exactly one
    // telemetry file is expected below.
    EXPECT_EQ(http.Post("/telemetry", "not json", "application/json")->status, 400);
    auto files_of = [&](const std::string& kind) {
        auto listed = json::parse(http.Get("/ingest/" + kind)->body);
        // A listing that is not JSON gives an empty value, so the size checks below fail rather
        // than crash.
        return listed ? (*listed)["files"] : json::Value();
    };
    const auto telemetry_files = files_of("telemetry");
    ASSERT_EQ(telemetry_files.size(), 1u);
    // Telemetry is compared as parsed JSON, while the crash report must come back byte for byte.
    EXPECT_EQ(json::parse(http.Get("/ingest/telemetry/" + telemetry_files[0].get<std::string>())->body).value_or(nullptr),
              batch);
    const auto crash_files = files_of("crash");
    ASSERT_EQ(crash_files.size(), 1u);
    EXPECT_EQ(http.Get("/ingest/crash/" + crash_files[0].get<std::string>())->body, report);
}

}  // namespace
