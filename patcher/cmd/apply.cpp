#include <cstdio>

#include "cmd/commands.hpp"
#include "cmd/runner.hpp"
#include "pelto/ops.hpp"

namespace pelto::cmd {

int run_apply(std::span<char*> args) {
    auto p = take_positionals(args, "usage: corvantis-patcher apply <target-dir> <patch.pwr> <out-dir>", 3,
                              "expected exactly 3 positional args: <target-dir> <patch.pwr> <out-dir>");
    if (p.exit_status) return *p.exit_status;
    const std::string& target = p.values[0];
    const std::string& patch = p.values[1];
    const std::string& out = p.values[2];
    // Writing the new tree into (or around) the tree it is built from would
    // destroy the blocks the patch still has to copy; refuse before touching anything.
    if (paths_conflict(target, out)) {
        return fatal("apply: <out-dir> must not equal or be nested within <target-dir> (target=" + target +
                     " out=" + out + ")");
    }
    if (auto r = Apply(Context::background(), target, patch, out); !r) return fatal("apply: " + r.error().message);
    std::printf("applied: %s + %s -> %s\n", target.c_str(), patch.c_str(), out.c_str());
    return 0;
}

}  // namespace pelto::cmd
