// The baseline of bench/launcher-startup: a bare GTK 3 window with one WebKitGTK
// view showing the built front end (served from its build folder on a scheme of
// its own), and nothing else. A stand-in bridge refuses every call, so the page
// draws what it draws without a native side.
//   bare_window <ui dist folder> [--automation]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

// Build folder given as the first argument. Request paths always begin with "/", so a folder
// "/srv/dist" and the path "/app.js" join to "/srv/dist/app.js".
std::string dist;

// Picks the content type by the file name's ending. "app.min.js" gives "text/javascript"; a name
// with no listed ending, such as "data.bin", gives "application/octet-stream".
const char* mime_of(const std::string& path) {
    const auto ends = [&](const char* suffix) {
        // The length check comes first, so a suffix longer than the path is never compared and the
        // subtraction cannot wrap.
        return path.size() >= std::strlen(suffix) && path.compare(path.size() - std::strlen(suffix), std::string::npos, suffix) == 0;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
    if (ends(".webp")) return "image/webp";
    return "application/octet-stream";
}

// Answers every request on the custom scheme from the build folder: the whole file is read at once
// and handed to WebKit as one in-memory stream.
void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    // Any "..", even inside a name like "/a..b.js", falls back to the entry page, so no request
    // can climb out of the build folder.
    if (path.find("..") != std::string::npos) path = "/index.html";
    gchar* body = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents((dist + path).c_str(), &body, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream takes over `body` and frees it with g_free once it is done, so `body` is not
    // freed here.
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_of(path));
    g_object_unref(stream);
}

// Kept at file scope so the automation handler, a capture-less lambda, can hand back the one view.
WebKitWebView* view = nullptr;

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // gtk_init runs first so GTK can strip its own options before the count is checked; with no
    // folder the process exits with status 2.
    if (argc < 2) return 2;
    dist = argv[1];
    const bool automation = argc > 2 && std::strcmp(argv[2], "--automation") == 0;

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // The scheme is treated as secure and open to CORS requests, so the page loaded from it is not
    // refused for either reason.
    webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        // The unary plus turns the capture-less lambda into a plain function pointer that
        // G_CALLBACK can cast.
        g_signal_connect(context, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer) {
                             // When the automation session asks for a new view, the existing one
                             // is returned instead of creating a second.
                             g_signal_connect(s, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) {
                                                  return view;
                                              }),
                                              nullptr);
                         }),
                         nullptr);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected into the top frame at document start, so the global exists before any page script
    // runs; its invoke rejects every call with 'unavailable'.
    WebKitUserScript* stub = webkit_user_script_new(
        "window.__CORVANTIS_IPC__ = { invoke: function () { return Promise.reject('unavailable'); } };",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, stub);
    webkit_user_script_unref(stub);
    // Built with g_object_new because the context, content manager and automation flag are
    // construction properties.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Moonharbor Game");
    gtk_window_set_default_size(GTK_WINDOW(window), 1328, 949);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Loaded before the window is shown; `serve` maps this root to "/index.html".
    webkit_web_view_load_uri(view, "bench://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
