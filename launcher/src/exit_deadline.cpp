/*
 * The constructor starts a watcher thread that sleeps on changed_ for the budget. If the
 * destructor has not set disarmed_ by then, the thread logs a warning, flushes the log file and
 * stderr, and calls std::_Exit, which skips destructors and atexit handlers.
 */
#include "exit_deadline.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "log/init.hpp"
#include "log/log.hpp"

namespace corvantis {

ExitDeadline::ExitDeadline(std::chrono::milliseconds budget, int status) {
    watcher_ = std::thread([this, budget, status] {
        std::unique_lock lock(mutex_);
        // The predicate form covers spurious wake-ups and a disarm that happens before the wait
        // begins.
        if (changed_.wait_for(lock, budget, [this] { return disarmed_; })) return;
        log::warn("corvantis_launcher_lib", "the exit took too long; ending the process now",
                  {{"budget_ms", static_cast<std::int64_t>(budget.count())}});
        log::flush_log_file(std::chrono::milliseconds(500));
        std::fflush(stderr);
        // Like a kill: every install step leaves what it has done resumable.
        std::_Exit(status);
    });
}

ExitDeadline::~ExitDeadline() {
    {
        std::lock_guard lock(mutex_);
        disarmed_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

}  // namespace corvantis
