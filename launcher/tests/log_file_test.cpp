/*
 * Tests log-file retention and writing. prune_logs is checked as a pure function over entries and
 * a fixed clock, list_log_files and prune_log_dir against a real temporary folder, and
 * DailyFileSink with an injected clock that crosses a UTC midnight. BackgroundWriter's bounded
 * queue is checked with two sink doubles. GateSink parks the writer thread inside its first write
 * so the queue can be filled predictably. SinkRef lets the test own that GateSink while the writer
 * owns only a forwarding reference to it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log/file.hpp"
#include "log/init.hpp"
#include "support/fs.hpp"
#include "support/temp_dir.hpp"

namespace corvantis::log {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// Sizes are given in MiB so they read against kLogSizeCap. The cases treat 30 + 20 MiB as equal to
// the cap and 51 MiB as above it.
constexpr std::uint64_t MiB = 1024 * 1024;

// Keeps the order prune_logs returns, so each comparison also checks the order of removal.
std::vector<std::string> names(const std::vector<fsys::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

TEST(LogFile, PruneTable) {
    // A fixed instant makes every age exact and independent of the real clock.
    const SysTime now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + 12h;
    struct Case {
        const char* what;
        std::vector<LogFileEntry> entries;
        std::vector<std::string> doomed;
    };
    // Each entry is {name, modification time, size}, and doomed lists the names expected back, in
    // order. Take "expired first, then oldest kept for size": ancient is past kLogMaxAge and goes
    // first. young + mid is then 60 MiB, which is above the cap, so mid, the older of the two,
    // goes next, leaving 30 MiB.
    const std::vector<Case> cases = {
        {"ages 8, 3 and 1 days",
         {{"a8", now - 8 * 24h, 10}, {"a3", now - 3 * 24h, 10}, {"a1", now - 24h, 10}},
         {"a8"}},
        {"exactly the maximum age stays, one second more goes",
         {{"edge", now - kLogMaxAge, 1}, {"over", now - kLogMaxAge - 1s, 1}},
         {"over"}},
        {"two young 40 MiB files: the older goes",
         {{"new", now - 1h, 40 * MiB}, {"old", now - 2h, 40 * MiB}},
         {"old"}},
        {"a total equal to the cap is allowed",
         {{"x", now - 2h, 30 * MiB}, {"y", now - 1h, 20 * MiB}},
         {}},
        {"expired first, then oldest kept for size",
         {{"young", now - 1h, 30 * MiB}, {"ancient", now - 30 * 24h, 1}, {"mid", now - 2h, 30 * MiB}},
         {"ancient", "mid"}},
        {"a future time has no age and is removed last for size",
         {{"future", now + 400 * 24h, 45 * MiB}, {"past", now - 1h, 10 * MiB}},
         {"past"}},
        {"today's file alone above the cap goes too",
         {{"today", now - 1s, 51 * MiB}},
         {"today"}},
        {"equal times keep the listing order",
         {{"first", now - 1h, 30 * MiB}, {"second", now - 1h, 30 * MiB}},
         {"first"}},
        {"nothing", {}, {}},
    };
    // In the future-time case, 45 + 10 MiB exceeds the cap. The future file counts as the
    // youngest, so past goes and 45 MiB stays. With equal times, the earlier listed entry is
    // treated as older.
    for (const auto& c : cases) {
        EXPECT_EQ(names(prune_logs(c.entries, now, kLogMaxAge, kLogSizeCap)), c.doomed) << c.what;
    }
}

// last_write_time takes a file_clock time, so the system time is converted with
// file_clock::from_sys.
void set_mtime(const fsys::path& p, SysTime t) {
    fsys::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

TEST(LogFile, PrunesARealFolderAndLeavesForeignNames) {
    testing::TempDir dir;
    const SysTime now = std::chrono::system_clock::now();
    struct FileSpec {
        const char* name;
        std::chrono::hours age;
        std::uint64_t size;
    };
    // Judging by the expected sets, only names that begin with "launcher" and end in "log" are
    // listed, and the match is case sensitive.
    const FileSpec files[] = {
        {"launcher.2025-01-01.log", 8 * 24h, 100},  // expired
        {"launcher.2025-01-06.log", 3 * 24h, 100},
        {"launcherlog", 24h, 100},
        {"launcher-old.log", 30 * 24h, 100},      // expired: no dot needed before "log"
        {"Launcher.log", 30 * 24h, 100},          // foreign names are never touched
        {"launcher.log.bak", 30 * 24h, 100},
        {"notes.log", 30 * 24h, 100},
        {"launcher-big-a.log", 5 * 24h, 40 * MiB},  // the older of two 40 MiB files goes for size
        {"launcher-big-b.log", 4 * 24h, 40 * MiB},
        {"launcher-ahead.log", -48h, 100},        // dated in the future
    };
    for (const auto& f : files) {
        const auto path = dir.write(f.name, "x");
        fsys::resize_file(path, f.size);  // sparse: the listing reports the logical size
        // Writing and resizing both update the modification time, so the age is set last.
        set_mtime(path, now - f.age);
    }
    // A directory with a matching name and an expired age must be neither listed nor removed.
    fsys::create_directory(dir / "launcher-dir.log");
    set_mtime(dir / "launcher-dir.log", now - 30 * 24h);

    const auto listed = list_log_files(dir.path());
    ASSERT_TRUE(listed.has_value());
    std::set<std::string> listed_names;
    for (const auto& e : *listed) listed_names.insert(e.path.filename().string());
    // The two big files total 80 MiB, above the cap. Pruning should therefore remove the 8-day and
    // 30-day files for age and big-a, the older big file, for size. The file dated ahead stays.
    EXPECT_EQ(listed_names, (std::set<std::string>{"launcher.2025-01-01.log", "launcher.2025-01-06.log", "launcherlog",
                                                   "launcher-old.log", "launcher-big-a.log", "launcher-big-b.log",
                                                   "launcher-ahead.log"}));

    prune_log_dir(dir.path());
    std::set<std::string> left;
    for (const auto& e : fsys::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"launcher.2025-01-06.log", "launcherlog", "Launcher.log",
                                           "launcher.log.bak", "notes.log", "launcher-big-b.log",
                                           "launcher-ahead.log", "launcher-dir.log"}));

    // A missing folder gives no value at all, not an empty list.
    EXPECT_FALSE(list_log_files(dir / "missing").has_value());
}

// The clock starts one second before a UTC midnight. The lambda captures it by reference, so
// advancing it changes what the sink sees on its next write.
TEST(LogFile, DailyFileSwitchesAtUtcMidnight) {
    testing::TempDir dir;
    time::Instant clock = std::chrono::sys_days{std::chrono::year{2025} / 12 / 31} + 23h + 59min + 59s;
    auto sink = DailyFileSink::open(dir.path(), [&] { return clock; });
    ASSERT_NE(sink, nullptr);
    EXPECT_TRUE(fsys::exists(dir / "launcher.2025-12-31.log"));  // opened at once
    sink->write("a\n");
    clock += 1s;
    // This write falls on the next day, so it must go to a new dated file.
    sink->write("b\nc\n");
    // Destroying the sink closes both files before their contents are read.
    sink.reset();
    EXPECT_EQ(fs::read_file(dir / "launcher.2025-12-31.log").value(), "a\n");
    EXPECT_EQ(fs::read_file(dir / "launcher.2026-01-01.log").value(), "b\nc\n");

    // Opening in a folder that does not exist gives a null sink.
    EXPECT_EQ(DailyFileSink::open(dir / "missing"), nullptr);
}

// A sink that holds the writer thread inside its first write until released.
class GateSink final : public LineSink {
public:
    // Records the lines and sets entered_ before blocking, so wait_entered can return while this
    // write is still parked. The wait releases the mutex until open() sets open_.
    void write(std::string_view lines) override {
        std::unique_lock<std::mutex> lock(mutex_);
        written_ += lines;
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Returns only once some write has begun.
    void wait_entered() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    // Releases every write that is parked now or that arrives later.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, since the writer thread may still be appending.
    std::string written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
    std::string written_;
};

// Lets the test keep the sink after the writer that used it has gone.
class SinkRef final : public LineSink {
public:
    // Holds only a reference, so the referenced sink must outlive the writer. Here gate lives in
    // the enclosing scope.
    explicit SinkRef(LineSink& sink) : sink_(sink) {}
    void write(std::string_view lines) override { sink_.write(lines); }

private:
    LineSink& sink_;
};

// With capacity 3, the writer thread takes "0" off the queue and parks inside write. The queue
// then holds exactly 1, 2 and 3, and "4" is refused at once. The gate is opened inside the scope
// so the writer can finish the parked write and the queued lines when it is dropped.
TEST(LogFile, FullQueueDropsNewLinesWithoutWaiting) {
    GateSink gate;
    GateSink* sink = &gate;
    {
        BackgroundWriter writer(std::make_unique<SinkRef>(gate), 3);
        ASSERT_TRUE(writer.try_push("0\n"));
        sink->wait_entered();  // the writer thread now hangs inside its write
        EXPECT_TRUE(writer.try_push("1\n"));
        EXPECT_TRUE(writer.try_push("2\n"));
        EXPECT_TRUE(writer.try_push("3\n"));
        EXPECT_FALSE(writer.try_push("4\n"));  // full: dropped, not waited for
        sink->open();
    }  // dropping the writer writes what is queued
    EXPECT_EQ(sink->written(), "0\n1\n2\n3\n");
}

// The queue handle outlives the writer. Once the writer has stopped, pushes through the handle
// return false. No line is ever pushed, so the GateSink never blocks.
TEST(LogFile, LinesAfterTheWriterStoppedAreDropped) {
    auto queue = [] {
        BackgroundWriter writer(std::make_unique<GateSink>(), 4);
        return writer.queue();
    }();
    EXPECT_FALSE(queue->try_push("late\n"));
}

}  // namespace
}  // namespace corvantis::log
