// The account and link commands end to end: the invoke tool as a child process
// against the loopback backend, with a desktop whose default browser is curl.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/auth.hpp"
#include "api/promo.hpp"
#include "support/child.hpp"
#include "support/curl_browser.hpp"
#include "support/fs.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/url.hpp"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;

// SetUp points the invoke tool at the loopback HTTPS server and at temporary settings and promo
// folders. It does this through environment variables that the child process inherits. The
// handlers below stand in for the backend's auth, entitlement, news, promo and sign-in routes.
class InvokeAccount : public ::testing::Test {
protected:
    void SetUp() override {
        // The server's certificate is signed by the test CA; TearDown withdraws the trust again.
        testing::trust_test_ca();
        // The browser's variables are set first; TearDown clears the XDG ones together with the
        // CORVANTIS ones.
        for (const auto& [name, value] : browser.env()) ::setenv(name.c_str(), value.c_str(), 1);
        const std::map<std::string, std::string> env = {
            {"CORVANTIS_BACKEND_URL", server.base_url()},   {"CORVANTIS_SETTINGS_DIR", (tmp / "settings").string()},
            {"CORVANTIS_PROMO_DIR", (tmp / "promo").string()}, {"CORVANTIS_LOG_DISABLE", "1"},
        };
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);

        server.get("/api/auth/me", [](const httplib::Request& req, httplib::Response& res) {
            // Only the token "tok-7" counts as signed in; anything else gets 401 with no body.
            if (req.get_header_value("Authorization") != "Bearer tok-7") {
                res.status = 401;
                return;
            }
            res.set_content(R"({"user":{"id":"u-7","email":"lin@example.com"}})", "application/json");
        });
        server.get("/api/entitlements", [](const httplib::Request& req, httplib::Response& res) {
            // The body is set even on 401; only the status tells the tool the token was rejected.
            res.status = req.get_header_value("Authorization") == "Bearer tok-7" ? 200 : 401;
            res.set_content(R"({"entitlements":[{"sku":"moonharbor","source":"s","sourceRef":"r","grantedAt":"g"}]})",
                            "application/json");
        });
        server.reply("/api/news", 200, R"({"news":[{"id":"n","body":"b","createdAt":"c"}]})", "application/json");
        server.reply("/api/launcher/home-promo", 200, "{}", "application/json");
        // Logout answers 204 with no body.
        server.post("/api/auth/logout", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // The authorization page sends the browser straight back with a code.
        server.get("/auth/launcher/authorize", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The challenge and method are stored under the mutex because the token handler
                // reads them from another request.
                std::lock_guard lock(mutex);
                challenge = req.get_param_value("code_challenge");
                method = req.get_param_value("code_challenge_method");
            }
            // Echoes the state back, form-encoded, with the fixed code "granted" to whatever
            // redirect_uri the tool supplied.
            res.set_redirect(req.get_param_value("redirect_uri") + "?code=granted&state=" +
                             form_urlencode(req.get_param_value("state")));
        });
        server.post("/api/auth/launcher/token", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = json::parse(req.body);
            std::lock_guard lock(mutex);
            // The token is granted only if the code matches, the method is S256, and the verifier
            // hashes to the challenge seen at authorize time, so the tool must send a matching
            // PKCE pair.
            const bool ok = body && (*body)["code"] == "granted" && method == "S256" &&
                            pkce_challenge((*body)["code_verifier"].get<std::string>()) == challenge;
            res.status = ok ? 200 : 400;
            res.set_content(R"({"sessionToken":"tok-8","user":{"id":"u-8","email":"kim@example.com"}})",
                            "application/json");
        });
    }
    // Clears every variable SetUp or a test may set, so none leaks into later tests in this
    // process.
    void TearDown() override {
        for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS",
                                 "CORVANTIS_BACKEND_URL", "CORVANTIS_SETTINGS_DIR", "CORVANTIS_PROMO_DIR",
                                 "CORVANTIS_LOG_DISABLE", "CORVANTIS_SESSION_TOKEN"}) {
            ::unsetenv(name);
        }
        testing::distrust_test_ca();
    }

    testing::ChildRun invoke(std::string name, std::string args = "{}") {
        // Arguments are JSON text, "{}" unless given.
        return testing::run_child({CORVANTIS_INVOKE_BIN, std::move(name), std::move(args)});
    }
    std::vector<std::string> opened(std::size_t count) { return browser.opened(count); }

    testing::TempDir tmp;
    // The browser: records each URL it is given and follows the sign-in page's redirect.
    testing::CurlBrowser browser{tmp, testing::test_ca().ca_cert};
    HttpServer server{HttpServer::Tls::on};
    // Guards challenge and method, which the authorize and token handlers share.
    std::mutex mutex;
    std::string challenge, method;
};

