#pragma once
// The log ring: the most recent log events of the process, already converted to
// JSON and scrubbed, so that a crash report can carry them without touching the
// disk. Its record is also the log file's line format.
#include <cstddef>
#include <mutex>
#include <vector>

#include "log/log.hpp"
#include "support/json.hpp"

namespace corvantis::crash {

inline constexpr std::size_t kRingCapacity = 200;

// The `RingRecord` of one event, members in key order: "fields" (the named fields
// with the message as "message", sorted by name, the later of two equal names
// winning; values under sensitive names "<redacted>", other texts scrubbed, their
// sensitive query pairs included),
// "level", "target", "ts" (now, RFC 3339 in UTC with "+00:00").
json::Value ring_event_json(const log::Event& event);

class CrashRing {
public:
    explicit CrashRing(std::size_t capacity = kRingCapacity);

    // One attempt at the lock; when another thread holds it the event is not
    // recorded. A full ring drops its oldest record.
    void record(const log::Event& event);

    // The records, oldest first; empty when another thread holds the lock.
    std::vector<json::Value> snapshot();

    // For the signal path, which must not copy: one try of the lock, then `visit`
    // sees each record in place, oldest first. False when another thread holds it.
    template <class F>
    bool try_visit(F&& visit) {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        for (std::size_t i = 0; i < slots_.size(); ++i) visit(slots_[(oldest_ + i) % slots_.size()]);
        return true;
    }

    // Holds the lock as a recording thread does, for as long as the caller keeps it.
    std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mutex_); }

private:
    // Never poisoned: a panic in a holder must not stop the crash hook's snapshot.
    std::mutex mutex_;
    std::vector<json::Value> slots_;  // reserved once; used as a circular buffer
    std::size_t capacity_;
    std::size_t oldest_ = 0;
};

// The process-wide ring, created on first use.
CrashRing& crash_ring();

// The pipeline's first output: records the event into the process-wide ring.
void ring_record_event(const log::Event& event);

// The process-wide ring's records for a crash report, oldest first (empty when busy).
std::vector<json::Value> crash_ring_snapshot();

}  // namespace corvantis::crash
