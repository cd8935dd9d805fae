/*
 * Checks whether the x64 Visual C++ runtime meets kVcRuntimeMinimum by reading its registry key
 * through a VcRuntimeHost. When it falls short, the install path runs the bundled redistributable
 * elevated; the launch path only refuses. Every decision goes through vc_runtime_satisfied, so the
 * comparison rule lives in one place. run_elevated_installer turns a declined elevation prompt
 * into exit code 1223, so install_vc_runtime maps both start failures and installer exits in a
 * single switch.
 */
#include "install/prereq.hpp"

#include "commands/install/progress.hpp"
#include "log/log.hpp"

namespace corvantis {
namespace {

constexpr std::string_view kInstallerResource = "resources/vc_redist.x64.exe";
constexpr std::string_view kInstallerArgs = "/install /passive /norestart";
constexpr std::uint32_t kDeclined = 1223;  // ERROR_CANCELLED

// A 4-byte number in either byte order the registry knows; anything else is unreadable.
std::optional<std::uint32_t> dword(const std::optional<platform::RegistryValue>& value) {
    // An absent value, or one of any other length, yields no number, so callers treat it like a
    // missing value.
    if (!value || value->bytes.size() != 4) return std::nullopt;
    const auto& b = value->bytes;
    switch (value->type) {
        case platform::RegistryType::dword:
            // Little-endian: bytes {1,0,0,0} give 1, while the big-endian branch below reads the
            // same bytes as 16777216.
            return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                   std::uint32_t{b[3]} << 24;
        case platform::RegistryType::dword_big_endian:
            return std::uint32_t{b[3]} | std::uint32_t{b[2]} << 8 | std::uint32_t{b[1]} << 16 |
                   std::uint32_t{b[0]} << 24;
        default:
            return std::nullopt;
    }
}

}  // namespace

bool vc_runtime_satisfied(const std::optional<VcRuntimeVersion>& reading) {
    // Major is compared first and minor only on a tie: 14.43 fails, while 14.44 and 15.0 pass.
    // Build never takes part.
    if (!reading) return false;
    return reading->major > kVcRuntimeMinimum.major ||
           (reading->major == kVcRuntimeMinimum.major && reading->minor >= kVcRuntimeMinimum.minor);
}

PrereqAction vc_runtime_action(const std::optional<VcRuntimeVersion>& reading) {
    return vc_runtime_satisfied(reading) ? PrereqAction::SkipInstall : PrereqAction::Install;
}

std::string_view prereq_action_name(PrereqAction action) {
    return action == PrereqAction::SkipInstall ? "SkipInstall" : "Install";
}

std::string describe_vc_runtime(const std::optional<VcRuntimeVersion>& reading) {
    if (!reading) return "none";
    return std::to_string(reading->major) + "." + std::to_string(reading->minor) + "." +
           std::to_string(reading->build);
}

std::optional<VcRuntimeVersion> read_vc_runtime_version(platform::VcRuntimeHost& host) {
    const auto key = host.open_runtime_key();
    if (!key) return std::nullopt;
    // Comparing the optional with 1 also rejects an Installed value that is 0, missing or of the
    // wrong type, so such a key gives no reading at all.
    if (dword(key->value("Installed")) != 1u) return std::nullopt;
    return VcRuntimeVersion{dword(key->value("Major")).value_or(0), dword(key->value("Minor")).value_or(0),
                            dword(key->value("Bld")).value_or(0)};
}

void log_vc_runtime_install_check(const std::optional<VcRuntimeVersion>& reading) {
    const std::string installed = describe_vc_runtime(reading);
    const std::string minimum = describe_vc_runtime(kVcRuntimeMinimum);
    log::info(kPrereqLogTarget, "VC++ runtime install-time check",
              {{"installed", installed}, {"minimum", minimum},
               {"action", prereq_action_name(vc_runtime_action(reading))}});
}

std::expected<void, InstallError> install_vc_runtime(const std::optional<VcRuntimeVersion>& reading,
                                                     EventSink& events, platform::VcRuntimeHost& host) {
    // A satisfied reading returns before the event, so no prerequisite progress is shown when
    // nothing is installed.
    if (vc_runtime_satisfied(reading)) return {};
    // Only the event: the operation's recorded progress stays as it was.
    (void)events.emit(kInstallProgressEvent, json::to_value(InstallProgress{progress::InstallingPrerequisites{}}));

    auto installer = host.resource_path(kInstallerResource);
    if (!installer) return std::unexpected(InstallError::Io{"resolve bundled prereq installer: " + installer.error()});
    // A declined prompt comes back as the exit code 1223 rather than as an error, so it reaches
    // the kDeclined case below.
    auto code = run_elevated_installer(*installer, host);
    if (!code) return std::unexpected(std::move(code.error()));
    switch (*code) {
        case 0:
        case 1638:  // a same or newer version is already there
        case 3010:  // installed; a restart is due
            return {};
        case kDeclined:
            return std::unexpected(InstallError::PrereqDeclined{});
        default:
            return std::unexpected(InstallError::PrereqInstallFailed{static_cast<std::int32_t>(*code)});
    }
}

std::expected<std::uint32_t, InstallError> run_elevated_installer(const std::filesystem::path& installer,
                                                                  platform::VcRuntimeHost& host) {
    log::info(kPrereqLogTarget, "launching elevated VC++ installer (UAC prompt expected)",
              {{"installer", installer}, {"args", kInstallerArgs}});
    auto process = host.start_elevated(installer, kInstallerArgs);
    if (!process) {
        // Only the low 16 bits are compared: a value such as 0x800704C7 masks to 0x4C7, which is
        // 1223 and so counts as a decline.
        const std::uint32_t err = process.error() & 0xFFFF;
        if (err == kDeclined) {
            log::info(kPrereqLogTarget, "user declined the UAC prompt");
            // It is returned as a success carrying 1223, so the caller's switch turns it into
            // prereq_declined.
            return kDeclined;
        }
        log::warn(kPrereqLogTarget,
                  "ShellExecuteExW failed to START the installer (this is a launch error, not an installer exit code)",
                  {{"win32", err}});
        return std::unexpected(InstallError::PrereqInstallFailed{static_cast<std::int32_t>(err)});
    }
    auto code = (*process)->wait();
    if (!code) {
        // A failure to read the exit code is masked to 16 bits the same way as a start failure.
        return std::unexpected(InstallError::PrereqInstallFailed{static_cast<std::int32_t>(code.error() & 0xFFFF)});
    }
    log::info(kPrereqLogTarget, "elevated VC++ installer exited", {{"exit_code", *code}});
    return *code;
}

std::expected<void, InstallError> check_vc_runtime_for_launch(platform::VcRuntimeHost& host) {
    const auto reading = read_vc_runtime_version(host);
    // The registry is read fresh on each call; a miss logs both descriptions, for example
    // installed "none" against minimum "14.44.0", and installs nothing.
    if (vc_runtime_satisfied(reading)) return {};
    const std::string installed = describe_vc_runtime(reading);
    const std::string minimum = describe_vc_runtime(kVcRuntimeMinimum);
    log::warn(kPrereqLogTarget, "launch blocked: VC++ runtime missing or too old (Repair to restore)",
              {{"installed", installed}, {"minimum", minimum}});
    return std::unexpected(InstallError::PrereqMissing{});
}

}  // namespace corvantis
