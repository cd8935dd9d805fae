/*
 * Tests split_shell_words against shell-like word rules with no expansion. Spaces, tabs and
 * newlines separate words, but a carriage return does not. Single quotes are literal, and inside
 * double quotes a backslash escapes only $, `, ", backslash and newline. A backslash-newline joins
 * lines, a trailing backslash stays, and # starts a comment only at the start of a word. Every
 * unclosed quote fails with the same message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell_words.hpp"

using namespace corvantis;

TEST(ShellWords, Rules) {
    using Words = std::vector<std::string>;
    struct Case {
        std::string text;
        Words words;
    };
    const Case cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"-windowed -res 1280 720", {"-windowed", "-res", "1280", "720"}},
        {"a\rb c", {"a\rb", "c"}},
        {"'a \"b\" \\c'", {"a \"b\" \\c"}},
        {"\"x y\" z", {"x y", "z"}},
        {R"("\"\$\`\\\n\a")", {"\"$`\\\\n\\a"}},
        {"\"a\\\nb\"", {"ab"}},
        {R"(a\ b \'c\")", {"a b", "'c\""}},
        {"a\\\nb", {"ab"}},
        {"a \\\n b", {"a", "b"}},
        {"end\\", {"end\\"}},
        {"-a #comment words\n-b", {"-a", "-b"}},
        {"-a #x", {"-a"}},
        {"a#b", {"a#b"}},
        {"'x'\"y\"z", {"xyz"}},
        {"'' \"\" a''", {"", "", "a"}},
        {"$HOME `id` ;|&", {"$HOME", "`id`", ";|&"}},
    };
    for (const auto& c : cases) {
        auto got = platform::split_shell_words(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.words) << c.text;
    }
    // In "a \"b\\\"", the escaped quote does not close the open one.
    for (const char* bad : {"\"open", "'open", "a \"b\\\"", "ok 'it' \"x"}) {
        auto got = platform::split_shell_words(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error(), "missing closing quote");
    }
}
