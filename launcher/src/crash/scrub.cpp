/*
 * Redacts identifying text with left-to-right scans that each build a new string and share no
 * state. scrub_text first rewrites profile paths through scrub_user_paths, then checks each
 * whitespace-separated word for bearer tokens and e-mail-like words. scrub_text_and_pairs then
 * blanks query-style parameters. The JSON walks copy objects in key order from sorted_members,
 * send strings through a text scrubber and decide each entry by is_sensitive_key.
 */
#include "crash/scrub.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace corvantis::crash {
namespace {

// Each word is matched as a substring of the lower-cased key, so keys such as "refresh_token",
// "user_email" or "SessionId" all count.
constexpr std::array<std::string_view, 6> kSensitiveWords = {"password", "token",   "secret",
                                                             "authorization", "session", "email"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Length of the profile-path separator at `pos` ("\\" counts as one), 0 when none.
std::size_t separator_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    if (text[pos] == '/') return 1;
    // Two backslashes in a row, as escaped text writes them, are consumed as one separator so the
    // name after them is still found; a third is left in place.
    if (text[pos] == '\\') return (pos + 1 < text.size() && text[pos + 1] == '\\') ? 2 : 1;
    return 0;
}

// Where the user name starts when a Windows profile prefix ("C:\Users\") begins at
// `pos`; npos when none does.
std::size_t windows_profile_name_start(std::string_view text, std::size_t pos) {
    // The caller keeps pos below the text size, so text[pos] is in range. Trace "d:/USERS/ann/x"
    // at 0: the letter and ':' pass and at becomes 2, '/' moves it to 3, "USERS" matches without
    // case and moves it to 8, and '/' gives 9, where "ann" starts.
    if (!is_ascii_letter(text[pos]) || pos + 1 >= text.size() || text[pos + 1] != ':') return std::string_view::npos;
    std::size_t at = pos + 2;
    const std::size_t first = separator_at(text, at);
    if (first == 0) return std::string_view::npos;
    at += first;
    if (at + 5 > text.size() || !equals_ignore_ascii_case(text.substr(at, 5), "users")) return std::string_view::npos;
    at += 5;
    const std::size_t second = separator_at(text, at);
    if (second == 0) return std::string_view::npos;
    return at + second;
}

// Characters that can be part of a path component just before "/home"; after any
// of them "/home" is a subfolder somewhere else (a URL path, "/srv/home"), not the
// profile root.
bool continues_component(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes at or above 0x80 count as part of a component, so "/home" right after a UTF-8 letter
    // is not a profile root.
    return u >= 0x80 || is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '-' || c == '_' || c == '~' ||
           c == '%' || c == '+';
}

std::size_t linux_profile_name_start(std::string_view text, std::size_t pos) {
    constexpr std::string_view prefix = "/home/";
    if (text.compare(pos, prefix.size(), prefix) != 0) return std::string_view::npos;
    // For "x.io/home/a" the byte before is 'o', so no match; for " /home/a" or "=/home/a" the name
    // starts right after the prefix.
    if (pos > 0 && continues_component(text[pos - 1])) return std::string_view::npos;
    return pos + prefix.size();
}

bool is_word_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool looks_like_email(std::string_view word) {
    constexpr std::string_view trailing = "\"')',.:;>]}";
    while (!word.empty() && trailing.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    const std::size_t at = word.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    return word.find('.', at + 1) != std::string_view::npos;
}

// The members of an object in ascending byte order of their keys: the walks
// below treat every object as a key-sorted map, whatever order it was built in.
std::vector<std::pair<const std::string*, const json::Value*>> sorted_members(const json::Value& object) {
    std::vector<std::pair<const std::string*, const json::Value*>> members;
    for (const auto& [key, member] : object.get_ref<const json::Value::object_t&>()) {
        members.emplace_back(&key, &member);
    }
    // The sort uses std::string's byte order. The pointers stay valid only while the object is
    // unchanged, which is why scrub_json_map builds a separate result.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    return members;
}

bool is_key_char(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '%' || c == '-' || c == '.' || c == '_';
}

bool ends_value(char c) {
    switch (c) {
        // '&' and ';' end a value and are then seen by the main loop as the start of the next
        // parameter, so each parameter in a run is checked.
        case '\t': case '\n': case '\r': case ' ': case '"': case '#': case '&': case '\'': case ')': case ';':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
    std::string lowered(key);
    for (char& c : lowered) c = ascii_lower(c);
    for (std::string_view word : kSensitiveWords) {
        if (lowered.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string scrub_user_paths(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t name_start = windows_profile_name_start(text, pos);
        if (name_start == std::string_view::npos) name_start = linux_profile_name_start(text, pos);
        if (name_start == std::string_view::npos) {
            out.push_back(text[pos++]);
            continue;
        }
        std::size_t name_end = text.find_first_of("/\\", name_start);
        if (name_end == std::string_view::npos) name_end = text.size();
        out.append(text.substr(pos, name_start - pos));
        // Trace "/home/ann/x": the prefix is copied, "ann" becomes "<user>", and pos lands on the
        // following '/', which the next round copies, giving "/home/<user>/x". An empty name, as
        // in "/home//x", inserts nothing.
        if (name_end > name_start) out.append(kUserPlaceholder);
        pos = name_end;
    }
    return out;
}

std::string scrub_text(std::string_view text) {
    const std::string paths = scrub_user_paths(text);
    const std::string_view in(paths);
    std::string out;
    out.reserve(in.size());
    bool redact_next = false;
    std::size_t pos = 0;
    while (pos < in.size()) {
        if (is_word_space(in[pos])) {
            out.push_back(in[pos++]);
            continue;
        }
        std::size_t end = pos;
        while (end < in.size() && !is_word_space(in[end])) ++end;
        const std::string_view word = in.substr(pos, end - pos);
        // The flag survives any run of whitespace, line breaks included. "Bearer abc def" becomes
        // "Bearer <redacted> def", and a "bearer" that is the last word redacts nothing.
        if (redact_next) {
            out.append(kRedacted);
            redact_next = false;
        } else if (equals_ignore_ascii_case(word, "bearer")) {
            out.append(word);
            redact_next = true;
        } else if (looks_like_email(word)) {
            out.append(kRedactedEmail);
        } else {
            out.append(word);
        }
        pos = end;
    }
    return out;
}

std::string scrub_key_values(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        out.push_back(c);
        ++pos;
        // Only keys right after '?', '&' or ';' are examined; "token=abc" at the very start of the
        // text is left as is.
        if (c != '?' && c != '&' && c != ';') continue;
        std::size_t key_end = pos;
        while (key_end < text.size() && is_key_char(text[key_end])) ++key_end;
        if (key_end == pos || key_end >= text.size() || text[key_end] != '=') continue;
        if (!is_sensitive_key(text.substr(pos, key_end - pos))) continue;
        // The key and '=' are copied, then the placeholder; pos skips the value and leaves its
        // terminator for the next round. "?token=abc&x=1" becomes "?token=<redacted>&x=1".
        out.append(text.substr(pos, key_end + 1 - pos));
        out.append(kRedacted);
        std::size_t value_end = key_end + 1;
        while (value_end < text.size() && !ends_value(text[value_end])) ++value_end;
        pos = value_end;
    }
    return out;
}

std::string scrub_text_and_pairs(std::string_view text) { return scrub_key_values(scrub_text(text)); }

json::Value scrub_json_value(const json::Value& value, TextScrubber text_fn, SensitiveKeyMode mode) {
    if (value.is_string()) return text_fn(value.get_ref<const std::string&>());
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (const auto& element : value) out.push_back(scrub_json_value(element, text_fn, mode));
        return out;
    }
    if (value.is_object()) {
        json::Value out = json::Value::object();
        for (const auto& [key, member] : sorted_members(value)) {
            if (!is_sensitive_key(*key)) {
                out[*key] = scrub_json_value(*member, text_fn, mode);
            } else if (mode == SensitiveKeyMode::Redact) {
                out[*key] = std::string(kRedacted);
            }
        }
        return out;
    }
    return value;
}

void scrub_json_map(json::Value& map) {
    if (!map.is_object()) return;
    json::Value out = json::Value::object();
    for (const auto& [key, member] : sorted_members(map)) {
        // Nested objects are walked in Redact mode, so a sensitive key at any depth keeps its
        // entry, holding "<redacted>".
        out[*key] = is_sensitive_key(*key) ? json::Value(std::string(kRedacted))
                                           : scrub_json_value(*member, scrub_text_and_pairs, SensitiveKeyMode::Redact);
    }
    // The result is built separately and moved in last, because the key and member pointers from
    // sorted_members point into map.
    map = std::move(out);
}

std::pair<std::string, std::string> scrub_string_pair(std::string_view key, std::string_view value) {
    return {std::string(key), is_sensitive_key(key) ? std::string(kRedacted) : scrub_text(value)};
}

}  // namespace corvantis::crash
