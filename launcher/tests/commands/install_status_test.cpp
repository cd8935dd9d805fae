// The operation status commands and the prerequisite repair, through the real
// dispatch, against real folders and a held operation slot.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "commands/mod.hpp"
#include "state/pending.hpp"
#include "support/fs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

using namespace corvantis;
using corvantis::testing::ScopedEnv;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Keeps each event as its name, a space and its compact JSON payload, behind a mutex because
// call_async runs a second dispatcher on another thread with this same sink.
struct RecordingSink final : EventSink {
    std::mutex mutex;
    std::vector<std::string> sent;
    std::expected<void, std::string> emit(std::string_view name, json::Value payload) override {
        std::lock_guard lock(mutex);
        sent.push_back(std::string(name) + " " + json::write_compact(payload));
        return {};
    }
};

// A runtime that the test sets to a reading, and an installer that waits until
// the test lets it exit with a chosen code.
class FakeRuntimeHost final : public platform::VcRuntimeHost {
public:
    // When empty, open_runtime_key returns no key at all, and the repair then runs the installer,
    // as the first case of RepairRunsTheInstallerAndMapsItsExit shows.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> version;  // major, minor; none: not installed
    std::uint32_t exit_code = 0;
    // When set, Process::wait blocks until release() is called; released_ is never reset, so once
    // released, later waits return at once.
    bool hold_installer = false;

    std::unique_ptr<platform::RegistryKey> open_runtime_key() override {
        if (!version) return nullptr;
        return std::make_unique<Key>(*version);
    }
    // Joins a fixed root with the relative path; for the repair this gives the installer path
    // checked at the end of RepairRunsTheInstallerAndMapsItsExit.
    std::expected<stdfs::path, std::string> resource_path(std::string_view rel) override {
        return stdfs::path("/opt/launcher") / rel;
    }
    // Never fails: it records "file params" under the lock and returns a process that reads the
    // host's exit_code and hold_installer only when it is waited on.
    std::expected<std::unique_ptr<platform::ElevatedProcess>, std::uint32_t> start_elevated(
        const stdfs::path& file, std::string_view params) override {
        {
            std::lock_guard lock(mutex_);
            started_.push_back(file.string() + " " + std::string(params));
        }
        return std::make_unique<Process>(*this);
    }
    // Sets the flag under the lock before notifying, so a waiter in Process::wait cannot miss it.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        wake_.notify_all();
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // start_elevated fills started_ without notifying; the wake comes from Process::wait. So a
    // true result also means the installer is being waited on and the slot is held. False means
    // nothing started within the time given.
    bool wait_started(std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, within, [&] { return !started_.empty(); }) || !started_.empty();
    }

private:
    // Answers Installed as 1 and Major and Minor from the pair, each as a 4-byte dword; any other
    // name reads as absent.
    struct Key final : platform::RegistryKey {
        explicit Key(std::pair<std::uint32_t, std::uint32_t> v) : v_(v) {}
        std::optional<platform::RegistryValue> value(std::string_view name) const override {
            std::uint32_t n = 0;
            if (name == "Installed") n = 1;
            else if (name == "Major") n = v_.first;
            else if (name == "Minor") n = v_.second;
            else return std::nullopt;
            // Little-endian byte order: 14 becomes {14, 0, 0, 0}, and 44 becomes {44, 0, 0, 0}.
            return platform::RegistryValue{platform::RegistryType::dword,
                                           {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16),
                                            std::uint8_t(n >> 24)}};
        }
        std::pair<std::uint32_t, std::uint32_t> v_;
    };
    struct Process final : platform::ElevatedProcess {
        explicit Process(FakeRuntimeHost& host) : host_(host) {}
        std::expected<std::uint32_t, std::uint32_t> wait() override {
            std::unique_lock lock(host_.mutex_);
            // Notifies before any hold, which is what lets wait_started return.
            host_.wake_.notify_all();
            // The wait gives up the mutex while blocked, so release(), started() and
            // wait_started() can still take it.
            if (host_.hold_installer) host_.wake_.wait(lock, [&] { return host_.released_; });
            return host_.exit_code;
        }
        FakeRuntimeHost& host_;
    };
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> started_;
    bool released_ = false;
};

