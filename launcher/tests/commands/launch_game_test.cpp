#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commands/launch.hpp"
#include "commands/mod.hpp"
#include "crash/context.hpp"
#include "support/fs.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "telemetry/mod.hpp"

using namespace corvantis;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace ct = corvantis::testing;

namespace {

// Collects events from any thread and lets the test wait for one.
class RecordingSink final : public EventSink {
public:
    // Notifies after each event so that any wait() in progress rechecks its condition.
    std::expected<void, std::string> emit(std::string_view name, json::Value payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(name, json::write_compact(payload));
        changed_.notify_all();
        return {};
    }
    // The payload of the `n`th (1-based) event of that name, waiting for it.
    std::optional<std::string> wait(std::string_view name, std::size_t n = 1, std::chrono::milliseconds wait = 10s) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, wait, [&] {
            std::size_t seen = 0;
            for (const auto& [event, payload] : events_) {
                if (event == name && ++seen == n) found = payload;
            }
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> events_;
};

using corvantis::testing::ScopedEnv;

// One telemetry event, with its props flattened to compact JSON so that a test can compare them as
// a string.
struct Tracked {
    std::string name;
    std::optional<double> value;
    std::string props;
};

// A temporary install holding fake-game at its entry point, with the settings
// and the runtime folder beside it.
class LaunchGame : public ::testing::Test {
protected:
    // Drains the telemetry batch with a large limit, so tracked() sees only this test's events.
    // The copied binary is referred to in the record with a backslash entry point.
    void SetUp() override {
        ct::capture_logs();
        ct::clear_logged_events();
        crash::clear_user_id_hash();
        telemetry::set_telemetry_enabled(true);
        telemetry::take_launcher_batch(1u << 20);
        stdfs::create_directories(install_ / "bin");
        stdfs::create_directories(tmp_ / "settings");
        stdfs::create_directories(tmp_ / "run");
        stdfs::copy_file(CORVANTIS_FAKE_GAME_BIN, install_ / "bin" / "game.exe");
        write_record("bin\\game.exe");
    }

    // A null entrypoint leaves the key out of the record altogether, which is how the "no entry
    // point" refusal is produced.
    void write_record(const std::optional<std::string>& entrypoint, std::string_view channel = "stable",
                      std::string_view version = "1.2.0") const {
        json::Value record = {{"version", version},
                              {"sku", "moonharbor.base"},
                              {"channel", channel},
                              {"manifest_sha256", std::string(64, 'a')},
                              {"installed_at", "2026-01-01T00:00:00Z"},
                              {"min_launcher_version", "0.1.0"}};
        if (entrypoint) record["entrypoint"] = *entrypoint;
        tmp_.write("install/.corvantis-install.json", json::write_pretty(record));
    }
    void script(std::string_view json_text) const { tmp_.write("install/fake-game.json", json_text); }
    void settings(std::string_view json_text) const { tmp_.write("settings/launcher-settings.json", json_text); }

    // Returns once the game is started or refused; exit handling, events and telemetry happen
    // later on the runtime's executor.
    std::expected<void, InstallError> launch() { return launch_game(app_, state_, runtime_.executor()); }

    // The game's record once the exit event is in.
    json::Value finished(std::size_t nth = 1) {
        EXPECT_TRUE(sink_.wait("game://exited", nth)) << "no game://exited";
        auto text = fs::read_file(install_ / "fake-game-record.json");
        if (!text) return nullptr;
        return json::parse(*text).value();
    }
    // Gives "none" on timeout, so a comparison fails with a readable value instead of throwing.
    std::string exited(std::size_t nth = 1) { return sink_.wait("game://exited", nth).value_or("none"); }

    // Draining empties the batch, so each call returns only the events since the previous call.
    std::vector<Tracked> tracked() {
        std::vector<Tracked> out;
        for (const auto& e : telemetry::take_launcher_batch(1u << 20)) {
            out.push_back({e.name, e.value, json::write_compact(e.props)});
        }
        return out;
    }
    std::vector<std::string> tracked_names() {
        std::vector<std::string> out;
        for (const auto& t : tracked()) out.push_back(t.name);
        return out;
    }

