#pragma once
// What the four subcommand runners share: the flag set that defines no flag, the
// one failure exit and the stream writes.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelto::cmd {

// Writes all of text to a file descriptor in as few writes as the kernel allows.
void write_all(int fd, std::string_view text);

// Writes "error: " + message + "\n" to standard error in one write and gives the
// exit status 1 for the runner to return.
int fatal(std::string_view message);

struct FlagParse {
    std::vector<std::string> positionals;
    // Set when parsing ended the run: 0 after a help flag, 2 after a bad flag.
    std::optional<int> exit_status;
};

// Parses a subcommand's arguments with no flags defined. Help and flag errors are
// reported to standard error followed by usage_line.
FlagParse parse_flags(std::span<char*> args, std::string_view usage_line);

// The shared shape of a runner up to the operation: flags, then the positional
// count. Returns the positionals, or the exit status when the run is over.
struct Positionals {
    std::vector<std::string> values;
    std::optional<int> exit_status;
};
Positionals take_positionals(std::span<char*> args, std::string_view usage_line, std::size_t count,
                             std::string_view count_message);

}  // namespace pelto::cmd
