/*
 * Implements the test doubles and the harness that drives command dispatch. The recording sink and
 * the fake store guard their data with a mutex, so callers on different threads see consistent
 * state. The harness builds an app state pointed at the test backend and hands every built-in
 * command body to a Dispatcher. It routes each call through call_command on its own loop, and
 * shuts the runtime down on destruction.
 */
#include "support/command_harness.hpp"

#include <stdexcept>

#include "support/test_state.hpp"

namespace corvantis::testing {

std::expected<void, std::string> RecordingEventSink::emit(std::string_view event_name, json::Value payload) {
    std::lock_guard lock(mutex_);
    // The payload is written as compact JSON text when emitted, so tests compare plain strings.
    sent_.emplace_back(std::string(event_name), json::write_compact(payload));
    return {};
}

std::vector<std::pair<std::string, std::string>> RecordingEventSink::sent() const {
    std::lock_guard lock(mutex_);
    // The copy is taken under the lock, so a caller can inspect it while other threads keep
    // emitting.
    return sent_;
}

std::expected<std::optional<std::string>, std::string> FakeSessionStore::get() const {
    std::lock_guard lock(mutex_);
    // An injected failure wins and leaves the token untouched.
    if (get_failure) return std::unexpected(*get_failure);
    return token_;
}

std::expected<void, std::string> FakeSessionStore::set(std::string_view token) const {
    std::lock_guard lock(mutex_);
    if (set_failure) return std::unexpected(*set_failure);
    token_ = std::string(token);
    return {};
}

std::expected<void, std::string> FakeSessionStore::remove() const {
    std::lock_guard lock(mutex_);
    if (remove_failure) return std::unexpected(*remove_failure);
    token_.reset();
    return {};
}

std::expected<bool, std::string> FakeSessionStore::remove_if(std::string_view token) const {
    std::lock_guard lock(mutex_);
    // remove_if shares the failure injected for remove.
    if (remove_failure) return std::unexpected(*remove_failure);
    // An empty store never equals the given token. Stored "new" against "old" returns false and
    // keeps "new".
    if (token_ != token) return false;
    token_.reset();
    return true;
}

std::optional<std::string> FakeSessionStore::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

// put sets or clears the token directly, bypassing failure injection, for setting up a test.
void FakeSessionStore::put(std::optional<std::string> token) const {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

CommandHarness::CommandHarness(std::string_view backend_url, std::shared_ptr<SessionStore> store)
    : state(test_app_state(backend_url, std::move(store))) {
    auto bodies = builtin_command_bodies();
    // A constructor cannot return an error, so a failure to load the command bodies is thrown.
    if (!bodies) throw std::runtime_error("command bodies: " + bodies.error());
    // The focus callback captures `this` and counts requests on this harness.
    AppHandle app{&loop, &events, &opener, [this] { ++focus_requests; }};
    dispatcher = std::make_unique<Dispatcher>(std::move(*bodies), state, std::move(app), runtime);
}

// The destructor body runs before any member is destroyed, so the dispatcher and loop still exist
// while the runtime stops.
CommandHarness::~CommandHarness() { runtime.shutdown(); }

CommandReply CommandHarness::call(std::string_view name, json::Value args) {
    // The reply comes back on this thread's loop.
    return call_command(*dispatcher, loop, name, args);
}

}  // namespace corvantis::testing
