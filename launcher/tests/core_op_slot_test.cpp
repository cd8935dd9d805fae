/*
 * Tests the single-operation slot and its progress cell. acquire_install_slot gives at most one
 * guard at a time, and a refusal names the kind of operation already running. Dropping the guard,
 * whether normally or while an exception unwinds, frees the slot; moving it does not. An exception
 * while the slot's lock is held poisons it for good, and each checker then answers differently.
 * The guard also carries a cancel flag shared with the slot and a progress cell whose latest value
 * is what a snapshot shows; publishing sends that value to an event sink and records it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/install/progress.hpp"
#include "state/op_slot.hpp"

using namespace corvantis;

namespace {

// Keeps what was sent, and can be told to fail.
class RecordingSink : public EventSink {
public:
    // The event is stored before the failure check, so even a failed send can be seen in events.
    std::expected<void, std::string> emit(std::string_view event_name, json::Value payload) override {
        events.emplace_back(std::string(event_name), json::write_compact(payload));
        if (fail) return std::unexpected("window gone");
        return {};
    }
    std::vector<std::pair<std::string, std::string>> events;
    bool fail = false;
};

// Returns the slot's current snapshot as compact JSON, or nullopt when the slot is free. It takes
// the slot's lock itself, so callers must not already hold it.
std::optional<std::string> snapshot_text(InstallSlot& slot) {
    auto guard = slot.lock();
    auto snapshot = install_slot_snapshot(**guard);
    if (!snapshot) return std::nullopt;
    return serialize_progress_snapshot(*snapshot);
}

// Leaves the slot's lock by an exception, as a crashing holder would.
void poison(InstallSlot& slot) {
    try {
        auto guard = slot.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

// Each operation kind has a fixed snake_case name; these names appear in install_in_progress
// errors.
TEST(OperationSlot, KindNames) {
    const std::pair<OperationKind, const char*> names[] = {{OperationKind::install, "install"},
                                                           {OperationKind::heal, "heal"},
                                                           {OperationKind::repair, "repair"},
                                                           {OperationKind::uninstall, "uninstall"},
                                                           {OperationKind::launcher_update, "launcher_update"}};
    for (const auto& [kind, name] : names) EXPECT_EQ(operation_kind_name(kind), name);
}

// Fifty rounds of eight threads racing to acquire give the race many chances to admit two winners.
TEST(OperationSlot, RacingAcquisitionsHaveOneWinner) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        InstallSlot slot;
        // The start barrier releases all threads together. The finish barrier keeps the winner's
        // guard alive until every thread has tried, so no later thread can take a freed slot and
        // count as a second winner.
        std::barrier start(kThreads);
        std::barrier finish(kThreads);
        std::atomic<int> winners{0};
        std::vector<std::string> refusals(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                // Thread 0 asks for heal and the rest for install, so the refusal's kind shows
                // whose request won.
                auto got = acquire_install_slot(slot, t == 0 ? OperationKind::heal : OperationKind::install, "sku");
                if (got) {
                    ++winners;
                } else {
                    // An empty string marks the winner; only losers fill their entry.
                    refusals[t] = json::write_compact(serialize_install_error(got.error()));
                }
                finish.arrive_and_wait();  // the winner holds its guard until everyone has tried
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(winners.load(), 1);
        int refused = 0;
        for (const auto& r : refusals) {
            if (r.empty()) continue;
            ++refused;
            // The refusal names the holder's kind, not the requested one.
            EXPECT_TRUE(r == R"({"code":"install_in_progress","kind":"install"})" ||
                        r == R"({"code":"install_in_progress","kind":"heal"})")
                << r;
        }
        EXPECT_EQ(refused, kThreads - 1);
        // All threads have joined and their guards are destroyed, so the slot must be free again.
        EXPECT_TRUE(ensure_install_slot_free(slot));  // every guard is gone
    }
}

TEST(OperationSlot, GuardLifetimeAndLookers) {
    InstallSlot slot;
    // An empty slot has no snapshot at all, which is different from a holder with null progress.
    EXPECT_EQ(snapshot_text(slot), std::nullopt);
    {
        auto guard = acquire_install_slot(slot, OperationKind::uninstall, "");
        ASSERT_TRUE(guard);
        // The same busy state is reported as an InstallError to install code and as a CommandError
        // to commands, both naming the holder's kind.
        EXPECT_EQ(ensure_install_slot_free(slot).error(), InstallError(InstallError::InstallInProgress{"uninstall"}));
        EXPECT_EQ(ensure_no_operation_running(slot).error(),
                  CommandError(CommandError::InstallInProgress{"uninstall"}));
        EXPECT_EQ(acquire_install_slot(slot, OperationKind::install, "x").error(),
                  InstallError(InstallError::InstallInProgress{"uninstall"}));
        // The empty sku is kept, and progress is null until something is recorded.
        EXPECT_EQ(snapshot_text(slot), R"({"sku":"","kind":"uninstall","progress":null})");

        // Moving the guard (into the operation's task) does not release the slot.
        InstallSlotGuard moved = std::move(*guard);
        EXPECT_FALSE(ensure_install_slot_free(slot));
        EXPECT_FALSE(moved.cancelled());
        {
            // The lock is held only in this inner scope and is released before cancelled() is
            // checked below.
            auto held = slot.lock();
            (**held)->cancel_flag->store(true);  // what cancel_install does
        }
        // The flag set through the slot is seen through the moved guard, so the two share one
        // flag.
        EXPECT_TRUE(moved.cancelled());
    }
    EXPECT_TRUE(ensure_install_slot_free(slot));
    EXPECT_TRUE(ensure_no_operation_running(slot));

    // A failure that unwinds through the operation frees the slot too.
    try {
        auto guard = acquire_install_slot(slot, OperationKind::repair, "");
        throw std::runtime_error("operation failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(acquire_install_slot(slot, OperationKind::install, "moon"));
}

TEST(OperationSlot, PoisonedSlot) {
    InstallSlot slot;
    auto guard = acquire_install_slot(slot, OperationKind::heal, "moon");
    ASSERT_TRUE(guard);
    poison(slot);
    // A poisoned slot is reported as BadPlan with this fixed message, not as install_in_progress.
    const InstallError poisoned = InstallError::BadPlan{"install slot lock poisoned"};
    EXPECT_EQ(acquire_install_slot(slot, OperationKind::install, "x").error(), poisoned);
    EXPECT_EQ(ensure_install_slot_free(slot).error(), poisoned);
    // Unlike the other checks, ensure_no_operation_running reports a poisoned slot as free.
    EXPECT_TRUE(ensure_no_operation_running(slot));  // logout treats it as free

    // Releasing the guard leaves a poisoned slot as it was; nothing starts until a restart.
    { InstallSlotGuard gone = std::move(*guard); }
    {
        // Locking a poisoned slot fails, but the error still carries the guarded contents, here
        // the heal holder's record.
        auto held = slot.lock();
        ASSERT_FALSE(held);
        ASSERT_TRUE(*held.error().guard);
        EXPECT_EQ((*held.error().guard)->kind, OperationKind::heal);
    }
    // Releasing the guard does not clear the poison, so acquiring stays refused.
    EXPECT_EQ(acquire_install_slot(slot, OperationKind::install, "x").error(), poisoned);
}

TEST(InstallProgressCell, RecordPublishAndSnapshot) {
    InstallSlot slot;
    auto guard = acquire_install_slot(slot, OperationKind::install, "moon");
    ASSERT_TRUE(guard);
    RecordingSink sink;
    // The cell belongs to the held operation and stays valid while the guard lives.
    ProgressCell& cell = *guard->progress_cell();

    // publish_progress both records the value in the cell and sends it, while record_progress only
    // stores it.
    publish_progress(sink, cell, progress::FetchingManifest{});
    EXPECT_EQ(snapshot_text(slot), R"({"sku":"moon","kind":"install","progress":{"phase":"fetching_manifest"}})");

    record_progress(cell, progress::VerifyingManifest{});  // recorded, not sent
    EXPECT_EQ(snapshot_text(slot), R"({"sku":"moon","kind":"install","progress":{"phase":"verifying_manifest"}})");

    publish_progress(sink, cell, progress::DownloadingChunks{3, 10, 4096, 10000000000});
    EXPECT_EQ(snapshot_text(slot),
              R"({"sku":"moon","kind":"install","progress":{"phase":"downloading_chunks","fetched":3,"total":10,)"
              R"("bytes_done":4096,"total_bytes":10000000000}})");

    // With the sink failing, the send error is dropped, and the recorded value still moves to
    // Done.
    sink.fail = true;  // a failed send is dropped; the cell keeps the value
    publish_progress(sink, cell, progress::Done{"1.4.0"});
    EXPECT_EQ(snapshot_text(slot), R"({"sku":"moon","kind":"install","progress":{"phase":"done","version":"1.4.0"}})");

    // Three events are expected: VerifyingManifest was only recorded, and the failed Done send is
    // still listed because the sink stores events before failing.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"install://progress", R"({"phase":"fetching_manifest"})"},
        {"install://progress",
         R"({"phase":"downloading_chunks","fetched":3,"total":10,"bytes_done":4096,"total_bytes":10000000000})"},
        {"install://progress", R"({"phase":"done","version":"1.4.0"})"},
    };
    EXPECT_EQ(sink.events, expected);

    // Every phase's name, in tag order.
    const std::pair<InstallProgress, const char*> phases[] = {
        {progress::FetchingManifest{}, R"({"phase":"fetching_manifest"})"},
        {progress::VerifyingManifest{}, R"({"phase":"verifying_manifest"})"},
        {progress::InstallingPrerequisites{}, R"({"phase":"installing_prerequisites"})"},
        {progress::DownloadingChunks{}, R"({"phase":"downloading_chunks","fetched":0,"total":0,"bytes_done":0,"total_bytes":0})"},
        {progress::ApplyingPatch{}, R"({"phase":"applying_patch"})"},
        {progress::Verifying{}, R"({"phase":"verifying"})"},
        {progress::Finalizing{}, R"({"phase":"finalizing"})"},
        {progress::Done{"2"}, R"({"phase":"done","version":"2"})"},
    };
    for (std::size_t k = 0; k < std::size(phases); ++k) {
        EXPECT_EQ(phases[k].first.index(), k);
        EXPECT_EQ(json::to_compact(phases[k].first), phases[k].second);
    }
}

// A poisoned cell turns record writes into no-ops, and snapshots show its progress as null.
TEST(InstallProgressCell, PoisonedCellSkipsWritesAndReadsAsAbsent) {
    InstallSlot slot;
    auto guard = acquire_install_slot(slot, OperationKind::repair, "");
    ASSERT_TRUE(guard);
    ProgressCell& cell = *guard->progress_cell();
    // This stores InstallingPrerequisites, whose index is 2, before the cell is poisoned.
    record_progress(cell, progress::InstallingPrerequisites{});
    try {
        auto held = cell.lock();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    RecordingSink sink;
    // Publishing on a poisoned cell still sends the event, but it cannot replace the stored value.
    publish_progress(sink, cell, progress::Finalizing{});
    EXPECT_EQ(snapshot_text(slot), R"({"sku":"","kind":"repair","progress":null})");
    EXPECT_EQ(sink.events.size(), 1u);  // still sent
    auto held = cell.lock();
    ASSERT_FALSE(held);
    // The stored value is still index 2, not Finalizing, which confirms the write was skipped.
    EXPECT_EQ(held.error().guard->value().index(), 2u);  // the write was skipped
}
