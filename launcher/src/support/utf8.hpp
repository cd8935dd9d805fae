#pragma once
#include <string>
#include <string_view>

namespace corvantis::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid(std::string_view bytes);

// The bytes with each ill-formed sequence replaced by U+FFFD.
std::string sanitize(std::string_view bytes);

// Removes Unicode White_Space code points from both ends (the text must be valid UTF-8).
std::string_view trim(std::string_view text);
// The same at the end only.
std::string_view trim_end(std::string_view text);

}  // namespace corvantis::utf8
