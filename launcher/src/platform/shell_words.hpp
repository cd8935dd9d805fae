#pragma once
// Splits a stored launch-arguments text into words the way a POSIX shell reads
// a simple command line, without expanding anything: the words become argv
// elements, never a command for a shell.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::platform {

// Words part on runs of space, tab and line feed; single quotes are literal;
// inside double quotes a backslash escapes only `"`, `$`, `` ` ``, `\` and a line
// feed; outside quotes it takes the next character (a final one stays); a `#`
// that starts a word comments to the line's end; an empty quoted pair is an empty
// word. An unterminated quote fails with "missing closing quote".
std::expected<std::vector<std::string>, std::string> split_shell_words(std::string_view text);

}  // namespace corvantis::platform