TEST_F(InvokeAccount, AccountCommandsAnswerThroughTheTool) {
    struct Case {
        const char* name;
        int status;
        std::string out;
    };
    ::setenv("CORVANTIS_SESSION_TOKEN", "tok-7", 1);
    // The expected promo output is the built-in promo text written as a single JSON string.
    const std::string builtin = json::write_compact(json::Value(std::string(kBuiltinHomePromo)));
    const Case signed_in[] = {
        {"try_resume_session", 0, R"({"id":"u-7","email":"lin@example.com"})"},
        {"current_user", 0, R"({"id":"u-7","email":"lin@example.com"})"},
        {"list_entitlements", 0,
         R"([{"sku":"moonharbor","displayName":"","channel":null,"source":"s","sourceRef":"r","grantedAt":"g","expiresAt":null}])"},
        {"fetch_news", 0, R"([{"id":"n","body":"b","linkUrl":null,"createdAt":"c"}])"},
        {"get_home_promo", 0, builtin},
        {"refresh_home_promo", 0, builtin},
        {"cancel_browser_login", 0, "null"},
        {"logout", 0, "null"},
    };
    for (const auto& c : signed_in) {
        const auto run = invoke(c.name);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        // Every answer is one line of JSON followed by a newline.
        EXPECT_EQ(run.out, c.out + "\n") << c.name;
    }
    ::unsetenv("CORVANTIS_SESSION_TOKEN");
    // Without a session token, resuming yields null with success, while current_user exits 1 with
    // an unauthorized code.
    EXPECT_EQ(invoke("try_resume_session").out, "null\n");
    const auto current = invoke("current_user");
    EXPECT_EQ(current.status, 1);
    EXPECT_EQ(current.out, "{\"code\":\"unauthorized\"}\n");
}

TEST_F(InvokeAccount, SignInWithCurlAsTheBrowser) {
    const auto run = invoke("begin_browser_login");
    EXPECT_EQ(run.status, 0) << run.err;
    // The printed user comes from the token response (u-8), not from /api/auth/me.
    EXPECT_EQ(run.out, "{\"id\":\"u-8\",\"email\":\"kim@example.com\"}\n");
    const auto urls = opened(1);
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0].rfind(server.base_url() + "/auth/launcher/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A", 0), 0u);
    // Exactly one code exchange is made.
    EXPECT_EQ(server.request_count("/api/auth/launcher/token"), 1u);
}

TEST_F(InvokeAccount, LinkCommandsOpenTheDefaultBrowser) {
    auto news = invoke("open_news_link", R"({"url":"https://news.example/item?id=3"})");
    EXPECT_EQ(news.status, 0) << news.out << news.err;
    auto refused = invoke("open_news_link", R"({"url":"file:///etc/passwd"})");
    EXPECT_EQ(refused.status, 1);
    // A non-http(s) URL exits 1 with the message as a JSON string, and no browser is opened.
    EXPECT_EQ(refused.out, "\"refusing to open a non-http(s) URL\"\n");
    auto promo = invoke("open_promo_link", R"({"target":"roadmap"})");
    EXPECT_EQ(promo.status, 0) << promo.out << promo.err;
    // Only two URLs reach the browser: the news link and the built-in promo's roadmap target.
    EXPECT_EQ(opened(2), (std::vector<std::string>{"https://news.example/item?id=3",
                                                  *promo_link_url(kBuiltinHomePromo, "roadmap")}));
}

}  // namespace
}  // namespace corvantis
