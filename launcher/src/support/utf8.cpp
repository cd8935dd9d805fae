#include "support/utf8.hpp"

#include <cstdint>
#include <optional>

namespace corvantis::utf8 {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes one well-formed sequence at the start of `s`, or nothing.
std::optional<Decoded> decode(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return Decoded{b0, 1};
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return std::nullopt;
    if (s.size() < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Decoded{cp, len};
}

// Length of the ill-formed sequence at the start of `s`: its lead byte with the
// continuation bytes that could still have begun a well-formed sequence (the
// "maximal subpart" of Unicode 3.9), so a truncated character becomes one U+FFFD.
std::size_t ill_formed_length(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    while (n < len && n < s.size()) {
        const auto b = static_cast<unsigned char>(s[n]);
        if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
        ++n;
    }
    return n;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool valid(std::string_view bytes) {
    while (!bytes.empty()) {
        auto d = decode(bytes);
        if (!d) return false;
        bytes.remove_prefix(d->length);
    }
    return true;
}

std::string sanitize(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        if (auto d = decode(bytes)) {
            out.append(bytes.substr(0, d->length));
            bytes.remove_prefix(d->length);
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(ill_formed_length(bytes));
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        auto d = decode(text);
        if (!d || !is_white_space(d->code_point)) break;
        text.remove_prefix(d->length);
    }
    return trim_end(text);
}

std::string_view trim_end(std::string_view text) {
    while (!text.empty()) {
        // Step back to the start of the last code point.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto d = decode(text.substr(start));
        if (!d || !is_white_space(d->code_point)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

}  // namespace corvantis::utf8
