#pragma once
// The operation slot: at most one install, heal, repair, uninstall or launcher
// update runs at a time. The holder gets a guard that carries its cancel flag
// and progress cell; the guard's end empties the slot, whatever way the
// operation ends.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_error.hpp"
#include "commands/install/install_error.hpp"
#include "commands/install/progress.hpp"
#include "support/sync.hpp"

namespace corvantis {

enum class OperationKind : std::uint8_t { install = 0, heal = 1, repair = 2, uninstall = 3, launcher_update = 4 };

// "install", "heal", "repair", "uninstall", "launcher_update".
std::string_view operation_kind_name(OperationKind kind);

struct ActiveOperation {
    std::string sku;
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    std::shared_ptr<ProgressCell> progress_cell;
    OperationKind kind = OperationKind::install;
};

using InstallSlot = Poisonable<std::optional<ActiveOperation>>;

class InstallSlotGuard {
public:
    InstallSlotGuard(InstallSlotGuard&& other) noexcept;
    InstallSlotGuard& operator=(InstallSlotGuard&&) = delete;
    InstallSlotGuard(const InstallSlotGuard&) = delete;
    InstallSlotGuard& operator=(const InstallSlotGuard&) = delete;
    // Empties the slot (left as it is when the slot is poisoned).
    ~InstallSlotGuard();

    const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_flag_; }
    const std::shared_ptr<ProgressCell>& progress_cell() const { return progress_cell_; }
    bool cancelled() const { return cancel_flag_->load(); }

private:
    friend std::expected<InstallSlotGuard, InstallError> acquire_install_slot(InstallSlot&, OperationKind,
                                                                              std::string_view);
    InstallSlotGuard(InstallSlot& slot, std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<ProgressCell> cell)
        : slot_(&slot), cancel_flag_(std::move(flag)), progress_cell_(std::move(cell)) {}

    InstallSlot* slot_;  // null once moved from
    std::shared_ptr<std::atomic<bool>> cancel_flag_;
    std::shared_ptr<ProgressCell> progress_cell_;
};

// Takes the slot for `kind`, or `install_in_progress` naming the holder's kind, or
// `bad_plan` "install slot lock poisoned".
std::expected<InstallSlotGuard, InstallError> acquire_install_slot(InstallSlot& slot, OperationKind kind,
                                                                   std::string_view sku);

// The same refusals without taking the slot.
std::expected<void, InstallError> ensure_install_slot_free(InstallSlot& slot);

// For logout: a taken slot refuses with `CommandError` `install_in_progress`; a
// poisoned slot counts as free.
std::expected<void, CommandError> ensure_no_operation_running(InstallSlot& slot);

// The holder's SKU, kind and last progress; none when the slot is empty. The
// caller holds the slot's lock; the cell's lock is taken inside it.
std::optional<InstallProgressSnapshot> install_slot_snapshot(const std::optional<ActiveOperation>& slot);

}  // namespace corvantis
