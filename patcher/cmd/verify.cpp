/*
 * Runs the verify subcommand: given exactly two positionals, it checks the directory against the
 * signature through Verify and prints a summary, or an error line with status 1.
 */
#include <cstdio>

#include "cmd/commands.hpp"
#include "cmd/runner.hpp"
#include "pelto/ops.hpp"

namespace pelto::cmd {

int run_verify(std::span<char*> args) {
    auto p = take_positionals(args, "usage: corvantis-patcher verify <dir> <sig.pws>", 2,
                              "expected exactly 2 positional args: <dir> <sig.pws>");
    if (p.exit_status) return *p.exit_status;
    const std::string& dir = p.values[0];
    const std::string& sig = p.values[1];
    if (auto r = Verify(Context::background(), dir, sig); !r) return fatal("verify: " + r.error().message);
    std::printf("verified: %s matches %s\n", dir.c_str(), sig.c_str());
    return 0;
}

}  // namespace pelto::cmd
