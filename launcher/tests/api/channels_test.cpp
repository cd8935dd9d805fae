/*
 * Tests the lookup of a channel's current release: building its request path, writing a channel
 * summary, and fetching and decoding the record from a local TLS server. The fixture's client has
 * base path "/base/", but handlers are registered under "/api/products/...", which relies on the
 * request path replacing the base path. Each fetch blocks on the runtime, and failures are
 * compared as whole CommandError values.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/channels.hpp"
#include "support/http_server.hpp"
#include "support/runtime.hpp"
#include "support/test_ca.hpp"
#include "support/test_state.hpp"

namespace corvantis {
namespace {

using testing::HttpServer;

TEST(ChannelCurrentPath, EncodesEachValueAsOneSegmentAndRefusesDotSegments) {
    struct Case {
        std::string sku, channel, path;
    };
    // Letters, digits and "-._~" pass unchanged. Every other byte, including "/", "\", "?", "#",
    // "%", space and each byte of a multi-byte UTF-8 character, is percent-encoded, so each value
    // stays one path segment. "..." and an empty channel are accepted.
    const Case ok[] = {
        {"moonharbor", "stable", "/api/products/moonharbor/channels/stable/current"},
        {"a-b.c_d~e", "Beta9", "/api/products/a-b.c_d~e/channels/Beta9/current"},
        {"x/../admin", "stable", "/api/products/x%2F..%2Fadmin/channels/stable/current"},
        {"sku", "a\\b?c#d%e f", "/api/products/sku/channels/a%5Cb%3Fc%23d%25e%20f/current"},
        {"...", "", "/api/products/.../channels//current"},
        {"\xC3\xA9", "stable", "/api/products/%C3%A9/channels/stable/current"},
    };
    for (const auto& c : ok) EXPECT_EQ(channel_current_path(c.sku, c.channel), c.path) << c.sku << " " << c.channel;

    // Only a value that is exactly "." or ".." is refused; the message quotes it and names it as
    // sku or channel.
    EXPECT_EQ(channel_current_path("..", "stable"),
              std::unexpected(CommandError(CommandError::InvalidInput{"invalid sku: \"..\""})));
    EXPECT_EQ(channel_current_path(".", "stable"),
              std::unexpected(CommandError(CommandError::InvalidInput{"invalid sku: \".\""})));
    EXPECT_EQ(channel_current_path("moonharbor", ".."),
              std::unexpected(CommandError(CommandError::InvalidInput{"invalid channel: \"..\""})));
}

TEST(ChannelSummary, WritesThreeKeysCompactInOrder) {
    // Keys are written in the order version, isPublic, requiresLogin.
    EXPECT_EQ(json::write_compact(serialize_channel_summary({"1.2.3", true, false})),
              R"({"version":"1.2.3","isPublic":true,"requiresLogin":false})");
}

class FetchChannelCurrent : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::trust_test_ca(); }
    static void TearDownTestSuite() { testing::distrust_test_ca(); }

    std::expected<ChannelCurrent, CommandError> fetch(std::string sku, std::string channel) {
        return runtime.block_on(fetch_channel_current(client, std::move(sku), std::move(channel)));
    }
    // Replies at the path built from "moonharbor" and "stable", the values every fetch here uses.
    void answer(int status, std::string body) {
        server.reply("/api/products/moonharbor/channels/stable/current", status, std::move(body), "application/json");
    }

    HttpServer server{HttpServer::Tls::on};
    ApiClient client = testing::test_api_client(server.url("/base/"));
    Runtime runtime{Runtime::Options{1, 2}};
};

constexpr const char* kFull =
    R"({"sku":"moonharbor","channel":"stable","version":"1.4.0","buildId":"b77","manifestPath":"m/1.4.0.json",)"
    R"("prevVersion":"1.3.0","createdAt":"2026-01-02T03:04:05Z","isPublic":true,"requiresLogin":true,)"
    R"("extra":{"nested":[1,{"a":null}]}})";

TEST_F(FetchChannelCurrent, ReadsTheRecordWithoutAnyCredential) {
    // The record's camelCase keys fill the snake_case fields, and the unknown nested "extra"
    // member is ignored.
    answer(200, kFull);
    auto got = fetch("moonharbor", "stable");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->sku, "moonharbor");
    EXPECT_EQ(got->channel, "stable");
    EXPECT_EQ(got->version, "1.4.0");
    EXPECT_EQ(got->build_id, "b77");
    EXPECT_EQ(got->manifest_path, "m/1.4.0.json");
    EXPECT_EQ(got->prev_version, "1.3.0");
    EXPECT_EQ(got->created_at, "2026-01-02T03:04:05Z");
    EXPECT_TRUE(got->is_public);
    EXPECT_TRUE(got->requires_login);
    ASSERT_EQ(server.requests().size(), 1u);
    // The lookup is sent with no Authorization header.
    EXPECT_FALSE(server.requests()[0].header("Authorization"));
}

TEST_F(FetchChannelCurrent, OptionalAndDefaultedFields) {
    // prevVersion may be null and becomes nullopt. isPublic and requiresLogin may be left out and
    // then read as false. Empty strings are accepted.
    answer(200, R"({"sku":"","channel":"","version":"","buildId":"","manifestPath":"","prevVersion":null,"createdAt":""})");
    auto got = fetch("moonharbor", "stable");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->prev_version, std::nullopt);
    EXPECT_FALSE(got->is_public);
    EXPECT_FALSE(got->requires_login);
}

TEST_F(FetchChannelCurrent, BodiesThatAreNoRecordGiveTheDecodeText) {
    const CommandError invalid = CommandError::Backend{200, "invalid channels/current response: error decoding response body"};
    const std::string base =
        R"("sku":"s","channel":"c","version":"v","buildId":"b","manifestPath":"m","createdAt":"t")";
    // Each body breaks one rule: it is empty or not JSON, has null for a boolean that may only be
    // absent, repeats a key, has trailing text, lacks createdAt or buildId, or has a number where
    // text is required.
    const std::string bodies[] = {
        "",
        "not json",
        "{" + base + R"(,"isPublic":null})",
        "{" + base + R"(,"requiresLogin":null})",
        "{" + base + R"(,"version":"again"})",
        "{" + base + "} []",
        R"({"sku":"s","channel":"c","version":"v","buildId":"b","manifestPath":"m"})",
        R"({"sku":"s","channel":"c","version":"v","manifestPath":"m","createdAt":"t"})",
        R"({"sku":"s","channel":"c","version":1,"buildId":"b","manifestPath":"m","createdAt":"t"})",
    };
    for (const auto& body : bodies) {
        answer(200, body);
        EXPECT_EQ(fetch("moonharbor", "stable"), std::unexpected(invalid)) << body;
    }
}

TEST_F(FetchChannelCurrent, OtherStatusesGoThroughTheMapping) {
    // 204 is not treated as success here; it maps to Backend with the empty body.
    answer(204, "");
    EXPECT_EQ(fetch("moonharbor", "stable"), std::unexpected(CommandError(CommandError::Backend{204, ""})));
    answer(401, R"({"error":"x"})");
    EXPECT_EQ(fetch("moonharbor", "stable"), std::unexpected(CommandError(CommandError::Unauthorized{})));
    // A 404 with a message yields that message rather than the error code.
    answer(404, R"({"error":"channel_not_found","message":"no such channel"})");
    EXPECT_EQ(fetch("moonharbor", "stable"),
              std::unexpected(CommandError(CommandError::Backend{404, "no such channel"})));
}

TEST_F(FetchChannelCurrent, HostileValuesStayInsideTheirSegment) {
    // The server routes by the decoded path; the target shows what was sent.
    server.get("/api/products/a/b/channels/c?d#e/current", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kFull, "application/json");
    });
    EXPECT_TRUE(fetch("a/b", "c?d#e"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/products/a%2Fb/channels/c%3Fd%23e/current");
    // ".." is refused before any request is made, so the server's count stays at one.
    EXPECT_EQ(fetch("..", "stable"), std::unexpected(CommandError(CommandError::InvalidInput{"invalid sku: \"..\""})));
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace corvantis
