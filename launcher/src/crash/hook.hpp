#pragma once
// Crash report files: written the moment the launcher crashes (a panic, an
// uncaught exception, a fatal signal) or the web interface reports a fatal error,
// into the crash folder, and uploaded at the next start. Writing never throws and
// never waits on a lock; a report that cannot be written is lost quietly.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "crash/context.hpp"
#include "platform/os_info.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace corvantis::crash {

inline constexpr std::string_view kCrashTarget = "crash";
inline constexpr std::string_view kCrashSchema = "corvantis.crash.v2";
inline constexpr std::size_t kKeepReports = 10;
inline constexpr std::chrono::seconds kMaxReportAge{2'592'000};  // 30 days

// What one crash was.
struct PanicRecord {
    std::string message;
    std::string location;   // "file:line:column", or "frontend"
    std::string backtrace;  // the crashing thread's frames, one per line
};

// 8 lowercase hex digits: SipHash-1-3 over a per-process counter and the time in
// nanoseconds, so two reports of one process never share an id.
std::string new_report_id();
std::string report_id_for(std::uint64_t counter, unsigned __int128 unix_nanos);

// "crash-2024-05-01T13-45-07-0f3c9a12.json".
std::string crash_file_name(time::Instant at, std::string_view report_id);

// The report's JSON (schema "corvantis.crash.v2"): message, backtrace and a
// present last_phase scrubbed; absent values null.
json::Value build_crash_report(const PanicRecord& panic, std::string_view launcher_version,
                               std::string_view report_id, time::Instant at, const platform::OsInfo& os,
                               const std::vector<json::Value>& recent_logs, const ReportContext& context);

// Builds, writes into crash_dir(), logs one ERROR line and prunes; answers the
// id also when nothing could be written.
std::string write_crash_file(const PanicRecord& panic, std::string_view launcher_version);
// A fatal interface error: location "frontend", "<no stack>" without a stack.
std::string write_frontend_crash_file(std::string_view message, std::optional<std::string_view> stack);

struct ReportFile {
    std::filesystem::path path;
    std::chrono::system_clock::time_point modified;
};
// The files to delete: past the `keep` newest, or older than `max_age` (a file
// from the future is judged by its place alone). The sort is stable.
std::vector<std::filesystem::path> prune_crash_files(std::vector<ReportFile> files,
                                                     std::chrono::system_clock::time_point now, std::size_t keep,
                                                     std::chrono::seconds max_age);
// Lists the folder (not its subfolders), keeps "crash-*.json" and deletes what
// prune_crash_files picks. Every failure is ignored.
void prune_crash_dir(const std::filesystem::path& dir);

struct StackFrame {
    std::uintptr_t address = 0;
    std::string module;         // file name of the object it lies in; empty when unknown
    std::uintptr_t offset = 0;  // from the object's start
    std::string symbol;         // demangled; empty when the object exports none
};

// The calling thread's frames, innermost first, without this function's own.
std::vector<StackFrame> capture_frames();
// One line per frame: "#N 0xADDR module+0xOFFSET [symbol]".
std::string render_backtrace(const std::vector<StackFrame>& frames);
std::string capture_backtrace();

// Writes the report of an exception that a command body or one of our tasks let
// escape; the process goes on.
void report_escaped_exception(std::string_view where) noexcept;

// Installs, once per process: the std::terminate handler and the fatal-signal
// handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) on an alternate stack of the
// calling thread. The OS record and the crash folder are resolved now, so the
// signal path neither allocates nor reads files.
void install_crash_hook();

// A fatal fault of the launcher: writes the report (and hands it to the
// crash-report client), then runs the previous terminate handler, whose abort
// writes no second file.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace corvantis::crash
