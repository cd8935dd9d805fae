#include "crash/ring.hpp"

#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "crash/scrub.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace corvantis::crash {
namespace {

// Texts in a record are always valid UTF-8, so any writer can serialise it.
std::string text_of(std::string_view text) {
    return utf8::valid(text) ? std::string(text) : utf8::sanitize(text);
}

std::string float_debug_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return json::format_float(v);
}

std::string u128_digits(log::UInt128 v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return digits;
}

std::string i128_digits(log::Int128 v) {
    if (v >= 0) return u128_digits(static_cast<log::UInt128>(v));
    // Negate in unsigned arithmetic so the smallest value does not overflow.
    return "-" + u128_digits(log::UInt128(0) - static_cast<log::UInt128>(v));
}

std::string bytes_text(std::span<const std::uint8_t> bytes) {
    constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0f];
    }
    out += ']';
    return out;
}

// RedactingFieldVisitor: the recorded value as JSON, before the sensitive-name rule.
json::Value convert(const log::FieldValue& value) {
    return std::visit(
        [](const auto& v) -> json::Value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                          std::is_same_v<T, bool>) {
                return v;
            } else if constexpr (std::is_same_v<T, std::string_view>) {
                return text_of(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return float_debug_text(v);
            } else if constexpr (std::is_same_v<T, log::Int128>) {
                return i128_digits(v);
            } else if constexpr (std::is_same_v<T, log::UInt128>) {
                return u128_digits(v);
            } else if constexpr (std::is_same_v<T, log::Bytes>) {
                return bytes_text(v.bytes);
            } else {  // ErrorText, Debug
                return text_of(v.text);
            }
        },
        value.storage());
}

// Texts get the query-pair rule too: a logged URL such as a deep link may carry a
// token in its query, and the file and the ring both end up in crash reports.
json::Value redact(std::string_view name, json::Value value) {
    if (is_sensitive_key(name)) return std::string(kRedacted);
    if (value.is_string()) return scrub_text_and_pairs(value.get_ref<const std::string&>());
    return value;
}

}  // namespace

json::Value ring_event_json(const log::Event& event) {
    // Sorted by name in byte order; the message is recorded after the named fields,
    // so it wins over a field that is also called "message".
    std::map<std::string_view, const log::FieldValue*> by_name;
    for (const auto& field : event.fields) by_name.insert_or_assign(field.name, &field.value);
    const log::FieldValue message(event.message);
    by_name.insert_or_assign("message", &message);

    json::Value fields = json::Value::object();
    for (const auto& [name, value] : by_name) fields[text_of(name)] = redact(name, convert(*value));

    json::Value record = json::Value::object();
    record["fields"] = std::move(fields);
    record["level"] = std::string(log::level_name(event.level));
    record["target"] = text_of(event.target);
    record["ts"] = time::format_rfc3339_offset(time::now());
    return record;
}

CrashRing::CrashRing(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) { slots_.reserve(capacity_); }

void CrashRing::record(const log::Event& event) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    json::Value record = ring_event_json(event);
    if (slots_.size() < capacity_) {
        slots_.push_back(std::move(record));
    } else {
        slots_[oldest_] = std::move(record);
        oldest_ = (oldest_ + 1) % capacity_;
    }
}

std::vector<json::Value> CrashRing::snapshot() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return {};
    std::vector<json::Value> out;
    out.reserve(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) out.push_back(slots_[(oldest_ + i) % slots_.size()]);
    return out;
}

CrashRing& crash_ring() {
    // Never destroyed: threads may still log while the process ends.
    static CrashRing* ring = new CrashRing(kRingCapacity);
    return *ring;
}

void ring_record_event(const log::Event& event) { crash_ring().record(event); }

std::vector<json::Value> crash_ring_snapshot() { return crash_ring().snapshot(); }

}  // namespace corvantis::crash
