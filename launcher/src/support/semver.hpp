#pragma once
// Semantic Versioning 2.0.0: strict parsing, display and the launcher's ordering.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, empty when none
    std::vector<std::string> build;  // build metadata identifiers, empty when none

    // Strict: three numbers without leading zeros, no "v", no blanks. The error
    // is a short reason ("unexpected character 'v' while parsing major version number").
    static std::expected<Version, std::string> parse(std::string_view text);

    std::string to_string() const;

    // Major, minor, patch; then pre-release precedence (none ranks above any);
    // then build metadata as the last tie-breaker (none ranks below any), so two
    // versions differing only in build metadata never compare equal.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace corvantis::semver
