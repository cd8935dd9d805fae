#pragma once
// The web interface's files, built into the executable as Brotli streams keyed by
// their URL path on the application's own origin, and the rule by which a request
// of the window finds one. The table itself is generated at build time
// (tools/embed-assets) and linked into the launcher only, so the library and its
// tests can work on tables of their own.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvantis::ui {

struct AssetEntry {
    std::string_view key;     // "/index.html", "/assets/index-….js"
    std::string_view stored;  // one plain Brotli stream
};

struct AssetTable {
    std::span<const AssetEntry> entries;             // sorted by key
    std::span<const std::string_view> script_hashes; // "'sha256-…'" of every page's own scripts
};

// The generated table of this build.
const AssetTable& builtin_assets();
// The crash-report bridge's page script of this build (launcher/ui/src/crash-bridge):
// no asset of the origin, it is added to the web view by the bridge plugin.
std::string_view builtin_crash_bridge_script();

// The policy of every served page before the shell adds the script hashes.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";

// The hashes that hold for the page `key`: the table's own, then the page's (the entry
// page has none of its own).
std::span<const std::string_view> page_script_hashes(const AssetTable& table, std::string_view key);

// `policy` with the hashes added to "script-src" after "'self'" (put first when
// missing; a "script-src" directive is added when the policy has none).
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes);

struct AssetAnswer {
    std::string key;         // the entry that answered
    std::string body;        // uncompressed
    std::string media_type;  // "text/html", "text/javascript", …
    std::optional<std::string> content_security_policy;  // pages only
};

// Looks `path` up as the window's requests do: one trailing "/" dropped, percent-decoded,
// then the key itself, the key + ".html", the key + "/index.html" and finally
// "/index.html", each miss logged at debug level. The error is the reason nothing could
// be served (a table without an entry page, or an entry that does not decompress).
std::expected<AssetAnswer, std::string> lookup_asset(const AssetTable& table, std::string_view path,
                                                     std::string_view policy = kContentSecurityPolicy);

}  // namespace corvantis::ui
