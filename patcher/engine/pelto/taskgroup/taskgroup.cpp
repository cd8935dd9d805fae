/*
 * Runs a batch of tasks, either on new threads or on a pool of Workers threads, and gathers their
 * results through a queue guarded by one mutex. Workers starts a thread only when the queued jobs
 * outnumber its idle threads, and keeps every thread until it is destroyed. Do collects results
 * until all have arrived, one has failed, or ctx is cancelled. It then waits for every task before
 * its locals go away.
 */
#include "pelto/taskgroup/taskgroup.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pelto::taskgroup {

Workers::~Workers() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // loop returns only with an empty queue, so jobs still queued run before the threads are
    // joined.
    for (auto& t : threads_) t.join();
}

void Workers::run(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // Each woken idle thread takes one queued job, so a new thread is started once the queued jobs
    // outnumber the idle threads.
    if (idle_ >= jobs_.size()) {
        cv_.notify_one();
        return;
    }
    threads_.emplace_back([this] { loop(); });
}

void Workers::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_) return;
            ++idle_;
            cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

Result<> Do(const Context& ctx, std::vector<Task> tasks, const std::function<void()>& on_fail, Workers* workers) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Result<>> results;

    std::size_t finished = 0;  // tasks that have stopped touching this frame
    std::vector<std::thread> threads;
    threads.reserve(tasks.size());
    for (std::size_t k = 0; k < tasks.size(); ++k) {
        // The task list and Do's locals are captured by reference, which is why Do may not return
        // before finished reaches tasks.size().
        auto body = [&, k] {
            Result<> r = tasks[k]();
            if (!r) r = std::unexpected(wrap(std::move(r.error()), "task " + std::to_string(k + 1)));
            std::lock_guard lock(mu);
            results.push_back(std::move(r));
            ++finished;
            cv.notify_all();
        };
        if (workers != nullptr) workers->run(body);
        else threads.emplace_back(body);
    }

    std::optional<Error> failure;
    std::size_t received = 0;
    {
        std::unique_lock lock(mu);
        while (received < tasks.size() && !failure) {
            // The token cannot wake anyone, so it is looked at between short waits.
            if (!cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return !results.empty(); })) {
                if (auto c = ctx.check(); !c) failure = c.error();
                continue;
            }
            Result<> r = std::move(results.front());
            results.pop_front();
            ++received;
            if (!r) failure = std::move(r.error());
        }
    }

    if (failure && on_fail) on_fail();
    for (auto& t : threads) t.join();
    {
        std::unique_lock lock(mu);
        // Pooled tasks are not joined, so this count is what keeps the frame alive until the last
        // body has released the lock.
        cv.wait(lock, [&] { return finished == tasks.size(); });
    }
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

}  // namespace pelto::taskgroup
