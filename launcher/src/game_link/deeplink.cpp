#include "game_link/deeplink.hpp"

#include <vector>

#include "commands/mod.hpp"
#include "log/log.hpp"
#include "support/json.hpp"

namespace corvantis {

namespace {

constexpr std::string_view kTarget = "corvantis_launcher_lib::game_link::deeplink";

bool is_lower_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// What a URL parser does to the raw text first: leading and trailing controls
// and spaces go, tabs and line breaks anywhere go.
std::string url_input(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string out;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The segments of a path that begins with "/", as a URL parser keeps them: "."
// segments vanish, ".." drops the segment before it, and either one at the end
// leaves an empty last segment ("/a/.." is "/").
std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 1;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = path.substr(start, last ? std::string_view::npos : slash - start);
        if (is_double_dot(segment)) {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) out.emplace_back();
        } else {
            out.push_back(segment);
        }
        if (last) return out;
        start = slash + 1;
    }
}

}  // namespace

bool is_valid_run_sku(std::string_view text) {
    if (text.empty() || !is_lower_alnum(text.front())) return false;
    for (char c : text) {
        if (!is_lower_alnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

std::optional<std::string> parse_deep_link(std::string_view raw) {
    const std::string text = url_input(raw);
    std::string_view rest = text;

    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest[0])) return std::nullopt;
    std::string scheme;
    for (char c : rest.substr(0, colon)) {
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme.push_back(lower(c));
    }
    if (scheme != "corvantis") return std::nullopt;
    rest.remove_prefix(colon + 1);

    // Without "//" there is no host. The scheme is not a web scheme, so "\" is an
    // ordinary character and the host keeps its case.
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    const std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority.size());
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (const std::size_t port_at = authority.rfind(':'); port_at != std::string_view::npos) {
        host = authority.substr(0, port_at);
        const std::string_view port = authority.substr(port_at + 1);
        unsigned long value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 65535) return std::nullopt;
        }
    }
    if (host != "run") return std::nullopt;

    const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    if (!path.starts_with('/')) return std::nullopt;
    const std::vector<std::string_view> segments = path_segments(path);
    // A parser would have percent-encoded any white space inside the path, so the
    // segment is checked as it stands: spaces and "%" are both refused.
    if (segments.empty() || !is_valid_run_sku(segments.front())) return std::nullopt;
    return std::string(segments.front());
}

void handle_deep_links(const AppHandle& app, std::span<const std::string> urls) {
    for (const auto& url : urls) {
        const auto sku = parse_deep_link(url);
        if (!sku) {
            log::warn(kTarget, "ignoring unrecognized deep link", {{"url", url}});
            continue;
        }
        log::info(kTarget, "deep link: run", {{"sku", *sku}});
        app.focus_main_window();
        if (app.events != nullptr) (void)app.events->emit("deep-link://run", json::Value(*sku));
    }
}

void on_deep_link_event(const AppHandle& app, std::string_view payload) {
    auto urls = json::read<std::vector<std::string>>(payload);
    if (!urls) return;
    handle_deep_links(app, *urls);
}

}  // namespace corvantis
