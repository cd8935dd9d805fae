#pragma once
// The native half of the page's bridge: every call of the page arrives here with
// its name and argument object. Shell operations ("plugin:…") are checked against
// the permission table and answered by the shell; every other name goes to the
// command dispatch. Events for the page are turned into the script that hands them
// to the page's callback table (the page API of launcher/ui/src/bridge/transport.ts).
//
// Threads: everything here runs on the main loop's thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/mod.hpp"
#include "platform/opener.hpp"
#include "support/json.hpp"
#include "ui/app_context.hpp"
#include "ui/plugin.hpp"

namespace corvantis::ui {

// The scheme the built-in pages are served on, and their origin.
inline constexpr std::string_view kAppScheme = "corvantis-app";
inline constexpr std::string_view kAppOrigin = "corvantis-app://localhost";
// The page the window opens.
std::string app_page_url(std::string_view page);  // "corvantis-app://localhost/<page>"

// Whether `uri` is a document of the application's own origin.
bool is_app_origin(std::string_view uri);

// What becomes of a navigation of any frame, or of a request for a new window.
enum class NavigationVerdict { load, open_externally, refuse };
// Our own origin (and about:blank) loads; http, https, mailto and tel go to the
// desktop's handler; everything else (files, dropped files, our deep-link scheme,
// data and script URLs) goes nowhere.
NavigationVerdict classify_navigation(std::string_view uri);

enum class ResizeEdge { north, south, east, west, north_east, north_west, south_east, south_west };
// The page's direction names: "North", …, "SouthWest".
std::optional<ResizeEdge> resize_edge_from_name(std::string_view name);

// The window calls the page may make; the GTK window implements them.
class WindowControl {
public:
    virtual void minimize() = 0;
    virtual void request_close() = 0;  // as the window manager's close button would
    virtual void start_dragging() = 0;
    virtual void start_resize_dragging(ResizeEdge edge) = 0;
    virtual void toggle_maximize() = 0;
    virtual bool is_maximized() = 0;

    virtual ~WindowControl() = default;
};

// What the shell knows about the caller: its window and its page's origin.
struct Caller {
    std::string window_label;
    OriginKind origin = OriginKind::local;
};

class Bridge {
public:
    // `dispatcher`, `window` and `opener` may be null (no commands, no window, no
    // opener); those that are given must outlive the bridge.
    Bridge(const AppContext& context, Dispatcher* dispatcher, WindowControl* window, Opener* opener);

    // Answers the call exactly once through `resolve`: at once for shell
    // operations and main commands, later for task commands.
    void handle(std::string_view name, const json::Value& args, const Caller& caller, Resolver resolve);

    // The scripts that deliver one event to the page's listeners of `event`.
    std::vector<std::string> delivery_scripts(std::string_view event, const json::Value& payload);

    // A facility whose operations ("plugin:<its name>|…") this bridge runs.
    void add_plugin(std::shared_ptr<ShellPlugin> plugin) { plugins_.push_back(std::move(plugin)); }

    // A new page has no listeners: called when the window loads another document.
    void forget_listeners() { listeners_.clear(); }

private:
    struct Listener {
        std::string event;
        std::uint32_t id;
        std::uint64_t handler;
    };

    CommandOutcome shell_operation(std::string_view name, const json::Value& args);

    const AppContext& context_;
    Dispatcher* dispatcher_;
    WindowControl* window_;
    Opener* opener_;
    std::vector<std::shared_ptr<ShellPlugin>> plugins_;
    std::vector<Listener> listeners_;
    std::uint32_t next_event_id_ = 1;
};

}  // namespace corvantis::ui