    // Empty when the socket folder was never created or has been emptied.
    std::vector<stdfs::path> sockets() const {
        std::vector<stdfs::path> out;
        if (!stdfs::exists(tmp_ / "run" / "corvantis")) return out;
        for (const auto& e : stdfs::directory_iterator(tmp_ / "run" / "corvantis")) out.push_back(e.path());
        return out;
    }
    std::string settings_text() const { return fs::read_file(tmp_ / "settings" / "launcher-settings.json").value_or(""); }

    ct::TempDir tmp_;
    stdfs::path install_ = tmp_ / "install";
    ScopedEnv install_env_{"CORVANTIS_INSTALL_DIR", install_.native()};
    ScopedEnv settings_env_{"CORVANTIS_SETTINGS_DIR", (tmp_ / "settings").native()};
    ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", (tmp_ / "run").native()};
    Runtime runtime_{Runtime::Options{2, 2}};
    PlainMainLoop loop_;
    RecordingSink sink_;
    std::atomic<int> minimized_{0};
    // minimize_window only bumps a counter, which lets a test check how many times the launch
    // asked for it.
    AppHandle app_{.main_loop = &loop_, .events = &sink_, .minimize_window = [this] { ++minimized_; }};
    std::shared_ptr<AppState> state_ = ct::test_app_state();
};

// The game connects, sends hello, reads two messages (the welcome and one ping), reports start-up,
// sends a telemetry event, sleeps 50 ms and exits with 3.
constexpr const char* kGameScript = R"({"steps":[
    {"op":"connect"},
    {"op":"hello","game_version":"1.2.0"},
    {"op":"read","count":2},
    {"op":"startup_complete"},
    {"op":"event","name":"game.quest.started","value":1},
    {"op":"sleep","ms":50}
  ],"exit":3})";

}  // namespace

TEST_F(LaunchGame, StartsTheGameWithItsArgumentsEnvironmentAndLink) {
    // The inherited token must not reach the game; the launch gives it a fresh 64-hex token
    // instead.
    ScopedEnv inherited("CORVANTIS_SESSION_TOKEN", "inherited-user-token");
    script(kGameScript);
    // The marker is already set, so the test can see that reaching start-up removes it.
    settings(R"({"last_startup_crashed": true})");
    ASSERT_TRUE(launch());
    EXPECT_TRUE(state_->game_session.lock().value()->is_running());

    const json::Value record = finished();
    EXPECT_EQ(exited(), R"({"code":3,"success":false})");
    const std::vector<std::string> argv = record["argv"];
    // Consent is 1 because crash_reporting is unset; the channel and release arguments come from
    // the record's channel and version.
    const std::vector<std::string> expected = {(install_ / "bin" / "game.exe").native(), "-SentryConsent=1",
                                               "-SentryCrashDialog=1", "-SentryChannel=stable",
                                               "-SentryRelease=moonharbor-game@1.2.0"};
    EXPECT_EQ(argv, expected);
    EXPECT_EQ(record["cwd"], install_.native());
    const auto& env = record["env"];
    EXPECT_TRUE(std::regex_match(env["CORVANTIS_SESSION_TOKEN"].get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(std::regex_match(env["CORVANTIS_LAUNCHER_PIPE"].get<std::string>(),
                                 std::regex((tmp_ / "run").native() + "/corvantis/corvantis-[0-9a-f]{32}")));
    EXPECT_EQ(env["CORVANTIS_SKU"], "moonharbor.base");
    // Only these variables are set by the launch; everything else the game sees is the launcher's
    // own environment.
    EXPECT_EQ(env["CORVANTIS_SETTINGS_DIR"], (tmp_ / "settings").native());  // the rest is inherited
    // No socket descriptor is open in the game, so the link reaches it only through the pipe path
    // in its environment.
    for (const auto& fd : record["open_fds"]) EXPECT_FALSE(fd.get<std::string>().starts_with("socket:")) << fd;
    EXPECT_EQ(record["errors"], json::Value::array());
    const std::vector<std::string> received = record["received"];
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0].starts_with(R"({"type":"welcome","consent":true,)")) << received[0];
    EXPECT_EQ(received[1], R"({"type":"ping","seq":1})");

    // The game reached its start-up: the old marker goes; the exit was not clean.
    EXPECT_EQ(settings_text().find("last_startup_crashed\": true"), std::string::npos);
    // Start-up was reached, so no Safe Mode offer is armed, although exit code 3 still counts as a
    // crash at 481.
    EXPECT_FALSE(safe_mode_offer_pending());
    const auto events = tracked();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "launch.succeeded");
    EXPECT_EQ(events[0].props, R"({"rhi":"dx12","sku":"moonharbor.base"})");
    EXPECT_EQ(events[1].name, "startup.reached");
    EXPECT_EQ(events[1].props, R"({"rhi":"dx12"})");
    EXPECT_EQ(events[2].name, "game.exited");
    EXPECT_EQ(events[2].props, R"({"outcome":"crash","rhi":"dx12","sku":"moonharbor.base"})");
    ASSERT_TRUE(events[2].value);
    // The value is at least 50, the number of milliseconds the script sleeps before exiting.
    EXPECT_GE(*events[2].value, 50.0);

    EXPECT_FALSE(state_->game_session.lock().value()->is_running());
    EXPECT_TRUE(ensure_game_not_running(*state_));
    // The minimize request is posted to the main loop; running the loop until the posted quit lets
    // it execute, exactly once.
    loop_.post([this] { loop_.quit(); });
    loop_.run();
    EXPECT_EQ(minimized_.load(), 1);
    // The link went with the game.
    for (int i = 0; i < 100 && !sockets().empty(); ++i) std::this_thread::sleep_for(10ms);
    // Socket removal may trail the exit event, so the loop above polls for up to about a second.
    EXPECT_TRUE(sockets().empty());
}

