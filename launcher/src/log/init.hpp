#pragma once
// Start-up of the logging pipeline: level from CORVANTIS_LOG_LEVEL, the log
// folder pruned and the daily file opened unless CORVANTIS_LOG_DISABLE is exactly
// "1", then the outputs in their order: the log ring, the log file, the
// crash-report client's breadcrumbs.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "log/file.hpp"
#include "log/pipeline.hpp"

namespace corvantis::log {

// Keeps the background writer running; dropping it writes the lines still queued
// and stops the writer. The start-up holds it for the life of the process.
class WriterGuard {
public:
    explicit WriterGuard(std::unique_ptr<BackgroundWriter> writer) : writer_(std::move(writer)) {}

private:
    std::unique_ptr<BackgroundWriter> writer_;
};

struct LoggingSetup {
    std::unique_ptr<Pipeline> pipeline;
    std::optional<WriterGuard> guard;  // none when file logging is off
    std::weak_ptr<LineQueue> file_queue;  // the guard's queue, for flushing
};

// Everything `init_logging` does except installing: reads the environment, prunes
// and opens the log folder (log_dir()), and composes the pipeline. File problems
// only turn file logging off.
LoggingSetup build_logging();

// The retention pass over one folder: lists it and deletes what prune_logs picks;
// errors are ignored.
void prune_log_dir(const std::filesystem::path& dir);

// Installs the process-wide pipeline and answers the writer guard (none when file
// logging is off). Called once, first thing at start-up; a second installation
// stops the process with "failed to set global default subscriber".
std::optional<WriterGuard> init_logging();

// Waits, at most `limit`, until the log file holds every line logged before the
// call: for a process about to end without unwinding. Returns at once when no
// file is written.
void flush_log_file(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace corvantis::log
