/*
 * Implements the slot declared in the header. acquire_install_slot fills the shared optional under
 * its lock with the holder's SKU, kind and a fresh cancel flag and progress cell, then returns a
 * guard that shares the same flag and cell. The guard's destructor empties the slot again. The two
 * check functions only look at the slot without taking it, and install_slot_snapshot reads a slot
 * whose lock the caller already holds.
 */
#include "state/op_slot.hpp"

#include <utility>

namespace corvantis {
namespace {

constexpr const char* kPoisoned = "install slot lock poisoned";

}  // namespace

std::string_view operation_kind_name(OperationKind kind) {
    switch (kind) {
        case OperationKind::install: return "install";
        case OperationKind::heal: return "heal";
        case OperationKind::repair: return "repair";
        case OperationKind::uninstall: return "uninstall";
        case OperationKind::launcher_update: return "launcher_update";
    }
    // Reached only for a value outside the listed enumerators, which then reads as install.
    return "install";
}

// Nulling the source's slot pointer makes the moved-from destructor do nothing, so one acquisition
// empties the slot exactly once.
InstallSlotGuard::InstallSlotGuard(InstallSlotGuard&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)),
      cancel_flag_(std::move(other.cancel_flag_)),
      progress_cell_(std::move(other.progress_cell_)) {}

InstallSlotGuard::~InstallSlotGuard() {
    if (slot_ == nullptr) return;
    // A poisoned slot stays as it was: nothing may start until a restart.
    if (auto guard = slot_->lock()) (*guard)->reset();
}

std::expected<InstallSlotGuard, InstallError> acquire_install_slot(InstallSlot& slot, OperationKind kind,
                                                                   std::string_view sku) {
    // The flag and cell are made before the lock is taken; one copy of each goes into the slot and
    // the other into the guard, so a store to the slot's flag is what the guard's cancelled()
    // reads.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto cell = std::make_shared<ProgressCell>();
    auto guard = slot.lock();
    if (!guard) return std::unexpected(InstallError::BadPlan{kPoisoned});
    if (auto& active = **guard) {
        return std::unexpected(InstallError::InstallInProgress{std::string(operation_kind_name(active->kind))});
    }
    **guard = ActiveOperation{std::string(sku), flag, cell, kind};
    return InstallSlotGuard(slot, std::move(flag), std::move(cell));
}

std::expected<void, InstallError> ensure_install_slot_free(InstallSlot& slot) {
    auto guard = slot.lock();
    if (!guard) return std::unexpected(InstallError::BadPlan{kPoisoned});
    if (const auto& active = **guard) {
        return std::unexpected(InstallError::InstallInProgress{std::string(operation_kind_name(active->kind))});
    }
    return {};
}

std::expected<void, CommandError> ensure_no_operation_running(InstallSlot& slot) {
    auto guard = slot.lock();
    if (!guard) return {};
    if (const auto& active = **guard) {
        return std::unexpected(CommandError::InstallInProgress{std::string(operation_kind_name(active->kind))});
    }
    return {};
}

std::optional<InstallProgressSnapshot> install_slot_snapshot(const std::optional<ActiveOperation>& slot) {
    if (!slot) return std::nullopt;
    // Progress starts empty and is filled only when the cell's lock is not poisoned, so a poisoned
    // cell still yields the SKU and kind.
    InstallProgressSnapshot snapshot{slot->sku, std::string(operation_kind_name(slot->kind)), std::nullopt};
    if (auto cell = slot->progress_cell->lock()) snapshot.progress = **cell;
    return snapshot;
}

}  // namespace corvantis
