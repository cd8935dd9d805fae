/*
 * Checks telemetry events and their in-process queues: the exact JSON of one event, scrubbing of
 * properties, the on/off switch, and the cap and order of the launcher and game queues. It also
 * covers which game event names are admitted, per-launch game sessions, failure-reason props and
 * the safe-mode commands. Queues and switch are process-wide, so tests that count events first
 * empty both queues with drain_all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "commands/mod.hpp"
#include "platform/main_loop.hpp"
#include "support/json.hpp"
#include "support/log_capture.hpp"
#include "telemetry/game.hpp"
#include "telemetry/mod.hpp"

using namespace std::chrono;
using namespace corvantis;
using namespace corvantis::telemetry;

namespace {

// This adds past_second to a fixed whole second, so each case controls only the fractional part of
// client_ts.
time::Instant at(nanoseconds past_second) {
    return time::Instant(sys_days{2024y / 5 / 1} + 13h + 45min + 7s) + past_second;
}

void drain_all() {
    // A limit of 1u << 20, far above the thousand events each queue holds, empties both.
    take_launcher_batch(1u << 20);
    take_game_batch(1u << 20);
}

std::vector<std::string> names(const std::vector<TelemetryEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
}

}  // namespace

TEST(TelemetryEvent, JsonKeysValuesAndTimesAreExact) {
    const std::string id = "0f3c9a12-0000-4000-8000-000000000001";
    struct Case {
        nanoseconds past;
        std::optional<double> value;
        const char* expected;
    };
    // The fraction is printed with 3, 6 or 9 digits, the fewest that are exact: 0 ns prints none,
    // 123 ms prints .123, 123456 us prints .123456 and 123456700 ns keeps .123456700. A missing
    // value omits the key, while NaN and negative infinity become null.
    const Case cases[] = {
        {0ns, std::nullopt,
         R"({"name":"install.completed","event_id":"0f3c9a12-0000-4000-8000-000000000001","client_ts":"2024-05-01T13:45:07Z","props":{}})"},
        {123ms, 1500.0,
         R"({"name":"install.completed","event_id":"0f3c9a12-0000-4000-8000-000000000001","client_ts":"2024-05-01T13:45:07.123Z","value":1500.0,"props":{}})"},
        {123456700ns, 0.25,
         R"({"name":"install.completed","event_id":"0f3c9a12-0000-4000-8000-000000000001","client_ts":"2024-05-01T13:45:07.123456700Z","value":0.25,"props":{}})"},
        {123456us, std::numeric_limits<double>::quiet_NaN(),
         R"({"name":"install.completed","event_id":"0f3c9a12-0000-4000-8000-000000000001","client_ts":"2024-05-01T13:45:07.123456Z","value":null,"props":{}})"},
        {1ns, -std::numeric_limits<double>::infinity(),
         R"({"name":"install.completed","event_id":"0f3c9a12-0000-4000-8000-000000000001","client_ts":"2024-05-01T13:45:07.000000001Z","value":null,"props":{}})"},
    };
    for (const auto& c : cases) {
        TelemetryEvent event{"install.completed", id, at(c.past), c.value, json::Value::object()};
        EXPECT_EQ(json::write_compact(event_json(event)), c.expected);
    }
}

TEST(TelemetryEvent, PropsLoseSensitiveEntriesAtEveryDepthAndAreSorted) {
    auto props = json::parse(R"({"sku":"moonharbor","session_token":"abc","detail":{"password":"pw","n":3},
        "list":[{"email":"a@b.c","path":"/home/alice/x"}],"zeta":true,"alpha":null})");
    ASSERT_TRUE(props);
    const TelemetryEvent event = build_telemetry_event(TelemetryEventKind::install_started, std::nullopt, *props);
    EXPECT_EQ(event.name, "install.started");
    // session_token, password and email are removed at every depth, and the user name in a
    // home-folder path becomes <user>. Null values stay, and keys come out sorted.
    EXPECT_EQ(json::write_compact(event.props),
              R"({"alpha":null,"detail":{"n":3},"list":[{"path":"/home/<user>/x"}],"sku":"moonharbor","zeta":true})");
    EXPECT_EQ(event.event_id.size(), 36u);
    // Each build draws a new 36-character event_id, so two builds from the same props differ.
    EXPECT_NE(event.event_id, build_telemetry_event(TelemetryEventKind::install_started, std::nullopt, *props).event_id);
}

TEST(TelemetryQueue, SwitchDecidesWhatIsQueued) {
    drain_all();
    set_telemetry_enabled(false);
    track_event(TelemetryEventKind::app_started);
    record_game_event("game.quest.started", std::nullopt, time::now());
    EXPECT_TRUE(take_launcher_batch(100).empty());
    EXPECT_TRUE(take_game_batch(100).empty());

    // Turned off with events queued: those stay for the next upload.
    set_telemetry_enabled(true);
    for (int i = 0; i < 5; ++i) track_event(TelemetryEventKind::heal_started);
    set_telemetry_enabled(false);
    // This is tracked while the switch is off, so only the five heal_started events are taken.
    track_event(TelemetryEventKind::heal_failed);
    EXPECT_EQ(take_launcher_batch(100).size(), 5u);
    EXPECT_FALSE(launcher_telemetry_enabled());
    // One call turns off both the launcher switch and the game switch.
    EXPECT_FALSE(game_telemetry_enabled());
}

TEST(TelemetryQueue, KeepsTheNewestThousandAndHandsThemOutInOrder) {
    drain_all();
    set_telemetry_enabled(true);
    // 1001 events valued 0 to 1000 overflow the thousand-event cap; the oldest, 0, is dropped, so
    // the batch runs from 1 to 1000.
    for (int i = 0; i < 1001; ++i) track_event(TelemetryEventKind::install_completed, double(i));
    for (int i = 0; i < 1001; ++i) record_game_event("game.session.heartbeat", double(i), time::now());
    auto launcher = take_launcher_batch(2000);
    ASSERT_EQ(launcher.size(), 1000u);
    EXPECT_EQ(launcher.front().value, 1.0);
    EXPECT_EQ(launcher.back().value, 1000.0);
    auto game = take_game_batch(2000);
    ASSERT_EQ(game.size(), 1000u);
    EXPECT_EQ(game.front().value, 1.0);

    // With values 0, 1 and 2, the first take of two gets 0 and 1, the next gets the remaining 2,
    // and a third finds the queue empty.
    for (int i = 0; i < 3; ++i) track_event(TelemetryEventKind::heal_started, double(i));
    EXPECT_EQ(take_launcher_batch(2).size(), 2u);
    EXPECT_EQ(take_launcher_batch(2).front().value, 2.0);
    EXPECT_TRUE(take_launcher_batch(2).empty());
}

TEST(TelemetryQueue, SessionIdIsOnePerProcess) {
    // The id is fixed for the process: a second call returns the same 36 characters.
    const std::string id = launcher_telemetry_session_id();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(launcher_telemetry_session_id(), id);
}

TEST(GameTelemetry, AdmitsOnlyListedNamesAndScrubsProps) {
    corvantis::testing::capture_logs();
    drain_all();
    set_telemetry_enabled(true);
    corvantis::testing::clear_logged_events();
    const auto ts = at(5ms);
    // Only exact listed names are admitted: game.quest.failed is not listed, and the upper-case
    // and trailing-space spellings do not match. So three of these five are dropped, each logging
    // one debug line.
    record_game_event("game.quest.failed", 1.0, ts);
    record_game_event("GAME.QUEST.STARTED", std::nullopt, ts);
    record_game_event("game.quest.started ", std::nullopt, ts);
    // auth_token is scrubbed from the props, leaving only level, and the given timestamp is kept
    // as client_ts.
    record_game_event("game.quest.started", std::nullopt, ts, *json::parse(R"({"level":4,"auth_token":"x"})"));
    record_game_event("game.mission.objective.completed", 2.5, ts);
    auto batch = take_game_batch(100);
    EXPECT_EQ(names(batch), (std::vector<std::string>{"game.quest.started", "game.mission.objective.completed"}));
    EXPECT_EQ(json::write_compact(batch[0].props), R"({"level":4})");
    EXPECT_EQ(batch[0].client_ts, ts);
    EXPECT_EQ(batch[1].props, json::Value::object());

    const auto dropped = corvantis::testing::logged("dropping unknown game telemetry event");
    ASSERT_EQ(dropped.size(), 3u);
    EXPECT_EQ(dropped[0].level, log::Level::debug);
    EXPECT_EQ(dropped[0].target, "corvantis_launcher_lib::telemetry::game");
    EXPECT_EQ(dropped[0].fields["name"], "game.quest.failed");

    // The line is written also while the switch is off.
    set_telemetry_enabled(false);
    record_game_event("game.quest.failed", std::nullopt, ts);
    EXPECT_EQ(corvantis::testing::logged("dropping unknown game telemetry event").size(), 4u);
}

TEST(GameTelemetry, EachLaunchReplacesSessionAndVersion) {
    const std::string before = game_telemetry_session_id();
    // Before any launch in this process the version is empty; each begin call draws a new session
    // id and replaces the version.
    EXPECT_EQ(game_telemetry_version(), "");
    begin_game_telemetry_session("1.2.0");
    const std::string first = game_telemetry_session_id();
    EXPECT_NE(first, before);
    EXPECT_EQ(game_telemetry_version(), "1.2.0");
    begin_game_telemetry_session("1.3.0");
    EXPECT_NE(game_telemetry_session_id(), first);
    EXPECT_EQ(game_telemetry_version(), "1.3.0");
}

TEST(TelemetryProps, SkuAndFailureReasons) {
    EXPECT_EQ(json::write_compact(sku_props("moonharbor.demo")), R"({"sku":"moonharbor.demo"})");
    struct Case {
        InstallError error;
        const char* reason;
    };
    const Case cases[] = {
        {InstallError::Network{"x"}, "network"},
        {InstallError::EntitlementRequired{}, "auth"},
        {InstallError::Backend{500, "x"}, "backend"},
        {InstallError::BadPlan{"x"}, "config"},
        {InstallError::SigHashMismatch{"a", "b"}, "verify"},
        {InstallError::ZstdError{"x"}, "decompress"},
        {InstallError::StateFile{"x"}, "io"},
        {InstallError::LauncherTooOld{"1", "0"}, "launcher_outdated"},
        {InstallError::SidecarMissing{"x"}, "sidecar"},
        {InstallError::Cancelled{}, "cancelled"},
        {InstallError::GameRunning{}, "busy"},
        {InstallError::InsufficientDiskSpace{1, 0}, "disk"},
        {InstallError::PrereqDeclined{}, "prereq"},
    };
    for (const auto& c : cases) {
        json::Value props = sku_props("moonharbor.demo");
        props["zz"] = 1;
        // The second insert replaces the reason set from the earlier Io error, so only the case's
        // reason remains; keys print sorted as reason, sku, zz.
        insert_failure_reason(props, InstallError::Io{"earlier"});
        insert_failure_reason(props, c.error);
        EXPECT_EQ(json::write_compact(props),
                  std::string(R"({"reason":")") + c.reason + R"(","sku":"moonharbor.demo","zz":1})");
    }
    json::Value empty = json::Value::object();
    insert_failure_reason(empty, InstallError::Network{"x"});
    EXPECT_EQ(json::write_compact(empty), R"({"reason":"network"})");
}

TEST(TelemetryCommands, SafeModeOfferAndAnswerAreRecorded) {
    drain_all();
    set_telemetry_enabled(true);
    auto bodies = builtin_command_bodies();
    ASSERT_TRUE(bodies) << bodies.error();
    Runtime runtime;
    PlainMainLoop loop;
    // Built-in command bodies run through a dispatcher on a plain main loop, and each safe-mode
    // command answers JSON null.
    Dispatcher dispatcher(std::move(*bodies), nullptr, AppHandle{&loop, nullptr}, runtime);
    EXPECT_EQ(call_command(dispatcher, loop, "emit_safe_mode_offered", json::Value::object()).json, "null");
    EXPECT_EQ(call_command(dispatcher, loop, "emit_safe_mode_response", *json::parse(R"({"accepted":true})")).json,
              "null");
    EXPECT_EQ(call_command(dispatcher, loop, "emit_safe_mode_response", *json::parse(R"({"accepted":false})")).json,
              "null");
    // A non-boolean accepted is refused and records nothing, so the batch holds exactly the three
    // events from the successful calls, the first without a value.
    const auto refused = call_command(dispatcher, loop, "emit_safe_mode_response", *json::parse(R"({"accepted":1})"));
    EXPECT_FALSE(refused.ok);
    auto batch = take_launcher_batch(100);
    EXPECT_EQ(names(batch), (std::vector<std::string>{"safemode.offered", "safemode.accepted", "safemode.declined"}));
    EXPECT_FALSE(batch[0].value.has_value());
}
