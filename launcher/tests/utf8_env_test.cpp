/*
 * Checks the UTF-8 helpers and the environment accessors against fixed inputs. Each byte string is
 * checked both for validity and for its sanitized form, in which ill-formed parts are replaced.
 * trim is checked on ASCII and other white space. env::get and get_trimmed_nonempty are checked
 * while one variable is set, changed and removed.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/env.hpp"
#include "support/utf8.hpp"

using namespace corvantis;

TEST(Utf8, ValidityAndReplacement) {
    struct Case { std::string bytes; bool valid; std::string sanitized; };
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\xC3\xA9", true, "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        // A character cut short is one ill-formed sequence: one replacement.
        {"\xE2\x82", false, "\xEF\xBF\xBD"},
        {"\xF0\x9F\x98" "A\xE2\x82", false, "\xEF\xBF\xBD" "A\xEF\xBF\xBD"},
        {"\xE0\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        // Streaming the bytes into the failure message shows which case broke.
        EXPECT_EQ(utf8::valid(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8::sanitize(c.bytes), c.sanitized) << c.bytes;
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(utf8::trim("  x y\t\n"), "x y");
    EXPECT_EQ(utf8::trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
    EXPECT_EQ(utf8::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
    // Input made only of white space trims to the empty string rather than failing.
    EXPECT_EQ(utf8::trim(" \t "), "");
}

TEST(Env, SetMeansPresentAndValidText) {
    ::setenv("CORVANTIS_TEST_ENV", "  value ", 1);
    EXPECT_EQ(env::get("CORVANTIS_TEST_ENV"), "  value ");
    EXPECT_EQ(env::get_trimmed_nonempty("CORVANTIS_TEST_ENV"), "value");
    ::setenv("CORVANTIS_TEST_ENV", "\xFF", 1);
    // Bytes that are not valid UTF-8 make get report absence, the same as an unset variable.
    EXPECT_EQ(env::get("CORVANTIS_TEST_ENV"), std::nullopt);
    ::setenv("CORVANTIS_TEST_ENV", " ", 1);
    EXPECT_EQ(env::get_trimmed_nonempty("CORVANTIS_TEST_ENV"), std::nullopt);
    ::unsetenv("CORVANTIS_TEST_ENV");
    EXPECT_EQ(env::get("CORVANTIS_TEST_ENV"), std::nullopt);
}
