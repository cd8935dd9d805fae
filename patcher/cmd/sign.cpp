/*
 * Runs the sign subcommand: given exactly two positionals, it signs the directory into the output
 * file through Sign and prints a summary, or an error line with status 1.
 */
#include <cstdio>

#include "cmd/commands.hpp"
#include "cmd/runner.hpp"
#include "pelto/ops.hpp"

namespace pelto::cmd {

int run_sign(std::span<char*> args) {
    auto p = take_positionals(args, "usage: corvantis-patcher sign <dir> <out.pws>", 2,
                              "expected exactly 2 positional args: <dir> <out.pws>");
    if (p.exit_status) return *p.exit_status;
    const std::string& dir = p.values[0];
    const std::string& out = p.values[1];
    if (auto r = Sign(Context::background(), dir, out); !r) return fatal("sign: " + r.error().message);
    std::printf("signed: %s -> %s\n", dir.c_str(), out.c_str());
    return 0;
}

}  // namespace pelto::cmd
