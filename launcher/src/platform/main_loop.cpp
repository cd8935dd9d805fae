/*
 * A mutex-guarded queue drained by whichever thread calls run. post and quit change the queue or
 * the flag under the lock, then wake that thread through the condition variable.
 */
#include "platform/main_loop.hpp"

#include <utility>

namespace corvantis {

void PlainMainLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
}

bool PlainMainLoop::on_loop_thread() const {
    std::lock_guard lock(mutex_);
    return loop_thread_ == std::this_thread::get_id();
}

void PlainMainLoop::run() {
    std::unique_lock lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
    for (;;) {
        // The predicate also covers wakeups that come with nothing to do. A quit set before or
        // during run wins over queued work, which stays queued.
        wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (quit_) break;
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        // Posted work may post more or quit, so it runs without the lock.
        lock.unlock();
        fn();
        lock.lock();
    }
    // Resetting here lets the next run start instead of ending at once.
    quit_ = false;
    loop_thread_ = {};
}

void PlainMainLoop::quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_one();
}

}  // namespace corvantis
