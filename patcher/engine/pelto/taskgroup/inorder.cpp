/*
 * Cuts a list of files into pieces of work by byte size, and keeps run order for results from
 * pieces that many threads take at once. SplitRuns is SplitWork with no file cut into stretches.
 * InOrder hands out run numbers with take, at most `ahead` past head_. finish stores each run's
 * output and runs every stored one from head_ onward in run order, under the lock. A failure
 * lowers stopAfter_, so later runs are no longer taken or given out, and their waiters wake with
 * false.
 */
#include "pelto/taskgroup/inorder.hpp"

#include <algorithm>

namespace pelto::taskgroup {

std::vector<std::int64_t> SplitRuns(std::int64_t count, const std::function<std::int64_t(std::int64_t)>& size_of,
                                    std::int64_t run_bytes, std::int64_t file_cost) {
    std::vector<std::int64_t> start;
    // With stretch_bytes 0 every Work is a run of whole files. Sizes 10, 10, 10 with run_bytes 15
    // and file_cost 0 give runs [0,2) and [2,3), so the starts are 0 and 2, then 3; no files gives
    // 0, 0.
    for (const auto& w : SplitWork(count, size_of, run_bytes, 0, file_cost)) start.push_back(w.first);
    if (start.empty()) start.push_back(0);
    start.push_back(count);
    return start;
}

std::vector<Work> SplitWork(std::int64_t count, const std::function<std::int64_t(std::int64_t)>& size_of,
                            std::int64_t run_bytes, std::int64_t stretch_bytes, std::int64_t file_cost) {
    std::vector<Work> work;
    std::int64_t start = 0, bytes = 0;
    const auto end_run = [&](std::int64_t i) {
        if (i > start) work.push_back({.first = start, .end = i});
        start = i;
        bytes = 0;
    };
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t size = std::max<std::int64_t>(size_of(i), 0);
        // size / 2 >= stretch_bytes holds for any size of at least twice stretch_bytes: 2500 bytes
        // with stretch_bytes 1000 make two stretches, 0 to 1000, then 1000 to the file's end.
        if (stretch_bytes > 0 && size / 2 >= stretch_bytes) {
            end_run(i);
            const std::int64_t n = size / stretch_bytes;
            for (std::int64_t k = 0; k < n; ++k) {
                work.push_back({.first = i,
                                .end = i + 1,
                                .stretch = k,
                                .stretches = n,
                                .from = k * stretch_bytes,
                                .length = k + 1 < n ? stretch_bytes : -1});
            }
            start = i + 1;
            continue;
        }
        // A run is closed only once it has reached run_bytes, so a run can pass run_bytes by one
        // file.
        if (bytes >= run_bytes) end_run(i);
        bytes += size + file_cost;
    }
    end_run(count);
    return work;
}

std::int64_t InOrder::take(const std::function<bool()>& stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return next_ - head_ < ahead_ || next_ > stopAfter_; });
    if (next_ > stopAfter_ || next_ >= count_ || (stop && stop())) return -1;
    return next_++;
}

bool InOrder::wait(std::int64_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return head_ == i || i > stopAfter_; });
    return head_ == i;
}

bool InOrder::is_turn(std::int64_t i) {
    std::lock_guard lock(mu_);
    return head_ == i;
}

void InOrder::finish(std::int64_t i, std::function<Result<>()> give) {
    {
        std::lock_guard lock(mu_);
        given_[static_cast<std::size_t>(i)] = std::move(give);
        // A give that fails leaves head_ on its run, which fail_locked makes stopAfter_, so no
        // later output runs.
        while (head_ < count_ && head_ <= stopAfter_ && given_[static_cast<std::size_t>(head_)]) {
            auto out = std::move(*given_[static_cast<std::size_t>(head_)]);
            given_[static_cast<std::size_t>(head_)] = std::function<Result<>()>{};  // done, and nothing held
            if (auto r = out(); !r) {
                fail_locked(head_, std::move(r.error()));
                break;
            }
            ++head_;
        }
    }
    cv_.notify_all();
}

void InOrder::fail(std::int64_t i, Error e) {
    {
        std::lock_guard lock(mu_);
        fail_locked(i, std::move(e));
    }
    cv_.notify_all();
}

void InOrder::fail_locked(std::int64_t i, Error e) {
    if (!error_ || i < errorIndex_) {
        error_ = std::move(e);
        errorIndex_ = i;
    }
    if (i < stopAfter_) stopAfter_ = i;
}

std::optional<Error> InOrder::error() {
    std::lock_guard lock(mu_);
    return error_;
}

}  // namespace pelto::taskgroup
