#pragma once
// A mutex that remembers when a holder left its critical section by an exception,
// so that later users can tell the value may be half-changed and apply their own
// rule (answer an error, treat it as free, skip the write).
#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace corvantis {

template <class T>
class Poisonable {
public:
    // Access to the value while the lock is held. A guard that is destroyed during
    // stack unwinding marks the lock poisoned. Never hold one across a co_await: the
    // mutex must be released on the thread that took it.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Poisonable;
        Guard(Poisonable* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // The lock was taken but is poisoned; the guard still reaches the value.
    struct Poisoned {
        Guard guard;
    };

    // try_lock found the lock held, or took it and found it poisoned.
    struct TryLockError {
        bool would_block;            // held by someone else; nothing was taken
        std::optional<Guard> guard;  // set when the lock was taken but is poisoned
    };

    Poisonable() = default;
    explicit Poisonable(T value) : value_(std::move(value)) {}
    template <class... Args>
    explicit Poisonable(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    std::expected<Guard, Poisoned> lock() {
        Guard guard(this, std::unique_lock<std::mutex>(mutex_));
        if (poisoned_) return std::unexpected(Poisoned{std::move(guard)});
        return guard;
    }

    // One attempt, never waits.
    std::expected<Guard, TryLockError> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::unexpected(TryLockError{true, std::nullopt});
        Guard guard(this, std::move(lock));
        if (poisoned_) return std::unexpected(TryLockError{false, std::optional<Guard>(std::move(guard))});
        return guard;
    }

    // The mark alone, without taking the lock (so also while holding a guard); it
    // may change right after.
    bool is_poisoned() const { return poisoned_.load(); }

    // Declares the value sound again, for a user that has repaired or replaced it.
    void clear_poison() { poisoned_.store(false); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace corvantis
