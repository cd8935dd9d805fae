/*
 * Checks resolve_entrypoint, which joins a release's entrypoint onto the install directory.
 * Relative paths in either slash style, and paths with "." segments, resolve to a normalized path
 * under that directory. A missing entrypoint yields its own InstallError::BadPlan. Paths that are
 * absolute, drive-qualified or UNC-style, or that climb out with "..", also yield BadPlan, and
 * that message quotes the input.
 */
#include <gtest/gtest.h>

#include "commands/launch.hpp"

using namespace corvantis;

TEST(ResolveEntrypoint, JoinsSafeEntryPointsUnderTheDirectory) {
    const std::filesystem::path dir = "/games/Moonharbor/Game";
    struct Case {
        const char* entrypoint;
        const char* expected;
    };
    // Backslashes count as separators, so the Windows-style case lands on the same forward-slash
    // path as the case before it, and "./bin/./game" collapses to bin/game.
    const Case cases[] = {
        {"Moonharbor.exe", "/games/Moonharbor/Game/Moonharbor.exe"},
        {"bin/x64/Moonharbor.exe", "/games/Moonharbor/Game/bin/x64/Moonharbor.exe"},
        {"bin\\x64\\Moonharbor.exe", "/games/Moonharbor/Game/bin/x64/Moonharbor.exe"},
        {"./bin/./game", "/games/Moonharbor/Game/bin/game"},
    };
    for (const auto& c : cases) {
        auto got = resolve_entrypoint(dir, std::string(c.entrypoint));
        ASSERT_TRUE(got) << c.entrypoint;
        EXPECT_EQ(*got, c.expected) << c.entrypoint;
    }
}

TEST(ResolveEntrypoint, RefusesWhatCouldLeaveTheDirectory) {
    // With no entrypoint at all, the message names the publisher as the one to set it, which is
    // distinct from the unsafe-path message below.
    auto none = resolve_entrypoint("/g", std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), InstallError{InstallError::BadPlan{
                                "release has no entrypoint; the publisher must set one (reinstall after the release "
                                "is republished)"}});

    struct Case {
        const char* entrypoint;
        const char* quoted;
    };
    // The quoted column shows that the message escapes backslashes and double quotes, so
    // \Windows\game.exe appears with its backslashes doubled and the quotes around x appear
    // escaped.
    const Case cases[] = {
        {"", R"("")"},
        {"/usr/bin/game", R"("/usr/bin/game")"},
        {"\\Windows\\game.exe", R"("\\Windows\\game.exe")"},
        {"C:game.exe", R"("C:game.exe")"},
        {"\\\\server\\share\\game.exe", R"("\\\\server\\share\\game.exe")"},
        {"bin/../../game", R"("bin/../../game")"},
        {"..\\game \"x\".exe", R"("..\\game \"x\".exe")"},
    };
    for (const auto& c : cases) {
        auto got = resolve_entrypoint("/g", std::string(c.entrypoint));
        ASSERT_FALSE(got) << c.entrypoint;
        EXPECT_EQ(got.error(),
                  InstallError{InstallError::BadPlan{std::string("unsafe entrypoint ") + c.quoted +
                                                     ": must be a relative path under the install dir"}})
            << c.entrypoint;
    }
}
