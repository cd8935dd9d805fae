/*
 * Runs the launcher's main window as a GTK application hosting a WebKitGTK view that shows
 * built-in pages served from the app scheme. run creates the GtkApplication. Its startup signal
 * takes the instance lock and builds the Help menu; the first command-line signal builds the web
 * context, injected bridge script, view, window and Bridge, and later ones go to the
 * second-instance hook. Page calls arrive as JSON strings on a script message handler, are checked
 * against the page origin and a per-shell random token, and are then handed to the Bridge with an
 * asynchronous reply. Events from any thread reach the GTK loop and go to native listeners and the
 * page, and window geometry is saved to a JSON file on close and restored at creation.
 */
#include "platform/webview_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "config/env_settings.hpp"
#include "log/log.hpp"
#include "platform/instance_lock.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "ui/bridge.hpp"

namespace corvantis::platform {
namespace {

constexpr std::string_view kTarget = "corvantis_launcher_lib::shell";
// Far beyond the bound of a launcher's exit: a holder still there after it is not
// an ending launcher of this session.
constexpr std::chrono::seconds kInstanceLockWait{10};
// Kept in the config folder; the file holds one entry per window label.
constexpr std::string_view kStateFileName = ".window-state.json";
// Must match `handlers.corvantis` in the bridge script and the detail of the signal connected in
// create_window.
constexpr const char* kHandlerName = "corvantis";

// Becomes the Help submenu in on_startup; activating an item passes its id to the on_menu_event
// hook.
constexpr std::array<MenuEntry, 2> kHelpMenu{{
    {"view_logs", "view-logs", "View logs folder"},
    {"view_crashes", "view-crashes", "View crash reports folder"},
}};

// The bridge's page half: `invoke` posts {name, args, token} to the script message
// handler and parses the reply; the drag region asks the shell to move or maximize
// the window; links that ask for a new window go to the desktop's handler.
std::string bridge_script(std::string_view token) {
    std::string script = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.corvantis;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify, parse = JSON.parse;
  var token = '@TOKEN@';
  function fromText(text) {
    try { return parse(text); } catch (e) { return text; }
  }
  // Native code reads only well-formed text, and stringify writes a lone surrogate
  // half as an escape that it refuses: the half goes as U+FFFD instead.
  var halves = /[\ud800-\udbff][\udc00-\udfff]|[\ud800-\udfff]/g;
  function wellFormed(key, value) {
    if (typeof value !== 'string') return value;
    return value.replace(halves, function (found) { return found.length === 2 ? found : '\ufffd'; });
  }
  var ipc = {
    invoke: function (name, args) {
      var body = stringify({ name: String(name), args: args === undefined ? {} : args }, wellFormed);
      // The token is added apart, so no string method that the page patched sees it.
      var message = body.slice(0, -1) + ',"token":' + stringify(token) + '}';
      return post(message).then(function (answer) { return parse(answer); },
                                 function (error) { throw fromText(error && error.message); });
    }
  };
  Object.defineProperty(window, '__CORVANTIS_IPC__', { value: ipc, writable: false, configurable: false });

  var DRAG = 'data-corvantis-drag-region';
  function inDragRegion(target) {
    var el = target instanceof Element ? target : null;
    if (!el) return false;
    if (el.closest('button, a, input, select, textarea, [role="button"]')) return false;
    return el.closest('[' + DRAG + ']') !== null;
  }
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || e.detail !== 1 || !inDragRegion(e.target)) return;
    ipc.invoke('plugin:window|start_dragging', {}).catch(function () {});
  });
  document.addEventListener('dblclick', function (e) {
    if (e.button !== 0 || !inDragRegion(e.target)) return;
    ipc.invoke('plugin:window|internal_toggle_maximize', {}).catch(function () {});
  });

  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target instanceof Element ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    ipc.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();)JS";
    // Replaces the single seven-character @TOKEN@ placeholder; the token is hex, so it needs no
    // escaping inside the quoted JS string.
    script.replace(script.find("@TOKEN@"), 7, token);
    return script;
}

