/*
 * Tests the list_entitlements and fetch_news commands end to end through CommandHarness, which
 * sends them to a local TLS server while a fake session store holds the token. Entitlements need a
 * token, send it as a bearer header and drop it when the backend refuses it. News are fetched
 * without the token and never drop it. Replies are compared as an ok flag plus JSON text.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/command_harness.hpp"
#include "support/http_server.hpp"
#include "support/test_ca.hpp"

namespace corvantis {
namespace {

using testing::CommandHarness;
using testing::FakeSessionStore;
using testing::HttpServer;

class Lists : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::trust_test_ca(); }
    static void TearDownTestSuite() { testing::distrust_test_ca(); }

    void answer(const std::string& path, int status, std::string body) {
        // Status and body are captured by value, so the handler keeps them after this call
        // returns.
        server.get(path, [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }

    HttpServer server{HttpServer::Tls::on};
    std::shared_ptr<FakeSessionStore> store = std::make_shared<FakeSessionStore>();
    CommandHarness harness{server.base_url(), store};
};

TEST_F(Lists, EntitlementsAreReadStrictlyAndAnsweredInTheBackendsForm) {
    const std::string full =
        R"({"sku":"moonharbor","displayName":"Moonharbor","channel":"beta","source":"store","sourceRef":"r-1",)"
        R"("grantedAt":"2026-01-01T00:00:00Z","expiresAt":"2027-01-01T00:00:00Z","more":{"x":[1]}})";
    // A minimal entry with only the required keys: sku, source, sourceRef and grantedAt.
    const std::string bare = R"({"sku":"moonharbor","source":"gift","sourceRef":"","grantedAt":"t"})";
    const std::string invalid =
        R"({"code":"backend","message":"invalid entitlements response body: error decoding response body","status":200})";
    struct Case {
        std::string body;
        CommandReply reply;
    };
    // On success each entry is re-emitted with exactly seven keys in backend naming: a missing
    // displayName becomes "", a missing channel or expiresAt becomes null, and unknown keys are
    // dropped. A null or missing list, a null displayName, a missing sourceRef or grantedAt, a
    // duplicated key or trailing text all give the fixed decode message with status 200.
    const Case cases[] = {
        {R"({"entitlements":[)" + full + "," + bare + R"(],"extra":null})",
         {true,
          R"([{"sku":"moonharbor","displayName":"Moonharbor","channel":"beta","source":"store","sourceRef":"r-1",)"
          R"("grantedAt":"2026-01-01T00:00:00Z","expiresAt":"2027-01-01T00:00:00Z"},)"
          R"({"sku":"moonharbor","displayName":"","channel":null,"source":"gift","sourceRef":"","grantedAt":"t","expiresAt":null}])"}},
        {R"({"entitlements":[]})", {true, "[]"}},
        {R"({"entitlements":null})", {false, invalid}},
        {R"({})", {false, invalid}},
        {R"({"entitlements":[{"sku":"m","displayName":null,"source":"s","sourceRef":"r","grantedAt":"t"}]})", {false, invalid}},
        {R"({"entitlements":[{"sku":"m","source":"s","grantedAt":"t"}]})", {false, invalid}},
        {R"({"entitlements":[{"sku":"m","source":"s","sourceRef":"r"}]})", {false, invalid}},
        {R"({"entitlements":[{"sku":"m","sku":"n","source":"s","sourceRef":"r","grantedAt":"t"}]})", {false, invalid}},
        {R"({"entitlements":[]} x)", {false, invalid}},
    };
    for (const auto& c : cases) {
        answer("/api/entitlements", 200, c.body);
        // The token is put back before each case, and the check after it shows that a decode
        // failure leaves the token in place.
        store->put("tok");
        EXPECT_EQ(harness.call("list_entitlements"), c.reply) << c.body;
        EXPECT_EQ(store->token(), "tok");
    }
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("Authorization"), "Bearer tok");
}

TEST_F(Lists, EntitlementsWithoutOrWithARefusedToken) {
    answer("/api/entitlements", 200, R"({"entitlements":[]})");
    // With no stored token the call is refused locally and the server is never asked.
    EXPECT_EQ(harness.call("list_entitlements"), (CommandReply{false, R"({"code":"unauthorized"})"}));
    EXPECT_EQ(server.request_count(), 0u);

    // A 401, or a 403 whose error code is "unauthorized", removes the token. The next call then
    // fails locally, so only two requests reach the server over both cases.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{401, ""}, {403, R"({"error":"unauthorized"})"}}) {
        answer("/api/entitlements", status, body);
        store->put("tok");
        EXPECT_EQ(harness.call("list_entitlements"), (CommandReply{false, R"({"code":"unauthorized"})"})) << status;
        EXPECT_EQ(store->token(), std::nullopt);
        EXPECT_EQ(harness.call("list_entitlements"), (CommandReply{false, R"({"code":"unauthorized"})"}));
    }
    EXPECT_EQ(server.request_count(), 2u);

    answer("/api/entitlements", 503, "down");
    store->put("tok");
    // A non-JSON body is passed whole as the message, and a plain server error keeps the token.
    EXPECT_EQ(harness.call("list_entitlements"), (CommandReply{false, R"({"code":"backend","message":"down","status":503})"}));
    EXPECT_EQ(store->token(), "tok");

    answer("/api/entitlements", 401, "");
    // Removing the refused token fails, and the storage error, with its "keyring error: " prefix,
    // replaces the unauthorized reply.
    store->remove_failure = "Platform secure storage failure: locked";
    EXPECT_EQ(harness.call("list_entitlements"),
              (CommandReply{false, R"({"code":"storage","message":"keyring error: Platform secure storage failure: locked"})"}));
}

TEST_F(Lists, NewsNeverCarriesTheTokenAndKeepsItOnRefusal) {
    store->put("tok");
    answer("/api/news", 200,
           R"({"news":[{"id":"n1","body":"Hello","linkUrl":"https://x.example/a","createdAt":"c","k":1},)"
           R"({"id":"n2","body":"","createdAt":"d"}]})");
    // An absent linkUrl becomes null, and unknown keys such as "k" are dropped.
    EXPECT_EQ(harness.call("fetch_news"),
              (CommandReply{true, R"([{"id":"n1","body":"Hello","linkUrl":"https://x.example/a","createdAt":"c"},)"
                                  R"({"id":"n2","body":"","linkUrl":null,"createdAt":"d"}])"}));
    const std::string invalid = R"({"code":"backend","message":"invalid news response: error decoding response body","status":200})";
    // A numeric id, a null list and a top-level array are each rejected.
    for (const char* body : {R"({"news":[{"id":1,"body":"b","createdAt":"c"}]})", R"({"news":null})", "[]"}) {
        answer("/api/news", 200, body);
        EXPECT_EQ(harness.call("fetch_news"), (CommandReply{false, invalid})) << body;
    }
    answer("/api/news", 401, "");
    // News refused with 401 still map to unauthorized, but the token is not removed.
    EXPECT_EQ(harness.call("fetch_news"), (CommandReply{false, R"({"code":"unauthorized"})"}));
    EXPECT_EQ(store->token(), "tok");
    // Even with a token stored, no news request carries it.
    for (const auto& request : server.requests()) EXPECT_FALSE(request.header("Authorization"));

    // Signed out, the news still come.
    store->put(std::nullopt);
    answer("/api/news", 200, R"({"news":[]})");
    EXPECT_EQ(harness.call("fetch_news"), (CommandReply{true, "[]"}));
}

}  // namespace
}  // namespace corvantis
