/*
 * Renders a byte count as text: plain bytes up to 1024, otherwise the binary unit that keeps the
 * value at most 1024.
 */
#include "pelto/core/humanize.hpp"

#include <cstdio>

namespace pelto {

std::string format_bytes(std::int64_t n) {
    constexpr double kKiB = 1024.0;
    constexpr std::int64_t kLimits[] = {1024LL, 1048576LL, 1073741824LL, 1099511627776LL};
    constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    char buf[64];
    if (n <= kLimits[0]) {
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
        return buf;
    }
    double divisor = kKiB;
    int unit = 0;
    // Each unit covers values up to and including the next unit's size.
    while (unit < 3 && n > kLimits[unit + 1]) {
        divisor *= kKiB;
        ++unit;
    }
    std::snprintf(buf, sizeof buf, "%.02f %s", static_cast<double>(n) / divisor, kUnits[unit]);
    return buf;
}

}  // namespace pelto
