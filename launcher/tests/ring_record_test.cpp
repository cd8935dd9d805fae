/*
 * Tests the crash ring. ring_event_json turns a log event into a JSON record with level, target,
 * timestamp and a key-sorted fields object that also holds the message. CrashRing keeps a bounded
 * history of such records, oldest first. The cases cover how each field value type is rendered,
 * name-based redaction and text scrubbing, duplicate names, invalid UTF-8, eviction of the oldest
 * records, and the rule that recording and snapshotting give up rather than wait while the ring's
 * lock is held. The last case goes through the process-wide ring and its hook.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "crash/ring.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace corvantis::crash {
namespace {

using log::Field;
using log::Level;

// fields defaults to an empty span, so events without fields need no array.
log::Event make_event(Level level, std::string_view target, std::string_view message,
                      std::span<const Field> fields = {}) {
    return log::Event{level, target, message, fields};
}

TEST(RingRecord, KeysSortedAndFieldValuesConverted) {
    const std::array<std::uint8_t, 2> bytes{10, 255};
    // One field per value kind. Per the expected output, signed and unsigned 64-bit values stay
    // JSON numbers; the 128-bit integers, the double and the byte array become strings; error and
    // debug texts are written as plain strings.
    const std::array<Field, 10> fields{{
        {"zeta", -5},
        {"count", std::uint64_t{18446744073709551615ull}},
        {"big", log::UInt128(1) << 100},
        {"neg", std::numeric_limits<log::Int128>::min()},
        {"raw", log::Bytes{bytes}},
        {"ratio", 0.25},
        {"ok", true},
        {"err", log::ErrorText{"disk full (os error 28)"}},
        {"Alpha", log::Debug{R"j(Some("x"))j"}},
        {"sku", "moonharbor"},
    }};
    // Taken before the record, so the parsed timestamp can be bounded between this value and a
    // later now().
    const auto before = time::now();
    const json::Value record = ring_event_json(make_event(Level::warn, "corvantis_launcher_lib::crash::upload",
                                                          "upload done", fields));
    // Keys come out byte-sorted, so "Alpha" precedes the lower-case names, and the message sits
    // among the fields; ts is spliced in from the record itself because its value changes on every
    // run.
    EXPECT_EQ(json::write_compact(record),
              R"j({"fields":{"Alpha":"Some(\"x\")","big":"1267650600228229401496703205376",)j"
              R"j("count":18446744073709551615,"err":"disk full (os error 28)","message":"upload done",)j"
              R"j("neg":"-170141183460469231731687303715884105728","ok":true,"ratio":"0.25","raw":"[0a ff]",)j"
              R"j("sku":"moonharbor","zeta":-5},"level":"WARN","target":"corvantis_launcher_lib::crash::upload",)j"
              R"j("ts":)j" + json::write_compact(record["ts"]) + "}");

    const std::string ts = record["ts"].get<std::string>();
    EXPECT_TRUE(ts.ends_with("+00:00")) << ts;
    const auto parsed = time::parse_rfc3339(ts);
    ASSERT_TRUE(parsed.has_value()) << ts;
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, time::now());
}

TEST(RingRecord, SensitiveNamesRedactedAndTextsScrubbed) {
    const std::array<Field, 4> fields{{
        {"session_id", 42},
        {"sessionToken", "abc"},
        {"user_email", true},
        {"path", R"(C:\Users\alice\AppData)"},
    }};
    const json::Value record = ring_event_json(
        make_event(Level::info, "auth", "signed in as bob@example.com from /home/bob/x", fields));
    const json::Value& f = record["fields"];
    // A name matching a sensitive key is replaced whatever the value's type, including a number
    // and a boolean.
    EXPECT_EQ(f["session_id"], "<redacted>");
    EXPECT_EQ(f["sessionToken"], "<redacted>");
    EXPECT_EQ(f["user_email"], "<redacted>");
    EXPECT_EQ(f["path"], R"(C:\Users\<user>\AppData)");
    EXPECT_EQ(f["message"], "signed in as <redacted-email> from /home/<user>/x");
    EXPECT_EQ(record["level"], "INFO");
    EXPECT_EQ(record["target"], "auth");
}

TEST(RingRecord, LaterFieldOfTheSameNameWinsAndTextsStayValidUtf8) {
    // The byte 0xFF can never appear in valid UTF-8, so the record must carry U+FFFD, written EF
    // BF BD, in its place.
    const std::array<Field, 3> fields{{{"n", 1}, {"n", "two"}, {"bad", std::string_view("a\xff" "b")}}};
    const json::Value record = ring_event_json(make_event(Level::trace, "t", "m", fields));
    EXPECT_EQ(record["fields"]["n"], "two");
    EXPECT_EQ(record["fields"]["bad"], "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(record["level"], "TRACE");
}

TEST(RingRecord, KeepsTheNewestRecordsInOrder) {
    CrashRing ring;
    // Records i from 0 to 200; since the snapshot below runs from i = 1 up to its size,
    // kRingCapacity is 200 and only record 0 was evicted.
    for (int i = 0; i < 201; ++i) {
        const std::array<Field, 1> fields{{{"i", i}}};
        ring.record(make_event(Level::info, "t", "e", fields));
    }
    const auto records = ring.snapshot();
    ASSERT_EQ(records.size(), kRingCapacity);
    for (std::size_t k = 0; k < records.size(); ++k) EXPECT_EQ(records[k]["fields"]["i"], k + 1);
}

TEST(RingRecord, BusyLockSkipsRecordingAndGivesAnEmptySnapshot) {
    CrashRing ring(3);
    ring.record(make_event(Level::info, "t", "kept"));
    {
        // held keeps the ring's lock until the end of this block, so the thread below meets it
        // taken.
        auto held = ring.hold();
        // Other threads meet the held lock; neither call may wait for it.
        std::thread other([&] {
            ring.record(make_event(Level::error, "t", "lost"));
            EXPECT_TRUE(ring.snapshot().empty());
        });
        other.join();
    }
    // Only "kept" survives, so the record attempted while the lock was held was dropped, not
    // queued for later.
    const auto records = ring.snapshot();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["fields"]["message"], "kept");
}

TEST(RingRecord, ProcessRingRecordsThroughTheHook) {
    // The process-wide ring is shared with anything else that logs in this process, so only the
    // last record is checked, not the count.
    ring_record_event(make_event(Level::info, "crash", "FATAL crash captured to crash file"));
    const auto records = crash_ring_snapshot();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["target"], "crash");
}

}  // namespace
}  // namespace corvantis::crash
