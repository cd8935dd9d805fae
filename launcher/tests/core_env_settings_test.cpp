/*
 * Tests the launcher settings read from environment variables: URL checking with the https rule,
 * the backend and CDN base URLs, the channel name and the Sentry DSN. The fixture saves and unsets
 * the four variables before each test and restores them afterwards. Each test changes a variable
 * between calls and expects the new result, so the getters must read the environment on every
 * call. A value that is not valid text is treated as unset.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "config/env_settings.hpp"

using namespace corvantis;

namespace {

constexpr const char* kVars[] = {"CORVANTIS_BACKEND_URL", "CORVANTIS_CDN_URL", "CORVANTIS_LAUNCHER_CHANNEL",
                                 "CORVANTIS_SENTRY_DSN"};

class EnvSettings : public ::testing::Test {
protected:
    // Only variables that are present are saved, so TearDown leaves the others unset.
    void SetUp() override {
        for (const char* name : kVars) {
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const char* name : kVars) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // nullopt unsets the variable, which lets one table mix unset and empty values.
    static void set(const char* name, std::optional<std::string> value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace

// What a URL text becomes: the parsed URL, or the text start-up stops with.
TEST(RequireHttpsUrl, Table) {
    struct Case {
        std::string text;
        bool allow_http;       // development build
        std::string expected;  // href, or "!" + the start of the message
    };
    // A failure row holds only the start of the expected error; an invalid URL's message ends with
    // parser detail in parentheses.
    const Case cases[] = {
        {"https://api.test", false, "https://api.test/"},
        {"HTTPS://API.test/v1", false, "https://api.test/v1"},  // the parser lowers the scheme
        {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080/"},
        {"http://127.0.0.1:8080", false, "!release build requires an https URL from L; got scheme http"},
        {"ftp://x.test", true, "!release build requires an https URL from L; got scheme ftp"},
        {"", false, "!invalid URL from L:  ("},
        {"not a url", false, "!invalid URL from L: not a url ("},
    };
    for (const auto& c : cases) {
        const auto got = require_https_url(c.text, "L", c.allow_http);
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(got) << c.text;
            EXPECT_TRUE(got.error().starts_with(c.expected.substr(1))) << c.text << ": " << got.error();
            if (got.error().starts_with("invalid URL")) {
                // Only the closing parenthesis of the parser detail is checked, not its wording.
                EXPECT_TRUE(got.error().ends_with(")")) << got.error();
            }
        } else {
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(got->str(), c.expected);
        }
    }
    // Without an explicit flag, http is allowed exactly when the build is not a release build.
    EXPECT_EQ(kReleaseBuild, !require_https_url("http://x.test", "L").has_value());
}

TEST_F(EnvSettings, UrlVariables) {
    ASSERT_TRUE(backend_base_url());
    // With nothing set, the built-in URLs are used and come back normalised with a trailing slash.
    EXPECT_EQ(backend_base_url()->str(), std::string(kBuiltinBackendUrl) + "/");
    ASSERT_TRUE(cdn_base_url());
    EXPECT_EQ(cdn_base_url()->str(), std::string(kBuiltinCdnUrl) + "/");

    set("CORVANTIS_BACKEND_URL", "https://api.test:8443");
    EXPECT_EQ(backend_base_url()->str(), "https://api.test:8443/");
    // Set but empty stops start-up; it does not fall back to the built-in value.
    set("CORVANTIS_BACKEND_URL", "");
    EXPECT_TRUE(backend_base_url().error().starts_with("invalid URL from CORVANTIS_BACKEND_URL:  ("));
    // A value that is not text counts as unset.
    set("CORVANTIS_BACKEND_URL", "https://api.test\xff");
    EXPECT_EQ(backend_base_url()->str(), std::string(kBuiltinBackendUrl) + "/");

    set("CORVANTIS_CDN_URL", "ftp://cdn.test");
    EXPECT_EQ(cdn_base_url().error(), "release build requires an https URL from CORVANTIS_CDN_URL; got scheme ftp");
}

TEST_F(EnvSettings, Channel) {
    // In these rows, empty values, "." and "..", and values with spaces, slashes, backslashes or
    // non-ASCII bytes fall back to stable. Letters keep their case, and "-", "_" and "..." are
    // accepted.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "stable"}, {"", "stable"},      {".", "stable"},     {"..", "stable"},
        {"be ta", "stable"},      {"a/b", "stable"},   {"a\\b", "stable"},  {"b\xc3\xa9ta", "stable"},
        {"beta", "beta"},         {"Beta", "Beta"},    {"internal", "internal"},
        {"dev-test_1", "dev-test_1"}, {"...", "..."},
    };
    for (const auto& [value, expected] : cases) {
        set("CORVANTIS_LAUNCHER_CHANNEL", value);
        EXPECT_EQ(launcher_channel(), expected) << value.value_or("<unset>");
    }
}

TEST_F(EnvSettings, SentryDsn) {
    // A whitespace-only value turns the DSN off instead of falling back to the built-in one. Any
    // other text is returned untrimmed.
    EXPECT_EQ(sentry_dsn(), std::string(kBuiltinSentryDsn));
    EXPECT_EQ(kBuiltinSentryDsn.size(), 95u);
    set("CORVANTIS_SENTRY_DSN", "   \t");
    EXPECT_EQ(sentry_dsn(), std::nullopt);
    set("CORVANTIS_SENTRY_DSN", " https://k@h.test/1");
    EXPECT_EQ(sentry_dsn(), " https://k@h.test/1");  // untrimmed
    set("CORVANTIS_SENTRY_DSN", "\xff");  // not text: unset
    EXPECT_EQ(sentry_dsn(), std::string(kBuiltinSentryDsn));
}
