/*
 * Builds the OS record from uname and the first readable os-release file below a chosen root. It
 * starts from fallback values and overwrites a field only when its source yields something. trim,
 * unquote and os_release_value read os-release's KEY=value lines, and parse_u32 keeps VERSION_ID
 * only when it is a plain decimal number.
 */
#include "platform/os_info.hpp"

#include <sys/utsname.h>

#include <charconv>
#include <limits>

#include "support/fs.hpp"

namespace corvantis::platform {
namespace {

std::optional<UnameInfo> system_uname() {
    struct utsname u {};
    // On failure the record keeps its "unknown" version and arch.
    if (::uname(&u) != 0) return std::nullopt;
    return UnameInfo{u.release, u.machine};
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Inside double quotes a backslash is dropped and the next character kept as is, so
            // "a\"b" gives a"b. A backslash at the very end stays. Single-quoted values are
            // stripped with no escape handling.
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The range check rejects anything above 32 bits: "4294967295" parses, "4294967296" gives
    // none.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline empties the text, which ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
        found = unquote(line.substr(eq + 1));  // a later assignment wins
    }
    return found;
}

OsInfo os_info(const OsInfoSources& sources) {
    OsInfo info{"linux", "unknown", std::nullopt, std::nullopt, "unknown"};
    const auto u = sources.uname ? sources.uname() : system_uname();
    if (u) {
        if (!u->release.empty()) info.version = u->release;
        if (!u->machine.empty()) info.arch = u->machine;
    }
    // The paths are relative so that root / candidate stays below root; an absolute second operand
    // would replace the root. The break means /usr/lib/os-release is read only when the /etc file
    // cannot be.
    for (const char* candidate : {"etc/os-release", "usr/lib/os-release"}) {
        auto text = fs::read_file(sources.root / candidate);
        if (!text) continue;
        info.display_version = os_release_value(*text, "PRETTY_NAME");
        // "12" gives build 12; "22.04" fails parse_u32, so build stays empty.
        if (auto id = os_release_value(*text, "VERSION_ID")) info.build = parse_u32(*id);
        break;
    }
    return info;
}

}  // namespace corvantis::platform
