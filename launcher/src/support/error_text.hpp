#pragma once
// Texts that messages carry for causes coming from outside the launcher: the
// operating system's errors and values shown in quoted, escaped form.
#include <string>
#include <string_view>
#include <system_error>

namespace corvantis {

// "No such file or directory (os error 2)": the system's message for the error
// number, then its code.
std::string os_error_text(int errnum);

// The same form for an error code of the system or generic category; codes of
// other categories answer their own message.
std::string os_error_text(const std::error_code& code);

// The text in double quotes with `"` and `\` escaped by a backslash, \n, \r, \t
// and \0 in their short forms and other control characters as \u{hex}; invalid
// UTF-8 is shown as U+FFFD. Used wherever a message shows a value "quoted".
std::string debug_quote(std::string_view text);

}  // namespace corvantis
