/*
 * Routes the page's calls and events. handle sends names that is_shell_operation accepts through
 * the permission table to shell_operation, and all other names to the dispatcher, answering each
 * through its resolver. shell_operation tries registered plugins for the name's area first, then
 * its own event, app, opener and window operations. Listeners added by "plugin:event|listen" are
 * kept per bridge and read by delivery_scripts.
 */
#include "ui/bridge.hpp"

#include <array>
#include <utility>

#include "log/log.hpp"

namespace corvantis::ui {
namespace {

constexpr std::string_view kTarget = "corvantis_launcher_lib::ui::bridge";

// Text before the first ':'; a URI without one has an empty scheme, which classify_navigation
// refuses.
std::string_view scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    return colon == std::string_view::npos ? std::string_view{} : uri.substr(0, colon);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

CommandOutcome fail(std::string message) { return std::unexpected(json::Value(std::move(message))); }

const json::Value* member(const json::Value& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// A JSON integer at or above zero, as the page's numbers arrive.
std::optional<std::uint64_t> count_arg(const json::Value& args, std::string_view key) {
    // A negative or non-integer value such as -1 or 1.5 gives nullopt; unsigned values beyond the
    // int64 range still pass.
    const auto* v = member(args, key);
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    const auto n = v->get<std::int64_t>();
    return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
}

std::optional<std::string> string_arg(const json::Value& args, std::string_view key) {
    const auto* v = member(args, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace

std::string app_page_url(std::string_view page) { return std::string(kAppOrigin) + "/" + std::string(page); }

bool is_app_origin(std::string_view uri) {
    if (!uri.starts_with(kAppOrigin)) return false;
    const auto rest = uri.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

NavigationVerdict classify_navigation(std::string_view uri) {
    if (is_app_origin(uri) || uri == "about:blank") return NavigationVerdict::load;
    const std::string scheme = lower(scheme_of(uri));
    if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
        return NavigationVerdict::open_externally;
    }
    return NavigationVerdict::refuse;
}

std::optional<ResizeEdge> resize_edge_from_name(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, ResizeEdge>, 8> kEdges{{
        {"North", ResizeEdge::north},
        {"South", ResizeEdge::south},
        {"East", ResizeEdge::east},
        {"West", ResizeEdge::west},
        {"NorthEast", ResizeEdge::north_east},
        {"NorthWest", ResizeEdge::north_west},
        {"SouthEast", ResizeEdge::south_east},
        {"SouthWest", ResizeEdge::south_west},
    }};
    for (const auto& [n, edge] : kEdges) {
        if (n == name) return edge;
    }
    return std::nullopt;
}

Bridge::Bridge(const AppContext& context, Dispatcher* dispatcher, WindowControl* window, Opener* opener)
    : context_(context), dispatcher_(dispatcher), window_(window), opener_(opener) {}

void Bridge::handle(std::string_view name, const json::Value& args, const Caller& caller, Resolver resolve) {
    // A null dispatcher, or one whose invoke_handler returns false, gets the command_not_found
    // reply, so resolve is still called.
    if (!is_shell_operation(name)) {
        // The launcher's own commands are not in the permission table.
        if (dispatcher_ == nullptr || !dispatcher_->invoke_handler(name, args, resolve)) {
            resolve(command_not_found(name));
        }
        return;
    }
    // The check uses the caller's window label and origin; a refusal is answered without running
    // the operation.
    if (!operation_allowed(context_.permissions, name, caller.window_label, caller.origin)) {
        resolve(write_reply(fail(acl_refusal(name))));
        return;
    }
    resolve(write_reply(shell_operation(name, args)));
}

CommandOutcome Bridge::shell_operation(std::string_view name, const json::Value& args) {
    // Drops the seven characters of "plugin:"; for "plugin:event|listen" the area is "event" and
    // the operation "listen".
    const auto area_and_operation = name.substr(std::string_view("plugin:").size());
    if (const auto bar = area_and_operation.find('|'); bar != std::string_view::npos) {
        const auto area = area_and_operation.substr(0, bar);
        // Plugins are tried in the order added, and the first whose name equals the area decides:
        // a nullopt from its call ends in not found without reaching the built-in operations
        // below.
        for (const auto& plugin : plugins_) {
            if (plugin->name() != area) continue;
            if (auto outcome = plugin->call(area_and_operation.substr(bar + 1), args)) return std::move(*outcome);
            return fail("Command " + std::string(name) + " not found");
        }
    }
    if (name == "plugin:event|listen") {
        const auto event = string_arg(args, "event");
        const auto handler = count_arg(args, "handler");
        if (!event || !handler) return fail("invalid args for command " + std::string(name));
        // Ids start at 1 and grow per bridge; the page passes the id back as eventId to unlisten.
        const std::uint32_t id = next_event_id_++;
        listeners_.push_back({*event, id, *handler});
        return json::Value(id);
    }
    if (name == "plugin:event|unlisten") {
        const auto event = string_arg(args, "event");
        const auto id = count_arg(args, "eventId");
        if (!event || !id) return fail("invalid args for command " + std::string(name));
        // Removes only the entry with both the same event and id; an unknown pair is no error and
        // still answers null.
        std::erase_if(listeners_, [&](const Listener& l) { return l.event == *event && l.id == *id; });
        return json::Value(nullptr);
    }
    if (name == "plugin:app|version") return json::Value(context_.package.version.to_string());
    if (name == "plugin:opener|open_url") {
        const auto url = string_arg(args, "url");
        if (!url) return fail("invalid args for command " + std::string(name));
        // The scope check runs before the opener check, so an out-of-scope URL is refused with its
        // own message even when no opener exists.
        if (!opener_url_in_scope(context_.permissions, *url)) return fail("Not allowed to open url " + *url);
        if (opener_ == nullptr) return fail("no opener");
        if (auto opened = opener_->open_url(*url); !opened) return fail(opened.error());
        return json::Value(nullptr);
    }

    constexpr std::string_view kWindow = "plugin:window|";
    if (name.starts_with(kWindow)) {
        const auto op = name.substr(kWindow.size());
        const bool known = op == "minimize" || op == "close" || op == "start_dragging" ||
                           op == "start_resize_dragging" || op == "internal_toggle_maximize" || op == "is_maximized";
        if (known) {
            // The label is optional; when given it must name the main window, the only one this
            // bridge controls.
            if (const auto label = string_arg(args, "label"); label && *label != context_.main_window().label) {
                return fail("window not found");
            }
            if (window_ == nullptr) return fail("window not found");
            // Each known operation runs at most one action; those without a result fall through to
            // the null answer below.
            if (op == "minimize") window_->minimize();
            if (op == "close") window_->request_close();
            if (op == "start_dragging") window_->start_dragging();
            if (op == "internal_toggle_maximize") window_->toggle_maximize();
            if (op == "is_maximized") return json::Value(window_->is_maximized());
            if (op == "start_resize_dragging") {
                const auto value = string_arg(args, "value");
                const auto edge = value ? resize_edge_from_name(*value) : std::nullopt;
                if (!edge) return fail("invalid args for command " + std::string(name));
                window_->start_resize_dragging(*edge);
            }
            return json::Value(nullptr);
        }
    }
    log::debug(kTarget, "shell operation not implemented", {{"command", name}});
    return fail("Command " + std::string(name) + " not found");
}

// Builds one script per listener of `event`, with the listener's handler number as the first
// argument. The guarded call lets a page without __CORVANTIS_IPC__ or its deliver function ignore
// it instead of throwing.
std::vector<std::string> Bridge::delivery_scripts(std::string_view event, const json::Value& payload) {
    std::vector<std::string> scripts;
    for (const auto& l : listeners_) {
        if (l.event != event) continue;
        json::Value message = json::Value::object();
        message["event"] = std::string(event);
        message["id"] = l.id;
        message["payload"] = payload;
        scripts.push_back("window.__CORVANTIS_IPC__&&window.__CORVANTIS_IPC__.deliver&&window.__CORVANTIS_IPC__.deliver(" +
                          std::to_string(l.handler) + "," + json::write_compact(message) + ")");
    }
    return scripts;
}

}  // namespace corvantis::ui