// Points the install directory at tmp/Moonharbor/Game, so the working folders Game.staging and
// Game.patch are its siblings. Members are built in declaration order, so tmp_ exists before the
// paths and variables that use it, and the dispatcher comes last, after everything it takes the
// address of.
class InstallStatus : public ::testing::Test {
protected:
    CommandReply call(std::string_view name) { return call_command(dispatcher_, loop_, name, json::Value::object()); }
    static CommandReply ok(std::string json) { return {true, std::move(json)}; }
    static CommandReply err(const InstallError& e) { return {false, json::write_compact(serialize_install_error(e))}; }
    // The command answered without waiting for the loop of this thread.
    std::future<CommandReply> call_async(std::string name) {
        // A blocking command, such as a repair with a held installer, would stall this thread's
        // loop. So it runs on its own thread, with its own loop and dispatcher, over the same
        // state, sink, host and runtime. The name is captured by value because the lambda outlives
        // the call.
        return std::async(std::launch::async, [this, name] {
            PlainMainLoop loop;
            Dispatcher dispatcher(builtin_command_bodies().value(), state_,
                                  AppHandle{.main_loop = &loop, .events = &sink_, .vc_runtime = &host_}, runtime_);
            return call_command(dispatcher, loop, name, json::Value::object());
        });
    }
    // Writes a pending record into Moonharbor/<dir>; its manifest_sha256 and started_at fields
    // never appear in get_pending_install's answer.
    void pending(std::string_view dir, std::string_view kind, std::string_view version) {
        tmp_.write(stdfs::path("Moonharbor") / dir / kPendingRecordFile,
                   R"({"sku":"moonharbor","channel":"beta","kind":")" + std::string(kind) +
                       R"(","target_version":")" + std::string(version) +
                       R"(","manifest_sha256":"ab","started_at":"2026-01-01T00:00:00Z"})");
    }

    corvantis::testing::TempDir tmp_;
    const stdfs::path install_ = tmp_ / "Moonharbor" / "Game";
    ScopedEnv install_env_{"CORVANTIS_INSTALL_DIR", install_.native()};
    ScopedEnv settings_env_{"CORVANTIS_SETTINGS_DIR", (tmp_ / "settings").native()};
    std::shared_ptr<AppState> state_ = corvantis::testing::test_app_state();
    Runtime runtime_{Runtime::Options{2, 4}};
    PlainMainLoop loop_;
    RecordingSink sink_;
    FakeRuntimeHost host_;
    Dispatcher dispatcher_{builtin_command_bodies().value(), state_,
                           AppHandle{.main_loop = &loop_, .events = &sink_, .vc_runtime = &host_}, runtime_};
};

}  // namespace

// A stalled install: the slot is held and its working folders are on disk.
TEST_F(InstallStatus, FollowsAndCancelsTheOperationInTheSlot) {
    // With the slot empty, progress reads null, and cancel_install answers null rather than
    // failing.
    EXPECT_EQ(call("get_install_progress"), ok("null"));
    EXPECT_EQ(call("cancel_install"), ok("null"));  // nothing to cancel

    // While this guard lives, every command sees the slot held by an install for this sku, with no
    // progress yet.
    auto held = acquire_install_slot(state_->install_slot, OperationKind::install, "moonharbor");
    ASSERT_TRUE(held);
    EXPECT_EQ(call("get_install_progress"), ok(R"({"sku":"moonharbor","kind":"install","progress":null})"));
    // Progress is written into the guard's own cell; the command reads it back as a phase name
    // plus counts.
    record_progress(*held->progress_cell(), progress::DownloadingChunks{3, 10, 300, 1000});
    EXPECT_EQ(call("get_install_progress"),
              ok(R"({"sku":"moonharbor","kind":"install","progress":{"phase":"downloading_chunks","fetched":3,)"
                 R"("total":10,"bytes_done":300,"total_bytes":1000}})"));
    EXPECT_FALSE(held->cancelled());
    // Cancelling only sets the holder's flag; the guard stays held.
    EXPECT_EQ(call("cancel_install"), ok("null"));
    EXPECT_TRUE(held->cancelled());

    // While held, leftovers stay where they are.
    pending("Game.staging", "clean_install", "1.1.0");
    // Discarding is refused while any operation holds the slot, and the answer names the holder's
    // kind; reading the record at 162 is still allowed.
    EXPECT_EQ(call("discard_pending_install"), err(InstallError::InstallInProgress{"install"}));
    EXPECT_TRUE(stdfs::exists(tmp_ / "Moonharbor" / "Game.staging" / kPendingRecordFile));
    EXPECT_EQ(call("get_pending_install"),
              ok(R"({"sku":"moonharbor","channel":"beta","kind":"clean_install","target_version":"1.1.0"})"));

    // The next operation starts with a flag of its own.
    { auto done = std::move(*held); }
    // The previous guard was destroyed in the scope just above, which frees the slot; the new one
    // carries a fresh, unset cancel flag, although the last one was cancelled.
    auto next = acquire_install_slot(state_->install_slot, OperationKind::uninstall, "");
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->cancelled());
    EXPECT_EQ(call("get_install_progress"), ok(R"({"sku":"","kind":"uninstall","progress":null})"));
}

