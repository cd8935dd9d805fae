/*
 * Checks the patcher's command-line contract by running the built binary and comparing its exact
 * stdout, stderr and exit status. The cases cover usage and version text, help flags, unknown
 * subcommands and flags, and wrong argument counts. Exit status is 0 for help and version, 1 for
 * count and path errors, and 2 for no arguments or unknown subcommands and flags. The path helpers
 * paths_conflict and clean_path are called directly, and apply is shown to refuse an output
 * directory that overlaps the target before it looks at the patch file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/commands.hpp"
#include "tests/cli_support.hpp"

namespace {

using pelto::testing::run_patcher;

const std::string kUsage =
    "corvantis-patcher 0.0.0-dev \xE2\x80\x94 pelto wrapper sidecar\n"
    "\n"
    "USAGE:\n"
    "  corvantis-patcher <subcommand> [args...]\n"
    "\n"
    "SUBCOMMANDS:\n"
    "  sign    <dir> <out.pws>                          Generate a pelto signature for a directory.\n"
    "  verify  <dir> <sig.pws>                          Verify a directory matches a signature.\n"
    "  diff    <old.pws> <new-dir> <out.pwr> <new.pws>  Produce a patch (and new sig) from an old sig + new dir.\n"
    "  apply   <target-dir> <patch.pwr> <out-dir>       Apply a patch to target-dir, writing the result into out-dir.\n"
    "  version                                          Print version and exit.\n"
    "\n";

const std::string kSignUsage = "usage: corvantis-patcher sign <dir> <out.pws>\n";
const std::string kVerifyUsage = "usage: corvantis-patcher verify <dir> <sig.pws>\n";
const std::string kDiffUsage = "usage: corvantis-patcher diff <old.pws> <new-dir> <out.pwr> <out-new.pws>\n";
const std::string kApplyUsage = "usage: corvantis-patcher apply <target-dir> <patch.pwr> <out-dir>\n";

// args follow the program name. out and err must match byte for byte.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

void expect_run(const Case& c) {
    std::string label;
    // Each argument is shown in brackets, so empty strings stay visible in failure messages.
    for (const auto& a : c.args) label += "[" + a + "]";
    const auto r = run_patcher(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
}

TEST(PatcherCli, UsageTextIsExact) {
    // The in-process usage_text must equal what the binary prints.
    EXPECT_EQ(pelto::cmd::usage_text(), kUsage);
    // The template is 595 bytes; its "%s" (2 bytes) became the 9-byte version.
    EXPECT_EQ(kUsage.size(), 595u - 2u + 9u);
}

TEST(PatcherCli, TopLevelDispatch) {
    // Subcommand names match exactly, with no case folding. Only help, -h and --help count as
    // help, so -help is unknown. Version ignores extra arguments. With no arguments, usage goes to
    // stderr with status 2, while explicit help prints the same text to stderr with status 0.
    const Case cases[] = {
        {{}, 2, "", kUsage},
        {{"help"}, 0, "", kUsage},
        {{"-h"}, 0, "", kUsage},
        {{"--help"}, 0, "", kUsage},
        {{"version"}, 0, "0.0.0-dev\n", ""},
        {{"-v"}, 0, "0.0.0-dev\n", ""},
        {{"--version", "extra"}, 0, "0.0.0-dev\n", ""},
        {{"-help"}, 2, "", "unknown subcommand: -help\n\n" + kUsage},
        {{"HELP"}, 2, "", "unknown subcommand: HELP\n\n" + kUsage},
        {{"Sign", "a", "b"}, 2, "", "unknown subcommand: Sign\n\n" + kUsage},
        {{""}, 2, "", "unknown subcommand: \n\n" + kUsage},
    };
    for (const auto& c : cases) expect_run(c);
}

TEST(PatcherCli, SubcommandFlagsAndCounts) {
    // One or two leading dashes mean the same flag, so --foo=bar is named -foo. Three dashes, or a
    // flag with an empty name, is bad syntax. Flag errors exit 2, count errors exit 1.
    const Case cases[] = {
        // Help flags print the subcommand's usage line and succeed.
        {{"verify", "-h"}, 0, "", kVerifyUsage},
        {{"sign", "--help"}, 0, "", kSignUsage},
        {{"diff", "-help=yes", "a"}, 0, "", kDiffUsage},
        {{"apply", "--h"}, 0, "", kApplyUsage},
        // No flag is defined, so any other flag is refused by name, value dropped.
        {{"verify", "-x", "d", "s.pws"}, 2, "", "flag provided but not defined: -x\n" + kVerifyUsage},
        {{"sign", "--foo=bar", "d", "s"}, 2, "", "flag provided but not defined: -foo\n" + kSignUsage},
        {{"diff", "---x"}, 2, "", "bad flag syntax: ---x\n" + kDiffUsage},
        {{"apply", "-=x"}, 2, "", "bad flag syntax: -=x\n" + kApplyUsage},
        // Wrong counts print the usage line, then the error line.
        {{"sign", "a"}, 1, "", kSignUsage + "error: expected exactly 2 positional args: <dir> <out.pws>\n"},
        {{"sign", "a", "b", "c"}, 1, "", kSignUsage + "error: expected exactly 2 positional args: <dir> <out.pws>\n"},
        {{"verify"}, 1, "", kVerifyUsage + "error: expected exactly 2 positional args: <dir> <sig.pws>\n"},
        {{"diff", "a", "b", "c"},
         1,
         "",
         kDiffUsage + "error: expected exactly 4 positional args: <old.pws> <new-dir> <out.pwr> <out-new.pws>\n"},
        {{"apply", "a", "b"},
         1,
         "",
         kApplyUsage + "error: expected exactly 3 positional args: <target-dir> <patch.pwr> <out-dir>\n"},
        // Scanning stops at the first positional ("-" is one) and after "--".
        {{"sign", "a", "-x", "-y"}, 1, "", kSignUsage + "error: expected exactly 2 positional args: <dir> <out.pws>\n"},
        {{"sign", "-", "-x", "-y"}, 1, "", kSignUsage + "error: expected exactly 2 positional args: <dir> <out.pws>\n"},
        {{"verify", "--", "-h"}, 1, "", kVerifyUsage + "error: expected exactly 2 positional args: <dir> <sig.pws>\n"},
    };
    for (const auto& c : cases) expect_run(c);
}

TEST(PatcherCli, PathsConflict) {
    struct PathCase {
        const char* a;
        const char* b;
        bool conflict;
    };
    const PathCase cases[] = {
        {"/game", "/game", true},
        {"/game", "/game/new", true},
        {"/game/sub", "/game", true},
        {"/game", "/game2", false},       // a common prefix without a separator is no nesting
        {"/Game", "/game/new", false},    // no case folding
        {"/", "/out", true},              // the root contains every path
        {"/game/", "/game//new/", true},  // cleaned before comparing
        {"/game/x/..", "/game", true},
        {"/a/b", "/a/c", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pelto::cmd::paths_conflict(c.a, c.b), c.conflict) << c.a << " vs " << c.b;
    }
    // An empty path cleans to ".". A ".." above the root is dropped, while leading ".." in a
    // relative path is kept.
    EXPECT_EQ(pelto::cmd::clean_path(""), ".");
    EXPECT_EQ(pelto::cmd::clean_path("/../a/./b/"), "/a/b");
    EXPECT_EQ(pelto::cmd::clean_path("../a/../.."), "../..");
}

TEST(PatcherCli, ApplyRefusesOverlappingDirectoriesBeforeOpeningAnything) {
    pelto::testing::TempDir tmp;
    const std::string game = tmp.str("game");
    std::filesystem::create_directories(game);
    const std::string patch = tmp.str("none.pwr");  // does not exist: the check runs first

    // Equal and nested outputs both fail with status 1 and the same message naming both paths.
    for (const std::string& out : {game, game + "/new"}) {
        const auto r = run_patcher({"apply", game, patch, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: apply: <out-dir> must not equal or be nested within <target-dir> (target=" + game +
                             " out=" + out + ")\n");
    }
    // The target inside the output is refused with the same text.
    auto r = run_patcher({"apply", game, patch, tmp.str()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("must not equal or be nested within"), std::string::npos);
    // A relative output is made absolute against the current directory first.
    r = run_patcher({"apply", game, patch, "out"}, game);
    EXPECT_EQ(r.status, 1);
    // The message shows out as typed, not its absolute form.
    EXPECT_EQ(r.err, "error: apply: <out-dir> must not equal or be nested within <target-dir> (target=" + game +
                         " out=out)\n");
    // Neither refused output directory was created.
    EXPECT_FALSE(std::filesystem::exists(game + "/new"));
    EXPECT_FALSE(std::filesystem::exists(game + "/out"));
}

}  // namespace
