/*
 * Converts between Instant, a UTC time point with 128-bit nanosecond counts, and RFC 3339 text.
 * split turns an instant into calendar and clock fields through the chrono calendar types. The two
 * formatters share rfc3339 and differ only in the zone suffix. Parsing reads fixed positions for
 * the date and time, then an optional fraction and a required offset, and subtracts the offset to
 * reach UTC. display_offset_time shifts the instant back by its offset before splitting.
 */
#include "support/time.hpp"

#include <cstdint>
#include <cstdio>

namespace corvantis::time {
namespace {

using namespace std::chrono;

struct Civil {
    long long year;
    unsigned month, day, hour, minute, second;
    long long nanos;
};

// floor, not a plain cast, keeps the remainder non-negative for instants before 1970. The
// remainder is under one day, so the hours stay in 0..23.
Civil split(Instant t) {
    const auto day_point = floor<days>(t);
    const year_month_day ymd{day_point};
    const auto rest = t - day_point;
    const hh_mm_ss<nanoseconds> hms{duration_cast<nanoseconds>(rest)};
    return Civil{static_cast<int>(ymd.year()),       static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()),   static_cast<unsigned>(hms.hours().count()),
                 static_cast<unsigned>(hms.minutes().count()), static_cast<unsigned>(hms.seconds().count()),
                 hms.subseconds().count()};
}

// Writes the fraction with the fewest of 3, 6 or 9 digits: 250000000 ns gives ".250", 2000 ns
// gives ".000002", and 1500 ns gives ".000001500".
std::string rfc3339(Instant t, const char* zone) {
    const Civil c = split(t);
    char buf[80];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour,
                          c.minute, c.second);
    std::string out(buf, static_cast<std::size_t>(n));
    if (c.nanos != 0) {
        if (c.nanos % 1000000 == 0) n = std::snprintf(buf, sizeof buf, ".%03lld", c.nanos / 1000000);
        else if (c.nanos % 1000 == 0) n = std::snprintf(buf, sizeof buf, ".%06lld", c.nanos / 1000);
        else n = std::snprintf(buf, sizeof buf, ".%09lld", c.nanos);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out + zone;
}

// Reads exactly count decimal digits at pos. It fails if the text is too short or a character is
// not a digit.
bool digits(std::string_view text, std::size_t pos, std::size_t count, unsigned& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

}  // namespace

std::string format_rfc3339_z(Instant t) { return rfc3339(t, "Z"); }

std::string format_rfc3339_offset(Instant t) { return rfc3339(t, "+00:00"); }

std::expected<OffsetTime, std::string> parse_rfc3339_offset(std::string_view text) {
    unsigned y, mo, d, h, mi, s;
    // The date and time sit at fixed offsets, "YYYY-MM-DDTHH:MM:SS" filling positions 0 to 18, and
    // each length check comes before its separator is read.
    if (!digits(text, 0, 4, y) || text.size() < 5 || text[4] != '-' || !digits(text, 5, 2, mo) ||
        text.size() < 8 || text[7] != '-' || !digits(text, 8, 2, d)) {
        return std::unexpected("invalid date");
    }
    if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) return std::unexpected("expected 'T' after the date");
    if (!digits(text, 11, 2, h) || text.size() < 14 || text[13] != ':' || !digits(text, 14, 2, mi) ||
        text.size() < 17 || text[16] != ':' || !digits(text, 17, 2, s)) {
        return std::unexpected("invalid time");
    }
    // ok() rejects impossible dates such as February 30 or month 13.
    const year_month_day ymd{year{static_cast<int>(y)}, month{mo}, day{d}};
    if (!ymd.ok()) return std::unexpected("date out of range");
    // A leap second (:60) is taken as the first second of the next minute.
    if (h > 23 || mi > 59 || s > 60) return std::unexpected("time out of range");
    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        // Each digit is weighted by the next lower power of ten, so ".25" gives 200000000 +
        // 50000000. After the ninth digit the scale reaches 0, so any further digits add nothing.
        long long scale = 100000000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::unexpected("invalid fraction of a second");
    }
    seconds offset{0};
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const bool negative = text[pos] == '-';
        unsigned oh, om;
        if (!digits(text, pos + 1, 2, oh) || text.size() < pos + 4 || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om)) {
            return std::unexpected("invalid offset");
        }
        if (oh > 23 || om > 59) return std::unexpected("offset out of range");
        // "+05:30" gives 19800 seconds, and a '-' sign negates it. pos += 6 consumes the sign and
        // "hh:mm".
        offset = hours{oh} + minutes{om};
        if (negative) offset = -offset;
        pos += 6;
    } else {
        return std::unexpected("missing offset");
    }
    if (pos != text.size()) return std::unexpected("trailing input");
    // Local time minus offset gives UTC: "09:30:00+01:00" becomes 08:30:00Z. A seconds value of 60
    // simply carries into the next minute.
    const sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - offset;
    return OffsetTime{Instant{whole} + nanoseconds{nanos}, offset};
}

std::expected<Instant, std::string> parse_rfc3339(std::string_view text) {
    auto t = parse_rfc3339_offset(text);
    if (!t) return std::unexpected(t.error());
    return t->utc;
}

// For example, offset -18000 prints " -05:00:00". Hours are not padded, and years above 9999 get a
// leading '+'.
std::string display_offset_time(const OffsetTime& t) {
    const Civil c = split(t.utc + t.offset);
    char buf[96];
    int n;
    if (c.year > 9999) n = std::snprintf(buf, sizeof buf, "+%lld", c.year);
    else if (c.year < 0) n = std::snprintf(buf, sizeof buf, "-%04lld", -c.year);
    else n = std::snprintf(buf, sizeof buf, "%04lld", c.year);
    std::string out(buf, static_cast<std::size_t>(n));
    n = std::snprintf(buf, sizeof buf, "-%02u-%02u %u:%02u:%02u.%09lld", c.month, c.day, c.hour, c.minute, c.second,
                      c.nanos);
    std::string rest(buf, static_cast<std::size_t>(n));
    while (rest.back() == '0' && rest[rest.size() - 2] != '.') rest.pop_back();
    out += rest;
    const long long off = t.offset.count();
    const long long mag = off < 0 ? -off : off;
    n = std::snprintf(buf, sizeof buf, " %c%02lld:%02lld:%02lld", off < 0 ? '-' : '+', mag / 3600, mag / 60 % 60,
                      mag % 60);
    return out + std::string(buf, static_cast<std::size_t>(n));
}

// Widens the system clock reading to the 128-bit nanosecond count.
Instant now() { return time_point_cast<WideNanoseconds>(system_clock::now()); }

}  // namespace corvantis::time
