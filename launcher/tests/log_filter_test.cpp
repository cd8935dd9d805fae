/*
 * Tests parse_log_level and LevelFilter. parse_log_level reads an optional level name, trimming
 * white space (Unicode white space included) and ignoring case, and falls back to info for unset,
 * empty or unrecognised text. LevelFilter picks the longest directive that matches a target, and
 * with_library_directives holds library targets at warn whatever the default level is.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "log/filter.hpp"

namespace corvantis::log {
namespace {

TEST(LogFilter, ParsesTheDefaultLevel) {
    struct Case {
        std::optional<std::string_view> value;
        Level level;
    };
    // Only the five level names count: "warning", "verbose" and a name with an inner space all
    // fall back to info.
    const Case cases[] = {
        {std::nullopt, Level::info}, {"trace", Level::trace},  {"  Debug  ", Level::debug},
        {"WARN", Level::warn},       {"error\n", Level::error}, {"\u00a0info\u3000", Level::info},
        {"verbose", Level::info},    {"", Level::info},         {"warning", Level::info},
        {"de bug", Level::info},     {"\xff", Level::info},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_log_level(c.value), c.level) << (c.value ? *c.value : "<unset>");
    }
    EXPECT_EQ(parse_log_level("\u00a0trace"), Level::trace);  // Unicode white space is trimmed too
}

TEST(LogFilter, LongestDirectiveDecidesAndLibrariesStayAtWarn) {
    struct Case {
        Level default_level;
        Level level;
        std::string_view target;
        bool passes;
    };
    // Library directives cover their own nested targets too, so "curl::http::conn" is held at
    // warn. The launcher's own targets follow the default, so at an error default they drop warn.
    // "asi" is not matched by the "asio" directive, so it falls back to the default.
    const Case cases[] = {
        {Level::info, Level::info, "corvantis_launcher_lib::commands::launch", true},
        {Level::info, Level::debug, "corvantis_launcher_lib::commands::launch", false},
        {Level::debug, Level::debug, "hardware", true},
        {Level::trace, Level::trace, "auth", true},
        {Level::trace, Level::info, "curl", false},              // libraries: WARN even when the default is lower
        {Level::trace, Level::debug, "curl::http::conn", false},
        {Level::debug, Level::warn, "openssl", true},
        {Level::error, Level::warn, "curl", true},               // ... and when it is higher
        {Level::error, Level::warn, "asio::detail", true},
        {Level::error, Level::warn, "nghttp2", true},
        {Level::error, Level::warn, "corvantis_launcher_lib::api::client", false},
        {Level::error, Level::error, "frontend", true},
        {Level::info, Level::info, "asi", true},                 // a prefix of a directive does not match it
    };
    for (const auto& c : cases) {
        const auto filter = LevelFilter::with_library_directives(c.default_level);
        EXPECT_EQ(filter.enabled(c.level, c.target), c.passes)
            << "default " << static_cast<int>(c.default_level) << ", level " << static_cast<int>(c.level) << ", "
            << c.target;
    }

    // For "a::b::c", "a::b" is the longer match and allows trace. "a::c" matches only "a", which
    // requires error, and "b" matches nothing, so it uses the info default.
    const LevelFilter nested(Level::info, {{"a", Level::error}, {"a::b", Level::trace}});
    EXPECT_TRUE(nested.enabled(Level::trace, "a::b::c"));
    EXPECT_FALSE(nested.enabled(Level::warn, "a::c"));
    EXPECT_TRUE(nested.enabled(Level::info, "b"));
}

}  // namespace
}  // namespace corvantis::log
