/*
 * Parses version strings of the form major.minor.patch[-pre][+build] one character at a time, with
 * a single position index passed by reference through the helpers so each one resumes where the
 * last stopped. Each helper returns either its value or a short error text, and parse stops at the
 * first error. to_string rebuilds the text from the parsed fields. operator<=> orders by the three
 * numbers, then by pre-release identifiers, then by build metadata, using compare_ids for both
 * identifier lists.
 */
#include "support/semver.hpp"

#include <algorithm>

namespace corvantis::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// An empty view counts as all digits; the parser never stores an empty identifier, because
// identifiers rejects empty segments.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Builds the error text for the character at pos. At end of input, and for control or non-ASCII
// bytes, the character is not quoted, so the message stays printable.
std::string describe(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return "unexpected end of input";
    const char c = text[pos];
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
        return "unexpected character";
    }
    return std::string("unexpected character '") + c + "'";
}

// Moves pos past a run of digits and converts it. An empty run, a leading zero or overflow gives
// an error. For "18446744073709551616", the last digit 6 meets value 1844674407370955161, which is
// above (UINT64_MAX - 6) / 10 = 1844674407370955160, so it fails. "18446744073709551615" is
// accepted exactly.
std::expected<std::uint64_t, std::string> number(std::string_view text, std::size_t& pos, const char* what) {
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) return std::unexpected(describe(text, pos) + " while parsing " + what);
    // A lone "0" passes; "01" is rejected.
    if (pos - start > 1 && text[start] == '0') return std::unexpected(std::string("invalid leading zero in ") + what);
    std::uint64_t value = 0;
    for (std::size_t i = start; i < pos; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::unexpected(std::string("value of ") + what + " exceeds u64::MAX");
        value = value * 10 + digit;
    }
    return value;
}

// Reads dot-separated identifiers. It stops at the first character that is neither an identifier
// character nor a dot and leaves pos there, so the caller can look for '+' or trailing input.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text, std::size_t& pos,
                                                                 bool pre) {
    const char* what = pre ? "pre-release identifier" : "build metadata";
    std::vector<std::string> out;
    for (;;) {
        const std::size_t start = pos;
        while (pos < text.size() && is_ident_char(text[pos])) ++pos;
        // A stray character such as '!' is named as itself. A dot, a '+' or the end of input right
        // here means an empty segment, as in "1.0.0-" or "1.0.0-a..b".
        if (pos == start) {
            if (pos < text.size() && text[pos] != '.' && text[pos] != '+') {
                return std::unexpected(describe(text, pos) + " while parsing " + what);
            }
            return std::unexpected(std::string("empty identifier segment in ") + what);
        }
        std::string_view id = text.substr(start, pos - start);
        // Only pre-release numeric identifiers forbid leading zeros; build metadata keeps "001".
        if (pre && id.size() > 1 && id[0] == '0' && all_digits(id)) {
            return std::unexpected("invalid leading zero in pre-release identifier");
        }
        out.emplace_back(id);
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            continue;
        }
        return out;
    }
}

// Numeric identifiers of any length compare by value, then (leading zeros) by length.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    const auto strip = [](std::string_view s) {
        const auto nz = s.find_first_not_of('0');
        return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
    };
    // "007" and "7" both strip to "7", so the original lengths decide and "007" ranks higher. "0"
    // strips to an empty view.
    const auto va = strip(a), vb = strip(b);
    if (va.size() != vb.size()) return va.size() <=> vb.size();
    if (const auto c = va.compare(vb); c != 0) return c <=> 0;
    return a.size() <=> b.size();
}

// Numeric identifiers rank below alphanumeric ones, and alphanumeric ones compare by bytes. When
// one list is a prefix of the other, the longer list is greater, so "alpha" < "alpha.1".
std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const bool na = all_digits(a[i]), nb = all_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb) c = compare_numeric(a[i], b[i]);
        else if (na != nb) c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        else c = a[i].compare(b[i]) <=> 0;
        if (c != 0) return c;
    }
    return a.size() <=> b.size();
}

void join(std::string& out, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += '.';
        out += ids[i];
    }
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
    if (text.empty()) return std::unexpected("empty string, expected a semver version");
    Version v;
    std::size_t pos = 0;
    // Pairs each field with the label used in its error messages.
    const char* parts[] = {"major version number", "minor version number", "patch version number"};
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto n = number(text, pos, parts[i]);
        if (!n) return std::unexpected(n.error());
        *fields[i] = *n;
        // A dot is required after major and minor only; patch may be followed by '-', '+' or the
        // end.
        if (i < 2) {
            if (pos >= text.size() || text[pos] != '.') {
                return std::unexpected(describe(text, pos) + " after " + parts[i]);
            }
            ++pos;
        }
    }
    if (pos < text.size() && text[pos] == '-') {
        ++pos;
        auto ids = identifiers(text, pos, true);
        if (!ids) return std::unexpected(ids.error());
        v.pre = std::move(*ids);
    }
    if (pos < text.size() && text[pos] == '+') {
        ++pos;
        auto ids = identifiers(text, pos, false);
        if (!ids) return std::unexpected(ids.error());
        v.build = std::move(*ids);
    }
    // The message names the last part read. For example, "1.0.0-a!" gives "unexpected character
    // '!' after pre-release identifier".
    if (pos < text.size()) {
        return std::unexpected(describe(text, pos) + " after " +
                               (!v.build.empty() ? "build metadata"
                                : !v.pre.empty() ? "pre-release identifier"
                                                 : "patch version number"));
    }
    return v;
}

std::string Version::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) {
        out += '-';
        join(out, pre);
    }
    if (!build.empty()) {
        out += '+';
        join(out, build);
    }
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Any pre-release ranks below none, so 1.0.0-rc.1 < 1.0.0.
    if (a.pre.empty() != b.pre.empty()) {
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_ids(a.pre, b.pre); c != 0) return c;
    // Unlike the pre-release, absent build metadata ranks first: the shorter list wins.
    return compare_ids(a.build, b.build);
}

}  // namespace corvantis::semver
