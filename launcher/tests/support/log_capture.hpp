#pragma once
// Records the log events of the test process. The first LogCapture installs the
// process-wide pipeline (at TRACE, every target); each capture sees the events
// logged while it lives.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace corvantis::testing {

struct CapturedEvent {
    log::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;  // values as text: 2, true, "No such file..."
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedEvent> events() const;
    // The events with this message.
    std::vector<CapturedEvent> with_message(std::string_view message) const;
};

}  // namespace corvantis::testing
