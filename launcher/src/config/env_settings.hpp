#pragma once
// The four settings that come from the environment, each with a built-in value
// when its variable is not set. Nothing is cached: each call reads again.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/url.hpp"

namespace corvantis {

#if defined(CORVANTIS_RELEASE_BUILD) && CORVANTIS_RELEASE_BUILD
inline constexpr bool kReleaseBuild = true;
#else
inline constexpr bool kReleaseBuild = false;
#endif

// Built-in values, set at build time.
extern const std::string_view kBuiltinBackendUrl;
extern const std::string_view kBuiltinCdnUrl;
extern const std::string_view kBuiltinSentryDsn;

// The URL setting, or the message the start-up stops with: "invalid URL from {}:
// {} ({})" or "release build requires an https URL from {}; got scheme {}". A
// set but empty variable is such a failure, never the built-in value.
std::expected<Url, std::string> backend_base_url();
std::expected<Url, std::string> cdn_base_url();

// Parses `text` as an absolute URL and requires https. Development builds also
// take http, for the local development server; release builds never do.
std::expected<Url, std::string> require_https_url(std::string_view text, std::string_view source_label,
                                                  bool allow_http = !kReleaseBuild);

// CORVANTIS_LAUNCHER_CHANNEL through `sanitize_channel`; "stable" when unset.
std::string launcher_channel();

// The text when it is a safe single path segment (ASCII letters, digits, "-",
// "." and "_", not empty, not "." or ".."), else "stable".
std::string sanitize_channel(std::string_view text);

// CORVANTIS_SENTRY_DSN untrimmed, none when it is blank; the built-in DSN when
// unset (none when the build has none).
std::optional<std::string> sentry_dsn();

}  // namespace corvantis
