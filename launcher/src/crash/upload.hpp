#pragma once
// Sends the crash report files left by earlier runs, one at a time, and moves
// each accepted one into the "sent" subfolder. Started at set-up when the user
// allows crash reporting; nothing waits for it and it never fails loudly.
#include <asio.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/install/install_error.hpp"
#include "config/settings.hpp"
#include "storage/session_store.hpp"
#include "support/url.hpp"

namespace corvantis::crash {

inline constexpr std::string_view kUploadTarget = "corvantis_launcher_lib::crash::upload";
inline constexpr std::string_view kCrashClientId = "fvh-esegp-dnvzgm";
inline constexpr std::size_t kMaxReportBytes = 262'144;

struct UploadSummary {
    std::size_t uploaded = 0;
    std::size_t failed = 0;
    std::size_t skipped_oversize = 0;
};

// "crash" resolved against the base the start-up gives.
std::expected<Url, std::string> crash_ingest_url(const Url& base);

// The files directly in `dir` named "crash-*.json" but not "*.sent.json" that are
// regular files (links followed), in path order.
std::vector<std::filesystem::path> pending_crash_reports(const std::filesystem::path& dir);

// One pass over `dir`, blocking. A request that makes no progress is given up
// (connect 30 s, no data 60 s), and `cancel` ends the pass at once.
UploadSummary upload_crash_reports_from(const std::filesystem::path& dir, const std::string& ingest_url,
                                        std::string_view client_id, const std::optional<std::string>& token,
                                        const std::atomic<bool>* cancel = nullptr);

// The background task: one pass over crash_dir() on the blocking pool. An
// exception that escapes it is written as a crash report.
asio::awaitable<void> upload_crash_reports(std::string ingest_url, std::string client_id,
                                           std::optional<std::string> token);

// Ends a running upload (its request in flight included); the exit calls it so
// that shutdown never waits on a silent server.
void stop_crash_upload();

// The set-up step: when crash reporting is on (absent or unreadable settings
// count as on) the upload starts detached on `executor` with the ingest URL
// derived from `base` and the token in `store`, if any; otherwise one INFO line. A
// base that cannot take "crash" stops the launcher through panic(). The token is
// read by the upload itself, on the blocking pool: the credential store may wait
// on an unlock prompt, and the caller is the window's thread.
void start_crash_upload_step(asio::any_io_executor executor,
                             const std::expected<LauncherSettings, InstallError>& settings, const Url& base,
                             std::shared_ptr<const SessionStore> store);

}  // namespace corvantis::crash
