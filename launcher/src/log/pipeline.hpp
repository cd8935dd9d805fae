#pragma once
// The logging pipeline: one level filter in front of the outputs, which every
// event that passes runs in order.
#include <memory>
#include <vector>

#include "log/filter.hpp"
#include "log/log.hpp"

namespace corvantis::log {

class Pipeline {
public:
    Pipeline(LevelFilter filter, std::vector<Output> outputs)
        : filter_(std::move(filter)), outputs_(std::move(outputs)) {}

    bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

    // Filters, then runs the outputs in order.
    void log(const Event& event) const {
        if (enabled(event.level, event.target)) dispatch(event);
    }
    void dispatch(const Event& event) const {
        for (const auto& output : outputs_) output(event);
    }

private:
    LevelFilter filter_;
    std::vector<Output> outputs_;
};

// Makes the pipeline the process-wide one that log::event and friends use. It
// stays until the process ends. False (and the pipeline discarded) when one is
// installed already.
bool install_global(std::unique_ptr<Pipeline> pipeline);

}  // namespace corvantis::log
