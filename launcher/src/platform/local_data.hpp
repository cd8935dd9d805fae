#pragma once
// The per-user local application-data folder. Linux has no LOCALAPPDATA of its own,
// so an explicit LOCALAPPDATA still wins (tests and packagers use it); otherwise the
// XDG data home applies.
#include <filesystem>
#include <optional>

namespace corvantis::platform {

// LOCALAPPDATA when set and not empty, else $XDG_DATA_HOME (an absolute path, as the
// XDG rules require), else $HOME/.local/share; none when none of them is usable.
// Values are taken as raw bytes: a path need not be valid text.
std::optional<std::filesystem::path> local_app_data_dir();

}  // namespace corvantis::platform
