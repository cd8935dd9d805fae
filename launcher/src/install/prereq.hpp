#pragma once
// The Visual C++ runtime (x64, 14.44 or later) that the game needs: reading the
// installed version, installing it from the redistributable shipped with the
// launcher, and the gate that refuses a launch while it is missing. Nothing is
// cached: every check reads the registry again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/install/install_error.hpp"
#include "events.hpp"
#include "platform/vc_runtime.hpp"

namespace corvantis {

// Log target of the prerequisite events.
inline constexpr std::string_view kPrereqLogTarget = "prereq";

struct VcRuntimeVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;  // read, never compared

    friend bool operator==(const VcRuntimeVersion&, const VcRuntimeVersion&) = default;
};

inline constexpr VcRuntimeVersion kVcRuntimeMinimum{14, 44, 0};

enum class PrereqAction : std::uint8_t { SkipInstall = 0, Install = 1 };

// Present, and major above 14 or major 14 with minor 44 or more.
bool vc_runtime_satisfied(const std::optional<VcRuntimeVersion>& reading);
PrereqAction vc_runtime_action(const std::optional<VcRuntimeVersion>& reading);
std::string_view prereq_action_name(PrereqAction action);  // "SkipInstall", "Install"
// "14.44.0", or "none" when the runtime is absent.
std::string describe_vc_runtime(const std::optional<VcRuntimeVersion>& reading);

// None unless the runtime key opens and `Installed` is the number 1. `Major`,
// `Minor` and `Bld` that are missing or not a 4-byte number count as 0.
std::optional<VcRuntimeVersion> read_vc_runtime_version(platform::VcRuntimeHost& host = platform::vc_runtime_host());

// "VC++ runtime install-time check" with the reading and the action: what the
// install and repair commands log before `install_vc_runtime`.
void log_vc_runtime_install_check(const std::optional<VcRuntimeVersion>& reading);

// Installs the runtime unless `reading` (taken by the caller just before)
// satisfies the minimum. Sends "install://progress" `installing_prerequisites` as
// an event only, runs "resources/vc_redist.x64.exe" elevated and maps its exit
// code: 0, 1638 and 3010 succeed, 1223 is `prereq_declined`, anything else
// `prereq_install_failed`. Blocks until the installer ends.
std::expected<void, InstallError> install_vc_runtime(const std::optional<VcRuntimeVersion>& reading,
                                                     EventSink& events,
                                                     platform::VcRuntimeHost& host = platform::vc_runtime_host());

// Starts the installer elevated with "/install /passive /norestart" and waits for
// it. A declined prompt answers 1223 as the exit code; another start failure, or
// an exit code that cannot be read, is `prereq_install_failed` with the system's
// error number.
std::expected<std::uint32_t, InstallError> run_elevated_installer(
    const std::filesystem::path& installer, platform::VcRuntimeHost& host = platform::vc_runtime_host());

// The launch gate: `prereq_missing` while the runtime is absent or too old. It
// never installs anything; the user runs the repair.
std::expected<void, InstallError> check_vc_runtime_for_launch(
    platform::VcRuntimeHost& host = platform::vc_runtime_host());

}  // namespace corvantis