// crash_reporting false gives consent 0; the user hash adds -SentryUser; safe_mode_rhi adds -dx11
// before the launch args and sets rhi in every event. The args split shell-style: the quoted words
// form one argument, '' an empty one, and #comment is dropped.
TEST_F(LaunchGame, SafeModeUserAndLaunchArguments) {
    crash::set_user_id_hash("user-1");
    settings(R"({"crash_reporting": false, "safe_mode_rhi": "dx11",
                 "launch_args": {"moonharbor.base": "-windowed -res 1280 720 \"two words\" '' -a #comment"}})");
    script(R"({"steps":[],"exit":1})");
    ASSERT_TRUE(launch());
    const json::Value record = finished();
    // Cleared right after the launch so later tests start without a user; the expected value is
    // computed from the input string, not from the stored hash.
    crash::clear_user_id_hash();
    const std::vector<std::string> argv = record["argv"];
    const std::vector<std::string> expected = {
        (install_ / "bin" / "game.exe").native(), "-SentryConsent=0", "-SentryCrashDialog=1",
        "-SentryUser=" + crash::user_id_hash("user-1"), "-SentryChannel=stable",
        "-SentryRelease=moonharbor-game@1.2.0", "-dx11", "-windowed", "-res", "1280", "720", "two words", "", "-a"};
    EXPECT_EQ(argv, expected);

    // A crash before start-up sets the marker; the chosen safe mode silences the offer.
    EXPECT_EQ(exited(), R"({"code":1,"success":false})");
    // Exiting before start-up sets the marker and logs once, but a Safe Mode renderer is already
    // chosen, so no offer is pending.
    EXPECT_NE(settings_text().find("\"last_startup_crashed\": true"), std::string::npos);
    EXPECT_FALSE(safe_mode_offer_pending());
    EXPECT_EQ(ct::logged("game exited before StartupComplete; arming Safe Mode offer").size(), 1u);
    const auto events = tracked();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].props, R"({"rhi":"dx11","sku":"moonharbor.base"})");
    EXPECT_EQ(events[1].name, "startup.crashed");
    EXPECT_EQ(events[2].props, R"({"outcome":"crash","rhi":"dx11","sku":"moonharbor.base"})");
}

