#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/sync.hpp"

using corvantis::Poisonable;

namespace {

// A holder that fails half-way through its change, as a crashing command would.
void fail_while_holding(Poisonable<std::string>& slot) {
    try {
        auto guard = slot.lock();
        ASSERT_TRUE(guard);
        **guard = "half-written";
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

TEST(Poisonable, CleanHoldersLeaveTheLockUsable) {
    Poisonable<std::string> slot("free");
    {
        auto guard = slot.lock();
        ASSERT_TRUE(guard);
        **guard = "taken";
    }
    // An exception that is thrown and caught inside the critical section does not poison.
    {
        auto guard = slot.lock();
        ASSERT_TRUE(guard);
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(**guard, "taken");
    }
    EXPECT_FALSE(slot.is_poisoned());
    // A guard made while another exception is already unwinding (a destructor that
    // locks) is judged against that moment, so its clean exit does not poison.
    struct LocksInDestructor {
        Poisonable<std::string>& s;
        ~LocksInDestructor() { auto g = s.lock(); }
    };
    try {
        LocksInDestructor l{slot};
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(slot.is_poisoned());
}

TEST(Poisonable, HolderLeavingByExceptionPoisonsButValueStaysReachable) {
    Poisonable<std::string> slot("free");
    fail_while_holding(slot);
    EXPECT_TRUE(slot.is_poisoned());

    auto locked = slot.lock();
    ASSERT_FALSE(locked);
    // Each caller picks its own rule; the value as the failed holder left it is there.
    EXPECT_EQ(*locked.error().guard, "half-written");
    *locked.error().guard = "repaired";
}

TEST(Poisonable, ClearingTheMarkRestoresNormalLocking) {
    Poisonable<std::string> slot;
    fail_while_holding(slot);
    slot.clear_poison();
    auto guard = slot.lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(**guard, "half-written");
}

TEST(Poisonable, TryLockGivesUpWhenHeldAndReportsPoison) {
    Poisonable<int> ring(7);
    {
        auto held = ring.lock();
        ASSERT_TRUE(held);
        std::optional<bool> would_block;
        std::thread other([&] {
            auto attempt = ring.try_lock();
            would_block = !attempt && attempt.error().would_block && !attempt.error().guard;
        });
        other.join();
        EXPECT_EQ(would_block, true);
    }
    {
        auto free = ring.try_lock();
        ASSERT_TRUE(free);
        EXPECT_EQ(**free, 7);
    }

    Poisonable<std::string> poisoned;
    fail_while_holding(poisoned);
    auto attempt = poisoned.try_lock();
    ASSERT_FALSE(attempt);
    EXPECT_FALSE(attempt.error().would_block);
    ASSERT_TRUE(attempt.error().guard);
    EXPECT_EQ(**attempt.error().guard, "half-written");
}

TEST(Poisonable, GuardsExcludeEachOtherAcrossThreads) {
    Poisonable<long> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                auto g = counter.lock();
                long v = **g;
                **g = v + 1;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(**counter.lock(), 40000);
}
