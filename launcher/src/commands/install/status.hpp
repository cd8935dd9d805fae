#pragma once
// Following and steering the operation in the slot, and what an interrupted
// install left behind: cancel, progress, the pending record, its removal, the
// install record; and the repair of the runtime prerequisite.
#include <expected>
#include <optional>
#include <string>

#include "commands/install/install_error.hpp"
#include "commands/install/progress.hpp"
#include "state/app_state.hpp"
#include "state/install_state.hpp"
#include "state/pending.hpp"

namespace corvantis {

class CommandBodies;

// Sets the holder's cancel flag; an empty or poisoned slot is left alone.
void cancel_install(AppState& state);

// The holder's SKU, kind and last progress; `bad_plan` on a poisoned slot.
std::expected<std::optional<InstallProgressSnapshot>, InstallError> get_install_progress(AppState& state);

// The pending record of `.staging`, else of `.patch`; a missing, unreadable or
// malformed record counts as none.
std::expected<std::optional<PendingInstallSummary>, InstallError> get_pending_install();

// With the slot free and the install directory one an install may own, removes
// `.staging` and then `.patch`. Never touches the install directory or `.old`.
std::expected<void, InstallError> discard_pending_install(AppState& state);

std::expected<std::optional<InstallState>, InstallError> get_install_state();

// `cancel_install`, `get_install_progress`, `get_pending_install`,
// `discard_pending_install`, `get_install_state`, `repair_prerequisites`.
std::expected<void, std::string> register_install_status_commands(CommandBodies& bodies);

}  // namespace corvantis
