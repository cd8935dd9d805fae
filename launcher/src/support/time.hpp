#pragma once
// RFC 3339 dates and times: the launcher holds instants in UTC with nanosecond
// resolution and writes them in UTC; it reads any offset.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace corvantis::time {

// Nanoseconds in 128 bits: 64 bits end in 1677 and 2262, while a record may carry
// any RFC 3339 year from 0000 to 9999.
__extension__ typedef __int128 WideCount;
using WideNanoseconds = std::chrono::duration<WideCount, std::nano>;
using Instant = std::chrono::sys_time<WideNanoseconds>;

// An RFC 3339 text as read: the instant in UTC and the offset it was written with.
struct OffsetTime {
    Instant utc;
    std::chrono::seconds offset{0};
};

// "2025-03-01T09:30:00.25Z" style: a fraction only when the sub-second part is
// not zero, with 3, 6 or 9 digits (the fewest that hold it exactly).
std::string format_rfc3339_z(Instant t);

// The same with the offset written as "+00:00" instead of "Z".
std::string format_rfc3339_offset(Instant t);

// Reads an RFC 3339 date and time with any offset; fractions beyond nanoseconds
// are cut. The error is a short reason.
std::expected<OffsetTime, std::string> parse_rfc3339_offset(std::string_view text);
std::expected<Instant, std::string> parse_rfc3339(std::string_view text);

// The display form of a feed's publication time, in the offset it was written
// with: "2025-03-01 9:30:00.0 +00:00:00".
std::string display_offset_time(const OffsetTime& t);

Instant now();

}  // namespace corvantis::time