// A guard destroyed while an exception unwinds leaves the slot lock poisoned. From then on,
// cancel_install still answers null, while the other slot commands report BadPlan.
TEST_F(InstallStatus, PoisonedSlot) {
    try {
        auto guard = state_->install_slot.lock();
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
    const auto poisoned = err(InstallError::BadPlan{"install slot lock poisoned"});
    EXPECT_EQ(call("cancel_install"), ok("null"));
    EXPECT_EQ(call("get_install_progress"), poisoned);
    EXPECT_EQ(call("discard_pending_install"), poisoned);
    EXPECT_EQ(call("repair_prerequisites"), poisoned);
}

TEST_F(InstallStatus, PendingRecordOfStagingBeforePatch) {
    EXPECT_EQ(call("get_pending_install"), ok("null"));
    // A staging folder without a record, or with one that does not parse, is skipped.
    tmp_.write("Moonharbor/Game.staging/a.bin", "x");
    // The staging folder holds only a data file and no record, so the patch folder's record is
    // answered.
    pending("Game.patch", "delta_apply", "1.2.0");
    const auto patch_answer = ok(R"({"sku":"moonharbor","channel":"beta","kind":"delta_apply","target_version":"1.2.0"})");
    EXPECT_EQ(call("get_pending_install"), patch_answer);
    // A staging record that does not parse is skipped in the same way.
    tmp_.write(stdfs::path("Moonharbor/Game.staging") / kPendingRecordFile, "{not json");
    EXPECT_EQ(call("get_pending_install"), patch_answer);
    // When both hold one, the staging folder's is answered, with the record's own kind.
    pending("Game.staging", "delta_apply", "1.1.0");
    // Once the staging folder holds a valid record it wins, and its kind is answered as written
    // rather than inferred from the folder.
    EXPECT_EQ(call("get_pending_install"),
              ok(R"({"sku":"moonharbor","channel":"beta","kind":"delta_apply","target_version":"1.1.0"})"));
}

TEST_F(InstallStatus, DiscardRemovesBothWorkingFoldersOnly) {
    EXPECT_EQ(call("discard_pending_install"), ok("null"));  // nothing there
    pending("Game.staging", "clean_install", "1.1.0");
    pending("Game.patch", "delta_apply", "1.2.0");
    tmp_.write("Moonharbor/Game.patch/update.pwr", "x");
    tmp_.write("Moonharbor/Game/.corvantis-install.json", "{}");
    tmp_.write("Moonharbor/Game.old/a", "x");
    EXPECT_EQ(call("discard_pending_install"), ok("null"));
    EXPECT_FALSE(stdfs::exists(tmp_ / "Moonharbor" / "Game.staging"));
    EXPECT_FALSE(stdfs::exists(tmp_ / "Moonharbor" / "Game.patch"));
    EXPECT_TRUE(stdfs::exists(install_ / ".corvantis-install.json"));
    EXPECT_TRUE(stdfs::exists(tmp_ / "Moonharbor" / "Game.old" / "a"));
    EXPECT_EQ(call("get_pending_install"), ok("null"));
}

// An install directory that names a top-level folder would make its siblings
// someone else's folders: nothing is removed.
TEST_F(InstallStatus, DiscardRefusesAnInstallDirectoryThatIsNoInstallDirectory) {
    // A path directly under the root has the root's other entries as its siblings, so the discard
    // errors out instead of removing anything.
    const stdfs::path top = "/corvantis-no-such-top";
    ScopedEnv env("CORVANTIS_INSTALL_DIR", top.native());
    auto reply = call("discard_pending_install");
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.json.find("refusing to treat a top-level dir as an install dir"), std::string::npos) << reply.json;

    // An empty variable is an Io error, not a fall-back to a default folder.
    ScopedEnv empty("CORVANTIS_INSTALL_DIR", std::string());
    EXPECT_EQ(call("discard_pending_install"), err(InstallError::Io{"CORVANTIS_INSTALL_DIR is set but empty"}));
}

