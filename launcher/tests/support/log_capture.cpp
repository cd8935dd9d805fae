/*
 * Installs, once per process, a global trace-level log pipeline that feeds the log ring, the
 * breadcrumb layer and a recorder; the recorder keeps every event in a process-wide list that
 * tests read, filter and clear under one mutex.
 */
#include "support/log_capture.hpp"

#include <memory>
#include <mutex>

#include "crash/ring.hpp"
#include "log/pipeline.hpp"

namespace corvantis::testing {
namespace {

std::mutex events_mutex;
std::vector<LoggedEvent>& events() {
    // Never freed, so the list stays valid for logging during static destruction at exit.
    static auto* list = new std::vector<LoggedEvent>();
    return *list;
}

void record(const log::Event& event) {
    // Fields are taken as the ring renders them, outside the lock.
    json::Value fields = crash::ring_event_json(event)["fields"];
    std::lock_guard lock(events_mutex);
    events().push_back({event.level, std::string(event.target), std::string(event.message), std::move(fields)});
}

}  // namespace

void capture_logs() {
    static std::once_flag once;
    std::call_once(once, [] {
        log::install_global(std::make_unique<log::Pipeline>(
            log::LevelFilter(log::Level::trace),
            std::vector<log::Output>{&crash::ring_record_event, &record, &log::breadcrumb_layer}));
    });
}

std::vector<LoggedEvent> logged_events() {
    std::lock_guard lock(events_mutex);
    return events();
}

std::vector<LoggedEvent> logged(std::string_view message) {
    std::vector<LoggedEvent> out;
    for (auto& e : logged_events()) {
        if (e.message == message) out.push_back(std::move(e));
    }
    return out;
}

void clear_logged_events() {
    std::lock_guard lock(events_mutex);
    events().clear();
}

}  // namespace corvantis::testing
