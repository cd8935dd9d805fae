/*
 * Checks that byte counts are formatted across unit boundaries, that a cancel on a cancellable
 * context reaches a copy made before it, and that a background context still passes its check.
 */
#include <gtest/gtest.h>

#include "pelto/core/context.hpp"
#include "pelto/core/humanize.hpp"

TEST(Humanize, ByteSizeForms) {
    struct Case { std::int64_t n; const char* text; };
    // A unit is kept up to 1024 of itself: 1048576 prints as 1024.00 KiB, and one byte more prints
    // as 1.00 MiB.
    const Case cases[] = {
        {0, "0 B"},
        {1024, "1024 B"},
        {1025, "1.00 KiB"},
        {1048576, "1024.00 KiB"},
        {1048577, "1.00 MiB"},
        {1073741824, "1024.00 MiB"},
        {1099511627776LL, "1024.00 GiB"},
        {1099511627776LL * 3, "3.00 TiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(pelto::format_bytes(c.n), c.text) << c.n;
}

TEST(Context, CancellationIsSeenThroughCopies) {
    auto ctx = pelto::Context::cancellable();
    auto copy = ctx;
    EXPECT_TRUE(copy.check().has_value());
    ctx.cancel();
    auto r = copy.check();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "cancelled");
    EXPECT_TRUE(r.error().is(pelto::Error::Kind::cancelled));
    EXPECT_TRUE(pelto::Context::background().check().has_value());
}