TEST_F(InstallStatus, InstallState) {
    // With no record, the state is null; a record without an entrypoint is answered with
    // "entrypoint": null added.
    EXPECT_EQ(call("get_install_state"), ok("null"));
    tmp_.write("Moonharbor/Game/.corvantis-install.json",
               R"({"version":"1.1.0","sku":"moonharbor","channel":"stable","manifest_sha256":"ab",)"
               R"("installed_at":"2026-01-01T00:00:00Z","min_launcher_version":"0.16.0"})");
    EXPECT_EQ(call("get_install_state"),
              ok(R"({"version":"1.1.0","sku":"moonharbor","channel":"stable","manifest_sha256":"ab",)"
                 R"("installed_at":"2026-01-01T00:00:00Z","min_launcher_version":"0.16.0","entrypoint":null})"));
    // An unparsable record is an error with the code state_file, not a null answer.
    tmp_.write("Moonharbor/Game/.corvantis-install.json", "{");
    auto corrupt = call("get_install_state");
    EXPECT_FALSE(corrupt.ok);
    EXPECT_NE(corrupt.json.find(R"("code":"state_file")"), std::string::npos) << corrupt.json;
}

// Version 14.44 counts as current: no installer starts, no progress event goes out, and the slot
// is freed afterwards.
TEST_F(InstallStatus, RepairSkipsACurrentRuntime) {
    host_.version = {{14, 44}};
    EXPECT_EQ(call("repair_prerequisites"), ok("null"));
    EXPECT_TRUE(host_.started().empty());
    EXPECT_TRUE(sink_.sent.empty());
    EXPECT_EQ(call("get_install_progress"), ok("null"));  // the slot is free again
}

// With no runtime or with 14.43, the installer runs every time. Exit 0, 3010 and 1638 all answer
// null, 1223 maps to PrereqDeclined, and 1603 to PrereqInstallFailed carrying that code.
TEST_F(InstallStatus, RepairRunsTheInstallerAndMapsItsExit) {
    struct Case {
        std::optional<std::pair<std::uint32_t, std::uint32_t>> version;
        std::uint32_t exit_code;
        CommandReply expected;
    };
    const Case cases[] = {
        {std::nullopt, 0, ok("null")},
        {{{14, 43}}, 3010, ok("null")},
        {{{14, 43}}, 1638, ok("null")},
        {std::nullopt, 1223, err(InstallError::PrereqDeclined{})},
        {std::nullopt, 1603, err(InstallError::PrereqInstallFailed{1603})},
    };
    for (const auto& c : cases) {
        host_.version = c.version;
        host_.exit_code = c.exit_code;
        sink_.sent.clear();
        EXPECT_EQ(call("repair_prerequisites"), c.expected) << c.exit_code;
        // Exactly one progress event per run, sent before the exit is known, so even the failing
        // cases emit it.
        EXPECT_EQ(sink_.sent, (std::vector<std::string>{R"(install://progress {"phase":"installing_prerequisites"})"}));
    }
    // started() is never cleared, so it holds one entry per case, and its front is the first case.
    EXPECT_EQ(host_.started().size(), std::size(cases));
    EXPECT_EQ(host_.started().front(), "/opt/launcher/resources/vc_redist.x64.exe /install /passive /norestart");
}

// While the installer runs, the slot reads `repair` with its phase and refuses
// the other operations; a running game does not stop the repair.
TEST_F(InstallStatus, RepairHoldsTheSlotWhileTheInstallerRuns) {
    // Marks a game as running; the repair must go ahead regardless.
    state_->game_session.lock().value()->running.emplace();
    host_.hold_installer = true;
    auto repair = call_async("repair_prerequisites");
    // Past this point the installer is inside Process::wait, so the slot is held by the repair
    // with its phase set.
    ASSERT_TRUE(host_.wait_started(60s));
    EXPECT_EQ(call("get_install_progress"),
              ok(R"({"sku":"","kind":"repair","progress":{"phase":"installing_prerequisites"}})"));
    EXPECT_EQ(call("repair_prerequisites"), err(InstallError::InstallInProgress{"repair"}));
    EXPECT_EQ(call("discard_pending_install"), err(InstallError::InstallInProgress{"repair"}));
    host_.release();
    // Releasing lets the installer exit with code 0, so the async repair answers null and the slot
    // is free again.
    EXPECT_EQ(repair.get(), ok("null"));
    EXPECT_EQ(call("get_install_progress"), ok("null"));
}