TEST_F(LaunchGame, UnsplittableArgumentsAndEmptyRecordTextsStillLaunch) {
    // Empty channel and version drop the -SentryChannel and -SentryRelease arguments, and a
    // forward-slash entry point is accepted too.
    write_record("bin/game.exe", "", "");
    settings(R"({"launch_args": {"moonharbor.base": "-a \"open"}})");
    script(R"({"steps":[],"exit":1})");
    ASSERT_TRUE(launch());
    const json::Value record = finished();
    const std::vector<std::string> argv = record["argv"];
    EXPECT_EQ(argv, (std::vector<std::string>{(install_ / "bin" / "game.exe").native(), "-SentryConsent=1",
                                              "-SentryCrashDialog=1"}));
    // The unclosed quote makes the split fail: the game still launches with no extra arguments,
    // and one warning carries the reason.
    const auto warned = ct::logged("launch_args parse failed; launching with no extra args");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["error"], "missing closing quote");
    EXPECT_TRUE(safe_mode_offer_pending());  // crashed before start-up, no safe mode chosen
}

// A clean exit before start-up neither sets nor clears the marker, so the marker written below
// keeps the offer pending and nothing is logged.
TEST_F(LaunchGame, CleanExitBeforeConnectingLeavesTheMarker) {
    settings(R"({"last_startup_crashed": true})");
    ASSERT_TRUE(launch());
    EXPECT_EQ(exited(), R"({"code":0,"success":true})");
    EXPECT_TRUE(safe_mode_offer_pending());
    EXPECT_TRUE(ct::logged("game exited before StartupComplete; arming Safe Mode offer").empty());
    const auto events = tracked();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].name, "game.exited");
    EXPECT_EQ(events[1].props, R"({"outcome":"clean","rhi":"dx12","sku":"moonharbor.base"})");

    // Right after the event the game may start again.
    EXPECT_TRUE(ensure_game_not_running(*state_));
    // As soon as the exit event is out, the session is free and a second launch succeeds; its exit
    // is the second event of that name.
    ASSERT_TRUE(launch());
    EXPECT_EQ(exited(2), R"({"code":0,"success":true})");
}

// The game dies by a signal instead of exiting, so the event's code is null and the exit counts as
// a start-up crash.
TEST_F(LaunchGame, AGameKilledByASignalHasNoCode) {
    script(R"({"steps":[],"signal":11})");
    ASSERT_TRUE(launch());
    EXPECT_EQ(exited(), R"({"code":null,"success":false})");
    EXPECT_TRUE(safe_mode_offer_pending());
    const auto warned = ct::logged("game exited before StartupComplete; arming Safe Mode offer");
    ASSERT_EQ(warned.size(), 1u);
}

// Settings that do not parse are left exactly as they were; the marker write is logged as failed,
// and the exit event still goes out.
TEST_F(LaunchGame, UnreadableSettingsStillEndInTheEvent) {
    settings("{ not json");
    script(R"({"steps":[],"exit":1})");
    ASSERT_TRUE(launch());
    EXPECT_EQ(exited(), R"({"code":1,"success":false})");
    EXPECT_EQ(ct::logged("failed to record startup-crash marker").size(), 1u);
    EXPECT_EQ(settings_text(), "{ not json");
}