// 16 random bytes hex-encoded give a 32-character token, drawn anew for each Impl.
std::string random_token() { return crypto::hex_encode(crypto::random_bytes(16)); }

GdkWindowEdge gdk_edge(ui::ResizeEdge edge) {
    switch (edge) {
        case ui::ResizeEdge::north: return GDK_WINDOW_EDGE_NORTH;
        case ui::ResizeEdge::south: return GDK_WINDOW_EDGE_SOUTH;
        case ui::ResizeEdge::east: return GDK_WINDOW_EDGE_EAST;
        case ui::ResizeEdge::west: return GDK_WINDOW_EDGE_WEST;
        case ui::ResizeEdge::north_east: return GDK_WINDOW_EDGE_NORTH_EAST;
        case ui::ResizeEdge::north_west: return GDK_WINDOW_EDGE_NORTH_WEST;
        case ui::ResizeEdge::south_east: return GDK_WINDOW_EDGE_SOUTH_EAST;
        case ui::ResizeEdge::south_west: return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    // Reached only if `edge` holds a value outside the listed enumerators.
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// Joins an XDG base folder with the application identifier, giving that application its own
// subfolder.
std::filesystem::path user_dir(const gchar* base, std::string_view identifier) {
    return std::filesystem::path(base) / std::string(identifier);
}

}  // namespace

std::span<const MenuEntry> help_menu_entries() { return kHelpMenu; }

// ---- main loop ---------------------------------------------------------------------

void GtkMainLoop::post(std::function<void()> fn) {
    // GLib carries only a raw pointer, so the function is moved to the heap. On the default
    // context it runs at once when the caller owns the loop, and is otherwise queued; the destroy
    // notify deletes it afterwards.
    auto* task = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // One-shot: removing the source triggers the destroy notify, which frees the task.
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// True when the calling thread owns the default main context; emit uses this to deliver directly
// instead of posting.
bool GtkMainLoop::on_loop_thread() const { return g_main_context_is_owner(g_main_context_default()); }

// ---- window state ------------------------------------------------------------------

std::optional<WindowState> read_window_state(const std::filesystem::path& file, std::string_view label) {
    // Any read or parse failure, or a missing or non-object entry for `label`, means no saved
    // state, and the window falls back to its configured size.
    const auto text = fs::read_file(file);
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto it = doc->find(label);
    if (it == doc->end() || !it->is_object()) return std::nullopt;
    const auto& v = *it;
    WindowState s;
    // Fields that are absent or of the wrong type keep WindowState's defaults instead of failing
    // the whole entry.
    const auto num = [&](const char* key, int& out) {
        if (const auto f = v.find(key); f != v.end() && f->is_number_integer()) out = f->get<int>();
    };
    const auto flag = [&](const char* key, bool& out) {
        if (const auto f = v.find(key); f != v.end() && f->is_boolean()) out = f->get<bool>();
    };
    num("width", s.width);
    num("height", s.height);
    // Position counts as saved once both keys exist, even if one is not an integer and keeps its
    // default.
    if (v.contains("x") && v.contains("y")) {
        num("x", s.x);
        num("y", s.y);
        s.has_position = true;
    }
    flag("maximized", s.maximized);
    flag("visible", s.visible);
    flag("decorated", s.decorated);
    flag("fullscreen", s.fullscreen);
    // A size that ends up zero or negative rejects the whole entry.
    if (s.width <= 0 || s.height <= 0) return std::nullopt;
    return s;
}

bool write_window_state(const std::filesystem::path& file, std::string_view label, const WindowState& state) {
    json::Value doc = json::Value::object();
    // Starting from the existing document keeps other labels' entries; an unreadable or non-object
    // file is replaced by a fresh object.
    if (const auto text = fs::read_file(file)) {
        if (auto old = json::parse(*text); old && old->is_object()) doc = std::move(*old);
    }
    json::Value entry = json::Value::object();
    entry["width"] = state.width;
    entry["height"] = state.height;
    if (state.has_position) {
        entry["x"] = state.x;
        entry["y"] = state.y;
    }
    entry["maximized"] = state.maximized;
    entry["visible"] = state.visible;
    entry["decorated"] = state.decorated;
    entry["fullscreen"] = state.fullscreen;
    // Replaces this label's entry as a whole, so fields absent from `state` (such as x and y
    // without a position) vanish.
    doc[std::string(label)] = std::move(entry);
    std::error_code ec;
    // A failure here is ignored on its own and surfaces as a failed write below.
    std::filesystem::create_directories(file.parent_path(), ec);
    return fs::replace_atomically(file, json::write_pretty(doc)).has_value();
}

// ---- the shell -----------------------------------------------------------------------

struct WebviewShell::Impl final : ui::WindowControl, EventSink {
    // Back-reference through which events are emitted via WebviewShell::emit, which hands them to
    // the loop.
    WebviewShell& self;
    const ui::AppContext& context;
    Opener& opener;
    ShellHooks hooks;
    ShellOptions options;
    std::filesystem::path state_file;

    // These references are owned and released in the destructor; window and view belong to GTK and
    // are nulled on the window's destroy signal.
    GtkApplication* app = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    JSCContext* js = nullptr;
    std::string token = random_token();
    // Built in create_window; deliver checks for null before then.
    std::unique_ptr<ui::Bridge> bridge;
    // Read when the Bridge is built in create_window, so it must be set before the first
    // command-line signal.
    Dispatcher* dispatcher = nullptr;
    // Only plugins added before create_window get their page scripts injected and are registered
    // with the Bridge.
    std::vector<std::shared_ptr<ui::ShellPlugin>> plugins;
    // Separates the first command-line signal, which builds the window, from later ones coming
    // from other invocations.
    bool started = false;
    // The last press on the web view: moves and resizes start from it.
    struct Press {
        // These defaults (button 1, current time) serve until the first press on the view arrives.
        guint button = 1;
        gint x_root = 0, y_root = 0;
        guint32 time = GDK_CURRENT_TIME;
    } press;
    // Mirrors the last window-state event; save_state reads it.
    bool fullscreen = false;

    // std::less<> lets deliver look up a string_view key without building a string.
    std::map<std::string, std::vector<std::function<void(std::string_view)>>, std::less<>> native_listeners;
    // Both take a getter so they see the current window, which is null before creation and after
    // destroy.
    GtkFolderPicker folder_picker{[this] { return window; }};
    GtkMessageDialogs message_dialogs{[this] { return window; }};

    Impl(WebviewShell& s, const ui::AppContext& c, Opener& o, ShellHooks h, ShellOptions opts)
        : self(s), context(c), opener(o), hooks(std::move(h)), options(std::move(opts)) {
        // An empty config_dir option falls back to the user's XDG config folder for this
        // identifier.
        const auto config = options.config_dir.empty() ? user_dir(g_get_user_config_dir(), context.config.identifier)
                                                       : options.config_dir;
        state_file = config / std::string(kStateFileName);
    }

    // Only objects this Impl holds references to are released; window and view go with GTK's
    // widget tree.
    ~Impl() override {
        if (js != nullptr) g_object_unref(js);
        if (web_context != nullptr) g_object_unref(web_context);
        if (app != nullptr) g_object_unref(app);
    }

    // ---- WindowControl ----
    void minimize() override {
        // Every window control is a no-op while window is null.
        if (window != nullptr) gtk_window_iconify(window);
    }
    void request_close() override {
        if (window != nullptr) gtk_window_close(window);
    }
    void start_dragging() override {
        // Uses the last recorded press so the move is tied to the button currently held; the
        // page's drag-region mousedown reaches here through the bridge.
        if (window != nullptr) gtk_window_begin_move_drag(window, static_cast<gint>(press.button), press.x_root, press.y_root, press.time);
    }
    void start_resize_dragging(ui::ResizeEdge edge) override {
        if (window != nullptr) {
            gtk_window_begin_resize_drag(window, gdk_edge(edge), static_cast<gint>(press.button), press.x_root, press.y_root,
                                         press.time);
        }
    }
    void toggle_maximize() override {
        if (window == nullptr) return;
        if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
        } else {
            gtk_window_maximize(window);
        }
    }
    bool is_maximized() override { return window != nullptr && gtk_window_is_maximized(window); }

    // ---- EventSink ----
    std::expected<void, std::string> emit(std::string_view event, json::Value payload) override {
        // Goes through WebviewShell::emit so calls from any thread end on the loop; it reports
        // success in every case.
        self.emit(event, std::move(payload));
        return {};
    }

    void deliver(std::string_view event, const json::Value& payload) {
        if (const auto it = native_listeners.find(event); it != native_listeners.end()) {
            // Written once as compact JSON and passed to every native listener of the event.
            const std::string text = json::write_compact(payload);
            for (const auto& fn : it->second) fn(text);
        }
        // Before the window exists or after it is destroyed, only native listeners are served.
        if (bridge == nullptr || view == nullptr) return;
        // Evaluated with no callback, so script results and errors are not seen here.
        for (const auto& script : bridge->delivery_scripts(event, payload)) {
            webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    }

    // ---- assets ----
    static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        // A request without a path is served as "/"; the lookup also receives the configured CSP.
        auto answer = ui::lookup_asset(impl->context.assets, path != nullptr ? path : "/", impl->context.config.security.csp);
        if (!answer) {
            // Any lookup failure reaches WebKit as "not found", carrying the lookup's message.
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // Put on the heap because the memory stream reads it after this handler has returned.
        auto* body = new std::string(std::move(answer->body));
        GInputStream* stream = g_memory_input_stream_new_from_data(
            body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
        // The stream borrows the bytes; they go with it.
        g_object_set_data_full(G_OBJECT(stream), "corvantis-body", body,
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        // The content type is set on the response and also as a header; the CSP header is added
        // only when the lookup returned one.
        webkit_uri_scheme_response_set_content_type(response, answer->media_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", answer->media_type.c_str());
        if (answer->content_security_policy) {
            soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        // This handler's own references are dropped once the request is finished.
        g_object_unref(response);
        g_object_unref(stream);
    }

    // ---- bridge ----
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // TRUE only when the call was accepted and its reply object kept for an asynchronous
        // answer.
        return impl->handle_message(value, reply) ? TRUE : FALSE;
    }

    bool handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
        // The page script posts a JSON string; any other value is dropped.
        if (!jsc_value_is_string(value)) {
            log::warn(kTarget, "bridge call dropped: not a string message");
            return false;
        }
        // The returned text is newly allocated and is freed right after copying.
        gchar* raw = jsc_value_to_string(value);
        const std::string text(raw != nullptr ? raw : "");
        g_free(raw);
        auto message = json::parse(text);
        // The view's current URI is checked rather than the sending frame's. Other frames cannot
        // supply the token, because the bridge script is injected only into the top frame.
        const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
        const bool from_app = page != nullptr && ui::is_app_origin(page);
        // Holds only for a parsed object whose "token" is a string equal to this shell's token.
        const bool token_ok = message && message->is_object() && message->contains("token") &&
                              (*message)["token"].is_string() && (*message)["token"].get<std::string>() == token;
        // Only the window's own page may call: a frame of another origin, or the
        // window showing anything but the built-in pages, is not answered.
        if (!from_app || !token_ok) {
            log::warn(kTarget, "bridge call dropped: not from the application's own page",
                      {{"uri", std::string_view(page != nullptr ? page : "")}});
            return false;
        }
        const auto& m = *message;
        if (!m.contains("name") || !m["name"].is_string()) {
            log::warn(kTarget, "bridge call dropped: no command name");
            return false;
        }
        const std::string name = m["name"].get<std::string>();
        log::debug(kTarget, "bridge call", {{"command", name}});
        // Missing args become an empty object, matching what invoke sends for undefined args.
        const json::Value args = m.contains("args") ? m["args"] : json::Value::object();
        // Created here rather than at start: a script context made before the web
        // view would start the engine on terms the web view does not expect.
        if (js == nullptr) js = jsc_context_new();
        // Referenced here and unreferenced inside the callback, so the reply stays alive until the
        // Bridge answers, however late.
        webkit_script_message_reply_ref(reply);
        // Every call is attributed to the main window's label with a local origin.
        bridge->handle(name, args, ui::Caller{context.main_window().label, ui::OriginKind::local},
                       [this, reply](CommandReply answer) {
                           if (answer.ok) {
                               // Success hands back the JSON text as a JS string for the page to
                               // parse; failure becomes an error whose message fromText tries to
                               // parse.
                               JSCValue* v = jsc_value_new_string(js, answer.json.c_str());
                               webkit_script_message_reply_return_value(reply, v);
                               g_object_unref(v);
                           } else {
                               webkit_script_message_reply_return_error_message(reply, answer.json.c_str());
                           }
                           webkit_script_message_reply_unref(reply);
                       });
        return true;
    }

    // ---- navigation ----
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // For response decisions, a MIME type the view cannot display is ignored, and anything
        // else gets WebKit's default handling.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // Nothing is downloaded: what the view cannot show is dropped.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri_c = webkit_uri_request_get_uri(request);
        const std::string uri = uri_c != nullptr ? uri_c : "";
        // Only a load verdict on a plain navigation action is used; a new-window action is ignored
        // even when its verdict is load, and then nothing is logged.
        const auto verdict = ui::classify_navigation(uri);
        if (verdict == ui::NavigationVerdict::load && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        // An external link goes to the opener only on a user gesture within the permitted scope;
        // otherwise it is logged as refused, like every other non-load verdict.
        if (verdict == ui::NavigationVerdict::open_externally && webkit_navigation_action_is_user_gesture(action) &&
            ui::opener_url_in_scope(impl->context.permissions, uri)) {
            if (auto opened = impl->opener.open_url(uri); !opened) {
                log::warn(kTarget, "could not open link", {{"error", opened.error()}});
            }
        } else if (verdict != ui::NavigationVerdict::load) {
            log::warn(kTarget, "navigation refused", {{"uri", uri}});
        }
        // TRUE for every navigation decision, since each one has been made here.
        return TRUE;
    }

    // No web view is ever created for new-window requests; the page script routes such links to
    // the opener instead.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // A committed load replaces the page, so the listeners the old page registered with the
        // Bridge are dropped.
        if (event == WEBKIT_LOAD_COMMITTED && impl->bridge) impl->bridge->forget_listeners();
    }

    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // Records button, root coordinates and time; FALSE lets the press reach the page, whose
        // mousedown may then request the drag.
        impl->press = {event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
        return FALSE;
    }

    // ---- window ----
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // When the close hook returns true, the close becomes a minimize. Otherwise the state is
        // saved and GTK goes on to destroy the window.
        if (impl->hooks.on_close_requested && impl->hooks.on_close_requested()) {
            impl->minimize();
            return TRUE;
        }
        impl->save_state();
        return FALSE;
    }

    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
        // The event carries a null payload.
        static_cast<Impl*>(data)->self.emit("window://resized", json::Value(nullptr));
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        // Only maximize and fullscreen changes emit here; moves and resizes already emit through
        // configure-event.
        if ((event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0) {
            impl->self.emit("window://resized", json::Value(nullptr));
        }
        return FALSE;
    }

    void save_state() {
        if (window == nullptr) return;
        WindowState s;
        s.maximized = gtk_window_is_maximized(window);
        s.fullscreen = fullscreen;
        s.visible = gtk_widget_get_visible(GTK_WIDGET(window));
        s.decorated = gtk_window_get_decorated(window);
        gtk_window_get_size(window, &s.width, &s.height);
        gtk_window_get_position(window, &s.x, &s.y);
        // The position is recorded on every save, so a later start moves the window there instead
        // of centering it.
        s.has_position = true;
        if (!write_window_state(state_file, context.main_window().label, s)) {
            log::warn(kTarget, "could not save the window state", {{"path", state_file}});
        }
    }

    void set_default_icon() {
        // Uses the first asset whose key matches /assets/app-icon-*.png, scaled to 32×32; if no
        // key matches, no default icon is set.
        for (const auto& entry : context.assets.entries) {
            if (!entry.key.starts_with("/assets/app-icon-") || !entry.key.ends_with(".png")) continue;
            auto answer = ui::lookup_asset(context.assets, entry.key);
            // A failed lookup ends the search instead of trying another matching entry.
            if (!answer) return;
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
            const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(answer->body.data()),
                                                    answer->body.size(), nullptr) &&
                            gdk_pixbuf_loader_close(loader, nullptr);
            if (GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
                GdkPixbuf* icon = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
                gtk_window_set_default_icon(icon);
                g_object_unref(icon);
            } else {
                gdk_pixbuf_loader_close(loader, nullptr);
            }
            // Released on both the success and failure paths.
            g_object_unref(loader);
            return;
        }
    }

    void create_web_context() {
        // Website data and cache live under the user's XDG data and cache folders for this
        // identifier.
        const auto data_dir = user_dir(g_get_user_data_dir(), context.config.identifier);
        const auto cache_dir = user_dir(g_get_user_cache_dir(), context.config.identifier);
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
        web_context = webkit_web_context_new_with_website_data_manager(data);
        // The context keeps its own reference to the manager, so the local one is dropped.
        g_object_unref(data);
        // Every request for the app scheme is answered by serve_asset, with this Impl as data.
        webkit_web_context_register_uri_scheme(web_context, std::string(ui::kAppScheme).c_str(), &Impl::serve_asset,
                                               this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        // Marking the scheme secure and CORS-enabled lets its pages count as a secure context and
        // take part in cross-origin requests.
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(ui::kAppScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(ui::kAppScheme).c_str());
        // Automation is opt-in through the options; a started session is pointed at the existing
        // view.
        if (options.automation) {
            webkit_web_context_set_automation_allowed(web_context, TRUE);
            g_signal_connect(web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
        }
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "corvantis-launcher");
        webkit_application_info_set_version(info, 0, 16, 6);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // A session gets the main view instead of a new one, and gets null once the window has
        // been destroyed.
        g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             return static_cast<Impl*>(d)->view;
                         }),
                         data);
    }

    void create_window() {
        const ui::WindowConfig& config = context.main_window();
        // The icon and web context come first; the view below is built on web_context.
        set_default_icon();
        create_web_context();

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The bridge script is added before the plugin scripts so it runs first at document start,
        // and each goes only into the top frame.
        const std::string script = bridge_script(token);
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
        // The facilities' scripts run after the bridge's, which they may call.
        for (const auto& plugin : plugins) {
            for (const auto& text : plugin->page_scripts()) {
                WebKitUserScript* plugin_script =
                    webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
                webkit_user_content_manager_add_script(content, plugin_script);
                webkit_user_script_unref(plugin_script);
            }
        }
        // A null world name registers the handler in the default script world, where the page's
        // own scripts find window.webkit.messageHandlers.corvantis.
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
        g_signal_connect(content, "script-message-with-reply-received::corvantis",
                         G_CALLBACK(&Impl::on_script_message), this);

        WebKitSettings* settings = webkit_settings_new();
        // Developer tools are enabled only when kReleaseBuild is false.
        webkit_settings_set_enable_developer_extras(settings, kReleaseBuild ? FALSE : TRUE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

        // The view takes its context, content manager and settings at construction; the local
        // references are dropped right after.
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            options.automation ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        // A transparent window gets a fully clear view background so the RGBA visual set below
        // shows through.
        GdkRGBA clear{0, 0, 0, config.transparent ? 0.0 : 1.0};
        webkit_web_view_set_background_color(view, &clear);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
        g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
        g_signal_connect(view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                             // Failures are only logged; returning FALSE leaves WebKit's default
                             // error handling in place.
                             log::warn(kTarget, "page load failed", {{"uri", std::string_view(uri)}, {"error", std::string_view(error->message)}});
                             return FALSE;
                         }), this);
        // Feeds the press record that start_dragging and start_resize_dragging rely on.
        g_signal_connect(view, "button-press-event", G_CALLBACK(&Impl::on_button_press), this);

        // Attached to the GtkApplication created in run; the app menubar from on_startup is hidden
        // on this window.
        window = GTK_WINDOW(gtk_application_window_new(app));
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
        gtk_window_set_title(window, config.title.c_str());
        gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
        gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        // Only the minimum size is hinted; no maximum is set.
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        if (config.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
            // Without an RGBA visual on the screen, the window keeps its default visual.
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window), rgba);
            gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
        }

        const auto saved = read_window_state(state_file, config.label);
        // A saved size overrides the configured one, and a saved position wins over centering.
        gtk_window_set_default_size(window, saved ? saved->width : config.width, saved ? saved->height : config.height);
        if (saved && saved->has_position) {
            gtk_window_move(window, saved->x, saved->y);
        } else if (config.center) {
            gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        }
        if (saved && saved->maximized) gtk_window_maximize(window);
        if (saved && saved->fullscreen) gtk_window_fullscreen(window);

        g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
        g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), this);
        g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
        // Nulling both pointers turns later window controls, deliveries and automation lookups
        // into no-ops; the state was already saved in on_delete while the window still existed.
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                             auto* impl = static_cast<Impl*>(d);
                             impl->window = nullptr;
                             impl->view = nullptr;
                         }),
                         this);

        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        // Built after the view, and handed this Impl as both window control and event sink;
        // plugins are registered right after.
        bridge = std::make_unique<ui::Bridge>(context, dispatcher, this, &opener);
        for (const auto& plugin : plugins) bridge->add_plugin(plugin);
        // The app page loads from the configured URL wrapped in the app scheme.
        webkit_web_view_load_uri(view, ui::app_page_url(config.url).c_str());
        gtk_widget_show_all(GTK_WIDGET(window));
        if (saved && !saved->visible) gtk_widget_hide(GTK_WIDGET(window));
        gtk_window_present(window);
    }

    // ---- application ----
    static void on_startup(GApplication* application, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // The bus name is free again as soon as a launcher's window has gone, while
        // that launcher may still be ending its work: wait until it has.
        const auto lock = user_dir(g_get_user_runtime_dir(), impl->context.config.identifier) / "instance.lock";
        // A zero wait first tries without blocking, so the waiting message appears only when
        // another holder exists; after kInstanceLockWait the start goes ahead regardless.
        if (!hold_instance_lock(lock, std::chrono::milliseconds(0))) {
            log::info(kTarget, "waiting for the previous launcher to end");
            if (!hold_instance_lock(lock, kInstanceLockWait))
                log::warn(kTarget, "the previous launcher has not ended; starting anyway");
        }
        GMenu* help = g_menu_new();
        for (const auto& entry : kHelpMenu) {
            const std::string detailed = "app." + std::string(entry.action);
            g_menu_append(help, std::string(entry.text).c_str(), detailed.c_str());
            GSimpleAction* action = g_simple_action_new(std::string(entry.action).c_str(), nullptr);
            // An activation looks its action name back up in kHelpMenu to find the id passed to
            // the hook.
            g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer d) {
                                 auto* self = static_cast<Impl*>(d);
                                 const std::string_view name = g_action_get_name(G_ACTION(a));
                                 for (const auto& e : kHelpMenu) {
                                     if (e.action == name && self->hooks.on_menu_event) self->hooks.on_menu_event(e.id);
                                 }
                             }),
                             impl);
            g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
            g_object_unref(action);
        }
        GMenu* bar = g_menu_new();
        g_menu_append_submenu(bar, "Help", G_MENU_MODEL(help));
        gtk_application_set_menubar(GTK_APPLICATION(application), G_MENU_MODEL(bar));
        // The application holds the menu models now, so the local references are dropped.
        g_object_unref(help);
        g_object_unref(bar);
    }

    static gint on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // The first signal, from this process's own start, builds the window and then runs setup;
        // its own arguments are not forwarded.
        if (!impl->started) {
            impl->started = true;
            impl->create_window();
            if (impl->hooks.setup) impl->hooks.setup();
            return 0;
        }
        gint argc = 0;
        // Later signals carry another invocation's arguments and working folder, which go to
        // on_second_instance; an unknown folder becomes an empty string.
        gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
        std::vector<std::string> args(argv, argv + argc);
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        if (impl->hooks.on_second_instance) impl->hooks.on_second_instance(std::move(args), cwd != nullptr ? cwd : "");
        // Zero is the exit status reported back to the invoking process.
        return 0;
    }
};

