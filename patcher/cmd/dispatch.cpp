/*
 * Turns the program's arguments into an exit status: the first word selects help, the version, or
 * one of four subcommand runners, which receives the remaining words. Usage text goes to standard
 * error, with status 2 for no word or an unknown word and 0 for help; the version goes to standard
 * output. A runner that runs out of memory is caught here and reported as one error line with
 * status 1.
 */
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "cmd/commands.hpp"
#include "cmd/runner.hpp"

namespace pelto::cmd {

std::string usage_text() {
    std::string text = "corvantis-patcher ";
    text += kVersion;
    text +=
        " \u2014 pelto wrapper sidecar\n"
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
    return text;
}

namespace {

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    // Flushing keeps this stdio text ahead of later raw writes to descriptor 2 made by write_all.
    std::fflush(stderr);
}

}  // namespace

int run_main(std::span<char*> args) {
    if (args.empty()) {
        write_stderr(usage_text());
        return 2;
    }
    const std::string_view first = args[0];
    if (first == "-h" || first == "help" || first == "--help") {
        write_stderr(usage_text());
        return 0;
    }
    if (first == "-v" || first == "version" || first == "--version") {
        std::fputs(kVersion, stdout);
        std::fputs("\n", stdout);
        return 0;
    }
    const auto rest = args.subspan(1);
    using Runner = int (*)(std::span<char*>);
    // Any word other than the four names, including an unknown flag, maps to nullptr.
    Runner runner = first == "sign"     ? run_sign
                    : first == "verify" ? run_verify
                    : first == "diff"   ? run_diff
                    : first == "apply"  ? run_apply
                                        : nullptr;
    if (runner == nullptr) {
        write_stderr("unknown subcommand: " + std::string(first) + "\n\n" + usage_text());
        return 2;
    }
    try {
        return runner(rest);
    } catch (const std::bad_alloc&) {
        // A huge input must end like any other failure, with a line saying why,
        // not with an abort. The line is put together without allocating.
        char line[64];
        // The name is printed with its length as the precision, so the view needs no terminator,
        // and the buffer lives on the stack.
        const int n = std::snprintf(line, sizeof line, "error: %.*s: out of memory\n", static_cast<int>(first.size()),
                                    first.data());
        write_all(STDERR_FILENO, std::string_view(line, static_cast<std::size_t>(n)));
        return 1;
    }
}

}  // namespace pelto::cmd
