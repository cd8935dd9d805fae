// What bounds the launcher's end: the deadline that ends a process whose exit
// overruns it, and the lock a later start waits on while an earlier one ends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "exit_deadline.hpp"
#include "platform/instance_lock.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace corvantis;

TEST(ExitDeadline, EndsAnOverrunningProcessWithItsStatusAndNothingWhenDisarmedInTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ExitDeadline deadline(200ms, 7);
            std::this_thread::sleep_for(30s);
        },
        ::testing::ExitedWithCode(7), "");
    {
        ExitDeadline deadline(200ms, 7);
    }
    std::this_thread::sleep_for(400ms);
}

TEST(InstanceLock, IsHeldUntilTheProcessEndsAndALaterTakerWaitsItsLimit) {
    corvantis::testing::TempDir dir;
    const auto path = dir.path() / "run" / "instance.lock";
    ASSERT_TRUE(platform::hold_instance_lock(path, 0ms));
    // Another taker, even in this process, finds it held for as long as it waits.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::hold_instance_lock(path, 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}
