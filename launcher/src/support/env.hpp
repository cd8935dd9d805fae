#pragma once
// Environment variables. "Set" means present and valid UTF-8: a value that is not
// valid text counts as unset everywhere in the launcher.
#include <optional>
#include <string>

namespace corvantis::env {

std::optional<std::string> get(const char* name);

// Set, and non-empty after trimming Unicode white space; answers the trimmed text.
std::optional<std::string> get_trimmed_nonempty(const char* name);

}  // namespace corvantis::env
