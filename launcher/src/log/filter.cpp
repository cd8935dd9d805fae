/*
 * Turns the log-level setting into a Level and picks the level for each log target. The target
 * with the longest matching directive prefix gets that directive's level; any other target gets
 * the default. The constructor also records the lowest and highest level that any target can get.
 */
#include "log/filter.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace corvantis::log {

Level parse_log_level(std::optional<std::string_view> value) {
    // A missing or non-UTF-8 value falls back to info, as does an unknown word.
    if (!value || !utf8::valid(*value)) return Level::info;
    std::string word(utf8::trim(*value));
    // ASCII-only lowercasing, so " WARN " becomes warn once it is trimmed.
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (word == "trace") return Level::trace;
    if (word == "debug") return Level::debug;
    if (word == "info") return Level::info;
    if (word == "warn") return Level::warn;
    if (word == "error") return Level::error;
    return Level::info;
}

LevelFilter LevelFilter::with_library_directives(Level default_level) {
    std::vector<Directive> directives;
    // Each target prefix in kLibraryTargets is capped at warn, whatever the default is.
    for (std::string_view target : kLibraryTargets) directives.push_back({std::string(target), Level::warn});
    return LevelFilter(default_level, std::move(directives));
}

LevelFilter::LevelFilter(Level default_level, std::vector<Directive> directives)
    : default_level_(default_level),
      directives_(std::move(directives)),
      min_level_(default_level),
      max_level_(default_level) {
    for (const auto& d : directives_) {
        min_level_ = std::min(min_level_, d.level);
        max_level_ = std::max(max_level_, d.level);
    }
}

Level LevelFilter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        // The longest prefix wins: for "abc" with prefixes "a" and "ab", the level is "ab"'s. With
        // equal lengths the strict `>` keeps the first listed.
        if (target.starts_with(d.target_prefix) &&
            (best == nullptr || d.target_prefix.size() > best->target_prefix.size())) {
            best = &d;
        }
    }
    return best != nullptr ? best->level : default_level_;
}

}  // namespace corvantis::log
