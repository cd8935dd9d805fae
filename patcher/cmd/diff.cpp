/*
 * Runs the diff subcommand: it takes exactly four positionals, hands them to Diff, and prints a
 * one-line summary, or an error line with status 1 when Diff fails.
 */
#include <cstdio>

#include "cmd/commands.hpp"
#include "cmd/runner.hpp"
#include "pelto/ops.hpp"

namespace pelto::cmd {

int run_diff(std::span<char*> args) {
    auto p = take_positionals(args, "usage: corvantis-patcher diff <old.pws> <new-dir> <out.pwr> <out-new.pws>", 4,
                              "expected exactly 4 positional args: <old.pws> <new-dir> <out.pwr> <out-new.pws>");
    if (p.exit_status) return *p.exit_status;
    const auto& v = p.values;
    if (auto r = Diff(Context::background(), v[0], v[1], v[2], v[3]); !r) return fatal("diff: " + r.error().message);
    std::printf("diffed: %s + %s -> %s (and new sig: %s)\n", v[0].c_str(), v[1].c_str(), v[2].c_str(),
                v[3].c_str());
    return 0;
}

}  // namespace pelto::cmd
