#pragma once
// What verifying and healing an installation start from: its record and the
// signature of its tree; and the answer of a heal.
#include <cstdint>
#include <expected>
#include <filesystem>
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

}  // namespace corvantis
