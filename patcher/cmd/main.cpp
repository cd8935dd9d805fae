// corvantis-patcher: signs, verifies, diffs and applies pelto trees.
#include <cstdio>
#include <span>
#include <string_view>

#include "cmd/commands.hpp"

int main(int argc, char** argv) {
    std::span<char*> args(argv, static_cast<std::size_t>(argc));
    return pelto::cmd::run_main(args.subspan(args.empty() ? 0 : 1));
}