WebviewShell::WebviewShell(const ui::AppContext& context, Opener& opener, ShellHooks hooks, ShellOptions options)
    : impl_(std::make_unique<Impl>(*this, context, opener, std::move(hooks), std::move(options))) {}

WebviewShell::~WebviewShell() = default;

// Events sent here go through Impl::emit and so through WebviewShell::emit.
EventSink& WebviewShell::events() { return *impl_; }

FolderPicker& WebviewShell::folder_picker() { return impl_->folder_picker; }

MessageDialogs& WebviewShell::message_dialogs() { return impl_->message_dialogs; }

void WebviewShell::set_dispatcher(Dispatcher* dispatcher) { impl_->dispatcher = dispatcher; }

void WebviewShell::add_plugin(std::shared_ptr<ui::ShellPlugin> plugin) {
    // Null plugins are ignored.
    if (plugin) impl_->plugins.push_back(std::move(plugin));
}

int WebviewShell::run(int argc, char** argv) {
    // With HANDLES_COMMAND_LINE, both the first start and later starts reach on_command_line; the
    // identifier names the application that later starts contact.
    impl_->app = gtk_application_new(impl_->context.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(impl_->app, "startup", G_CALLBACK(&Impl::on_startup), impl_.get());
    g_signal_connect(impl_->app, "command-line", G_CALLBACK(&Impl::on_command_line), impl_.get());
    // Runs the GTK loop until the application quits and returns its exit status.
    return g_application_run(G_APPLICATION(impl_->app), argc, argv);
}

void WebviewShell::listen(std::string event, std::function<void(std::string_view)> handler) {
    // Handlers accumulate per event name; a handler added twice is called twice.
    impl_->native_listeners[std::move(event)].push_back(std::move(handler));
}

void WebviewShell::emit(std::string_view event, json::Value payload) {
    // Delivery is synchronous on the loop thread. From any other thread, the name and payload are
    // moved into a task for the loop.
    if (loop_.on_loop_thread()) {
        impl_->deliver(event, payload);
        return;
    }
    loop_.post([this, name = std::string(event), payload = std::move(payload)] { impl_->deliver(name, payload); });
}

void WebviewShell::focus_main_window() {
    // Deiconifying first lets present raise a minimized window; a destroyed window is skipped.
    loop_.post([this] {
        if (impl_->window == nullptr) return;
        gtk_window_deiconify(impl_->window);
        gtk_window_present(impl_->window);
    });
}

void WebviewShell::minimize_main_window() {
    // Routed through the loop so the GTK call happens on the loop thread.
    loop_.post([this] { impl_->minimize(); });
}

}  // namespace corvantis::platform
