#pragma once
// The launcher's structured logging: every event has a level, a target (the module
// that logs it, e.g. "corvantis_launcher_lib::commands::launch"), a message and
// typed named fields.
//
//   log::info(kTarget, "launcher starting", {{"version", kLauncherVersion}});
//   log::warn(kTarget, "could not persist install_id; using an ephemeral one");
//
// Events are views: messages, field names and text values are borrowed for the
// duration of the call, so building one costs no allocation. When the message
// itself is expensive to build, test `log::enabled` first or use CORVANTIS_LOG,
// which evaluates its arguments only when the event will be kept:
//
//   CORVANTIS_LOG(log::Level::debug, kTarget, std::format("slice {} of {}", i, n), {"sku", sku});
//
// Nothing is logged until `init_logging` (log/init.hpp) has installed the pipeline.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvantis::log {

// Most to least verbose.
enum class Level : std::uint8_t { trace, debug, info, warn, error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A byte string; recorded as "[0a ff]".
struct Bytes {
    std::span<const std::uint8_t> bytes;
};
// An error value, recorded by its display text.
struct ErrorText {
    std::string_view text;
};
// Any other value, recorded by its debug text as given.
struct Debug {
    std::string_view text;
};

using Int128 = __int128;
using UInt128 = unsigned __int128;

// One field value, as the event recorded it. Text values are borrowed.
class FieldValue {
public:
    using Storage = std::variant<std::int64_t, std::uint64_t, bool, std::string_view, double, Int128, UInt128, Bytes,
                                 ErrorText, Debug>;

    template <class I>
        requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, char>)
    FieldValue(I v) : storage_(static_cast<std::int64_t>(v)) {}
    template <class I>
        requires(std::is_integral_v<I> && std::is_unsigned_v<I> && !std::is_same_v<I, bool>)
    FieldValue(I v) : storage_(static_cast<std::uint64_t>(v)) {}
    FieldValue(bool v) : storage_(v) {}
    FieldValue(double v) : storage_(v) {}
    FieldValue(float v) : storage_(static_cast<double>(v)) {}
    FieldValue(Int128 v) : storage_(v) {}
    FieldValue(UInt128 v) : storage_(v) {}
    FieldValue(std::string_view v) : storage_(v) {}
    FieldValue(const char* v) : storage_(std::string_view(v)) {}
    FieldValue(const std::string& v) : storage_(std::string_view(v)) {}
    FieldValue(const std::filesystem::path& v) : storage_(std::string_view(v.native())) {}
    FieldValue(Bytes v) : storage_(v) {}
    FieldValue(ErrorText v) : storage_(v) {}
    FieldValue(Debug v) : storage_(v) {}

    const Storage& storage() const { return storage_; }

private:
    Storage storage_;
};

struct Field {
    std::string_view name;
    FieldValue value;
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

// One output of the pipeline; called on the logging thread, possibly from several
// threads at once.
using Output = std::function<void(const Event&)>;

// Whether an event of this level and target passes the installed filter (false
// while no pipeline is installed).
bool enabled(Level level, std::string_view target);

// Hands the event to the installed pipeline's outputs when it passes the filter.
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::error, target, message, fields);
}

// The crash-report client's breadcrumb layer. The client registers its sink when
// it starts (each event it receives becomes one breadcrumb carrying level,
// target, message and fields; the sink copies what it keeps before returning);
// with no sink registered the layer does nothing. Passing an empty function
// unregisters.
void set_breadcrumb_sink(Output sink);
// The layer itself, as the pipeline calls it.
void breadcrumb_layer(const Event& event);

namespace detail {
// Runs the outputs without testing the filter again (CORVANTIS_LOG has tested it).
void dispatch(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
}  // namespace detail

}  // namespace corvantis::log

// Evaluates the message and the fields only when the event passes the filter.
#define CORVANTIS_LOG(level, target, message, ...)                                                   \
    do {                                                                                             \
        const auto corvantis_log_level_ = (level);                                                   \
        const ::std::string_view corvantis_log_target_ = (target);                                   \
        if (::corvantis::log::enabled(corvantis_log_level_, corvantis_log_target_)) {                \
            ::corvantis::log::detail::dispatch(corvantis_log_level_, corvantis_log_target_, (message), \
                                               {__VA_ARGS__});                                       \
        }                                                                                            \
    } while (0)
