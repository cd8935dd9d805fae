/*
 * Builds the launcher's built-in permission table and answers, from such a table, whether a shell
 * operation may run and whether the opener may open a URL. builtin_permissions turns the static
 * per-area operation list into "plugin:<area>|<operation>" keys, each holding one grant for the
 * window pattern "main" and local origin, and adds the opener's URL scope. operation_allowed
 * consults the denied map before the allowed map. Both it and opener_url_in_scope compare window
 * labels and URLs with glob_match.
 */
#include "ui/permissions.hpp"

#include <algorithm>
#include <array>

namespace corvantis::ui {
namespace {

// The 100 operations of the interface's grant, by area.
struct AreaGrant {
    std::string_view area;
    std::initializer_list<std::string_view> operations;
};

// A function-local static, so the table of 11 areas is built once on the first call and then
// shared by reference.
const std::array<AreaGrant, 11>& granted_operations() {
    static const std::array<AreaGrant, 11> grants{{
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
          "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"sentry", {"breadcrumb", "envelope"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize", "monitor_from_point",
          "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "start_dragging",
          "start_resize_dragging", "theme", "title"}},
    }};
    return grants;
}

// A grant applies only when its origin equals the caller's and at least one of its window patterns
// globs the label, so an empty window list matches nothing.
bool grant_matches(const ResolvedGrant& grant, std::string_view window_label, OriginKind origin) {
    if (grant.origin != origin) return false;
    return std::ranges::any_of(grant.windows, [&](const std::string& p) { return glob_match(p, window_label); });
}

// The std::less<> comparator lets find take the string_view directly. A name with no entry, or
// with an empty grant list, gives false.
bool any_grant_matches(const std::map<std::string, std::vector<ResolvedGrant>, std::less<>>& map,
                       std::string_view name, std::string_view window_label, OriginKind origin) {
    const auto it = map.find(name);
    if (it == map.end()) return false;
    return std::ranges::any_of(it->second, [&](const ResolvedGrant& g) { return grant_matches(g, window_label, origin); });
}

}  // namespace

PermissionTable builtin_permissions() {
    PermissionTable table;
    // One grant is reused for every key: window pattern "main", no web-view patterns, local
    // origin.
    const ResolvedGrant main_local{{"main"}, {}, OriginKind::local};
    for (const auto& [area, operations] : granted_operations()) {
        for (const auto op : operations) {
            // Area "event" and operation "emit" give the key "plugin:event|emit", the form
            // operation_allowed is asked about.
            table.allowed["plugin:" + std::string(area) + "|" + std::string(op)].push_back(main_local);
        }
    }
    // The window permissions are granted a second time on their own; the same
    // record again, which changes nothing.
    for (const auto op : {"internal_toggle_maximize", "is_maximized"}) {
        table.allowed["plugin:window|" + std::string(op)].push_back(main_local);
    }
    table.allowed_url_scope["opener"] = {"mailto:*", "tel:*", "http://*", "https://*"};
    return table;
}

bool operation_allowed(const PermissionTable& table, std::string_view name, std::string_view window_label,
                       OriginKind origin) {
    // Denials are checked first, so a matching denial wins over any allow. A name in neither map
    // is refused.
    if (any_grant_matches(table.denied, name, window_label, origin)) return false;
    return any_grant_matches(table.allowed, name, window_label, origin);
}

std::string acl_refusal(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point per "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch after a star, the star takes one more text character. For pattern
            // "a*c" and text "abc": 'a' matches; '*' sets star=1 and mark=1; 'c' against 'b'
            // fails, so p=2 and t=2; 'c' matches; the text ends with p=3. Without any star, a
            // mismatch fails at once.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars were skipped just above, so "ab*" matches "ab". A pattern left over means the
    // text ran out first: "abc" against "ab" fails. An empty pattern matches only empty text.
    return p == pattern.size();
}

bool opener_url_in_scope(const PermissionTable& table, std::string_view url) {
    // Checks one scope map. It is false when the map has no "opener" entry, otherwise true if any
    // of that entry's patterns globs the URL.
    const auto matches = [&](const auto& scopes) {
        const auto it = scopes.find("opener");
        return it != scopes.end() &&
               std::ranges::any_of(it->second, [&](const std::string& p) { return glob_match(p, url); });
    };
    // The URL must match an allowed opener pattern and no denied one. With no denied "opener"
    // entry, the second test always passes.
    return matches(table.allowed_url_scope) && !matches(table.denied_url_scope);
}

}  // namespace corvantis::ui
