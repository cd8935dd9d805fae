#pragma once
// Companion programs that ship beside the launcher (corvantis-patcher): found in
// the launcher's own folder, never on PATH, and run from a fixed argument vector
// without a shell. The child gets /dev/null for input and output, its standard
// error goes to a pipe that is read to its end, and its environment is empty but
// for the sanitizers' option variables, so nothing of the launcher's (the session
// token above all) reaches it.
//
// The child never outlives the launcher: it asks the kernel for SIGKILL when the
// thread that started it ends, so a run blocks that thread until the child has
// been reaped. Call `run_companion` from the blocking pool (`spawn_blocking`).
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::platform {

// `name` in `dir`, or in the folder of /proc/self/exe when `dir` is empty. The
// file is not looked at here; a missing one fails the start. The error is the
// system's text when the launcher's own path cannot be read.
std::expected<std::filesystem::path, std::string> resolve_companion(std::string_view name,
                                                                    const std::filesystem::path& dir);

// How a companion run ended. `exit_code` is none when a signal ended the child.
struct CompanionExit {
    std::optional<int> exit_code;
    // The standard-error pieces joined with "\n", at most the last 64 KiB.
    std::string stderr_text;
};

// Starts `program` with `args`, reads its standard error to the end and reaps it.
// No time limit. The error is the system's text for a start that failed (the
// program missing or not executable included).
std::expected<CompanionExit, std::string> run_companion(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args);

// Cuts a stream of standard-error bytes into pieces, each line with its own line
// end ("\n" or "\r\n"; a "\r" that no "\n" follows ends a piece too; the rest at
// the end of the stream is a last piece), decodes each as UTF-8 with U+FFFD for an
// invalid sequence, and joins them with "\n". Only the last `cap` bytes of the
// joined text are kept, however much is fed.
class StderrPieces {
public:
    static constexpr std::size_t kDefaultCap = 64 * 1024;
    explicit StderrPieces(std::size_t cap = kDefaultCap) : cap_(cap) {}

    void feed(std::string_view bytes);
    // Ends the stream and answers the joined text.
    std::string finish();

private:
    void complete(std::string_view raw);
    void trim_pending();

    std::size_t cap_;
    std::string pending_;             // bytes of the piece not yet ended
    std::deque<std::string> pieces_;  // decoded, oldest first
    std::size_t joined_size_ = 0;     // of `pieces_` joined with "\n"
};

}  // namespace corvantis::platform
