#pragma once
// A bounded set of download tasks: started in order, a limited number at a time,
// stopped together at the first failure, and always all awaited, so nothing a task
// holds (its file handle, its transfer) outlives the phase that started it.
#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/install/install_error.hpp"

namespace corvantis {

// The text of what escaped a task.
std::string task_panic_text(const std::exception_ptr& error);

// Starts `start(i)` for i = 0 .. count-1 in order, at most max(limit, 1) running.
// The first failure (an error, or `io` panic_prefix + the text of an exception)
// raises `abort` and starts nothing more; the remaining tasks are awaited, their
// results dropped, and that failure is the answer.
template <class Start>
asio::awaitable<std::expected<void, InstallError>> run_task_set(std::size_t count, std::uint64_t limit,
                                                                std::atomic<bool>& abort, std::string_view panic_prefix,
                                                                Start start) {
    struct TaskEnd {
        std::exception_ptr panic;
        std::expected<void, InstallError> result;
    };
    if (count == 0) co_return std::expected<void, InstallError>{};
    const std::uint64_t parallelism = std::max<std::uint64_t>(limit, 1);
    const auto executor = co_await asio::this_coro::executor;
    using Ends = asio::experimental::concurrent_channel<void(asio::error_code, TaskEnd)>;
    // Room for every task's end, so a finishing task never waits on the set.
    auto ends = std::make_shared<Ends>(executor, count);

    std::size_t next = 0;
    std::uint64_t running = 0;
    std::optional<InstallError> failure;
    while (true) {
        while (!failure && running < parallelism && next < count) {
            asio::co_spawn(executor, start(next++), [ends](std::exception_ptr panic, std::expected<void, InstallError> result) {
                ends->try_send(asio::error_code{}, TaskEnd{panic, std::move(result)});
            });
            ++running;
        }
        if (running == 0) break;
        TaskEnd end = co_await ends->async_receive(asio::use_awaitable);
        --running;
        if (failure) continue;  // only the first failure counts
        if (end.panic) failure = InstallError::Io{std::string(panic_prefix) + task_panic_text(end.panic)};
        else if (!end.result) failure = std::move(end.result.error());
        if (failure) abort.store(true);
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return std::expected<void, InstallError>{};
}

}  // namespace corvantis
