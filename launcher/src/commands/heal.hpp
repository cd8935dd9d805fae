#pragma once
// Verifying an installed tree against the signature its install left beside it,
// and healing it: a tree that does not match is reinstalled in full from the
// channel's current release.
#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/install/install_error.hpp"
#include "state/install_state.hpp"

namespace corvantis {

struct InstallSignature {
    InstallState record;
    std::filesystem::path install_dir;
    std::filesystem::path signature;  // install_dir / ".corvantis-sig.pws"
};

// The install record (its `state_file` error unchanged; none is `bad_plan` "no
// install state; nothing to verify/repair") and the tree's signature file (missing:
// `bad_plan` ".corvantis-sig.pws missing at {path} — reinstall to recreate it").
std::expected<InstallSignature, InstallError> locate_install_signature(const std::filesystem::path& install_dir);

enum class HealOutcome : std::uint8_t { already_healthy = 0, repaired = 1 };

// "\"already_healthy\"" or "\"repaired\"": a JSON string.
std::string serialize_heal_outcome(HealOutcome outcome);

struct AppHandle;
struct AppState;
class CommandBodies;

// Runs the patcher's verify on the install folder; emits `verifying` but records
// nothing, takes no operation slot and does not mind a running game. A tree that
// differs is `sidecar_failed` with the patcher's words.
asio::awaitable<std::expected<void, InstallError>> verify_install(const AppHandle& app);

// Verifies inside the operation slot (kind `heal`) and repairs a differing tree by
// the full download of the record's channel's current release. Records
// "heal.started", then "heal.healthy", "heal.repaired" or "heal.failed" (with its
// reason) once the slot is free again. `app` must outlive the call.
asio::awaitable<std::expected<HealOutcome, InstallError>> heal_game(const AppHandle& app,
                                                                    std::shared_ptr<AppState> state);

// `verify_install`, `heal_game`.
std::expected<void, std::string> register_heal_commands(CommandBodies& bodies);

}  // namespace corvantis
