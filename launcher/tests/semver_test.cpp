/*
 * Tests Version::parse, to_string and ordering. Strict text must come back unchanged from
 * to_string, each malformed text must be refused with its exact message, and a list written in
 * ascending order is compared pairwise. Release numbers and pre-release identifiers decide the
 * order first; build metadata orders versions only after that, as the list between "0.16.6-rc.1"
 * and "0.16.6+a.1" shows.
 */
#include <gtest/gtest.h>

#include "support/semver.hpp"

using corvantis::semver::Version;

TEST(Semver, ParsesStrictlyAndDisplaysBack) {
    // The list covers the largest u64 as major, hyphens inside a pre-release identifier, and a
    // leading zero in build metadata ("007"), which is accepted there but refused in pre-release
    // identifiers.
    for (const char* text : {"0.16.6", "1.2.3-rc.1", "1.0.0-alpha-1.0a+build.007", "0.0.0+20250301",
                             "18446744073709551615.0.0", "1.0.0-x.7.z.92"}) {
        auto v = Version::parse(text);
        // The streamed message is built only when the assertion fails, so error() is read only
        // after a failed parse.
        ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
        EXPECT_EQ(v->to_string(), text);
    }
    // Pre-release and build text are split on dots into string identifiers, so "rc.2+b.5" gives
    // {"rc", "2"} and {"b", "5"}.
    auto v = Version::parse("0.17.0-rc.2+b.5");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->minor, 17u);
    EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "2"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"b", "5"}));
}

TEST(Semver, RefusesNonStrictText) {
    struct Case { const char* text; const char* reason; };
    // Each input is paired with the exact error text; "18446744073709551616" is one past the
    // largest u64.
    const Case cases[] = {
        {"", "empty string, expected a semver version"},
        {"v1.2.3", "unexpected character 'v' while parsing major version number"},
        {"0.17", "unexpected end of input after minor version number"},
        {"1.02.3", "invalid leading zero in minor version number"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        {"1.2.3+", "empty identifier segment in build metadata"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"1.2.3-a_b", "unexpected character '_' after pre-release identifier"},
        {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
    };
    for (const auto& c : cases) {
        auto v = Version::parse(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error(), c.reason) << c.text;
    }
}

TEST(Semver, OrdersByPrecedenceThenBuildMetadata) {
    // Each strictly below the next.
    const char* ascending[] = {
        "0.16.5",        "0.16.6-alpha",    "0.16.6-alpha.1",  "0.16.6-alpha.beta", "0.16.6-beta",
        "0.16.6-beta.2", "0.16.6-beta.11",  "0.16.6-rc.1",     "0.16.6-rc.1+1",     "0.16.6",
        "0.16.6+1",      "0.16.6+01",       "0.16.6+2",        "0.16.6+a",          "0.16.6+a.1",
        "0.16.10",       "0.17.0-rc.2",     "0.17.0",          "1.0.0"
    };
    std::vector<Version> versions;
    for (const char* text : ascending) versions.push_back(*Version::parse(text));
    // Since the list is strictly ascending, comparing the indexes gives the expected result. For
    // example, i=5 ("0.16.6-beta.2") against j=6 ("0.16.6-beta.11") must be less, so numeric
    // identifiers compare as numbers, not as text.
    for (std::size_t i = 0; i < versions.size(); ++i) {
        for (std::size_t j = 0; j < versions.size(); ++j) {
            EXPECT_EQ(versions[i] <=> versions[j], i <=> j) << versions[i].to_string() << " vs " << versions[j].to_string();
        }
    }
    // Two parses of the same text must compare equal.
    EXPECT_EQ(*Version::parse("1.0.0-rc.1"), *Version::parse("1.0.0-rc.1"));
}
