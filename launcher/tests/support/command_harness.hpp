#pragma once
// The launcher's command dispatch with every built-in body, as the shell drives
// it: a state whose backend client points at the test's server, a recording
// opener, a recording event sink and a count of window focus requests.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/mod.hpp"
#include "storage/session_store.hpp"
#include "support/recording_opener.hpp"

namespace corvantis::testing {

class RecordingEventSink final : public EventSink {
public:
    std::expected<void, std::string> emit(std::string_view event_name, json::Value payload) override;
    std::vector<std::pair<std::string, std::string>> sent() const;  // name, compact payload

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> sent_;
};

// A session store whose operations can be made to fail with a text; otherwise it
// keeps the token in memory.
class FakeSessionStore final : public SessionStore {
public:
    std::expected<std::optional<std::string>, std::string> get() const override;
    std::expected<void, std::string> set(std::string_view token) const override;
    std::expected<void, std::string> remove() const override;
    std::expected<bool, std::string> remove_if(std::string_view token) const override;

    std::optional<std::string> get_failure, set_failure, remove_failure;
    std::optional<std::string> token() const;
    void put(std::optional<std::string> token) const;

private:
    mutable std::mutex mutex_;
    mutable std::optional<std::string> token_;
};

class CommandHarness {
public:
    explicit CommandHarness(std::string_view backend_url, std::shared_ptr<SessionStore> store = nullptr);
    ~CommandHarness();

    // One call through the dispatch, answered on this thread's loop.
    CommandReply call(std::string_view name, json::Value args = json::Value::object());

    Runtime runtime{Runtime::Options{2, 4}};
    PlainMainLoop loop;
    RecordingOpener opener;
    RecordingEventSink events;
    std::atomic<int> focus_requests{0};
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace corvantis::testing
