#include "pelto/taskgroup/taskgroup.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pelto::taskgroup {

Result<> Do(const Context& ctx, std::vector<Task> tasks, const std::function<void()>& on_fail) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Result<>> results;

    std::vector<std::thread> threads;
    threads.reserve(tasks.size());
    for (std::size_t k = 0; k < tasks.size(); ++k) {
        threads.emplace_back([&, k] {
            Result<> r = tasks[k]();
            if (!r) r = std::unexpected(wrap(std::move(r.error()), "task " + std::to_string(k + 1)));
            std::lock_guard lock(mu);
            results.push_back(std::move(r));
            cv.notify_all();
        });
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
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

}  // namespace pelto::taskgroup
