/*
 * Builds backend clients and AppState objects for tests, throwing std::runtime_error when the URL
 * or the client cannot be made. short_backend_options starts from the backend defaults and
 * replaces only the two timeouts.
 */
#include "support/test_state.hpp"

#include <stdexcept>
#include <string>

#include "storage/memory_store.hpp"

namespace corvantis::testing {

http::ClientOptions short_backend_options() {
    http::ClientOptions options = http::ClientOptions::backend();
    options.connect_timeout = std::chrono::seconds(2);
    options.read_timeout = std::chrono::seconds(5);
    return options;
}

ApiClient test_api_client(std::string_view backend_url, http::ClientOptions options) {
    auto url = Url::parse(backend_url);
    if (!url) throw std::runtime_error("test backend URL: " + url.error());
    auto client = build_api_client(*url, std::move(options));
    if (!client) throw std::runtime_error("test backend client: " + debug_command_error(client.error()));
    return std::move(*client);
}

std::shared_ptr<AppState> test_app_state(std::string_view backend_url, std::shared_ptr<SessionStore> store,
                                         http::ClientOptions options) {
    // A null store gets a fresh, empty MemorySessionStore; the second URL and the "stable" string
    // are the same for every test state.
    if (!store) store = std::make_shared<MemorySessionStore>();
    return std::make_shared<AppState>(test_api_client(backend_url, std::move(options)),
                                      Url::parse("https://cdn.example/").value(), "stable", std::move(store));
}

}  // namespace corvantis::testing
