#include "support/log_capture.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "log/pipeline.hpp"

namespace corvantis::testing {
namespace {

std::mutex mutex;
std::optional<std::vector<CapturedEvent>> active;  // guarded by mutex

std::string field_text(const log::FieldValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
            else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>)
                return std::to_string(v);
            else if constexpr (std::is_same_v<V, std::string_view>) return std::string(v);
            else if constexpr (std::is_same_v<V, log::ErrorText> || std::is_same_v<V, log::Debug>)
                return std::string(v.text);
            else return "?";
        },
        value.storage());
}

void record(const log::Event& event) {
    std::lock_guard lock(mutex);
    if (!active) return;
    CapturedEvent e{event.level, std::string(event.target), std::string(event.message), {}};
    for (const auto& f : event.fields) e.fields[std::string(f.name)] = field_text(f.value);
    active->push_back(std::move(e));
}

}  // namespace

LogCapture::LogCapture() {
    static const bool installed = log::install_global(
        std::make_unique<log::Pipeline>(log::LevelFilter(log::Level::trace), std::vector<log::Output>{record}));
    (void)installed;
    std::lock_guard lock(mutex);
    active.emplace();
}

LogCapture::~LogCapture() {
    std::lock_guard lock(mutex);
    active.reset();
}

std::vector<CapturedEvent> LogCapture::events() const {
    std::lock_guard lock(mutex);
    return active ? *active : std::vector<CapturedEvent>{};
}

std::vector<CapturedEvent> LogCapture::with_message(std::string_view message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events()) {
        if (e.message == message) out.push_back(std::move(e));
    }
    return out;
}

}  // namespace corvantis::testing
