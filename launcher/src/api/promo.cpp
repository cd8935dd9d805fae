/*
 * Serves the home promo document from a cache file when it beats the embedded copy, and refreshes
 * that cache from the backend. `load_promo_json` picks the cache only when its header is usable,
 * its revision exceeds the built-in one and all four links are http(s). `fetch_promo_into_cache`
 * downloads and sanitises the body, then checks and writes it on a blocking thread under
 * `g_cache_mutex`, comparing against whatever `load_promo_json` serves at that moment.
 * `g_refresh_started` limits the detached background refresh to the first `get_home_promo` call
 * per process.
 */
#include "api/promo.hpp"

#include <atomic>
#include <mutex>

#include "commands/mod.hpp"
#include "config/dirs.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace corvantis {

// The embedded bytes of launcher/ui/src/data/home-promo.json.
extern const unsigned char kBuiltinHomePromoJson[];
extern const std::size_t kBuiltinHomePromoJsonSize;

// The view takes its length from the size constant, not from a terminator.
const std::string_view kBuiltinHomePromo(reinterpret_cast<const char*>(kBuiltinHomePromoJson),
                                         kBuiltinHomePromoJsonSize);

namespace {

constexpr std::string_view kTarget = "corvantis_launcher_lib::api::promo";
constexpr const char* kCacheName = "home-promo.json";

// Set by the first `start_promo_refresh_once` and never cleared, so every later call returns at
// once.
std::atomic<bool> g_refresh_started{false};
// Held from the comparison with the served document to the rename.
std::mutex g_cache_mutex;

// Only these two numbers are read for the comparison; both are required, so a header missing
// either is unusable.
struct PromoHeader {
    std::uint64_t schema_version = 0;
    std::uint64_t revision = 0;

    static auto json_schema() {
        return json::record<PromoHeader>("PromoHeader", json::required("schemaVersion", &PromoHeader::schema_version),
                                         json::required("revision", &PromoHeader::revision));
    }
};

struct PromoLink {
    std::string url;
    static auto json_schema() { return json::record<PromoLink>("PromoLink", json::required("url", &PromoLink::url)); }
};

struct PromoPitch {
    PromoLink cta;
    static auto json_schema() {
        return json::record<PromoPitch>("PromoPitch", json::required("cta", &PromoPitch::cta));
    }
};

struct PromoBacker {
    PromoLink cta;
    PromoLink manage;
    static auto json_schema() {
        return json::record<PromoBacker>("PromoBacker", json::required("cta", &PromoBacker::cta),
                                         json::required("manage", &PromoBacker::manage));
    }
};

// Mirrors the paths of the four link targets: "roadmap", "pitch-cta", "backer-cta" and
// "backer-manage".
struct PromoDoc {
    PromoLink roadmap_link;
    PromoPitch pitch;
    PromoBacker backer;
    static auto json_schema() {
        return json::record<PromoDoc>("PromoDoc", json::required("roadmapLink", &PromoDoc::roadmap_link),
                                      json::required("pitch", &PromoDoc::pitch),
                                      json::required("backer", &PromoDoc::backer));
    }
};

// Steps of a fetch after the body has arrived, under the cache lock.
std::expected<bool, CommandError> cache_if_newer(const std::string& body) {
    // Header and links are checked before the lock is taken. A body with an unusable header or any
    // bad link is simply not cached, which is not an error.
    const auto fetched = promo_header_revision(body);
    if (!fetched || !promo_links_valid(body)) return false;
    std::lock_guard lock(g_cache_mutex);
    // `served` comes from `load_promo_json`, so a fetched document must beat the cache or the
    // built-in copy, whichever is served. Example: served revision 7, fetched 7 gives false;
    // fetched 8 is written.
    const std::uint64_t served = promo_header_revision(load_promo_json()).value_or(0);
    if (*fetched <= served) return false;
    const auto path = promo_cache_path();
    // Without a cache location nothing can be written, and that counts as not cached.
    if (!path) return false;
    std::error_code ignored;
    // Errors here are ignored; a missing folder then fails in `replace_atomically` and is reported
    // there.
    std::filesystem::create_directories(path->parent_path(), ignored);
    auto written = fs::replace_atomically(*path, body);
    if (!written) {
        // The failed step picks the message: writing the temporary content, or publishing it over
        // the cache path.
        const bool wrote = written.error().step == fs::ReplaceError::Step::write;
        return std::unexpected(CommandError(CommandError::Storage{
            std::string(wrote ? "writing promo cache: " : "publishing promo cache: ") + written.error().os_error}));
    }
    return true;
}

// The background result is only logged. A failure goes to debug, a newer cached payload to info,
// and an equal or older revision logs nothing.
asio::awaitable<void> promo_refresh_task(ApiClient client) {
    auto cached = co_await fetch_promo_into_cache(client);
    if (!cached) {
        log::debug(kTarget, "home-promo refresh failed: " + display_command_error(cached.error()));
    } else if (*cached) {
        log::info(kTarget, "home-promo: cached a newer payload");
    }
}

}  // namespace

std::optional<std::filesystem::path> promo_cache_path() {
    // The variable wins over the settings folder even when that folder exists.
    if (const char* dir = std::getenv("CORVANTIS_PROMO_DIR")) {
        if (*dir == '\0') return std::nullopt;
        return std::filesystem::path(dir) / kCacheName;
    }
    auto settings = dirs::settings_dir();
    if (!settings) return std::nullopt;
    return *settings / kCacheName;
}

