#include <gtest/gtest.h>

#include "support/url.hpp"

using namespace corvantis;

TEST(Url, ParsesAbsoluteUrlsIntoNormalForm) {
    struct Case { const char* input; const char* href; const char* host; int port; const char* path; };
    const Case cases[] = {
        {"HTTPS://Example.COM", "https://example.com/", "example.com", -1, "/"},
        {"https://example.com:443/a", "https://example.com/a", "example.com", -1, "/a"},
        {"https://api.example.com:8443/v1/", "https://api.example.com:8443/v1/", "api.example.com", 8443, "/v1/"},
        {"http://127.0.0.1:80/x", "http://127.0.0.1/x", "127.0.0.1", -1, "/x"},
        {"http://[::1]:8080/", "http://[::1]:8080/", "[::1]", 8080, "/"},
        {"  https://h.test/a\tb\n ", "https://h.test/ab", "h.test", -1, "/ab"},
        {"https://h.test/a b/\xC3\xA9/{x}", "https://h.test/a%20b/%C3%A9/%7Bx%7D", "h.test", -1, "/a%20b/%C3%A9/%7Bx%7D"},
        {"https://h.test/a/./b/../c", "https://h.test/a/c", "h.test", -1, "/a/c"},
        {"corvantis://run/SKU-1", "corvantis://run/SKU-1", "run", -1, "/SKU-1"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(url->str(), c.href) << c.input;
        EXPECT_EQ(url->host(), c.host) << c.input;
        EXPECT_EQ(url->port() ? int(*url->port()) : -1, c.port) << c.input;
        EXPECT_EQ(url->path(), c.path) << c.input;
    }

    auto full = Url::parse("https://user:secret@h.test:8443/p?a=1&b=2#frag").value();
    EXPECT_EQ(full.scheme(), "https");
    EXPECT_EQ(full.username(), "user");
    EXPECT_EQ(full.password(), "secret");
    EXPECT_EQ(full.query(), "a=1&b=2");
    EXPECT_EQ(full.fragment(), "frag");
    EXPECT_EQ(Url::parse("https://h.test/").value().query(), std::nullopt);
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrlWithAHost) {
    for (const char* bad : {"", "   ", "not a url", "/api/news", "example.com", "mailto:a@b.test", "https:///x",
                            "https://", "http://h.test:99999/", "http://h.test:8x/", "https://bad host/"}) {
        auto url = Url::parse(bad);
        EXPECT_FALSE(url) << bad;
        if (!url) {
            EXPECT_FALSE(url.error().empty()) << bad;
        }
    }
}

TEST(Url, JoinsReferencesTheWayBrowsersDo) {
    struct Case { const char* base; const char* reference; const char* joined; };
    const Case cases[] = {
        // Relative paths keep the base directory, dropping a last segment without "/".
        {"https://cdn.test/base/", "launcher/beta/latest.json", "https://cdn.test/base/launcher/beta/latest.json"},
        {"https://cdn.test/base", "launcher/beta/latest.json", "https://cdn.test/launcher/beta/latest.json"},
        {"https://cdn.test", "telemetry", "https://cdn.test/telemetry"},
        {"https://api.test/v1/x", "account", "https://api.test/v1/account"},
        {"https://cdn.test/game/", "patches/s/1.0_1.1.slices.json", "https://cdn.test/game/patches/s/1.0_1.1.slices.json"},
        // A leading "/" replaces the whole path and drops the base's query and fragment.
        {"https://api.test/prefix/?k=v#f", "/api/auth/me", "https://api.test/api/auth/me"},
        {"https://cdn.test/game/", "/chunks/ab/cdef.zst", "https://cdn.test/chunks/ab/cdef.zst"},
        {"https://api.test:8443/p", "/api/news", "https://api.test:8443/api/news"},
        // The base's query and fragment never leak into a relative path, even with "/" inside them.
        {"https://cdn.test/base?dir=/x/y#a/b", "latest.json", "https://cdn.test/latest.json"},
        // Characters a path cannot hold are encoded; "?" and "#" in a value start query and fragment.
        {"https://cdn.test/", "launcher/beta/{{target}}-{{arch}}/latest.json",
         "https://cdn.test/launcher/beta/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/latest.json"},
        {"https://api.test/", "/api/products/a b/channels/x?y#z", "https://api.test/api/products/a%20b/channels/x?y#z"},
        {"https://api.test/", "/api/products/a/b/channels/c/current", "https://api.test/api/products/a/b/channels/c/current"},
        {"https://cdn.test/a/b/", "../../../x", "https://cdn.test/x"},
        // Query-only and fragment-only references.
        {"https://h.test/p/q?old#f", "?new", "https://h.test/p/q?new"},
        {"https://h.test/p/q?old#f", "#g", "https://h.test/p/q?old#g"},
        {"https://h.test/p/q?old#f", "", "https://h.test/p/q?old"},
        // References that carry their own scheme or host.
        {"https://h.test/p", "http://other.test/x", "http://other.test/x"},
        {"https://h.test/p", "//other.test/x", "https://other.test/x"},
    };
    for (const auto& c : cases) {
        auto base = Url::parse(c.base);
        ASSERT_TRUE(base) << c.base;
        auto joined = base->join(c.reference);
        ASSERT_TRUE(joined) << c.base << " + " << c.reference << ": " << joined.error();
        EXPECT_EQ(joined->str(), c.joined) << c.base << " + " << c.reference;
    }
    EXPECT_FALSE(Url::parse("https://h.test/").value().join("http://bad host/"));
}

TEST(Url, OriginComparesSchemeHostAndEffectivePort) {
    auto url = [](const char* text) { return Url::parse(text).value(); };
    EXPECT_TRUE(url("https://h.test/a").same_origin(url("https://H.TEST:443/b?c")));
    EXPECT_TRUE(url("http://127.0.0.1:8080/").same_origin(url("http://127.0.0.1:8080/x")));
    EXPECT_FALSE(url("https://h.test/").same_origin(url("http://h.test/")));
    EXPECT_FALSE(url("https://h.test/").same_origin(url("https://h.test:8443/")));
    EXPECT_FALSE(url("https://h.test/").same_origin(url("https://g.test/")));
    EXPECT_EQ(url("https://h.test/").port_or_default(), 443);
    EXPECT_EQ(url("http://h.test:81/").port_or_default(), 81);
    EXPECT_EQ(url("corvantis://run/x").port_or_default(), std::nullopt);
}

TEST(Url, CredentialsAndQueryCanBeReplaced) {
    auto url = Url::parse("https://user:pw@h.test:8443/p/a?token=abc&x=1#frag").value();
    auto bare = url.without_credentials();
    EXPECT_EQ(bare.str(), "https://h.test:8443/p/a?token=abc&x=1#frag");
    EXPECT_EQ(bare.username(), "");
    EXPECT_EQ(bare.with_query("token=%3Credacted%3E&x=1").str(), "https://h.test:8443/p/a?token=%3Credacted%3E&x=1#frag");
    EXPECT_EQ(bare.with_query(std::nullopt).str(), "https://h.test:8443/p/a#frag");
}

TEST(Url, FormUrlencoding) {
    struct Case { std::string plain, encoded; };
    const Case cases[] = {
        {"AZaz09*-._", "AZaz09*-._"},
        {"a b", "a+b"},
        {"~!'()/?&=+%#", "%7E%21%27%28%29%2F%3F%26%3D%2B%25%23"},
        {"http://127.0.0.1:5000/cb", "http%3A%2F%2F127.0.0.1%3A5000%2Fcb"},
        {"\xC3\xA9\n", "%C3%A9%0A"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form_urlencode(c.plain), c.encoded) << c.plain;
        auto back = form_urldecode("k=" + c.encoded);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].second, c.plain) << c.encoded;
    }

    EXPECT_EQ(form_urlencode({{"redirect_uri", "http://127.0.0.1:1/cb"}, {"code_challenge_method", "S256"}}),
              "redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb&code_challenge_method=S256");

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(form_urldecode("code=a%2Bb+c&&state=&flag&=v&bad=%zz%4"),
              (Pairs{{"code", "a+b c"}, {"state", ""}, {"flag", ""}, {"", "v"}, {"bad", "%zz%4"}}));
    EXPECT_EQ(form_urldecode(""), Pairs{});
    EXPECT_EQ(form_urldecode("a=1=2"), (Pairs{{"a", "1=2"}}));
}
