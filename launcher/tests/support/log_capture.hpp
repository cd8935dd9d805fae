#pragma once
// Records every log event of the process (all levels) for tests that check what
// was logged. The process-wide pipeline is installed on first use and stays; it
// also feeds the log ring and the breadcrumb layer, as the launcher's does.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "support/json.hpp"

namespace corvantis::testing {

struct LoggedEvent {
    log::Level level;
    std::string target;
    std::string message;
    json::Value fields;  // as the log ring records them (sensitive names redacted)
};

// Installs the recording pipeline (once per process).
void capture_logs();
std::vector<LoggedEvent> logged_events();
// The events with this message.
std::vector<LoggedEvent> logged(std::string_view message);
void clear_logged_events();

}  // namespace corvantis::testing
