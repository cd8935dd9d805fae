#pragma once
// The level filter: a default level and per-target directives, the longest
// matching target prefix deciding.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace corvantis::log {

// The default level for a value of CORVANTIS_LOG_LEVEL: trimmed, ASCII-lower-cased
// "trace", "debug", "info", "warn" or "error"; anything else (also none or empty) is info.
Level parse_log_level(std::optional<std::string_view> value);

// Targets under which the diagnostics of the libraries below the HTTP client are
// logged, in directive order: the HTTP protocol engine, its client utilities, the
// HTTP client, HTTP/2, TLS and the asynchronous runtime's I/O. Glue that forwards
// a library's own diagnostics into the pipeline logs under these; they stay at
// WARN whatever the default level is.
inline constexpr std::array<std::string_view, 6> kLibraryTargets = {"curl::http", "curl::util", "curl",
                                                                    "nghttp2",    "openssl",    "asio"};

class LevelFilter {
public:
    struct Directive {
        std::string target_prefix;
        Level level;
    };

    // The default directive, then the library directives at WARN.
    static LevelFilter with_library_directives(Level default_level);

    explicit LevelFilter(Level default_level, std::vector<Directive> directives = {});

    bool enabled(Level level, std::string_view target) const {
        // Most events are decided here, without looking at the target.
        if (level < min_level_) return false;
        if (level >= max_level_) return true;
        return level >= level_for(target);
    }

    // The level that decides for `target`: the longest directive prefix it begins
    // with, else the default.
    Level level_for(std::string_view target) const;

private:
    Level default_level_;
    std::vector<Directive> directives_;
    Level min_level_;  // lowest level any directive lets through
    Level max_level_;  // a level every directive lets through
};

}  // namespace corvantis::log
