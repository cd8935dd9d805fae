#pragma once
// The home screen's promotion document: the backend serves the current one, the
// launcher keeps the newest acceptable one in "home-promo.json" and otherwise
// serves the document built into it. Natively only the header (schema version,
// revision) and the four links are read; the interface checks the rest.
#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "commands/command_error.hpp"

namespace corvantis {

struct AppState;
struct AppHandle;
class CommandBodies;
class Runtime;

// launcher/ui/src/data/home-promo.json, compiled in.
extern const std::string_view kBuiltinHomePromo;

// CORVANTIS_PROMO_DIR/home-promo.json when that is set and not empty; none when
// it is set but empty (no cache); else home-promo.json in the settings folder,
// none when that cannot be resolved.
std::optional<std::filesystem::path> promo_cache_path();

// The revision of a usable header: both numbers unsigned integers and
// schemaVersion exactly 1.
std::optional<std::uint64_t> promo_header_revision(std::string_view document);

// An absolute http or https URL with a host.
bool is_http_link(std::string_view text);

// The link of "roadmap", "pitch-cta", "backer-cta" or "backer-manage" (exact
// names) when it is an http(s) URL.
std::optional<std::string> promo_link_url(std::string_view document, std::string_view target);
// All four targets give a link.
bool promo_links_valid(std::string_view document);

// The cache when its header is usable, its revision is above the built-in one
// and its links are valid; otherwise the built-in document. Never fails.
std::string load_promo_json();

// Fetches the backend's document and caches it when it is usable and newer than
// the one served now. Answers whether it cached one. Fetches are serialised from
// the comparison to the rename, so a slower fetch never replaces a newer cache.
asio::awaitable<std::expected<bool, CommandError>> fetch_promo_into_cache(const ApiClient& client);

// One background fetch per process, started detached on `runtime`.
void start_promo_refresh_once(ApiClient client, Runtime& runtime);

// The served document; starts the background refresh the first time.
std::string get_home_promo(const AppState& state, Runtime& runtime);
// Fetches (dropping any failure), then answers the served document.
asio::awaitable<std::string> refresh_home_promo(const AppState& state);

// The link commands: http(s) only.
std::expected<void, std::string> open_news_link(const AppHandle& app, std::string_view url);
std::expected<void, std::string> open_promo_link(const AppHandle& app, std::string_view target);

// get_home_promo, refresh_home_promo, open_news_link, open_promo_link.
std::expected<void, std::string> register_promo_commands(CommandBodies& bodies);

}  // namespace corvantis
