#pragma once
// The clean-install pipeline: every chunk of a verified release into the install
// directory's `.staging` sibling, the build signature checked against the
// manifest's pin, then the swap into place with a fresh install record. An
// interrupted run for the same manifest bytes resumes, fetching only what does not
// verify on disk. Also the progress emitter that the download phases share.
#include <asio.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/install/install_error.hpp"
#include "commands/install/progress.hpp"
#include "events.hpp"
#include "install/downloader.hpp"
#include "state/app_state.hpp"

namespace corvantis {

struct AppHandle;

// What an install command hands to a pipeline.
struct InstallJob {
    std::filesystem::path install_dir;
    EventSink* events = nullptr;  // none: events are dropped, the cell still records
    std::shared_ptr<AppState> state;
    std::string sku;
    std::string channel;
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    std::shared_ptr<ProgressCell> progress_cell;
    // Where the patch road finds corvantis-patcher; none: the shell's defaults.
    const AppHandle* app = nullptr;
};

// The job's event sink, or one that drops everything.
EventSink& job_events(const InstallJob& job);

// Records and sends `downloading_chunks` at once and then every 200 ms, until the
// stop flag or the cancel flag is raised.
asio::awaitable<void> progress_emitter_task(EventSink* events, std::shared_ptr<const DownloadCounters> counters,
                                            std::shared_ptr<const std::atomic<bool>> stop,
                                            std::shared_ptr<const std::atomic<bool>> cancel,
                                            std::shared_ptr<ProgressCell> cell);

// Runs a download phase with `progress_emitter_task` beside it on the job's sink,
// cancel flag and cell; the emitter has ended when this returns, so no
// `downloading_chunks` follows what the caller publishes next.
asio::awaitable<std::expected<void, InstallError>> with_progress_emitter(
    const InstallJob& job, std::shared_ptr<const DownloadCounters> counters,
    asio::awaitable<std::expected<void, InstallError>> phase);

// Installs the release in full and answers its version. The install directory is
// checked first (no root, top-level or per-user data folder), and a release that
// needs a newer launcher is refused with `launcher_too_old`: a heal reaches here
// without planning. A failure after the pending record is written keeps the
// staging directory for a resume, except `manifest_verify_failed`,
// `sig_hash_mismatch`, `manifest_coordinate_mismatch`, `cancelled` and `bad_plan`,
// which remove it.
asio::awaitable<std::expected<std::string, InstallError>> run_full_download_install(std::string manifest_bytes,
                                                                                   std::optional<std::string> token,
                                                                                   InstallJob job);

}  // namespace corvantis
