/*
 * Both methods end in one GIO launch of a URI, a path first being turned into its file URI, and
 * turn a GError into its message text.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

#include <memory>

namespace corvantis {
namespace {

std::expected<void, std::string> launch_uri(const char* uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
    // A failure that comes without a message falls back to "cannot open" and the URI.
    std::string message = error != nullptr && error->message != nullptr ? error->message : "cannot open " + std::string(uri);
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(message));
}

}  // namespace

std::expected<void, std::string> GioOpener::open_url(std::string_view url) {
    // The copy gives the view the terminating NUL the C call needs.
    return launch_uri(std::string(url).c_str());
}

std::expected<void, std::string> GioOpener::open_path(const std::filesystem::path& path) {
    // Both GIO objects are released at scope end on every path.
    std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), &g_object_unref);
    std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), &g_free);
    return launch_uri(uri.get());
}

}  // namespace corvantis
