/*
 * Checks and cleans slash-separated container paths before they become disk paths. valid_utf8 and
 * the ".." element test feed checked_rel_path, which refuses bad input and otherwise returns the
 * clean_path form. check_symlink_dest applies the same encoding tests to a link target and counts
 * its climbs against the link's depth. split_slash is the shared tokenizer; it keeps empty
 * elements, which its callers skip.
 */
#include "stow/paths.hpp"

#include <vector>

namespace pelto::stow {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) { ++i; continue; }
        std::size_t len;
        std::uint32_t cp;
        // The lead byte fixes the sequence length and its payload bits. A stray continuation byte
        // (0x80 to 0xBF), or a lead of 0xF8 and up, falls to the refusal.
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // A sequence cut short by the end of the string is refused.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms are refused; for example, C0 80 decodes to 0 in two bytes. The next line
        // also refuses surrogates (ED A0 80 gives 0xD800) and values past 0x10FFFF.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

namespace {

std::vector<std::string_view> split_slash(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The <= makes an empty string yield one empty element and a trailing slash a trailing one, so
    // "a//b/" gives a, "", b, "".
    while (start <= p.size()) {
        auto end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        out.push_back(p.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string clean_path(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t leading_dotdots = 0;  // ".." kept at the front of a relative path
    for (auto e : split_slash(p)) {
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // A ".." never pops a kept "..". For example, "a/../../b" drops a and keeps the second
            // ".." to give "../b". On a rooted path the ".." is dropped, so "/.." gives "/".
            if (parts.size() > leading_dotdots) parts.pop_back();
            else if (!rooted) { parts.push_back(e); ++leading_dotdots; }
            continue;
        }
        parts.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    if (out.empty()) return ".";
    return out;
}

bool has_dotdot_element(std::string_view p) {
    for (auto e : split_slash(p)) {
        if (e == "..") return true;
    }
    return false;
}

Result<std::string> checked_rel_path(std::string_view p) {
    auto refuse = [&](std::string_view why) {
        return fail("refusing path (" + std::string(p) + "): " + std::string(why));
    };
    if (p.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
    if (!valid_utf8(p)) return refuse("not valid UTF-8");
    if (!p.empty() && p.front() == '/') return refuse("not relative");
    if (has_dotdot_element(p)) return refuse("leads outside the tree");
    auto cleaned = clean_path(p);
    // Only an empty or all-"." path such as "./" reaches this test, since ".." and a leading slash
    // were refused above.
    if (cleaned == ".") return refuse("names the tree's root");
    return cleaned;
}

Result<> check_symlink_dest(std::string_view link_path, std::string_view dest) {
    auto refuse = [&](std::string_view why) {
        return fail("refusing symlink (" + std::string(link_path) + ") to (" + std::string(dest) + "): " +
                    std::string(why));
    };
    if (dest.find('\0') != std::string_view::npos) return refuse("target holds a NUL byte");
    if (!valid_utf8(dest)) return refuse("target not valid UTF-8");
    if (!dest.empty() && dest.front() == '/') return refuse("absolute target");
    // The link's directory depth below the root; the link path was checked already.
    std::size_t depth = 0;
    const std::string link_clean = clean_path(link_path);
    for (auto e : split_slash(link_clean)) {
        if (!e.empty() && e != ".") ++depth;
    }
    // Counts the elements of the cleaned link path minus the link's own name, so "a/b/l" gives
    // depth 2.
    depth = depth > 0 ? depth - 1 : 0;
    std::size_t climbs = 0;
    bool descended = false;
    for (auto e : split_slash(dest)) {
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // "x/../y" is refused even though it stays inside the tree. From "a/b/l", "../../y"
            // passes, while "../../../y" exceeds depth 2.
            if (descended) return refuse("target climbs back through another entry");
            if (++climbs > depth) return refuse("target leads outside the tree");
        } else {
            descended = true;
        }
    }
    return {};
}

}  // namespace pelto::stow
