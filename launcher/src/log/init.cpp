/*
 * Builds the process-wide logging pipeline from the environment, installs it, and lets later code
 * wait for the log file to catch up. build_logging reads the level and the disable switch,
 * prepares the log folder, and, when a DailyFileSink opens, wraps it in a BackgroundWriter whose
 * queue feeds the file output. init_logging stores that queue in a weak global before installing,
 * which is how flush_log_file finds it. The outputs always run in this order: log ring, then file,
 * then breadcrumbs.
 */
#include "log/init.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "config/dirs.hpp"
#include "crash/ring.hpp"
#include "support/env.hpp"
#include "support/json.hpp"

namespace corvantis::log {
namespace {

std::mutex g_file_queue_mutex;
// Weak, so this registry alone never keeps the queue alive; the mutex guards it because
// init_logging writes it and flush_log_file may read it from another thread.
std::weak_ptr<LineQueue> g_file_queue;  // the installed pipeline's, while file logging is on

}  // namespace

void prune_log_dir(const std::filesystem::path& dir) {
    auto entries = list_log_files(dir);
    if (!entries) return;
    const auto now = std::chrono::system_clock::now();
    // prune_logs chooses from the listing using now, kLogMaxAge and kLogSizeCap; each removal
    // error lands in ec and is ignored, so one undeletable file does not stop the pass.
    for (const auto& path : prune_logs(std::move(*entries), now, kLogMaxAge, kLogSizeCap)) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
}

LoggingSetup build_logging() {
    const auto level_text = env::get("CORVANTIS_LOG_LEVEL");
    const Level default_level =
        parse_log_level(level_text ? std::optional<std::string_view>(*level_text) : std::nullopt);
    // Only the exact value "1" disables; unset, "0" or "true" all compare unequal and leave file
    // logging on.
    const bool file_logging = env::get("CORVANTIS_LOG_DISABLE") != std::optional<std::string>("1");

    LoggingSetup setup;
    std::shared_ptr<LineQueue> file_queue;
    if (file_logging) {
        const std::filesystem::path dir = dirs::log_dir();
        std::error_code ec;
        // Errors are ignored here; if the folder is unusable, DailyFileSink::open fails below and
        // file logging is simply off.
        std::filesystem::create_directories(dir, ec);
        prune_log_dir(dir);
        if (auto sink = DailyFileSink::open(dir)) {
            auto writer = std::make_unique<BackgroundWriter>(std::move(sink), kWriterQueueLines);
            file_queue = writer->queue();
            setup.file_queue = file_queue;
            setup.guard.emplace(std::move(writer));
        }
    }

    std::vector<Output> outputs;
    outputs.emplace_back(&crash::ring_record_event);
    if (file_queue) {
        // The lambda takes the queue by move, so the file output holds its own share; each event
        // becomes one compact JSON line ending in a newline.
        outputs.emplace_back([queue = std::move(file_queue)](const Event& event) {
            std::string line = json::write_compact(crash::ring_event_json(event));
            line += '\n';
            queue->try_push(std::move(line));
        });
    }
    outputs.emplace_back(&breadcrumb_layer);
    setup.pipeline =
        std::make_unique<Pipeline>(LevelFilter::with_library_directives(default_level), std::move(outputs));
    return setup;
}

std::optional<WriterGuard> init_logging() {
    LoggingSetup setup = build_logging();
    {
        std::lock_guard<std::mutex> lock(g_file_queue_mutex);
        // Recorded before installing, so a flush right after installation already finds the queue;
        // with file logging off this stores an empty pointer.
        g_file_queue = setup.file_queue;
    }
    if (!install_global(std::move(setup.pipeline))) {
        // No panic hook exists yet, so no crash file either: just stop.
        std::fputs("failed to set global default subscriber\n", stderr);
        std::abort();
    }
    return std::move(setup.guard);
}

void flush_log_file(std::chrono::milliseconds limit) {
    std::shared_ptr<LineQueue> queue;
    {
        std::lock_guard<std::mutex> lock(g_file_queue_mutex);
        // Only the lookup happens under the lock; the wait of up to `limit` runs outside it, so
        // other callers are not held up.
        queue = g_file_queue.lock();
    }
    if (queue) queue->wait_written(limit);
}

}  // namespace corvantis::log
