/*
 * Tests the loopback browser sign-in: PKCE pair generation, the authorize URL, callback parsing,
 * and the begin and cancel browser-login commands end to end. The fixture's server plays the
 * backend: the token endpoint answers only a code_verifier whose challenge matches the one the
 * browser was shown, and /me accepts only bearer sess-1. browse scripts the RecordingOpener to
 * read the authorize URL, record the challenge and fire the redirect from a thread that TearDown
 * joins. Tests then check the reply, the stored token, the crash user hash, logs, telemetry, focus
 * requests, the cleared login port and the closed listener.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/auth.hpp"
#include "commands/browser_login.hpp"
#include "crash/context.hpp"
#include "platform/loopback_listener.hpp"
#include "support/command_harness.hpp"
#include "support/crypto.hpp"
#include "support/http.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"
#include "support/test_state.hpp"
#include "support/url.hpp"
#include "telemetry/mod.hpp"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::FakeSessionStore;
using testing::HttpServer;

std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    // Assigning into the map keeps the last value of a repeated key; a URL without a query gives
    // an empty map.
    for (auto& [k, v] : form_urldecode(Url::parse(url)->query().value_or(""))) out[k] = v;
    return out;
}

// A fixed verifier must give its known challenge. A fresh verifier is 64 lowercase hex characters,
// that is, two dash-free UUIDs of 32 each. Its challenge has 43 characters, the unpadded base64url
// length of a 32-byte SHA-256 digest. Two fresh pairs must differ.
TEST(Pkce, ChallengeOfTheRfcVectorAndFreshPairs) {
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const PkcePair a = new_pkce_pair();
    const PkcePair b = new_pkce_pair();
    ASSERT_EQ(a.verifier.size(), 64u);
    EXPECT_EQ(a.verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two version-4 UUIDs: the version nibble and the variant bits of each.
    for (std::size_t uuid : {0u, 32u}) {
        EXPECT_EQ(a.verifier[uuid + 12], '4');
        EXPECT_NE(std::string("89ab").find(a.verifier[uuid + 16]), std::string::npos);
    }
    EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_NE(a.verifier, b.verifier);
}

// The client's base path, query and fragment are dropped and only scheme, host and port are kept.
// The four parameters follow in a fixed order and are form-encoded: "st ate" becomes st+ate, and
// the loopback redirect for port 5555 is percent-encoded.
TEST(AuthorizeUrl, ReplacesTheBasePathAndEncodesTheQueryInOrder) {
    const ApiClient client = testing::test_api_client("https://backend.example:8443/prefix/x?y=1#z");
    EXPECT_EQ(authorize_url(client, login_redirect_uri(5555), "st ate", "ab-_c"),
              "https://backend.example:8443/auth/launcher/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcb"
              "&state=st+ate&code_challenge=ab-_c&code_challenge_method=S256");
}

// The rules, by case: any error parameter wins and is decoded. Otherwise state must equal "S"
// exactly, with the last state counting, and a missing state counts as incomplete. Then code must
// be present, with the last one counting and an empty code accepted. Parameter names are
// case-sensitive, and an unparsable URL is incomplete.
TEST(LoginCallback, ParsesCodeAndStateByTheRules) {
    struct Case {
        std::string url;
        std::expected<std::string, LoginCallbackError> expected;
    };
    const std::string base = "http://127.0.0.1:4000/cb";
    const Case cases[] = {
        {base + "?code=abc&state=S", "abc"},
        {base + "?state=S&code=a%2Bb+c", "a+b c"},
        {base + "?code=one&state=S&code=two", "two"},
        {base + "?code=&state=S", ""},
        {base + "?state=X&state=S&code=c", "c"},
        {base + "?code=c&state=S&error=access_denied", std::unexpected(LoginProviderError{"access_denied"})},
        {base + "?error=a+b&state=nope", std::unexpected(LoginProviderError{"a b"})},
        {base + "?state=wrong", std::unexpected(LoginStateMismatch{})},
        {base + "?state=s&code=c", std::unexpected(LoginStateMismatch{})},
        {base + "?code=c", std::unexpected(LoginIncomplete{})},
        {base + "?state=S", std::unexpected(LoginIncomplete{})},
        {base + "?Code=c&State=S", std::unexpected(LoginIncomplete{})},
        {base, std::unexpected(LoginIncomplete{})},
        {"not a url", std::unexpected(LoginIncomplete{})},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_login_callback(c.url, "S"), c.expected) << c.url;
}

class BrowserLogin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::trust_test_ca();
        // Logs are captured once for the suite and cleared per test in SetUp.
        testing::capture_logs();
    }
    static void TearDownTestSuite() { testing::distrust_test_ca(); }

    void SetUp() override {
        testing::clear_logged_events();
        telemetry::set_telemetry_enabled(true);
        (void)telemetry::take_launcher_batch(100000);
        // Answers 400 when the verifier is missing, not a string, or does not hash to
        // shown_challenge. Otherwise it returns token_status and token_body, which tests vary.
        server.post("/api/auth/launcher/token", [this](const httplib::Request& req, httplib::Response& res) {
            // The backend checks the proof key against the challenge it was shown.
            auto body = json::parse(req.body);
            const bool proof = body && body->is_object() && body->contains("code_verifier") &&
                               (*body)["code_verifier"].is_string() &&
                               pkce_challenge((*body)["code_verifier"].get<std::string>()) == shown_challenge;
            if (!proof) {
                res.status = 400;
                return;
            }
            res.status = token_status;
            res.set_content(token_body, "application/json");
        });
        server.get("/api/auth/me", [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Authorization") != "Bearer sess-1") {
                res.status = 401;
                return;
            }
            res.set_content(R"({"user":{"id":"u-9","email":"grace@example.com"}})", "application/json");
        });
    }
    void TearDown() override {
        // Each browser thread must be joined before the vector is destroyed, since destroying a
        // joinable std::thread terminates the program.
        for (auto& t : browsers) t.join();
    }

    // The browser: follows the authorization page's redirect with `reply`, made
    // from the state the page was given.
    void browse(std::function<std::string(const std::string& state)> reply) {
        // The redirect target is redirect_uri plus the scripted reply to the state. It is
        // requested from a separate thread, so the opener returns without waiting for the listener
        // to serve it.
        opener().play_browser([this, reply](const std::string& url) -> std::expected<void, std::string> {
            auto q = query_of(url);
            shown_challenge = q["code_challenge"];
            shown_method = q["code_challenge_method"];
            const std::string target = q["redirect_uri"] + reply(q["state"]);
            browsers.emplace_back([target] {
                auto client = http::Client::build();
                (void)client->send(http::Request::get(target));
            });
            return {};
        });
    }

    testing::RecordingOpener& opener() { return harness.opener; }
    std::size_t token_requests() const { return server.request_count("/api/auth/launcher/token"); }

    HttpServer server{HttpServer::Tls::on};
    std::shared_ptr<FakeSessionStore> store = std::make_shared<FakeSessionStore>();
    CommandHarness harness{server.base_url(), store};
    std::vector<std::thread> browsers;
    std::string shown_challenge, shown_method;
    int token_status = 200;
    // The extra "x" field must be ignored by the decoder.
    std::string token_body = R"({"sessionToken":"sess-1","user":{"id":"u-9","email":"grace@example.com"},"x":1})";
};

TEST_F(BrowserLogin, SignsInStoresTheTokenAndTheNextStartResumes) {
    browse([](const std::string& state) { return "?code=the-code&state=" + state; });
    EXPECT_EQ(harness.call("begin_browser_login"), (CommandReply{true, R"({"id":"u-9","email":"grace@example.com"})"}));

    ASSERT_EQ(opener().urls().size(), 1u);
    // The redirect port is chosen at run time, so only the prefix up to the loopback host is
    // compared.
    EXPECT_EQ(opener().urls()[0].rfind(server.base_url() + "/auth/launcher/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A", 0), 0u);
    EXPECT_EQ(shown_method, "S256");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto body = json::parse(requests[0].body);
    ASSERT_TRUE(body);
    const std::string verifier = (*body)["code_verifier"].get<std::string>();
    // The token request body is exactly code then code_verifier, and it carries no Authorization
    // header.
    EXPECT_EQ(requests[0].body, R"({"code":"the-code","code_verifier":")" + verifier + "\"}");
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_FALSE(requests[0].header("Authorization"));

    EXPECT_EQ(store->token(), "sess-1");
    const std::string hash = crypto::sha256_hex(std::string_view("grace@example.com"));
    EXPECT_EQ(crash::current_user_id_hash(), hash);
    const auto succeeded = testing::logged("browser login succeeded");
    ASSERT_EQ(succeeded.size(), 1u);
    EXPECT_EQ(succeeded[0].target, "corvantis_launcher_lib::commands::browser_login");
    EXPECT_EQ(succeeded[0].fields["user_id_hash"], hash);
    const std::string redirect = query_of(opener().urls()[0])["redirect_uri"];
    const int port = std::stoi(redirect.substr(17));
    EXPECT_EQ(redirect, "http://127.0.0.1:" + std::to_string(port) + "/cb");
    EXPECT_EQ(testing::logged("browser login: awaiting loopback callback on :" + std::to_string(port)).size(), 1u);
    const auto batch = telemetry::take_launcher_batch(100);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].name, "login.succeeded");
    // The launcher window is asked for focus once the callback arrives.
    EXPECT_EQ(harness.focus_requests.load(), 1);
    // The login port is cleared once the sign-in ends.
    EXPECT_FALSE(**harness.state->login_port.lock());

    // The stored sess-1 lets a later resume return the same user through /me.
    EXPECT_EQ(harness.call("try_resume_session"), (CommandReply{true, R"({"id":"u-9","email":"grace@example.com"})"}));
}

// A provider error, a missing code or a missing state each give the "didn't complete" message, and
// a wrong state gives the "couldn't verify" message. None sends a token request. Only the provider
// error logs a warning, carrying the decoded reason. Focus is requested once per attempt even on
// failure, four in all.
TEST_F(BrowserLogin, RedirectsThatDoNotCompleteSendNoTokenRequest) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> reply;
        std::string message;
    };
    const Case cases[] = {
        {"provider error", [](const std::string& s) { return "?code=c&state=" + s + "&error=access_denied"; },
         "sign-in didn't complete. Please try again."},
        {"wrong state", [](const std::string&) { return std::string("?state=forged"); },
         "couldn't verify the sign-in response. Please try again."},
        {"no state", [](const std::string&) { return std::string("?code=c"); },
         "sign-in didn't complete. Please try again."},
        {"no code", [](const std::string& s) { return "?state=" + s; }, "sign-in didn't complete. Please try again."},
    };
    for (const auto& c : cases) {
        browse(c.reply);
        EXPECT_EQ(harness.call("begin_browser_login"),
                  (CommandReply{false, R"({"code":"browser_login","message":")" + c.message + "\"}"}))
            << c.name;
    }
    EXPECT_EQ(token_requests(), 0u);
    EXPECT_EQ(store->token(), std::nullopt);
    const auto warned = testing::logged("browser login: provider returned an error");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::warn);
    EXPECT_EQ(warned[0].fields["reason"], "access_denied");
    EXPECT_EQ(harness.focus_requests.load(), 4);
}

TEST_F(BrowserLogin, TokenExchangeFailures) {
    // The scripted browser stays in place for every call below, each answering with a matching
    // state.
    browse([](const std::string& state) { return "?code=c&state=" + state; });
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // A 400 from the exchange becomes the expired-code browser_login message. A 401 becomes
    // unauthorized, a 500 passes its message and status through, and a 200 without a user fails
    // decoding.
    const Case cases[] = {
        {400, R"({"error":"unauthorized"})",
         "{\"code\":\"browser_login\",\"message\":\"the sign-in code was invalid or expired \xE2\x80\x94 please try signing in again\"}"},
        {401, "", R"({"code":"unauthorized"})"},
        {500, R"({"error":"e","message":"exchange broke"})", R"({"code":"backend","message":"exchange broke","status":500})"},
        {200, R"({"sessionToken":"s"})",
         R"({"code":"backend","message":"invalid launcher token response body: error decoding response body","status":200})"},
    };
    for (const auto& c : cases) {
        token_status = c.status;
        token_body = c.body;
        EXPECT_EQ(harness.call("begin_browser_login"), (CommandReply{false, c.error})) << c.status;
    }
    // Pins the byte length of kExpiredCodeText.
    EXPECT_EQ(std::string(kExpiredCodeText).size(), 71u);
    EXPECT_EQ(store->token(), std::nullopt);

    token_status = 200;
    token_body = R"({"sessionToken":"sess-1","user":{"id":"u-9","email":"grace@example.com"}})";
    // Even after a good exchange, a failed token write fails the sign-in with a storage error. No
    // login.succeeded event was queued across all these failures.
    store->set_failure = "Platform secure storage failure: locked";
    EXPECT_EQ(harness.call("begin_browser_login"),
              (CommandReply{false, R"({"code":"storage","message":"keyring error: Platform secure storage failure: locked"})"}));
    EXPECT_TRUE(telemetry::take_launcher_batch(100).empty());
}

// The port the listener of the waiting sign-in has, once it is there.
std::uint16_t waiting_port(AppState& state) {
    // Polls every 10 ms up to 500 times, about five seconds, and returns 0 if the port never
    // appears.
    for (int i = 0; i < 500; ++i) {
        if (auto port = **state.login_port.lock()) return *port;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

bool listening(std::uint16_t port) {
    // True only when a GET to the port gets any HTTP response; a refused connection gives false.
    auto client = http::Client::build();
    return client->send(http::Request::get("http://127.0.0.1:" + std::to_string(port) + "/x")).has_value();
}

// The URL is recorded even though opening fails, which yields the port. The port is cleared at
// once, and after a 100 ms grace nothing listens there.
TEST_F(BrowserLogin, BrowserThatCannotOpenStopsTheListener) {
    opener().fail_with("no default browser");
    EXPECT_EQ(harness.call("begin_browser_login"),
              (CommandReply{false, R"({"code":"browser_login","message":"couldn't open your browser: no default browser"})"}));
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(query_of(opener().urls()[0])["redirect_uri"].substr(17)));
    EXPECT_FALSE(**harness.state->login_port.lock());
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(listening(port));
}

TEST_F(BrowserLogin, CancelEndsTheWaitingSignIn) {
    // Spawned on the runtime rather than called, so the sign-in keeps waiting while the test
    // cancels it.
    auto login = harness.runtime.spawn(begin_browser_login(*harness.state, AppHandle{&harness.loop, nullptr, &harness.opener, {}}));
    const std::uint16_t port = waiting_port(*harness.state);
    ASSERT_NE(port, 0);
    // Cancelling ends the waiting sign-in with the cancelled error within 10 seconds, logs the
    // port and closes the listener.
    EXPECT_EQ(harness.call("cancel_browser_login"), (CommandReply{true, "null"}));
    ASSERT_EQ(login.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(login.get(), std::unexpected(CommandError(CommandError::BrowserLogin{
                               "sign-in was cancelled or interrupted before it completed"})));
    EXPECT_EQ(testing::logged("browser login cancelled by user (:" + std::to_string(port) + ")").size(), 1u);
    EXPECT_FALSE(listening(port));

    // Nothing waiting: nothing happens, nothing is logged.
    testing::clear_logged_events();
    EXPECT_EQ(harness.call("cancel_browser_login"), (CommandReply{true, "null"}));
    for (const auto& event : testing::logged_events()) EXPECT_NE(event.target, "corvantis_launcher_lib::commands::browser_login");
}

TEST_F(BrowserLogin, TimesOutAndStopsTheListener) {
    // With a 300 ms wait, the sign-in ends with the timed-out error, clears the login port and
    // closes the listener.
    auto login = harness.runtime.spawn(
        begin_browser_login(*harness.state, AppHandle{&harness.loop, nullptr, &harness.opener, {}}, 300ms));
    const std::uint16_t port = waiting_port(*harness.state);
    ASSERT_EQ(login.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(login.get(),
              std::unexpected(CommandError(CommandError::BrowserLogin{"sign-in timed out. Please try again."})));
    EXPECT_FALSE(**harness.state->login_port.lock());
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(listening(port));
}

}  // namespace
}  // namespace corvantis
