/*
 * Holds the process-wide pipeline and the breadcrumb sink, each behind an atomic so logging calls
 * on any thread read them without a lock. The pipeline is set once by compare-exchange and never
 * freed. event, enabled and dispatch load it with acquire ordering and do nothing while it is
 * null.
 */
#include "log/log.hpp"

#include <atomic>

#include "log/pipeline.hpp"

namespace corvantis::log {
namespace {

// Installed once and never freed: threads may log until the very end of the process.
std::atomic<const Pipeline*> g_pipeline{nullptr};

// A shared_ptr in an atomic lets set_breadcrumb_sink replace the sink while breadcrumb_layer runs:
// a caller that loaded the old sink keeps it alive until its call returns.
std::atomic<std::shared_ptr<const Output>> g_breadcrumb_sink;

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
    }
    // Reached only for a value outside the five enumerators, such as a byte cast to Level.
    return "INFO";
}

bool install_global(std::unique_ptr<Pipeline> pipeline) {
    const Pipeline* expected = nullptr;
    // Only the first install swaps null for the pointer; a loser returns while the unique_ptr
    // still owns its pipeline, which is freed on return.
    if (!g_pipeline.compare_exchange_strong(expected, pipeline.get(), std::memory_order_acq_rel)) return false;
    // After a successful swap the global owns the pipeline, so the unique_ptr must let go without
    // deleting it.
    pipeline.release();
    return true;
}

bool enabled(Level level, std::string_view target) {
    const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    return p != nullptr && p->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    if (p == nullptr) return;
    p->log(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

namespace detail {
void dispatch(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    if (p == nullptr) return;
    p->dispatch(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}
}  // namespace detail

void set_breadcrumb_sink(Output sink) {
    if (sink) {
        g_breadcrumb_sink.store(std::make_shared<const Output>(std::move(sink)));
    } else {
        g_breadcrumb_sink.store(nullptr);
    }
}

void breadcrumb_layer(const Event& event) {
    const std::shared_ptr<const Output> sink = g_breadcrumb_sink.load();
    if (sink) (*sink)(event);
}

}  // namespace corvantis::log
