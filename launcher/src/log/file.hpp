#pragma once
// The log folder: which files are logs, the retention pass over them, and the
// daily file written by a background thread through a bounded queue.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/time.hpp"

namespace corvantis::log {

inline constexpr std::chrono::seconds kLogMaxAge{604'800};          // 7 days
inline constexpr std::uint64_t kLogSizeCap = 52'428'800;            // 50 MiB
inline constexpr std::size_t kWriterQueueLines = 128'000;

// The retention pass's view of one file, from the directory listing.
struct LogFileEntry {
    std::filesystem::path path;
    std::chrono::system_clock::time_point modified;
    std::uint64_t size = 0;
};

// Names that begin with "launcher" and end with "log" ("launcherlog" and
// "launcher-old.log" too); the comparison is exact, so "Launcher.log" is not one.
bool is_log_file_name(std::string_view name);

// "launcher.YYYY-MM-DD.log" for the UTC date of `t`.
std::string log_file_name(time::Instant t);

// The regular files (links followed) of `dir` with log file names; entries that
// cannot be read are skipped. None when the folder cannot be listed.
std::optional<std::vector<LogFileEntry>> list_log_files(const std::filesystem::path& dir);

// The paths to delete: first every file older than `max_age` (a file dated in the
// future has no age and stays), then, oldest first, kept files until their total
// size is at most `size_cap`. Equal times keep the listing's order.
std::vector<std::filesystem::path> prune_logs(std::vector<LogFileEntry> entries,
                                              std::chrono::system_clock::time_point now,
                                              std::chrono::seconds max_age, std::uint64_t size_cap);

// Where the background writer puts its lines; called on the writer thread only.
class LineSink {
public:
    virtual ~LineSink() = default;
    // One or more whole lines; failures are the sink's to swallow.
    virtual void write(std::string_view lines) = 0;
};

// Appends to "launcher.<UTC date>.log" in a folder, switching to a new file with
// the first write after midnight UTC.
class DailyFileSink final : public LineSink {
public:
    using Clock = std::function<time::Instant()>;

    // Opens today's file for appending; none when it cannot be opened.
    static std::unique_ptr<DailyFileSink> open(std::filesystem::path dir, Clock clock = time::now);
    ~DailyFileSink() override;

    void write(std::string_view lines) override;

private:
    DailyFileSink(std::filesystem::path dir, Clock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}
    bool open_for(const std::string& name);

    std::filesystem::path dir_;
    Clock clock_;
    std::string name_;
    int fd_ = -1;
};

// The bounded queue between the logging threads and the writer thread.
class LineQueue {
public:
    explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

    // Never waits: false when the queue is full or closed (the line is dropped).
    bool try_push(std::string line);

    // Writer side: waits for lines and takes them all; false once the queue is
    // closed and empty.
    bool take_all(std::deque<std::string>& out);
    // Writer side: the lines taken last have reached the sink.
    void mark_written(std::size_t count);
    void close();

    // Waits, at most `limit`, until every line pushed before the call has been
    // written (or the queue is closed); false when the time ran out.
    bool wait_written(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable written_cv_;
    std::deque<std::string> lines_;
    std::size_t capacity_;
    std::uint64_t pushed_ = 0;
    std::uint64_t written_ = 0;
    bool closed_ = false;
};

// The writer thread; destroying it closes the queue, writes what is still queued
// and joins the thread. Lines pushed after that are dropped.
class BackgroundWriter {
public:
    BackgroundWriter(std::unique_ptr<LineSink> sink, std::size_t capacity = kWriterQueueLines);
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // The producer side; it may outlive the writer.
    const std::shared_ptr<LineQueue>& queue() const { return queue_; }
    bool try_push(std::string line) { return queue_->try_push(std::move(line)); }

private:
    void run();

    std::shared_ptr<LineQueue> queue_;
    std::unique_ptr<LineSink> sink_;
    std::thread thread_;
};

}  // namespace corvantis::log
