#pragma once
// Runs tasks side by side and answers the first failure.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pelto/core/context.hpp"
#include "pelto/core/error.hpp"

namespace pelto::taskgroup {

using Task = std::function<Result<>()>;

// Threads kept for many rounds of Do, so that a caller running a few tasks per
// file of a large tree does not start threads for every file.
class Workers {
public:
    Workers() = default;
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs job on an idle thread, starting one when none is idle.
    void run(std::function<void()> job);

private:
    void loop();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// Starts every task at once, each on its own thread. A failure reads "task N: "
// (N counting from 1) and its text; the first one received is the answer, as is
// cancellation of ctx. Before answering a failure, `on_fail` runs so that the
// other tasks can be unblocked; Do then waits for them, so nothing they use
// outlives the call.
// With `workers`, the tasks run on its threads instead of new ones.
Result<> Do(const Context& ctx, std::vector<Task> tasks, const std::function<void()>& on_fail = {},
            Workers* workers = nullptr);

}  // namespace pelto::taskgroup
