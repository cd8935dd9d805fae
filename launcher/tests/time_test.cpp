/*
 * Checks how support/time reads and writes RFC 3339 text. Writing picks the shortest exact
 * fraction. Reading accepts any offset and turns it into a UTC instant while keeping the offset.
 * Instants span the years 0000 to 9999 at nanosecond precision. display_offset_time renders a
 * parsed time together with its offset. Each test builds instants with at or by parsing text, then
 * compares the formatted strings.
 */
#include <gtest/gtest.h>

#include "support/time.hpp"

using namespace corvantis;
using namespace std::chrono;

namespace {
// Builds a UTC instant from a calendar date plus the nanoseconds into that day; at(2025, 3, 1,
// 250'000'000) is 2025-03-01T00:00:00.250Z.
time::Instant at(int y, unsigned mo, unsigned d, long long ns_of_day) {
    return time::Instant{sys_days{year{y} / month{mo} / day{d}}} + nanoseconds{ns_of_day};
}
constexpr long long kSec = 1'000'000'000;
}  // namespace

TEST(Time, WritesFewestExactFractionDigits) {
    // The fraction is written in groups of three digits: 250 ms gives .250, 250 µs gives .000250,
    // and 123456700 ns keeps all nine digits because it is not a whole number of microseconds; a
    // zero fraction is left out entirely.
    struct Case { long long ns_of_day; const char* z; const char* offset; };
    const Case cases[] = {
        {9 * 3600 * kSec + 30 * 60 * kSec, "2025-03-01T09:30:00Z", "2025-03-01T09:30:00+00:00"},
        {250'000'000, "2025-03-01T00:00:00.250Z", "2025-03-01T00:00:00.250+00:00"},
        {250'000, "2025-03-01T00:00:00.000250Z", "2025-03-01T00:00:00.000250+00:00"},
        {123'456'700, "2025-03-01T00:00:00.123456700Z", "2025-03-01T00:00:00.123456700+00:00"},
        {1, "2025-03-01T00:00:00.000000001Z", "2025-03-01T00:00:00.000000001+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time::format_rfc3339_z(at(2025, 3, 1, c.ns_of_day)), c.z);
        EXPECT_EQ(time::format_rfc3339_offset(at(2025, 3, 1, c.ns_of_day)), c.offset);
    }
    // Half a second before 1970 must still print forward as 23:59:59.500, not as a negative
    // fraction.
    EXPECT_EQ(time::format_rfc3339_z(at(1969, 12, 31, 86399 * kSec + 500'000'000)), "1969-12-31T23:59:59.500Z");
}

TEST(Time, ReadsAnyOffsetIntoUtc) {
    struct Case { const char* text; const char* utc; long long offset_s; };
    // 11:30 at +02:00 is 09:30 UTC with an offset of 7200 s; 00:15 at -01:30 adds 90 minutes to
    // give 01:45; a tenth fraction digit is dropped, not rounded; the leap second 23:59:60 rolls
    // into the next day, here across a leap-year February.
    const Case cases[] = {
        {"2025-03-01T11:30:00+02:00", "2025-03-01T09:30:00Z", 7200},
        {"2025-03-01t09:30:00z", "2025-03-01T09:30:00Z", 0},
        {"2025-03-01T00:15:00-01:30", "2025-03-01T01:45:00Z", -5400},
        {"2025-03-01T09:30:00.1234567891Z", "2025-03-01T09:30:00.123456789Z", 0},
        {"2024-02-29T23:59:60Z", "2024-03-01T00:00:00Z", 0},
        {"2000-01-01T00:30:00+01:00", "1999-12-31T23:30:00Z", 3600},
    };
    for (const auto& c : cases) {
        auto t = time::parse_rfc3339_offset(c.text);
        ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
        EXPECT_EQ(time::format_rfc3339_z(t->utc), c.utc) << c.text;
        EXPECT_EQ(t->offset.count(), c.offset_s) << c.text;
    }
    // Each of these must be refused: missing parts, a space separator, no offset, Feb 29 of a
    // non-leap year, month 13, hour 24, a dot without digits, an offset without its colon,
    // trailing text, and a sign before the year.
    for (const char* bad : {"", "2025-03-01", "2025-03-01 09:30:00Z", "2025-03-01T09:30:00", "2025-02-29T00:00:00Z",
                            "2025-13-01T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T09:30:00.Z",
                            "2025-03-01T09:30:00+0200", "2025-03-01T09:30:00Zjunk", "+2025-03-01T00:00:00Z"}) {
        EXPECT_FALSE(time::parse_rfc3339(bad).has_value()) << bad;
    }
}

// Every year RFC 3339 can write is read, to the nanosecond, and written back alike.
TEST(Time, ReadsTheWholeYearRange) {
    // The 1677 and 2262 values sit one nanosecond outside what a signed 64-bit count of
    // nanoseconds since 1970 can hold, so the instant type has to reach past that span.
    for (const char* text : {"0000-01-01T00:00:00Z", "1066-10-14T09:00:00.000000001Z", "1600-02-29T12:00:00Z",
                             "1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:16.854775808Z",
                             "9999-12-31T23:59:59.999999999Z"}) {
        auto t = time::parse_rfc3339(text);
        ASSERT_TRUE(t.has_value()) << text << ": " << t.error();
        EXPECT_EQ(time::format_rfc3339_z(*t), text);
    }
    // Offsets at the edge years still land inside 0000 to 9999, and the input .5 comes back
    // written as .500.
    for (const auto& [text, utc] : {std::pair{"9999-12-31T23:30:00+00:45", "9999-12-31T22:45:00Z"},
                                    std::pair{"0000-01-01T00:30:00.5-00:45", "0000-01-01T01:15:00.500Z"}}) {
        auto t = time::parse_rfc3339(text);
        ASSERT_TRUE(t.has_value()) << text << ": " << t.error();
        EXPECT_EQ(time::format_rfc3339_z(*t), utc);
    }
    // Instants before 1970 must order below the epoch.
    EXPECT_TRUE(*time::parse_rfc3339("0001-01-01T00:00:00Z") < *time::parse_rfc3339("1970-01-01T00:00:00Z"));
}

TEST(Time, PublicationDateDisplay) {
    struct Case { const char* text; const char* shown; };
    // The display leaves the hour unpadded, always writes at least one fraction digit, and gives
    // the offset down to seconds.
    const Case cases[] = {
        {"2025-03-01T09:30:00Z", "2025-03-01 9:30:00.0 +00:00:00"},
        {"2025-03-01T14:05:07.25+02:00", "2025-03-01 14:05:07.25 +02:00:00"},
        {"2025-03-01T00:00:00.000000001-09:30", "2025-03-01 0:00:00.000000001 -09:30:00"},
    };
    for (const auto& c : cases) {
        auto t = time::parse_rfc3339_offset(c.text);
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(time::display_offset_time(*t), c.shown);
    }
}
