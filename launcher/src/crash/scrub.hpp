#pragma once
// One set of rules that blanks what could identify the user or open their account
// in everything the launcher writes for others: log lines, the log ring, crash
// files, telemetry properties, crash-report client events and breadcrumbs.
//
// Every function is pure, never fails and may run on any thread. The text rules
// are single left-to-right scans (logging runs them on every event, so no regular
// expressions).
#include <string>
#include <string_view>
#include <utility>

#include "support/json.hpp"

namespace corvantis::crash {

inline constexpr std::string_view kRedacted = "<redacted>";
inline constexpr std::string_view kRedactedEmail = "<redacted-email>";
inline constexpr std::string_view kUserPlaceholder = "<user>";

// What a JSON walk does with an object entry whose key is sensitive.
enum class SensitiveKeyMode {
    Redact,  // the value becomes the string "<redacted>"
    Remove,  // the entry is left out
};

// True when the key, ASCII-lower-cased, contains "password", "token", "secret",
// "authorization", "session" or "email" anywhere.
bool is_sensitive_key(std::string_view key);

// Replaces the user-name folder of profile paths with "<user>":
// "C:\Users\name\..." (any drive letter, "/", "\" or "\\" as separators, "users"
// in any case) and "/home/name/..." (where "/home" starts a path: at the start of
// the text or after a character that cannot sit inside a path component).
std::string scrub_user_paths(std::string_view text);

// Profile paths, then per whitespace-separated word: the word after "bearer" (any
// case) becomes "<redacted>", an e-mail-like word "<redacted-email>".
std::string scrub_text(std::string_view text);

// Blanks the values of sensitive query-style parameters ("?", "&" or ";" then key=value).
std::string scrub_key_values(std::string_view text);

// scrub_text, then scrub_key_values.
std::string scrub_text_and_pairs(std::string_view text);

using TextScrubber = std::string (*)(std::string_view);

// Strings through `text_fn`; object entries under sensitive keys redacted or
// removed by `mode`; arrays and objects walked in order; other values unchanged.
json::Value scrub_json_value(const json::Value& value, TextScrubber text_fn, SensitiveKeyMode mode);

// In place: a sensitive key's value becomes "<redacted>", every other value is
// walked with scrub_text_and_pairs in Redact mode. Values that are not objects
// are left alone.
void scrub_json_map(json::Value& map);

// The key unchanged and the value "<redacted>" (sensitive key) or scrub_text of it.
std::pair<std::string, std::string> scrub_string_pair(std::string_view key, std::string_view value);

}  // namespace corvantis::crash
