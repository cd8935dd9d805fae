/*
 * Reads environment variables, treating a value that is absent or not valid UTF-8 as unset.
 * get_trimmed_nonempty builds on get, so it keeps that rule and also treats white-space-only
 * values as unset.
 */
#include "support/env.hpp"

#include <cstdlib>

#include "support/utf8.hpp"

namespace corvantis::env {

std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !utf8::valid(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> get_trimmed_nonempty(const char* name) {
    auto value = get(name);
    if (!value) return std::nullopt;
    auto trimmed = utf8::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace corvantis::env