// Each case must fail before anything starts: no game record, no socket, no running session, and
// exactly one launch.failed event. That event carries only the rhi, vulkan, from the settings
// written below, and no sku.
TEST_F(LaunchGame, RefusalsLeaveNothingBehind) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    // Holds the slot for the cases that occupy it; reset at the top of each iteration so the next
    // case starts free.
    std::optional<InstallSlotGuard> slot;
    // The path appears quoted inside the message and then JSON-escaped, so each backslash in the
    // entry point is written four times in the expected text.
    const auto unsafe = [](std::string_view quoted) {
        return R"({"code":"bad_plan","message":"unsafe entrypoint )" + std::string(quoted) +
               R"(: must be a relative path under the install dir"})";
    };
    const Case cases[] = {
        {"no record", [&] { stdfs::remove(install_ / ".corvantis-install.json"); },
         R"({"code":"bad_plan","message":"no install state found; install before playing"})"},
        {"no entry point", [&] { write_record(std::nullopt); },
         R"x({"code":"bad_plan","message":"release has no entrypoint; the publisher must set one (reinstall after the release is republished)"})x"},
        {"parent", [&] { write_record("..\\game.exe"); }, unsafe(R"(\"..\\\\game.exe\")")},
        {"inner parent", [&] { write_record("bin\\..\\game.exe"); }, unsafe(R"(\"bin\\\\..\\\\game.exe\")")},
        {"root", [&] { write_record("\\game.exe"); }, unsafe(R"(\"\\\\game.exe\")")},
        {"absolute", [&] { write_record("/game"); }, unsafe(R"(\"/game\")")},
        {"drive", [&] { write_record("C:game.exe"); }, unsafe(R"(\"C:game.exe\")")},
        {"empty", [&] { write_record(""); }, unsafe(R"(\"\")")},
        {"missing file", [&] { write_record("bin\\other.exe"); },
         R"({"code":"bad_plan","message":"game executable missing at )" + (install_ / "bin" / "other.exe").native() + "\"}"},
        {"launcher update", [&] { slot.emplace(acquire_install_slot(state_->install_slot, OperationKind::launcher_update, "launcher").value()); },
         R"({"code":"install_in_progress","kind":"launcher_update"})"},
        {"install", [&] { slot.emplace(acquire_install_slot(state_->install_slot, OperationKind::install, "x").value()); },
         R"({"code":"install_in_progress","kind":"install"})"},
        {"uninstall", [&] { slot.emplace(acquire_install_slot(state_->install_slot, OperationKind::uninstall, "x").value()); },
         R"({"code":"install_in_progress","kind":"uninstall"})"},
        {"heal", [&] { slot.emplace(acquire_install_slot(state_->install_slot, OperationKind::heal, "x").value()); },
         R"({"code":"install_in_progress","kind":"heal"})"},
    };
    settings(R"({"safe_mode_rhi": "vulkan"})");
    for (const auto& c : cases) {
        // Restores a valid record before each case, so only that case's own change is in effect.
        write_record("bin\\game.exe");
        slot.reset();
        c.arrange();
        auto refused = launch();
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(json::write_compact(serialize_install_error(refused.error())), c.error) << c.name;
        EXPECT_FALSE(stdfs::exists(install_ / "fake-game-record.json")) << c.name;
        EXPECT_TRUE(sockets().empty()) << c.name;
        EXPECT_FALSE(state_->game_session.lock().value()->is_running()) << c.name;
        const auto events = tracked();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].name, "launch.failed");
        EXPECT_EQ(events[0].props, R"({"rhi":"vulkan"})");
    }
    slot.reset();

    // A repair does not touch the game's files.
    slot.emplace(acquire_install_slot(state_->install_slot, OperationKind::repair, "x").value());
    // A repair in the slot does not block a launch, unlike every other operation kind above.
    ASSERT_TRUE(launch());
    EXPECT_TRUE(exited().starts_with(R"({"code":0)"));
}

TEST_F(LaunchGame, AcceptedEntryPointsRunFromTheInstallFolder) {
    std::size_t n = 0;
    // All three spellings must resolve to the same binary and run from the install folder; n
    // counts the exits so that each pass waits for its own.
    for (const char* entrypoint : {".\\bin\\game.exe", "bin\\game.exe", "./bin/./game.exe"}) {
        write_record(std::string(entrypoint));
        ASSERT_TRUE(launch()) << entrypoint;
        const json::Value record = finished(++n);
        EXPECT_EQ(record["argv"][0], (install_ / "bin" / "game.exe").native()) << entrypoint;
        EXPECT_EQ(record["cwd"], install_.native()) << entrypoint;
    }
}

