#pragma once
// File helpers shared by the launcher's state files and install steps.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvantis::fs {

// The path with `suffix` appended to its last component ("Game" -> "Game.staging").
// Trailing separators are dropped first so the suffix never lands inside the folder.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Why an atomic replacement failed: the step, the temporary file and the
// system's error text ("... (os error N)"). The caller words the message.
struct ReplaceError {
    enum class Step { write, rename };
    Step step;
    std::filesystem::path temp_path;
    std::string os_error;
};

// Writes `bytes` to the path plus ".tmp" (created or truncated), flushes it to
// disk and renames it over `target`. A failed step leaves the temporary file
// behind and the target unchanged. Parent folders are not created.
std::expected<void, ReplaceError> replace_atomically(const std::filesystem::path& target, std::string_view bytes);

// The whole file; the error keeps its code so callers can tell "not found" apart.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Writes all bytes to an open descriptor, resuming after interrupted writes;
// answers 0 or the errno of the failed write.
int write_all(int fd, std::string_view bytes);

// Creates or truncates the file and writes all bytes, in place (no temporary).
// A file it creates gets `mode` less the umask.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes,
                                                unsigned mode = 0666);

// Checks a relative path that comes from outside (manifests, patches, entry
// points): "/" and "\" both separate; empty text, a root, a drive or device
// prefix ("C:", "\\?\", "\\server\share") and ".." are refused; "." and empty
// components are dropped. Answers the remaining components or the reason.
std::expected<std::vector<std::string>, std::string> check_relative_path(std::string_view text);

}  // namespace corvantis::fs
