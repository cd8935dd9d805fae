/*
 * Lists, prunes and writes the launcher's log files. Logging threads push lines into a bounded
 * LineQueue without ever waiting. One BackgroundWriter thread takes everything queued at once,
 * hands it to a LineSink in one write, then counts those lines as written so that wait_written
 * callers wake. DailyFileSink keeps one append descriptor and moves to a new file on the first
 * write whose dated name differs. The retention pass returns paths and leaves the deleting to its
 * caller.
 */
#include "log/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "support/utf8.hpp"

namespace corvantis::log {

bool is_log_file_name(std::string_view name) {
    return name.starts_with("launcher") && name.ends_with("log");
}

std::string log_file_name(time::Instant t) {
    // Month and day are zero-padded to two digits, so the names sort by date as plain text.
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
    char buf[32];
    std::snprintf(buf, sizeof buf, "launcher.%04d-%02u-%02u.log", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

std::optional<std::vector<LogFileEntry>> list_log_files(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<LogFileEntry> out;
    // increment(ec) reports a failing step through ec instead of throwing; the loop then stops and
    // returns the entries found so far.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        const std::string name = entry.path().filename().native();
        if (!utf8::valid(name) || !is_log_file_name(name)) continue;
        std::error_code entry_ec;
        // is_regular_file follows links, so a link to a regular log file is listed.
        if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
        const auto modified = entry.last_write_time(entry_ec);
        if (entry_ec) continue;
        const auto size = entry.file_size(entry_ec);
        if (entry_ec) continue;
        // The file clock time is converted to system_clock so that prune_logs can compare it with
        // `now`.
        out.push_back({entry.path(),
                       std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                           std::chrono::file_clock::to_sys(modified)),
                       static_cast<std::uint64_t>(size)});
    }
    return out;
}

std::vector<std::filesystem::path> prune_logs(std::vector<LogFileEntry> entries,
                                              std::chrono::system_clock::time_point now,
                                              std::chrono::seconds max_age, std::uint64_t size_cap) {
    // Stable, so files with equal times keep the directory listing's order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const LogFileEntry& a, const LogFileEntry& b) { return a.modified < b.modified; });
    std::vector<std::filesystem::path> doomed;
    std::vector<const LogFileEntry*> kept;
    for (const auto& e : entries) {
        // The `modified <= now` test keeps a future-dated file, whose age would be negative. The
        // age must exceed max_age: with seven days, a file exactly seven days old stays.
        if (e.modified <= now && now - e.modified > max_age) {
            doomed.push_back(e.path);
        } else {
            kept.push_back(&e);
        }
    }
    std::uint64_t total = 0;
    for (const auto* e : kept) total += e->size;
    // Drops kept files oldest first. With a 50 MiB cap and kept sizes 30, 20 and 10 MiB, the total
    // of 60 exceeds the cap, so the 30 MiB file goes and 30 remains. A single file over the cap is
    // dropped as well.
    for (const auto* e : kept) {
        if (total <= size_cap) break;
        doomed.push_back(e->path);
        total -= e->size;
    }
    return doomed;
}

std::unique_ptr<DailyFileSink> DailyFileSink::open(std::filesystem::path dir, Clock clock) {
    std::unique_ptr<DailyFileSink> sink(new DailyFileSink(std::move(dir), std::move(clock)));
    if (!sink->open_for(log_file_name(sink->clock_()))) return nullptr;
    return sink;
}

DailyFileSink::~DailyFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

bool DailyFileSink::open_for(const std::string& name) {
    const std::filesystem::path path = dir_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // The new file opens before the old one closes, so a failed open leaves fd_ and name_
    // unchanged, and the next write tries the new day again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    name_ = name;
    return true;
}

void DailyFileSink::write(std::string_view lines) {
    const std::string name = log_file_name(clock_());
    // A file that cannot be opened for the new day leaves the lines in the old one.
    if (name != name_) open_for(name);
    if (fd_ < 0) return;
    while (!lines.empty()) {
        // A short write advances by what was written; EINTR is retried, and any other error drops
        // the rest of the batch.
        const ssize_t n = ::write(fd_, lines.data(), lines.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        lines.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool LineQueue::try_push(std::string line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || lines_.size() >= capacity_) return false;
        lines_.push_back(std::move(line));
        ++pushed_;
    }
    ready_.notify_one();
    return true;
}

bool LineQueue::take_all(std::deque<std::string>& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Once closed, the remaining lines are still returned, and false comes only when none are
    // left, so the destructor drains the queue.
    ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
    if (lines_.empty()) return false;
    // The swap hands over the whole deque; run clears `out` first, so lines_ is left empty.
    out.swap(lines_);
    return true;
}

void LineQueue::mark_written(std::size_t count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ += count;
    }
    written_cv_.notify_all();
}

void LineQueue::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
    written_cv_.notify_all();
}

bool LineQueue::wait_written(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The target is fixed when the call is made, so lines pushed later do not lengthen the wait; a
    // close ends it with true.
    const std::uint64_t target = pushed_;
    return written_cv_.wait_for(lock, limit, [&] { return closed_ || written_ >= target; });
}

BackgroundWriter::BackgroundWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : queue_(std::make_shared<LineQueue>(capacity)), sink_(std::move(sink)), thread_([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() {
    // Closing comes first; otherwise take_all would wait forever and the join would never return.
    queue_->close();
    thread_.join();
}

void BackgroundWriter::run() {
    std::deque<std::string> batch;
    std::string buffer;
    while (queue_->take_all(batch)) {
        buffer.clear();
        for (const auto& line : batch) buffer += line;
        const std::size_t count = batch.size();
        batch.clear();
        sink_->write(buffer);
        // Counted only after the sink's write returns, even when the sink swallowed a failure.
        queue_->mark_written(count);
    }
}

}  // namespace corvantis::log