// A relative install folder (here from the override) is the folder it names
// from the launcher's working folder, for the checks and for the game alike,
// although the game starts inside it.
TEST_F(LaunchGame, RelativeInstallFolderRunsTheGameItNames) {
    const stdfs::path before = stdfs::current_path();
    stdfs::current_path(tmp_.path());
    const stdfs::path here = stdfs::current_path();
    ScopedEnv relative("CORVANTIS_INSTALL_DIR", "install");
    script(R"({"steps":[],"exit":0})");
    const auto launched = launch();
    // The working folder is restored before any ASSERT, which would otherwise return early and
    // leave it changed for later tests.
    stdfs::current_path(before);
    ASSERT_TRUE(launched) << launched.error();
    const json::Value record = finished();
    // argv[0] is the absolute path resolved from the working folder at launch time, not one
    // relative to the folder the game starts in.
    EXPECT_EQ(record["argv"][0], (here / "install" / "bin" / "game.exe").native());
    EXPECT_TRUE(stdfs::equivalent(record["cwd"].get<std::string>(), install_));
}

TEST_F(LaunchGame, ASecondLaunchWhileTheGameRunsIsRefused) {
    // The game stays alive for 400 ms after its handshake; the loop below waits for its record
    // file, up to about a second.
    script(R"({"steps":[{"op":"connect"},{"op":"hello"},{"op":"read"},{"op":"sleep","ms":400}]})");
    ASSERT_TRUE(launch());
    for (int i = 0; i < 200 && !stdfs::exists(install_ / "fake-game-record.json"); ++i) std::this_thread::sleep_for(5ms);
    const auto before = sockets();
    ASSERT_EQ(before.size(), 1u);
    // The second launch is refused with GameRunning and creates no socket; it is tracked as the
    // only launch.failed, after the first launch.succeeded.
    auto second = launch();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is<InstallError::GameRunning>());
    EXPECT_EQ(sockets(), before);
    EXPECT_EQ(ensure_game_not_running(*state_).error(), InstallError{InstallError::GameRunning{}});
    EXPECT_EQ(tracked_names(), (std::vector<std::string>{"launch.succeeded", "launch.failed"}));
    EXPECT_TRUE(sink_.wait("game://exited"));
    // No second exit event arrives within 300 ms, so the refused launch started nothing.
    EXPECT_FALSE(sink_.wait("game://exited", 2, 300ms));  // one game, one exit
}

// A poisoned session lock makes the launch fail with BadPlan, and ensure_game_not_running then
// reports the game as running.
TEST_F(LaunchGame, PoisonedLocks) {
    try {
        auto held = state_->game_session.lock();
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
    auto refused = launch();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), InstallError{InstallError::BadPlan{"session lock poisoned"}});
    EXPECT_EQ(ensure_game_not_running(*state_).error(), InstallError{InstallError::GameRunning{}});

    auto other = ct::test_app_state();
    try {
        auto held = other->install_slot.lock();
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
    // On a fresh state whose install slot lock is poisoned, the launch is refused as if a
    // launcher_update held the slot, and no game starts.
    auto refused_slot = launch_game(app_, other, runtime_.executor());
    ASSERT_FALSE(refused_slot);
    EXPECT_EQ(refused_slot.error(), InstallError{InstallError::InstallInProgress{"launcher_update"}});
    EXPECT_FALSE(stdfs::exists(install_ / "fake-game-record.json"));
}

TEST_F(LaunchGame, ThroughTheDispatch) {
    Dispatcher dispatcher(builtin_command_bodies().value(), state_, app_, runtime_);
    // Through the dispatch, success answers null; once the binary is removed, the same command
    // answers bad_plan with the missing path.
    EXPECT_EQ(call_command(dispatcher, loop_, "launch_game", json::Value::object()), (CommandReply{true, "null"}));
    EXPECT_TRUE(sink_.wait("game://exited"));
    stdfs::remove(install_ / "bin" / "game.exe");
    const CommandReply refused = call_command(dispatcher, loop_, "launch_game", json::Value::object());
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.json.starts_with(R"({"code":"bad_plan","message":"game executable missing at )")) << refused.json;
}
