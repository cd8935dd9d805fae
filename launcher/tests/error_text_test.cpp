/*
 * Checks the text helpers: os_error_text gives the system message followed by "(os error N)" for
 * an errno value or error_code, and debug_quote wraps text in quotes, escaping quotes,
 * backslashes, control characters and invalid bytes.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "support/error_text.hpp"

using namespace corvantis;

TEST(ErrorText, OsErrors) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(std::error_code(ENOSPC, std::system_category())),
              "No space left on device (os error 28)");
}

TEST(ErrorText, DebugQuote) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"sha1", "\"sha1\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l\n\r\t", "\"l\\n\\r\\t\""},
        {std::string("\0\x1b\x7f", 3), "\"\\0\\u{1b}\\u{7f}\""},
        {"\xC2\x85 é 'x'", "\"\\u{85} é 'x'\""},
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
    };
    // Streams the raw input on failure so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}
