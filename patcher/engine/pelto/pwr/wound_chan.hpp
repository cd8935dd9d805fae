#pragma once
// A bounded, closable queue between the tasks of a validation run: many senders,
// one receiver. Receiving from a closed queue drains what is left, then ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "pelto/core/context.hpp"

namespace pelto::pwr {

template <class T>
class Chan {
public:
    explicit Chan(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Waits for room; answers false (dropping the value) when the queue is closed.
    bool send(T value) {
        std::unique_lock lock(mu_);
        not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    // The next value, or nothing once the queue is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lock(mu_);
        not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return pop_locked();
    }

    // As recv, but also gives up (answering nothing, *cancelled set) once ctx is cancelled.
    std::optional<T> recv(const Context& ctx, bool* cancelled) {
        std::unique_lock lock(mu_);
        while (!closed_ && items_.empty()) {
            if (ctx.cancelled()) {
                if (cancelled) *cancelled = true;
                return std::nullopt;
            }
            not_empty_.wait_for(lock, std::chrono::milliseconds(20));
        }
        return pop_locked();
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }

private:
    std::optional<T> pop_locked() {
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return value;
    }

    std::mutex mu_;
    std::condition_variable not_empty_, not_full_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace pelto::pwr
