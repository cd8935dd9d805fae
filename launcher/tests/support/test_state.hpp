#pragma once
// An `AppState` for tests: a backend client on the given base URL with short
// time-outs, so a test against a silent server ends quickly, and a session store
// of the test's choosing (an empty memory store by default).
#include <chrono>
#include <memory>
#include <string_view>

#include "state/app_state.hpp"
#include "storage/session_store.hpp"
#include "support/http.hpp"

namespace corvantis::testing {

// Connect 2 s, no data for 5 s.
http::ClientOptions short_backend_options();

// Ends the test when the URL does not parse or the client cannot be built.
ApiClient test_api_client(std::string_view backend_url = "https://backend.invalid/",
                          http::ClientOptions options = short_backend_options());

std::shared_ptr<AppState> test_app_state(std::string_view backend_url = "https://backend.invalid/",
                                         std::shared_ptr<SessionStore> store = nullptr,
                                         http::ClientOptions options = short_backend_options());

}  // namespace corvantis::testing
