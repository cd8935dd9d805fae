/*
 * Builds message text for causes from outside the launcher: operating-system errors worded with
 * their number, and values quoted with escapes. debug_quote first repairs invalid UTF-8. It then
 * walks the text by code point with the local decoder, so multi-byte characters are copied whole
 * and only control characters are rewritten.
 */
#include "support/error_text.hpp"

#include <cstdio>

#include "support/utf8.hpp"

namespace corvantis {

std::string os_error_text(int errnum) {
    return std::system_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& code) {
    // Only system and generic codes hold an errno value that the number form can word; other
    // categories answer their own message.
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return os_error_text(code.value());
    }
    return code.message();
}

namespace {

// Decodes the code point that starts at text[i] (valid UTF-8 assumed) and its length.
char32_t decode(std::string_view text, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The lead byte keeps 7 - len payload bits: for a 3-byte lead 0xE2, 0x7F >> 3 is 0x0F, and
    // 0xE2 & 0x0F gives 2.
    char32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return cp;
}

}  // namespace

std::string debug_quote(std::string_view raw) {
    // decode assumes valid UTF-8, so invalid input is sanitized before the walk.
    const std::string text = utf8::valid(raw) ? std::string(raw) : utf8::sanitize(raw);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const char32_t cp = decode(text, i, len);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    out.append(text, i, len);
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace corvantis
