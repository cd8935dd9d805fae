/*
 * Exercises Runtime, which runs asio coroutines on task threads and sends blocking jobs to a
 * separate pool. spawn returns a future, block_on waits in the calling thread and rethrows, and
 * spawn_blocking suspends the coroutine until its job finishes. The coroutine then resumes on its
 * own executor with the job's result or exception. The tests check that thread split, that a
 * blocked job cannot starve timers, that fan-out can be joined by counting on a strand, that
 * Runtime::current is set only inside the runtime, and that shutdown can be repeated.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/runtime.hpp"

using namespace corvantis;
using namespace std::chrono_literals;

TEST(Runtime, CoroutinesRunAndAreJoinedFromAPlainThread) {
    Runtime rt;
    // The lambda is invoked on the spot to make the awaitable; it captures nothing, so the closure
    // dying at the end of the statement is harmless.
    auto future = rt.spawn([]() -> asio::awaitable<std::string> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return "slept";
    }());
    EXPECT_EQ(future.get(), "slept");

    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
    // An exception thrown in the coroutine body comes out of block_on in this thread.
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
        throw std::runtime_error("task failed");
        co_return;
    }()),
                 std::runtime_error);
}

TEST(Runtime, SpawnBlockingRunsOffTheTaskThreadsAndResumesWithTheResult) {
    // With a single task thread, comparing thread ids is enough to tell whether the job ran off it
    // and whether the coroutine came back to it.
    Runtime rt({.async_threads = 1, .blocking_threads = 2});
    auto result = rt.block_on([]() -> asio::awaitable<std::pair<bool, bool>> {
        const auto task_thread = std::this_thread::get_id();
        auto job_thread = co_await spawn_blocking([] { return std::this_thread::get_id(); });
        co_return std::pair{job_thread != task_thread, std::this_thread::get_id() == task_thread};
    }());
    EXPECT_TRUE(result.first) << "the job ran on the task thread";
    EXPECT_TRUE(result.second) << "the coroutine did not resume on its own executor";

    // Move-only results and jobs without a result.
    auto boxed = rt.block_on([]() -> asio::awaitable<std::unique_ptr<int>> {
        // A void job is awaited only for completion; the unique_ptr job shows the result is moved,
        // not copied, through the hand-off.
        co_await spawn_blocking([] {});
        co_return co_await spawn_blocking([] { return std::make_unique<int>(5); });
    }());
    ASSERT_TRUE(boxed);
    EXPECT_EQ(*boxed, 5);
}

TEST(Runtime, SpawnBlockingDeliversExceptionsToTheAwaitingCoroutine) {
    Runtime rt;
    auto caught = rt.block_on([]() -> asio::awaitable<std::string> {
        try {
            co_await spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    }());
    EXPECT_EQ(caught, "disk gone");

    auto void_caught = rt.block_on([]() -> asio::awaitable<bool> {
        try {
            // A job with no result still carries its exception back to the awaiting coroutine.
            co_await spawn_blocking([] { throw std::logic_error("x"); });
        } catch (const std::logic_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(void_caught);
}

TEST(Runtime, BlockingJobsDoNotStallTimersAndTasks) {
    // One task thread: if a blocking job ran on it, the timer task could not finish
    // before the job is released.
    Runtime rt({.async_threads = 1, .blocking_threads = 2});
    std::atomic<bool> release{false};
    // State reaches the coroutine as a parameter: a lambda's captures would die with
    // the temporary closure while the task still runs.
    auto wait_for_release = [](std::atomic<bool>& flag) -> asio::awaitable<int> {
        // flag refers to release in the test's own frame, which stays alive until slow.get()
        // returns.
        co_return co_await spawn_blocking([&flag] {
            while (!flag) std::this_thread::sleep_for(1ms);
            return 1;
        });
    };
    auto slow = rt.spawn(wait_for_release(release));
    auto quick = rt.spawn([]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 2;
    }());
    // quick must finish while slow still holds a blocking thread; 5s is a ceiling, not the
    // expected time.
    ASSERT_EQ(quick.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(quick.get(), 2);
    // Checked only after quick is done, so slow must still be waiting on the unset flag.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    // Without this store the job loops forever and slow.get() never returns.
    release = true;
    EXPECT_EQ(slow.get(), 1);
}

TEST(Runtime, ManyTasksJoinedByCounting) {
    Runtime rt;
    // On a strand the counter and the timer are touched by one task at a time, and
    // the parent reaches its wait before any child can finish.
    auto strand = asio::make_strand(rt.io());
    auto total = asio::co_spawn(strand, []() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        int sum = 0;
        int left = 20;
        // A timer set to the farthest time point serves as an event: the last child cancels it,
        // and the wait ends with an abort error captured in ec so it does not throw.
        asio::steady_timer done(ex, asio::steady_timer::time_point::max());
        for (int i = 1; i <= 20; ++i)
            asio::co_spawn(
                ex,
                [&, i]() -> asio::awaitable<void> {
                    // sum and left are references into the parent frame, which lives until done
                    // fires after the last child; the strand serialises these updates even though
                    // the jobs run on other threads.
                    sum += co_await spawn_blocking([i] { return i; });
                    if (--left == 0) done.cancel();
                },
                asio::detached);
        asio::error_code ec;
        co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return sum;
    }, asio::use_future).get();
    // 1 + 2 + ... + 20 = 210, so every child added its value exactly once.
    EXPECT_EQ(total, 210);
}

TEST(Runtime, ShutdownJoinsThreadsAndIsIdempotent) {
    Runtime rt({.async_threads = 2, .blocking_threads = 1});
    // current() is non-null inside a coroutine run by the runtime but null on the test's own
    // thread.
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<bool> { co_return Runtime::current() != nullptr; }()), true);
    EXPECT_EQ(Runtime::current(), nullptr);
    rt.shutdown();
    // A second shutdown after the threads are joined must return quietly.
    rt.shutdown();
}