std::optional<std::uint64_t> promo_header_revision(std::string_view document) {
    auto header = json::read<PromoHeader>(document);
    // Any schemaVersion other than 1 rejects the header whatever its revision, e.g. version 2 with
    // revision 99 gives none.
    if (!header || header->schema_version != 1) return std::nullopt;
    return header->revision;
}

bool is_http_link(std::string_view text) {
    auto url = Url::parse(text);
    // Schemes are compared as exact strings, so a "file" or "mailto" link is rejected.
    return url && (url->scheme() == "http" || url->scheme() == "https") && !url->host().empty();
}

std::optional<std::string> promo_link_url(std::string_view document, std::string_view target) {
    auto doc = json::read<PromoDoc>(document);
    if (!doc) return std::nullopt;
    // An unknown target leaves `url` null and answers none.
    const std::string* url = nullptr;
    if (target == "roadmap") url = &doc->roadmap_link.url;
    else if (target == "pitch-cta") url = &doc->pitch.cta.url;
    else if (target == "backer-cta") url = &doc->backer.cta.url;
    else if (target == "backer-manage") url = &doc->backer.manage.url;
    if (url == nullptr || !is_http_link(*url)) return std::nullopt;
    return *url;
}

bool promo_links_valid(std::string_view document) {
    // Each target parses the document again; the first target without a valid link stops the
    // check.
    for (const char* target : {"pitch-cta", "backer-cta", "backer-manage", "roadmap"}) {
        if (!promo_link_url(document, target)) return false;
    }
    return true;
}

std::string load_promo_json() {
    const auto path = promo_cache_path();
    if (!path) return std::string(kBuiltinHomePromo);
    auto cached = fs::read_file(*path);
    // A cache that cannot be read or is not valid UTF-8 falls back silently to the built-in copy.
    if (!cached || !utf8::valid(*cached)) return std::string(kBuiltinHomePromo);
    // Example: built-in revision 5 and cache revision 5 serve the built-in copy; cache revision 6
    // with four valid links serves the cache.
    const std::uint64_t builtin = promo_header_revision(kBuiltinHomePromo).value_or(0);
    const auto revision = promo_header_revision(*cached);
    if (revision && *revision > builtin && promo_links_valid(*cached)) return std::move(*cached);
    return std::string(kBuiltinHomePromo);
}

asio::awaitable<std::expected<bool, CommandError>> fetch_promo_into_cache(const ApiClient& client) {
    // The promo is fetched without a session token.
    auto request = api_get(client, "/api/launcher/home-promo", std::nullopt);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto response = co_await api_send(client, std::move(*request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    // Any status other than 200 goes through the shared error mapping, including other 2xx codes.
    if (response->status() != 200) co_return std::unexpected(map_api_error_response(*response));
    if (!response->body) {
        co_return std::unexpected(CommandError(CommandError::Network{"reading promo body: " + response->body.error().message()}));
    }
    // The sanitised body is moved into the job, so the file work and the lock stay off the
    // executor.
    auto job = [body = utf8::sanitize(*response->body)] { return cache_if_newer(body); };
    co_return co_await spawn_blocking(std::move(job));
}

void start_promo_refresh_once(ApiClient client, Runtime& runtime) {
    // `exchange` returns the previous value, so only the first caller sees false and starts the
    // task.
    if (g_refresh_started.exchange(true)) return;
    // Detached: nobody awaits the result, and the task owns its copy of the client.
    asio::co_spawn(runtime.executor(), promo_refresh_task(std::move(client)), asio::detached);
}

// Answers at once from disk or the built-in copy; the refresh result only shows in later loads.
std::string get_home_promo(const AppState& state, Runtime& runtime) {
    start_promo_refresh_once(state.api_client, runtime);
    return load_promo_json();
}

asio::awaitable<std::string> refresh_home_promo(const AppState& state) {
    (void)co_await fetch_promo_into_cache(state.api_client);
    auto job = [] { return load_promo_json(); };
    co_return co_await spawn_blocking(std::move(job));
}

std::expected<void, std::string> open_news_link(const AppHandle& app, std::string_view url) {
    if (!is_http_link(url)) return std::unexpected(std::string("refusing to open a non-http(s) URL"));
    return app.open_url(url);
}

std::expected<void, std::string> open_promo_link(const AppHandle& app, std::string_view target) {
    // The document is read afresh on each call, so links follow the newest accepted cache.
    auto url = promo_link_url(load_promo_json(), target);
    if (!url) return std::unexpected("no http(s) promo link for target '" + std::string(target) + "'");
    return app.open_url(*url);
}

std::expected<void, std::string> register_promo_commands(CommandBodies& bodies) {
    // Maps a void success to JSON null and an error text to an error answer.
    auto null_or_text = [](const std::expected<void, std::string>& done) -> CommandOutcome {
        if (!done) return answer_error(done.error());
        return json::Value(nullptr);
    };
    // Registration stops at the first failing `add_*` and returns its error.
    auto added = bodies.add_main("get_home_promo", [](const CommandInput& in) -> CommandOutcome {
        return json::Value(get_home_promo(*in.state, *in.runtime));
    });
    if (!added) return added;
    added = bodies.add_task("refresh_home_promo", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        co_return json::Value(co_await refresh_home_promo(*in.state));
    });
    if (!added) return added;
    added = bodies.add_main("open_news_link", [null_or_text](const CommandInput& in) {
        return null_or_text(open_news_link(*in.app, in.args.string("url")));
    });
    if (!added) return added;
    return bodies.add_main("open_promo_link", [null_or_text](const CommandInput& in) {
        return null_or_text(open_promo_link(*in.app, in.args.string("target")));
    });
}

}  // namespace corvantis
