#pragma once
// Where the launcher's events go: the window delivers them to the web interface.
// Sending is best effort; a caller that cannot act on a failure drops it.
#include <expected>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace corvantis {

class EventSink {
public:
    // Sends `payload` under `event_name` to every window; the error is a short reason.
    virtual std::expected<void, std::string> emit(std::string_view event_name, json::Value payload) = 0;

    virtual ~EventSink() = default;
};

// `events`, or where there is none (tools, tests) a sink that drops everything.
inline EventSink& events_or_dropped(EventSink* events) {
    struct Dropped final : EventSink {
        std::expected<void, std::string> emit(std::string_view, json::Value) override { return {}; }
    };
    static Dropped dropped;
    return events != nullptr ? *events : dropped;
}

}  // namespace corvantis
