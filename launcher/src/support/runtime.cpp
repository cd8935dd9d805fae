/*
 * Implements the Runtime lifecycle: both thread counts are raised to at least one, each async
 * thread records its runtime in a thread-local while it runs the io_context, and shutdown stops
 * the tasks before the blocking pool, with flags making repeat calls no-ops.
 */
#include "support/runtime.hpp"

#include <algorithm>

namespace corvantis {

namespace {
thread_local Runtime* current_runtime = nullptr;
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : blocking_(std::max<std::size_t>(options.blocking_threads, 1)) {
    start(options);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start(Options options) {
    // Without this guard, io_.run() would return as soon as no task is queued; stop_tasks resets
    // it.
    work_.emplace(io_.get_executor());
    const std::size_t count = std::max<std::size_t>(options.async_threads, 1);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        threads_.emplace_back([this] {
            current_runtime = this;
            io_.run();
            current_runtime = nullptr;
        });
}

void Runtime::stop_tasks() {
    if (tasks_stopped_) return;
    tasks_stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    stop_tasks();
    blocking_.stop();
    blocking_.join();
}

Runtime* Runtime::current() { return current_runtime; }

namespace detail {

asio::thread_pool& fallback_blocking_pool() {
    // Used by coroutines outside any runtime; it lives until program exit.
    static asio::thread_pool pool(8);
    return pool;
}

}  // namespace detail

}  // namespace corvantis
