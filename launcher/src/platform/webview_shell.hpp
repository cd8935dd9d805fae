#pragma once
// The application shell on GTK 3 and WebKitGTK: one GtkApplication (unique on the
// session bus, so a second start hands its command line to the first), one
// undecorated window "main" hosting the web view, the built-in pages on the
// application's own URI scheme, the page's bridge, the Help menu and the window
// state file. Everything here runs on the main thread; `GtkMainLoop` lets other
// threads hand work to it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/mod.hpp"
#include "events.hpp"
#include "platform/dialogs.hpp"
#include "platform/main_loop.hpp"
#include "platform/opener.hpp"
#include "ui/app_context.hpp"
#include "ui/plugin.hpp"

namespace corvantis::platform {

// The default GLib main context, which GTK runs.
class GtkMainLoop final : public MainLoop {
public:
    void post(std::function<void()> fn) override;
    bool on_loop_thread() const override;
};

// What the start-up plugs into the shell.
struct ShellHooks {
    // Once, on the main thread, when the window exists.
    std::function<void()> setup;
    // A later start of the launcher: its arguments (program path first) and folder.
    std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
    // A Help menu choice: "view_logs" or "view_crashes".
    std::function<void(std::string_view id)> on_menu_event;
    // A close request of the window; true keeps the window open (it is minimized instead).
    std::function<bool()> on_close_requested;
};

struct ShellOptions {
    // Lets WebKitWebDriver drive the window (never in a release build).
    bool automation = false;
    // Where the window state file lives; empty: $XDG_CONFIG_HOME/<identifier>.
    std::filesystem::path config_dir;
};

// The menu entries of the Help menu: (entry id, action name, text).
struct MenuEntry {
    std::string_view id;
    std::string_view action;
    std::string_view text;
};
std::span<const MenuEntry> help_menu_entries();

// The window state saved between runs (the six kinds): size, position,
// maximized, visible, decorations, full screen.
struct WindowState {
    int width = 0, height = 0;
    int x = 0, y = 0;
    bool has_position = false;
    bool maximized = false;
    bool visible = true;
    bool decorated = false;
    bool fullscreen = false;
};
// The state of the window `label` in the file; none when missing or unreadable.
std::optional<WindowState> read_window_state(const std::filesystem::path& file, std::string_view label);
// Replaces the window's entry in the file (others are kept), through a ".tmp" file.
bool write_window_state(const std::filesystem::path& file, std::string_view label, const WindowState& state);

class WebviewShell {
public:
    WebviewShell(const ui::AppContext& context, Opener& opener, ShellHooks hooks, ShellOptions options);
    ~WebviewShell();
    WebviewShell(const WebviewShell&) = delete;
    WebviewShell& operator=(const WebviewShell&) = delete;

    MainLoop& main_loop() { return loop_; }
    EventSink& events();
    // Native dialogs owned by the main window; used on the main thread.
    FolderPicker& folder_picker();
    MessageDialogs& message_dialogs();
    // The dispatch of the launcher's commands; set before `run`.
    void set_dispatcher(Dispatcher* dispatcher);
    // A facility of the shell with its page scripts; registered before `run`.
    void add_plugin(std::shared_ptr<ui::ShellPlugin> plugin);

    // Registers on the session bus and runs the loop until the window is gone;
    // in a second instance, hands the command line over and answers 0.
    int run(int argc, char** argv);

    // Native listeners of an application event; called on the main thread with the
    // payload's JSON text.
    void listen(std::string event, std::function<void(std::string_view payload)> handler);
    // To native listeners and the page; any thread.
    void emit(std::string_view event, json::Value payload);

    // Window requests, posted to the main thread; nothing when there is no window.
    void focus_main_window();
    void minimize_main_window();

    struct Impl;

private:
    GtkMainLoop loop_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::platform
