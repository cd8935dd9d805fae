/*
 * Tests the backend client: how map_api_error_response turns a response into a CommandError, how
 * requests are built and sent over TLS to a local test server, the body-size limit, and how
 * read_backend_json reports bodies that do not decode. The request tests trust the test
 * certificate authority for the whole suite. They build each request with api_get, api_post or
 * api_post_json, block on the runtime until api_send answers, then inspect what the server
 * recorded.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/client.hpp"
#include "support/http_server.hpp"
#include "support/runtime.hpp"
#include "support/test_ca.hpp"
#include "support/test_state.hpp"

namespace corvantis {
namespace {

using testing::HttpServer;

// A response with a default head whose status alone is set, carrying the given text as a readable
// body.
ApiResponse answer(std::uint16_t status, std::string body) {
    ApiResponse r{http::ResponseHead{}, std::move(body)};
    r.head.status = status;
    return r;
}

TEST(MapApiErrorResponse, DecidesByStatusThenErrorCode) {
    struct Case {
        std::uint16_t status;
        std::string body;
        CommandError expected;
    };
    const std::string html = "<html><body>Bad gateway</body></html>";
    // Status 401, or the exact error code "unauthorized" under any status (even 200), gives
    // Unauthorized. "invalid_input" gives InvalidInput with its message, or "" when the message is
    // absent or null; codes compare case-sensitively. Otherwise Backend takes the message, falling
    // back to the error code when the message is empty. A body that is not a single object with
    // one "error" key (HTML, trailing text, a duplicated key, no "error" key) is passed on whole.
    const Case cases[] = {
        {401, R"({"error":"invalid_input","message":"x"})", CommandError::Unauthorized{}},
        {401, "", CommandError::Unauthorized{}},
        {400, R"({"error":"unauthorized"})", CommandError::Unauthorized{}},
        {200, R"({"error":"unauthorized","message":"gone"})", CommandError::Unauthorized{}},
        {422, R"({"error":"invalid_input"})", CommandError::InvalidInput{""}},
        {422, R"({"error":"invalid_input","message":null})", CommandError::InvalidInput{""}},
        {400, R"({"error":"invalid_input","message":"bad sku"})", CommandError::InvalidInput{"bad sku"}},
        {400, R"({"error":"Invalid_Input","message":"m"})", CommandError::Backend{400, "m"}},
        {500, R"({"error":"boom","message":""})", CommandError::Backend{500, "boom"}},
        {500, R"({"error":"boom","message":"went wrong","extra":[1]})", CommandError::Backend{500, "went wrong"}},
        {502, html, CommandError::Backend{502, html}},
        {503, "", CommandError::Backend{503, ""}},
        {404, R"({"message":"no such product"})", CommandError::Backend{404, R"({"message":"no such product"})"}},
        {409, R"({"error":"unauthorized"} trailing)", CommandError::Backend{409, R"({"error":"unauthorized"} trailing)"}},
        {403, R"({"error":"a","error":"b"})", CommandError::Backend{403, R"({"error":"a","error":"b"})"}},
        {204, "", CommandError::Backend{204, ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(map_api_error_response(answer(c.status, c.body)), c.expected) << c.status << " " << c.body;
    }
}

TEST(MapApiErrorResponse, UnreadableBodyCountsAsEmpty) {
    // The body is an error rather than text, and the mapping treats it as "".
    ApiResponse r{http::ResponseHead{}, std::unexpected(http::Error{http::ErrorKind::body})};
    r.head.status = 500;
    EXPECT_EQ(map_api_error_response(r), CommandError(CommandError::Backend{500, ""}));
}

class ApiClientRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::trust_test_ca(); }
    static void TearDownTestSuite() { testing::distrust_test_ca(); }

    // A request that failed to build is returned as its error without contacting the server.
    std::expected<ApiResponse, CommandError> send(const ApiClient& client,
                                                  std::expected<http::Request, CommandError> request) {
        if (!request) return std::unexpected(request.error());
        return runtime.block_on(api_send(client, std::move(*request)));
    }

    HttpServer server{HttpServer::Tls::on};
    Runtime runtime{Runtime::Options{1, 2}};
};

TEST_F(ApiClientRequests, PathReplacesTheBasePathAndBearerIsSentOnlyWhenGiven) {
    server.get("/api/auth/me", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    server.post("/api/auth/logout", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // The base URL carries a path, query and fragment, yet the request below reaches
    // "/api/auth/me", so the request path replaces all three.
    const ApiClient client = testing::test_api_client(server.url("/prefix/deeper/?q=1#frag"));

    // The token has a space and a quote; it is sent after "Bearer " unchanged and unescaped.
    auto me = send(client, api_get(client, "/api/auth/me", "tok en\"x"));
    ASSERT_TRUE(me) << me.error();
    EXPECT_EQ(me->status(), 200);
    EXPECT_EQ(*me->body, "{}");
    // No token is given, so this request must carry no Authorization header at all.
    auto out = send(client, api_post(client, "/api/auth/logout", std::nullopt));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status(), 204);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/auth/me");
    EXPECT_EQ(requests[0].headers.count("Authorization"), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok en\"x");
    EXPECT_EQ(requests[0].header("User-Agent"), "corvantis-launcher/0.16.6");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].headers.count("Authorization"), 0u);
}

TEST_F(ApiClientRequests, JsonPostCarriesTheCompactBody) {
    server.post("/api/auth/launcher/token", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    const ApiClient client = testing::test_api_client(server.base_url());
    json::Value body = json::Value::object();
    body["code"] = "c";
    body["code_verifier"] = "v";
    ASSERT_TRUE(send(client, api_post_json(client, "/api/auth/launcher/token", std::nullopt, body)));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The body is compact JSON with no spaces, keys in the order they were set.
    EXPECT_EQ(requests[0].body, R"({"code":"c","code_verifier":"v"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(ApiClientRequests, TransportFailuresAreNetworkAndLongBodiesUnreadable) {
    const ApiClient client = testing::test_api_client(server.base_url());
    server.get("/big", [](const httplib::Request&, httplib::Response& res) {
        // One byte over the limit: the exchange still succeeds with status 200, but the body is an
        // error instead of text.
        res.set_content(std::string(kMaxBackendBody + 1, 'x'), "text/plain");
    });
    server.get("/fits", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(kMaxBackendBody, 'x'), "text/plain");
    });
    auto big = send(client, api_get(client, "/big", std::nullopt));
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->status(), 200);
    ASSERT_FALSE(big->body);
    // read_backend_json reports an unreadable body as Backend with the status, the caller's prefix
    // and then the body error's message.
    EXPECT_EQ(read_backend_json<json::Value>(*big, "invalid x: "),
              std::unexpected(CommandError(CommandError::Backend{200, "invalid x: " + big->body.error().message()})));
    auto fits = send(client, api_get(client, "/fits", std::nullopt));
    ASSERT_TRUE(fits && fits->body) << (fits ? "" : fits.error().code());
    EXPECT_EQ(fits->body->size(), kMaxBackendBody);

    // Port 1 on the loopback address is expected to refuse the connection, which must surface as a
    // Network error, not Backend.
    const ApiClient nowhere = testing::test_api_client("https://127.0.0.1:1/");
    auto refused = send(nowhere, api_get(nowhere, "/api/news", std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<CommandError::Network>()) << refused.error();
}

TEST(ReadBackendJson, ParseFailureNamesTheDecodeError) {
    struct Rec {
        std::string a;
        static auto json_schema() { return json::record<Rec>("Rec", json::required("a", &Rec::a)); }
    };
    auto r = [](std::string body) { return answer(200, std::move(body)); };
    // Surrounding whitespace and unknown keys are accepted.
    EXPECT_EQ(read_backend_json<Rec>(r(R"( {"a":"x","b":2} )"), "p: ")->a, "x");
    // Empty text, a missing or wrongly typed required field, trailing text and a duplicated key
    // all give the same fixed message after the prefix.
    for (const char* body : {"", "{}", R"({"a":1})", R"({"a":"x"} x)", R"({"a":"x","a":"y"})"}) {
        EXPECT_EQ(read_backend_json<Rec>(r(body), "p: "),
                  std::unexpected(CommandError(CommandError::Backend{200, "p: error decoding response body"})))
            << body;
    }
}

}  // namespace
}  // namespace corvantis
