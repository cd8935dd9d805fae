/*
 * Holds the plumbing shared by the subcommand runners: raw writes to standard error, the error
 * exit, a flag parser that defines no flags, the positional-count check built on it, and the path
 * checks that keep apply's output apart from its input. take_positionals calls parse_flags, which
 * stops at the first non-flag or at "--"; any flag other than help ends the run with status 2.
 * paths_conflict runs both paths through clean_abs, which joins a relative path to the current
 * directory before clean_path, and compares the results.
 */
#include "cmd/runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "cmd/commands.hpp"

namespace pelto::cmd {

// Retries after EINTR and advances past partial writes; any other error silently drops the rest of
// the text.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

int fatal(std::string_view message) {
    std::string line = "error: ";
    line += message;
    line += '\n';
    write_all(STDERR_FILENO, line);
    return 1;
}

namespace {

// The usage function of a subcommand's flag set: its usage line, then the flag
// defaults, of which there are none.
void print_usage(std::string_view usage_line) {
    std::string text(usage_line);
    text += '\n';
    write_all(STDERR_FILENO, text);
}

int flag_failure(std::string message, std::string_view usage_line) {
    message += '\n';
    write_all(STDERR_FILENO, message);
    print_usage(usage_line);
    return 2;
}

}  // namespace

FlagParse parse_flags(std::span<char*> args, std::string_view usage_line) {
    FlagParse out;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // An argument that does not start with '-', or "-" alone, ends the flags; it and every
        // later argument become positionals.
        if (arg.size() < 2 || arg[0] != '-') break;  // a positional, or "-" itself
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the flags and is consumed
                ++i;
                break;
            }
        }
        std::string_view name = arg.substr(dashes);
        // Names such as "---x", "-=x" or "--=v" are rejected as bad syntax.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            out.exit_status = flag_failure("bad flag syntax: " + std::string(arg), usage_line);
            return out;
        }
        // Only the part before '=' counts, so "--help=1" still asks for help.
        if (const auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
        if (name == "h" || name == "help") {
            print_usage(usage_line);
            out.exit_status = 0;
            return out;
        }
        // No flags are defined, so every other name fails here; the message always shows a single
        // dash.
        out.exit_status = flag_failure("flag provided but not defined: -" + std::string(name), usage_line);
        return out;
    }
    for (; i < args.size(); ++i) out.positionals.emplace_back(args[i]);
    return out;
}

Positionals take_positionals(std::span<char*> args, std::string_view usage_line, std::size_t count,
                             std::string_view count_message) {
    FlagParse parsed = parse_flags(args, usage_line);
    // The status from flag parsing passes through with no values.
    if (parsed.exit_status) return {{}, parsed.exit_status};
    if (parsed.positionals.size() != count) {
        print_usage(usage_line);
        // A wrong count prints the usage line, then the error line, and gives status 1 rather than
        // 2.
        return {{}, fatal(count_message)};
    }
    return {std::move(parsed.positionals), std::nullopt};
}

std::string clean_path(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // The `<=` visits the element after the last separator; a trailing '/' yields an empty part
    // that is skipped, and pos then passes size() to end the loop.
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        const std::string_view part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        // A ".." pops the previous real element; with nothing to pop it is kept in a relative path
        // and dropped at the root. For example, "a/../../b" gives "../b" and "/../b" gives "/b".
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    // For example, "a/.." leaves no parts and becomes ".".
    if (out.empty()) out = ".";
    return out;
}

std::string clean_abs(std::string_view path) {
    if (!path.empty() && path.front() == '/') return clean_path(path);
    std::vector<char> buf(PATH_MAX);
    // getcwd fails with ERANGE when the buffer is too small, so the buffer is doubled and the call
    // retried; any other failure falls back to cleaning the path alone.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return clean_path(path);
        buf.resize(buf.size() * 2);
    }
    std::string joined = buf.data();
    joined += '/';
    joined += path;
    return clean_path(joined);
}

bool paths_conflict(std::string_view a, std::string_view b) {
    const std::string ca = clean_abs(a);
    const std::string cb = clean_abs(b);
    if (ca == cb) return true;
    const std::string& shorter = ca.size() < cb.size() ? ca : cb;
    const std::string& longer = ca.size() < cb.size() ? cb : ca;
    // The prefix test alone would pair "/a/bc" with "/a/b", so the line below also requires a
    // separator right after the shorter path.
    if (!longer.starts_with(shorter)) return false;
    // The root ends with its separator already and contains every path.
    if (shorter.ends_with('/')) return true;
    return longer[shorter.size()] == '/';
}

}  // namespace pelto::cmd
