#pragma once
// The launcher's asynchronous runtime: one io_context run by a few threads for
// coroutine tasks and timers, and a separate pool for work that blocks (curl
// transfers, tree walks, child processes, large file I/O), so a blocking call
// never stalls the tasks.
#include <asio.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvantis {

class Runtime {
public:
    struct Options {
        std::size_t async_threads = 4;
        std::size_t blocking_threads = 64;
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();  // shutdown()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::io_context::executor_type executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a coroutine on the runtime; the future answers its result or rethrows
    // what escaped it. For plain threads (the main thread, tests).
    template <class T>
    std::future<T> spawn(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future);
    }

    // Starts a coroutine and waits for it from a plain thread. Never call it from a
    // runtime thread: the wait would hold a thread the task may need.
    template <class T>
    T block_on(asio::awaitable<T> task) {
        return spawn(std::move(task)).get();
    }

    // Stops the tasks where they wait and joins their threads: no task takes another
    // step, so none tidies up as if it had failed. Blocking jobs already running go
    // on. Idempotent.
    void stop_tasks();

    // stop_tasks(), then stops the blocking pool after its running jobs end and joins
    // it. Work still queued is dropped. Idempotent.
    void shutdown();

    // The runtime whose async thread is running the caller, if any.
    static Runtime* current();

private:
    asio::io_context io_;
    asio::thread_pool blocking_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    bool tasks_stopped_ = false;
    bool stopped_ = false;

    void start(Options options);
};

namespace detail {

asio::thread_pool& fallback_blocking_pool();

template <class F, class R = std::invoke_result_t<F&>>
auto blocking_job(asio::thread_pool& pool, F fn) {
    if constexpr (std::is_void_v<R>) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
            [&pool](auto handler, F job) {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(pool, [handler = std::move(handler), job = std::move(job), work = std::move(work)]() mutable {
                    std::exception_ptr error;
                    try {
                        job();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto ex = work.get_executor();
                    asio::dispatch(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
                });
            },
            asio::use_awaitable, std::move(fn));
    } else {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
            [&pool](auto handler, F job) {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(pool, [handler = std::move(handler), job = std::move(job), work = std::move(work)]() mutable {
                    std::exception_ptr error;
                    std::optional<R> result;
                    try {
                        result.emplace(job());
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto ex = work.get_executor();
                    asio::dispatch(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                        std::move(handler)(error, std::move(result));
                    });
                });
            },
            asio::use_awaitable, std::move(fn));
    }
}

}  // namespace detail

// Runs fn on the blocking pool of the current runtime and resumes the awaiting
// coroutine on its own executor with fn's result; an exception from fn is rethrown
// in the coroutine. A coroutine that runs outside any runtime's threads uses a
// shared fallback pool.
//
// Name a job that captures anything with a destructor before awaiting it
// (`auto job = [path] {...}; co_await spawn_blocking(std::move(job));`): g++ 12
// destroys a lambda written inline in a co_await expression twice.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> spawn_blocking(F fn) {
    Runtime* rt = Runtime::current();
    asio::thread_pool& pool = rt != nullptr ? rt->blocking_pool() : detail::fallback_blocking_pool();
    if constexpr (std::is_void_v<R>) {
        co_await detail::blocking_job(pool, std::move(fn));
    } else {
        std::optional<R> result = co_await detail::blocking_job(pool, std::move(fn));
        co_return std::move(*result);
    }
}

}  // namespace corvantis
