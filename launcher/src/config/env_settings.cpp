/*
 * Reads the backend and CDN URLs, the launcher channel and the crash-reporting DSN from the
 * environment, falling back to values fixed at build time. Both URLs go through
 * `require_https_url`, whose error text names the variable or build setting the value came from.
 * Each call reads the environment again.
 */
#include "config/env_settings.hpp"

#include "support/env.hpp"
#include "support/utf8.hpp"

namespace corvantis {

const std::string_view kBuiltinBackendUrl = CORVANTIS_BACKEND_URL_BUILD;
const std::string_view kBuiltinCdnUrl = CORVANTIS_CDN_URL_BUILD;
const std::string_view kBuiltinSentryDsn = CORVANTIS_SENTRY_DSN_BUILD;

namespace {

// A set variable wins even when it is empty, and errors then name the variable itself; only an
// unset one falls back, and errors name the build-time label.
std::expected<Url, std::string> url_setting(const char* variable, std::string_view builtin,
                                            std::string_view builtin_label) {
    if (auto value = env::get(variable)) return require_https_url(*value, variable);
    return require_https_url(builtin, builtin_label);
}

bool channel_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

std::expected<Url, std::string> backend_base_url() {
    return url_setting("CORVANTIS_BACKEND_URL", kBuiltinBackendUrl, "CORVANTIS_BACKEND_URL_BUILD (build-time)");
}

std::expected<Url, std::string> cdn_base_url() {
    return url_setting("CORVANTIS_CDN_URL", kBuiltinCdnUrl, "CORVANTIS_CDN_URL_BUILD (build-time)");
}

std::expected<Url, std::string> require_https_url(std::string_view text, std::string_view source_label,
                                                  bool allow_http) {
    auto url = Url::parse(text);
    if (!url) {
        return std::unexpected("invalid URL from " + std::string(source_label) + ": " + std::string(text) + " (" +
                               url.error() + ")");
    }
    if (url->scheme() != "https" && !(allow_http && url->scheme() == "http")) {
        return std::unexpected("release build requires an https URL from " + std::string(source_label) +
                               "; got scheme " + url->scheme());
    }
    return url;
}

std::string launcher_channel() { return sanitize_channel(env::get("CORVANTIS_LAUNCHER_CHANNEL").value_or("stable")); }

// One bad byte rejects the whole text rather than being stripped: "beta/1" gives "stable", not
// "beta1".
std::string sanitize_channel(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return "stable";
    for (char c : text) {
        if (!channel_byte(c)) return "stable";
    }
    return std::string(text);
}

std::optional<std::string> sentry_dsn() {
    if (auto value = env::get("CORVANTIS_SENTRY_DSN")) {
        // A blank variable such as "   " turns reporting off rather than falling back to the
        // built-in DSN.
        if (utf8::trim(*value).empty()) return std::nullopt;
        return value;
    }
    if (kBuiltinSentryDsn.empty()) return std::nullopt;
    return std::string(kBuiltinSentryDsn);
}

}  // namespace corvantis
