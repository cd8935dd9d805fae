/*
 * Tests the home promo: the built-in document, link lookup, the on-disk cache that may override
 * it, refreshing that cache from the backend, and the commands that open promo and news links.
 * Each test points CORVANTIS_PROMO_DIR at a fresh temporary folder, so the cache file is
 * tmp/promo/home-promo.json. Each also talks to a local TLS server through CommandHarness, whose
 * opener records the URLs it is asked to open. Documents are derived from the built-in one, so
 * only the changed member differs.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/promo.hpp"
#include "support/command_harness.hpp"
#include "support/fs.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::HttpServer;

// The built-in document with some members changed.
std::string doc(const std::function<void(json::Value&)>& change = {}) {
    // Parses the built-in document, applies the change and prints it pretty with a trailing
    // newline. With no change this reproduces the built-in text exactly, as the next test checks.
    json::Value v = *json::parse(kBuiltinHomePromo);
    if (change) change(v);
    return json::write_pretty(v) + "\n";
}
std::string revision(std::int64_t n) {
    // Only "revision" is replaced, so revision(27) equals the built-in text.
    return doc([n](json::Value& v) { v["revision"] = n; });
}

TEST(BuiltinPromo, IsAUsableDocumentOfRevision27) {
    EXPECT_EQ(promo_header_revision(kBuiltinHomePromo), 27u);
    EXPECT_TRUE(promo_links_valid(kBuiltinHomePromo));
    EXPECT_EQ(kBuiltinHomePromo.back(), '\n');
    EXPECT_EQ(doc(), kBuiltinHomePromo);  // two-space pretty print, keys in their order
    auto v = *json::parse(kBuiltinHomePromo);
    EXPECT_EQ(v["rightCard"], "pitch");
    EXPECT_EQ(v["roadmap"].size(), 5u);
    EXPECT_EQ(v["pitch"]["goal"]["current"], 82);
    EXPECT_EQ(v["pitch"]["goal"]["target"], 120);
    for (const char* target : {"roadmap", "pitch-cta", "backer-cta", "backer-manage"}) {
        EXPECT_EQ(promo_link_url(kBuiltinHomePromo, target)->rfind("https://", 0), 0u) << target;
    }
}

TEST(PromoLinks, TargetsAndSchemes) {
    const std::string upper = doc([](json::Value& v) { v["roadmapLink"]["url"] = "HTTPS://Example.com/Road"; });
    // Target names compare case-sensitively, while the URL is returned as stored.
    EXPECT_EQ(promo_link_url(upper, "roadmap"), "HTTPS://Example.com/Road");
    EXPECT_EQ(promo_link_url(upper, "Roadmap"), std::nullopt);
    EXPECT_EQ(promo_link_url(upper, "other"), std::nullopt);
    struct Case {
        const char* text;
        bool http;
    };
    // Only http and https schemes count, in any letter case. Other schemes, bare hosts, relative
    // paths and empty text are refused.
    for (const Case& c : {Case{"http://a.example", true}, Case{"https://a.example/x?y#z", true}, Case{"HTTP://A", true},
                          Case{"ftp://a.example", false}, Case{"mailto:x@example.com", false},
                          Case{"javascript:alert(1)", false}, Case{"a.example", false}, Case{"/relative", false},
                          Case{"", false}}) {
        EXPECT_EQ(is_http_link(c.text), c.http) << c.text;
    }
}

class Promo : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::trust_test_ca(); }
    static void TearDownTestSuite() { testing::distrust_test_ca(); }
    // The last argument overwrites any existing value, so no outside setting redirects the cache.
    void SetUp() override { ::setenv("CORVANTIS_PROMO_DIR", (tmp / "promo").c_str(), 1); }
    // Also clears CORVANTIS_SETTINGS_DIR, which CacheLocation sets.
    void TearDown() override {
        ::unsetenv("CORVANTIS_PROMO_DIR");
        ::unsetenv("CORVANTIS_SETTINGS_DIR");
    }

    std::filesystem::path cache() const { return tmp / "promo" / "home-promo.json"; }
    std::optional<std::string> cached() const {
        auto text = fs::read_file(cache());
        return text ? std::optional(*text) : std::nullopt;
    }
    void serve(int status, std::string body) { server.reply("/api/launcher/home-promo", status, std::move(body), "application/json"); }
    // get_home_promo answers with the document as a JSON string, and this unwraps it.
    std::string served() {
        const CommandReply reply = harness.call("get_home_promo");
        EXPECT_TRUE(reply.ok);
        return json::parse(reply.json)->get<std::string>();
    }
    std::string refreshed() {
        const CommandReply reply = harness.call("refresh_home_promo");
        EXPECT_TRUE(reply.ok);
        return json::parse(reply.json)->get<std::string>();
    }

    testing::TempDir tmp;
    HttpServer server{HttpServer::Tls::on};
    CommandHarness harness{server.base_url()};
};

TEST_F(Promo, ServesTheCacheOnlyWhenItIsUsableAndNewer) {
    // With no cache file yet, the built-in document is served.
    EXPECT_EQ(load_promo_json(), kBuiltinHomePromo);
    struct Case {
        const char* name;
        std::string text;
        bool served;
    };
    // A cache is served byte for byte only when it is valid UTF-8 JSON with an integer revision
    // above the built-in 27, schemaVersion 1, and http(s) URLs for all four links (roadmap, pitch
    // CTA, backer CTA and backer manage). The compact case shows those members suffice. Text,
    // fractional or negative revisions, schema 2, a mailto link or a missing link all fall back to
    // the built-in document.
    const Case cases[] = {
        {"newer", revision(28), true},
        {"compact newer", R"({"revision":28,"schemaVersion":1,"roadmapLink":{"url":"http://a"},"pitch":{"cta":{"url":"http://b"}},"backer":{"cta":{"url":"https://c"},"manage":{"url":"https://d"}}})", true},
        {"same", revision(27), false},
        {"older", revision(3), false},
        {"schema 2", doc([](json::Value& v) { v["revision"] = 28; v["schemaVersion"] = 2; }), false},
        {"revision text", doc([](json::Value& v) { v["revision"] = "28"; }), false},
        {"revision fraction", doc([](json::Value& v) { v["revision"] = 28.5; }), false},
        {"revision negative", doc([](json::Value& v) { v["revision"] = -28; }), false},
        {"mail link", doc([](json::Value& v) { v["revision"] = 28; v["backer"]["manage"]["url"] = "mailto:a@b.example"; }), false},
        {"no manage", doc([](json::Value& v) { v["revision"] = 28; v["backer"].erase("manage"); }), false},
        {"not UTF-8", revision(28).replace(10, 1, "\xFF"), false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        tmp.write("promo/home-promo.json", c.text);
        EXPECT_EQ(load_promo_json(), c.served ? c.text : std::string(kBuiltinHomePromo)) << c.name;
    }
}

TEST_F(Promo, CacheLocation) {
    ::setenv("CORVANTIS_PROMO_DIR", "", 1);
    EXPECT_EQ(promo_cache_path(), std::nullopt);
    tmp.write("promo/home-promo.json", revision(28));
    EXPECT_EQ(load_promo_json(), kBuiltinHomePromo);
    serve(200, revision(29));
    EXPECT_EQ(refreshed(), kBuiltinHomePromo);

    ::unsetenv("CORVANTIS_PROMO_DIR");
    ::setenv("CORVANTIS_SETTINGS_DIR", (tmp / "settings").c_str(), 1);
    EXPECT_EQ(promo_cache_path(), tmp / "settings" / "home-promo.json");
    EXPECT_EQ(refreshed(), revision(29));
    EXPECT_EQ(fs::read_file(tmp / "settings" / "home-promo.json"), revision(29));
}

TEST_F(Promo, RefreshCachesOnlyANewerUsableDocument) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<std::string> cache_after;
    };
    const std::string r28 = revision(28);
    const std::string r30 = revision(30);
    // refreshed() returns what is served afterwards: the cache if any, else the built-in document.
    // The first case creates the missing folder. The second differs from r28 only by a space after
    // the opening brace, so an equal revision never replaces the cache even when its text differs.
    // An older revision, schema 2, a non-http link or status 500 also keep the cache.
    const Case cases[] = {
        {"first, into a missing folder", 200, r28, r28},
        {"same revision", 200, revision(28).replace(0, 1, "{ "), r28},
        {"older", 200, revision(27), r28},
        {"schema 2", 200, doc([](json::Value& v) { v["revision"] = 40; v["schemaVersion"] = 2; }), r28},
        {"bad link", 200, doc([](json::Value& v) { v["revision"] = 40; v["pitch"]["cta"]["url"] = "ftp://x"; }), r28},
        {"server error", 500, revision(41), r28},
        {"newer", 200, r30, r30},
    };
    for (const auto& c : cases) {
        serve(c.status, c.body);
        EXPECT_EQ(refreshed(), c.cache_after.value_or(std::string(kBuiltinHomePromo))) << c.name;
        EXPECT_EQ(cached(), c.cache_after) << c.name;
    }
}

TEST_F(Promo, FetchErrorsAndTheirTexts) {
    serve(503, R"({"error":"maintenance"})");
    // The body has no message, so the message comes from the "error" code.
    EXPECT_EQ(harness.runtime.block_on(fetch_promo_into_cache(harness.state->api_client)),
              std::unexpected(CommandError(CommandError::Backend{503, "maintenance"})));
    // A cache folder that is a file: nothing can be written there.
    tmp.write("promo", "a file");
    serve(200, revision(28));
    auto failed = harness.runtime.block_on(fetch_promo_into_cache(harness.state->api_client));
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().is<CommandError::Storage>()) << failed.error();
    // The storage message starts with "writing promo cache: ".
    EXPECT_EQ(std::get<CommandError::Storage>(failed.error().value).message.rfind("writing promo cache: ", 0), 0u);
}

TEST_F(Promo, ManyCallsStartOneBackgroundFetch) {
    testing::capture_logs();
    testing::clear_logged_events();
    serve(200, revision(28));
    // Twenty reads of the promo, each answered from what is on hand, share one background fetch.
    for (int i = 0; i < 20; ++i) served();
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    // Polls for up to about two seconds until the background fetch has written the cache.
    for (int i = 0; i < 100 && !cached(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(cached(), revision(28));
    EXPECT_EQ(served(), revision(28));
    // Waits so that a second fetch, had the read above started one, would have reached the server.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.request_count(), 1u);
    for (int i = 0; i < 100 && testing::logged("home-promo: cached a newer payload").empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    // The success is logged exactly once, under this target.
    const auto logged = testing::logged("home-promo: cached a newer payload");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, "corvantis_launcher_lib::api::promo");
}

TEST_F(Promo, ConcurrentRefreshesLeaveTheNewestWholeDocument) {
    // Each request gets its own revision; later revisions are answered sooner, so
    // without serialisation an older document would land last.
    std::atomic<int> next{28};
    server.get("/api/launcher/home-promo", [&](const httplib::Request&, httplib::Response& res) {
        const int rev = next++;
        // Revision 28 waits 32 ms and revision 43 waits 17 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, 60 - rev)));
        res.set_content(revision(rev), "application/json");
    });
    std::vector<std::future<std::expected<bool, CommandError>>> fetches;
    // Sixteen fetches receive revisions 28 through 43 in the order they reach the handler.
    for (int i = 0; i < 16; ++i) fetches.push_back(harness.runtime.spawn(fetch_promo_into_cache(harness.state->api_client)));
    // Each fetch must succeed (the expected holds a value), whether or not it replaced the cache.
    for (auto& f : fetches) EXPECT_TRUE(f.get());
    // Only the highest revision remains, whole, although its reply came back among the first.
    EXPECT_EQ(cached(), revision(43));
    EXPECT_EQ(load_promo_json(), revision(43));
}

TEST_F(Promo, LinkCommandsOpenOnlyWebLinks) {
    struct Case {
        const char* command;
        json::Value args;
        CommandReply reply;
    };
    // open_news_link accepts http(s) in any letter case and refuses other schemes with a fixed
    // message. open_promo_link looks up the target case-sensitively.
    const Case cases[] = {
        {"open_news_link", {{"url", "https://news.example/a?b=1"}}, {true, "null"}},
        {"open_news_link", {{"url", "HTTP://news.example/"}}, {true, "null"}},
        {"open_news_link", {{"url", "ftp://news.example/"}}, {false, R"("refusing to open a non-http(s) URL")"}},
        {"open_news_link", {{"url", "file:///etc/passwd"}}, {false, R"("refusing to open a non-http(s) URL")"}},
        {"open_news_link", {{"url", "news.example"}}, {false, R"("refusing to open a non-http(s) URL")"}},
        {"open_promo_link", {{"target", "backer-manage"}}, {true, "null"}},
        {"open_promo_link", {{"target", "Roadmap"}}, {false, R"("no http(s) promo link for target 'Roadmap'")"}},
    };
    for (const auto& c : cases) EXPECT_EQ(harness.call(c.command, c.args), c.reply) << c.args.dump();
    // Only accepted URLs reach the opener, in call order. With no cache file, the promo target
    // resolves through the built-in document.
    EXPECT_EQ(harness.opener.urls(), (std::vector<std::string>{"https://news.example/a?b=1", "HTTP://news.example/",
                                                              *promo_link_url(kBuiltinHomePromo, "backer-manage")}));
    // An opener failure is returned as the reply's error text.
    harness.opener.fail_with("no browser here");
    EXPECT_EQ(harness.call("open_promo_link", {{"target", "roadmap"}}), (CommandReply{false, R"("no browser here")"}));
}

}  // namespace
}  // namespace corvantis
